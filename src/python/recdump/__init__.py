"""Record files of MessagePack payloads, read and written by recdump's C++ code.

open(path, format=None, threads=None, salvage=False, where=None, start=None, stop=None)
                                        -> iterator of payloads (bytes)
values(path, format=None, threads=None, salvage=False, where=None, start=None, stop=None)
                                        -> iterator of MessagePack values
count(path, format=None, threads=None)  -> the number of records
index(path, format=None, threads=None, spacing=None)
                                        -> writes path.rdx, for start= and count()
follow(path, format=None, by="descriptor", retry=False, pid=None, values=False)
                                         -> payloads (or values) as the file grows
write(path, payloads, append=False)     -> writes payloads with recpack's guarantees
Error                                    -> every failure of reading or writing
Stretch, SalvageSummary, SalvageWarning  -> what a salvaged read skipped
recdump.dask.read_records(...)          -> a dask.bag, large files split at checkpoints
"""

import functools

from ._error import Error
from ._salvage import SalvageSummary, SalvageWarning, Stretch
from ._recdump import Records, _follow, _open_decoded, count, index, open, write

__all__ = [
    "Error",
    "Records",
    "SalvageSummary",
    "SalvageWarning",
    "Stretch",
    "count",
    "follow",
    "index",
    "open",
    "values",
    "write",
]


def _hashable(value):
    """A map key as Python can hash it: arrays as tuples, maps as frozensets
    of their (key, value) pairs, all the way in."""
    if isinstance(value, list):
        return tuple(map(_hashable, value))
    if isinstance(value, dict):
        return frozenset((key, _hashable(item)) for key, item in value.items())
    return value


def _hashable_keys(pairs):
    return {_hashable(key): value for key, value in pairs}


@functools.lru_cache(maxsize=None)
def _unpackers():
    import msgpack

    # recdump --jsonl's reading where Python has a type: maps keep keys of any
    # type, invalid UTF-8 becomes U+FFFD, ext stays msgpack.ExtType and
    # timestamps are msgpack.Timestamp.
    options = {"raw": False, "strict_map_key": False, "unicode_errors": "replace"}
    # The hook costs a call per map, so only payloads with an array or map
    # as a key (msgpack's TypeError) are decoded again with it.
    return (
        functools.partial(msgpack.unpackb, **options),
        functools.partial(msgpack.unpackb, object_pairs_hook=_hashable_keys, **options),
    )


def _unpack(payload):
    plain, keyed = _unpackers()
    try:
        return plain(payload)
    except TypeError:
        return keyed(payload)


def values(path, format=None, threads=None, salvage=False, where=None, start=None, stop=None):
    """Iterate over the MessagePack values of the record file at path.

    Decoding is python3-msgpack's unpackb; a payload that is not one complete
    value raises its exception (a ValueError). A map key that is an array is
    a tuple, one that is a map a frozenset of its (key, value) pairs. Reading
    failures are recdump.Error, as with open().

    salvage is open()'s: True (or "values") reads as recdump --salvage, which
    skips as damage every payload that is not exactly one MessagePack value;
    "unverified" as --salvage-unverified, which also yields the values decoded
    from a unit that failed its check (not verified, so possibly altered); "any" as --salvage-any, which checks lengths only, so that such a payload
    still raises here. The iterator is open()'s, with its close(), salvaged
    and salvage_summary.

    where: a condition as recdump --where takes it; only the values it selects,
    decided in C++ before anything is decoded. start and stop are open()'s.
    """
    return _open_decoded(path, format, threads, salvage, where, _unpack, start, stop)


def follow(path, format=None, by="descriptor", retry=False, pid=None, values=False):
    """Iterate over the payloads of the record file at path as it grows, as
    recdump -f does: each one once all of its bytes came (and, compressed,
    its unit passed its check), waiting at the end with the GIL released.

    by: "descriptor" (the file first opened) or "name" (the path, read anew
    when the file is rotated). retry: wait for a path that is missing. pid:
    end once that process has ended and the file is read to its end. With
    values=True, the MessagePack values, decoded as values() does. A
    truncated file is read again from its start. Closing the iterator (or
    KeyboardInterrupt while it waits) ends it.
    """
    return _follow(path, format, by, retry, pid, _unpack if values else None)
