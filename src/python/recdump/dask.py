"""Record files as a dask.bag: one partition per file, read on the workers."""

import glob as _glob

import dask
import dask.bag

import recdump
from recdump._recdump import check_condition


def _paths(paths_or_glob):
    if isinstance(paths_or_glob, (str, bytes)) or hasattr(paths_or_glob, "__fspath__"):
        pattern = str(paths_or_glob)
        paths = sorted(_glob.glob(pattern)) if _glob.has_magic(pattern) else [pattern]
    else:
        paths = [str(path) for path in paths_or_glob]
    if not paths:
        raise ValueError(f"no record files match {paths_or_glob!r}")
    return paths


def _read_partition(path, decode, where):
    try:
        if decode:
            return list(recdump.values(path, where=where))
        return list(recdump.open(path, where=where))
    except recdump.Error as error:
        # The text stays the command line's; the note names the file in tracebacks.
        error.add_note(f"while reading {path}")
        raise


def read_records(paths_or_glob, decode=True, where=None):
    """A dask.bag of the records of the files (a glob pattern or a list of paths).

    Each file is one partition, read where the scheduler runs it: the files must
    be readable there (shared storage on a cluster). With decode=True the items
    are the MessagePack values (recdump.values), else the payloads as bytes. A
    damaged file fails the computation with recdump.Error, its path in .path.
    where: a condition as recdump --where takes it ('.level == "error"'), decided
    in C++ as each partition is read; one outside the language is a ValueError,
    raised here.
    """
    if where is not None:
        check_condition(where)
    # Not pure: a file read again may have changed, so no result is reused.
    read = dask.delayed(_read_partition, pure=False)
    return dask.bag.from_delayed([read(path, decode, where) for path in _paths(paths_or_glob)])

