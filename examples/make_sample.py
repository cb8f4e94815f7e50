#!/usr/bin/env python3
"""Writes sample.rec: a few records whose payloads are MessagePack values,
encoded by hand so that nothing beyond Python itself is needed."""
import struct
import sys


def pack(value):
    if value is None:
        return b"\xc0"
    if value is True:
        return b"\xc3"
    if value is False:
        return b"\xc2"
    if isinstance(value, int):
        if 0 <= value < 128:
            return bytes([value])
        if -32 <= value < 0:
            return struct.pack(">b", value)
        if value >= 0:
            return b"\xcf" + struct.pack(">Q", value)
        return b"\xd3" + struct.pack(">q", value)
    if isinstance(value, float):
        return b"\xcb" + struct.pack(">d", value)
    if isinstance(value, str):
        data = value.encode()
        assert len(data) < 32
        return bytes([0xA0 | len(data)]) + data
    if isinstance(value, list):
        assert len(value) < 16
        return bytes([0x90 | len(value)]) + b"".join(pack(v) for v in value)
    if isinstance(value, dict):
        assert len(value) < 16
        return bytes([0x80 | len(value)]) + b"".join(pack(k) + pack(v) for k, v in value.items())
    raise TypeError(value)


values = [
    {"time": 1765843200, "host": "web-1", "level": "info", "msg": "started"},
    {"time": 1765843201, "host": "web-2", "tags": ["db", "slow"], "ms": 1250},
    {"time": 1765843202, "user": {"id": 42, "pos": [1.5, -0.25]}, "delta": -7},
    [1, [2, 3], None, True],
    "plain string",
]
out = sys.argv[1] if len(sys.argv) > 1 else "sample.rec"
with open(out, "wb") as f:
    for value in values:
        payload = pack(value)
        # The record format of src/records/include/records/record_format.h: a 4-byte
        # big-endian length, then the payload.
        f.write(struct.pack(">I", len(payload)) + payload)
