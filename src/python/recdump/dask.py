"""Record files as a dask.bag, read on the workers; a file larger than a
partition is split at the checkpoints of its index."""

import glob as _glob
import os as _os
import re as _re
import typing

import dask
import dask.bag

import recdump
from recdump import _recdump
from recdump._recdump import _check_salvage, check_condition

_units = {"": 1, "B": 1, "KIB": 1 << 10, "MIB": 1 << 20, "GIB": 1 << 30,
          "KB": 10**3, "MB": 10**6, "GB": 10**9, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def _bytes(size):
    if isinstance(size, int):
        return size
    match = _re.fullmatch(r"\s*(\d+)\s*([A-Za-z]*)\s*", str(size))
    if not match or match.group(2).upper() not in _units:
        raise ValueError(f"not a size: {size!r} (say 64MiB, 500MB or a number of bytes)")
    return int(match.group(1)) * _units[match.group(2).upper()]


def _paths(paths_or_glob):
    if isinstance(paths_or_glob, (str, bytes)) or hasattr(paths_or_glob, "__fspath__"):
        pattern = str(paths_or_glob)
        paths = sorted(_glob.glob(pattern)) if _glob.has_magic(pattern) else [pattern]
    else:
        paths = [str(path) for path in paths_or_glob]
    if not paths:
        raise ValueError(f"no record files match {paths_or_glob!r}")
    return paths


def _reading(path, decode, salvage, where, start=None, stop=None):
    read = recdump.values if decode else recdump.open
    return read(path, salvage=salvage, where=where, start=start, stop=stop)


def _noted(error, path):
    # The text stays the command line's; the note names the file in tracebacks.
    error.add_note(f"while reading {path}")
    return error


def _read_partition(path, decode, where, start=None, stop=None):
    try:
        # One partition's records, never the whole file's.
        return list(_reading(path, decode, False, where, start, stop))
    except recdump.Error as error:
        raise _noted(error, path)


def _read_salvaged(path, decode, salvage, where):
    try:
        with _reading(path, decode, salvage, where) as records:
            return list(records), records.salvaged, records.salvage_summary
    except recdump.Error as error:
        raise _noted(error, path)


def _ranges(path, partition_size):
    """The record ranges [start, stop) of path's partitions: one for a file no
    larger than partition_size, else cut at the index's checkpoints about
    partition_size decompressed bytes apart (the file indexed first when it
    has no fresh index)."""
    if _os.path.getsize(path) <= partition_size:
        return [(None, None)]
    points = _recdump._checkpoints(path)
    if points is None:
        recdump.index(path, spacing=max(1, min(8 << 20, partition_size // 4)))
        points = _recdump._checkpoints(path)
    if points is None:
        return [(None, None)]
    records, _, checkpoints = points
    cuts = [0]
    last_offset = 0
    for record, offset in checkpoints:
        if offset - last_offset >= partition_size:
            cuts.append(record)
            last_offset = offset
    cuts.append(records)
    return [(cuts[i], cuts[i + 1]) for i in range(len(cuts) - 1)]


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


def read_records(paths_or_glob, decode=True, salvage=False, where=None, partition_size="64MiB"):
    """A dask.bag of the records of the files (a glob pattern or a list of paths).

    A file no larger than partition_size (stored bytes) is one partition; a
    larger one is split at the checkpoints of its index (recdump.index()),
    about partition_size decompressed bytes apart, each partition read by its
    worker from its own checkpoint. A large file without a fresh index is
    indexed here first, which reads it once. The files must be readable where
    the scheduler runs the partitions (shared storage on a cluster). With
    decode=True the items are the MessagePack values (recdump.values), else
    the payloads as bytes. A damaged file fails the computation with
    recdump.Error, its path in .path.

    salvage (True, "values", "unverified" or "any", as recdump.open's) reads every file as
    recdump --salvage does and returns Salvaged(records, report): the bag, and
    a dask.bag.Item that computes to a SalvageReport of what was skipped.
    Compute both at once, as in dask.compute(records.count(), report), to read
    each file only once. Each file that skipped anything also warns where it
    was read (recdump.SalvageWarning). A salvaged file is one partition
    whatever its size: damage may move its records.

    where: a condition as recdump --where takes it ('.level == "error"'), decided
    in C++ as each partition is read; one outside the language is a ValueError,
    raised here.
    """
    paths = _paths(paths_or_glob)
    if where is not None:
        check_condition(where)  # here, rather than on every worker
    if salvage is False or salvage is None:
        size = _bytes(partition_size)
        if size < 1:
            raise ValueError("partition_size must be at least 1 byte")
        # Not pure: a file read again may have changed, so no result is reused.
        read = dask.delayed(_read_partition, pure=False)
        return dask.bag.from_delayed(
            [
                read(path, decode, where, start, stop)
                for path in paths
                for start, stop in _ranges(path, size)
            ]
        )
    _check_salvage(salvage)  # here, rather than on every worker
    read = dask.delayed(_read_salvaged, pure=False, nout=3)
    parts = [read(path, decode, salvage, where) for path in paths]
    records = dask.bag.from_delayed([items for items, _, _ in parts])
    report = dask.delayed(_report)(
        [stretches for _, stretches, _ in parts], [summary for _, _, summary in parts]
    )
    # An Item rather than a Delayed: dask.compute() takes it with the bag,
    # on the bag's default scheduler.
    return Salvaged(records, dask.bag.Item.from_delayed(report))
