"""Record files as a dask.bag: one partition per file, read on the workers."""

import glob as _glob
import typing

import dask
import dask.bag

import recdump
from recdump._recdump import _check_salvage, check_condition


def _paths(paths_or_glob):
    if isinstance(paths_or_glob, (str, bytes)) or hasattr(paths_or_glob, "__fspath__"):
        pattern = str(paths_or_glob)
        paths = sorted(_glob.glob(pattern)) if _glob.has_magic(pattern) else [pattern]
    else:
        paths = [str(path) for path in paths_or_glob]
    if not paths:
        raise ValueError(f"no record files match {paths_or_glob!r}")
    return paths


def _reading(path, decode, salvage, where):
    read = recdump.values if decode else recdump.open
    return read(path, salvage=salvage, where=where)


def _noted(error, path):
    # The text stays the command line's; the note names the file in tracebacks.
    error.add_note(f"while reading {path}")
    return error


def _read_partition(path, decode, where):
    try:
        return list(_reading(path, decode, False, where))
    except recdump.Error as error:
        raise _noted(error, path)


def _read_salvaged(path, decode, salvage, where):
    try:
        with _reading(path, decode, salvage, where) as records:
            return list(records), records.salvaged, records.salvage_summary
    except recdump.Error as error:
        raise _noted(error, path)


class SalvageReport(typing.NamedTuple):
    """What a salvaged read of several files skipped: every file's stretches
    (recdump.Stretch, each with its path), in the order of the files, and one
    recdump.SalvageSummary over them all, as recdump --salvage FILE... gives."""

    stretches: list
    summary: recdump.SalvageSummary


def _report(stretches, summaries):
    return SalvageReport(
        [stretch for found in stretches for stretch in found],
        sum(summaries, recdump.SalvageSummary()),
    )


class Salvaged(typing.NamedTuple):
    """read_records(..., salvage=...): the records as a dask.bag, and what was
    skipped as a dask.bag.Item (a lazy value with the bag's scheduler) that
    computes to a SalvageReport."""

    records: dask.bag.Bag
    report: dask.bag.Item


def read_records(paths_or_glob, decode=True, salvage=False, where=None):
    """A dask.bag of the records of the files (a glob pattern or a list of paths).

    Each file is one partition, read where the scheduler runs it: the files must
    be readable there (shared storage on a cluster). With decode=True the items
    are the MessagePack values (recdump.values), else the payloads as bytes. A
    damaged file fails the computation with recdump.Error, its path in .path.

    salvage (True, "values" or "any", as recdump.open's) reads every file as
    recdump --salvage does and returns Salvaged(records, report): the bag, and
    a dask.bag.Item that computes to a SalvageReport of what was skipped.
    Compute both at once, as in dask.compute(records.count(), report), to read
    each file only once. Each file that skipped anything also warns where it
    was read (recdump.SalvageWarning).

    where: a condition as recdump --where takes it ('.level == "error"'), decided
    in C++ as each partition is read; one outside the language is a ValueError,
    raised here.
    """
    paths = _paths(paths_or_glob)
    if where is not None:
        check_condition(where)  # here, rather than on every worker
    if salvage is False or salvage is None:
        # Not pure: a file read again may have changed, so no result is reused.
        read = dask.delayed(_read_partition, pure=False)
        return dask.bag.from_delayed([read(path, decode, where) for path in paths])
    _check_salvage(salvage)
    read = dask.delayed(_read_salvaged, pure=False, nout=3)
    parts = [read(path, decode, salvage, where) for path in paths]
    records = dask.bag.from_delayed([items for items, _, _ in parts])
    report = dask.delayed(_report)(
        [stretches for _, stretches, _ in parts], [summary for _, _, summary in parts]
    )
    # An Item rather than a Delayed: dask.compute() takes it with the bag,
    # on the bag's default scheduler.
    return Salvaged(records, dask.bag.Item.from_delayed(report))
