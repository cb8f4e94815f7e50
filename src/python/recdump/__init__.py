"""Record files of MessagePack payloads, read and written by recdump's C++ code.

open(path, format=None, threads=None)  -> iterator of payloads (bytes)
values(path, format=None, threads=None) -> iterator of decoded MessagePack values
write(path, payloads, append=False)     -> writes payloads with recpack's guarantees
Error                                    -> every failure of reading or writing
recdump.dask.read_records(...)          -> a dask.bag, one partition per file
"""

import functools

from ._error import Error
from ._recdump import Records, open, write

__all__ = ["Error", "Records", "open", "values", "write"]


@functools.lru_cache(maxsize=None)
def _unpack():
    import msgpack

    # recdump --jsonl's reading where Python has a type: maps keep keys of any
    # type, invalid UTF-8 becomes U+FFFD, ext stays msgpack.ExtType and
    # timestamps are msgpack.Timestamp.
    return functools.partial(
        msgpack.unpackb, raw=False, strict_map_key=False, unicode_errors="replace"
    )


def values(path, format=None, threads=None):
    """Iterate over the MessagePack values of the record file at path.

    Decoding is python3-msgpack's unpackb; a payload that is not one complete
    value raises its exception (a ValueError). Reading failures are
    recdump.Error, as with open().
    """
    return map(_unpack(), open(path, format=format, threads=threads))
