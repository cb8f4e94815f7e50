#!/usr/bin/python3
"""Checks recdump --jsonl and recpack --jsonl against Python's msgpack and json
modules on random values of every kind.

recdump: each line parses with json.loads to what msgpack.unpackb gives, with
bin, ext and timestamps in their string forms, NaN and infinities as null and
non-str keys as their JSON text; float32 values compare as float32. A line
whose value holds no float32 is also byte for byte what json.dumps writes.
recpack: each of those lines packs to the bytes msgpack.packb writes for
json.loads of it, with the bin and ext strings turned back into bytes and
ExtType.
    jsonl_python_check.py RECDUMP RECPACK DIR [COUNT] [SEED]
Prints the first differences and exits 1 when there are any."""
import base64
import datetime
import json
import math
import os
import random
import re
import struct
import subprocess
import sys

import msgpack


class Value:
    """A generated value: its MessagePack bytes, and whether it holds float32."""

    def __init__(self, data, single=False):
        self.data = data
        self.single = single


def str_header(size):
    if size < 32:
        return bytes([0xA0 | size])
    if size < 256:
        return bytes([0xD9, size])
    return b"\xda" + struct.pack(">H", size)


def gen_text(rng):
    kind = rng.random()
    if kind < 0.4:
        return "".join(rng.choice("abcdefghij _-.:/") for _ in range(rng.randint(0, 20)))
    if kind < 0.6:
        return "".join(rng.choice(['"', "\\", "\n", "\t", "\x00", "\x1f", "\x7f", "\u2028", "é", "€", "\U0001F600", "x"])
                       for _ in range(rng.randint(1, 24)))
    if kind < 0.7:
        return "base64:" + base64.b64encode(os.urandom(rng.randint(0, 5))).decode()[: rng.randint(0, 9)]
    if kind < 0.8:
        return "".join(chr(rng.randint(1, 0x10FFFF)) for _ in range(rng.randint(1, 8))
                       ).encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    return "x" * rng.randint(15, 40) + rng.choice(['"', "\n", "é", ""]) + "y" * rng.randint(0, 20)


def gen_float(rng):
    kind = rng.randrange(8)
    if kind == 0:
        return round(rng.uniform(-200, 200), rng.randint(0, 7))
    if kind == 1:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-320, 308)
    if kind == 2:
        return struct.unpack(">d", os.urandom(8))[0]
    if kind == 3:
        return float(rng.randint(-2**60, 2**60)) / 10 ** rng.randint(0, 20)
    if kind == 4:
        return rng.choice([0.0, -0.0, 1e16, 1e15, 0.0001, 0.00001, 5e-324, 1.7976931348623157e308,
                           float("nan"), float("inf"), -float("inf"), 0.1, 1 / 3])
    return round(rng.uniform(-1e6, 1e6), rng.randint(0, 4)) * 10.0 ** rng.randint(-6, 12)


def gen_timestamp(rng):
    seconds = rng.randint(-62135596800, 253402300799)
    nanoseconds = rng.choice([0, rng.randint(0, 999999999), rng.randint(1, 999) * 1000000])
    if nanoseconds == 0 and 0 <= seconds < 2**32:
        return b"\xd6\xff" + struct.pack(">I", seconds)
    if 0 <= seconds < 2**34 and rng.random() < 0.7:
        return b"\xd7\xff" + struct.pack(">Q", nanoseconds << 34 | seconds)
    return b"\xc7\x0c\xff" + struct.pack(">Iq", nanoseconds, seconds)


def gen_scalar(rng, for_key=False):
    kind = rng.randrange(11 if not for_key else 6)
    if kind == 0:
        return Value(msgpack.packb(gen_text(rng)))
    if kind == 1:
        return Value(msgpack.packb(rng.choice([rng.randint(-2**63, 2**64 - 1), rng.randint(-40, 300),
                                               2**64 - 1, -2**63, 2**32, -2**31 - 1])))
    if kind == 2:
        return Value(msgpack.packb(None))
    if kind == 3:
        return Value(msgpack.packb(rng.random() < 0.5))
    if kind == 4:
        return Value(msgpack.packb(gen_float(rng)))
    if kind == 5:
        return Value(msgpack.packb(os.urandom(rng.choice([0, 1, 2, 3, 10, 300]))))
    if kind == 6:
        bits = os.urandom(4) if rng.random() < 0.5 else struct.pack(">f", rng.choice([1.1, 0.1, 3.0, -2.5e-3]))
        return Value(b"\xca" + bits, single=True)
    if kind == 7:
        invalid = bytes(rng.choice([0x61, 0x80, 0xC3, 0xE1, 0xED, 0xF0, 0xF4, 0xFF, 0xA0, 0x9F, 0x28])
                        for _ in range(rng.randint(1, 12)))
        return Value(str_header(len(invalid)) + invalid)
    if kind == 8:
        # Python's ExtType takes the types 0 to 127 only.
        return Value(msgpack.packb(msgpack.ExtType(rng.randint(0, 127),
                                                   os.urandom(rng.choice([0, 1, 2, 4, 5, 8, 16, 17])))))
    return Value(gen_timestamp(rng))


def gen_value(rng, depth=0):
    kind = rng.random()
    if depth >= 4 or kind < 0.55:
        return gen_scalar(rng)
    if kind < 0.75:
        items = [gen_value(rng, depth + 1) for _ in range(rng.randint(0, 6 if depth else 18))]
        return Value(packer.pack_array_header(len(items)) + b"".join(i.data for i in items),
                     any(i.single for i in items))
    entries = []
    seen_keys, seen_texts = [], set()
    for _ in range(rng.randint(0, 6 if depth else 18)):
        if rng.random() < 0.75:
            key = Value(msgpack.packb(gen_text(rng)))
        elif rng.random() < 0.8:
            key = gen_scalar(rng, for_key=True)
        else:  # an array key: a tuple in Python
            parts = [gen_scalar(rng, for_key=True) for _ in range(rng.randint(0, 3))]
            key = Value(packer.pack_array_header(len(parts)) + b"".join(p.data for p in parts))
        # Distinct keys for Python's dict (1 == True == 1.0) and for the text.
        python_key = unpack(key.data)
        if python_key != python_key:  # NaN, alone or inside
            continue
        text = key_text(python_key)
        if text in seen_texts or any(python_key == k for k in seen_keys):
            continue
        seen_keys.append(python_key)
        seen_texts.add(text)
        entries.append((key, gen_value(rng, depth + 1)))
    return Value(packer.pack_map_header(len(entries)) + b"".join(k.data + v.data for k, v in entries),
                 any(v.single for _, v in entries))


packer = msgpack.Packer()


def unpack(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False, use_list=False,
                           unicode_errors="replace")


def rfc3339(stamp):
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=stamp.seconds)
    fraction = ("." + ("%09d" % stamp.nanoseconds).rstrip("0")) if stamp.nanoseconds else ""
    return "%04d-%02d-%02dT%02d:%02d:%02d%sZ" % (moment.year, moment.month, moment.day, moment.hour,
                                               moment.minute, moment.second, fraction)


def mapped(value):
    """Python's decoding in the forms recdump --jsonl prints."""
    if isinstance(value, float):
        return None if math.isnan(value) or math.isinf(value) else value
    if isinstance(value, bytes):
        return "base64:" + base64.b64encode(value).decode()
    if isinstance(value, msgpack.ExtType):
        return "ext:%d:base64:%s" % (value.code, base64.b64encode(value.data).decode())
    if isinstance(value, msgpack.Timestamp):
        return rfc3339(value)
    if isinstance(value, (list, tuple)):
        return [mapped(item) for item in value]
    if isinstance(value, dict):
        return {(k if isinstance(k, str) else key_text(k)): mapped(v) for k, v in value.items()}
    return value


def key_text(key):
    return key if isinstance(key, str) else dumps(mapped(key))


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def same(ours, theirs):
    """Equal values; a float may be a float32 written as the shortest float32."""
    if isinstance(theirs, float) and isinstance(ours, (float, int)) and not isinstance(ours, bool):
        return ours == theirs and math.copysign(1, ours) == math.copysign(1, theirs) or \
            struct.unpack(">f", struct.pack(">f", ours))[0] == theirs
    if isinstance(theirs, list):
        return isinstance(ours, list) and len(ours) == len(theirs) and all(map(same, ours, theirs))
    if isinstance(theirs, dict):
        return isinstance(ours, dict) and ours.keys() == theirs.keys() and all(
            same(ours[k], theirs[k]) for k in theirs)
    return type(ours) is type(theirs) and ours == theirs


CANONICAL_EXT = re.compile(r"ext:(0|-?[1-9][0-9]{0,2}):base64:(.*)\Z", re.S)


def from_base64(text):
    """Bytes of canonical standard base64, else None."""
    if not re.fullmatch(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?", text):
        return None
    data = base64.b64decode(text)
    return data if base64.b64encode(data).decode() == text else None


def packable(value):
    """json.loads's value with the bin and ext strings as recpack reads them."""
    if isinstance(value, str):
        if value.startswith("base64:"):
            data = from_base64(value[7:])
            if data is not None:
                return data
        match = CANONICAL_EXT.match(value)
        if match and -128 <= int(match.group(1)) <= 127:
            data = from_base64(match.group(2))
            if data is not None:
                return msgpack.ExtType(int(match.group(1)), data)
        return value
    if isinstance(value, list):
        return [packable(item) for item in value]
    if isinstance(value, dict):
        return {k: packable(v) for k, v in value.items()}
    return value


def records(path):
    with open(path, "rb") as f:
        data = f.read()
    at, out = 0, []
    while at < len(data):
        size = struct.unpack(">I", data[at:at + 4])[0]
        out.append(data[at + 4:at + 4 + size])
        at += 4 + size
    return out


def main():
    recdump, recpack, work = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    rng = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    values = [gen_value(rng) for _ in range(count)]
    source, packed = os.path.join(work, "random.rec"), os.path.join(work, "packed.rec")
    with open(source, "wb") as f:
        for value in values:
            f.write(struct.pack(">I", len(value.data)) + value.data)

    lines = subprocess.run([recdump, source, "--jsonl"], check=True, stdout=subprocess.PIPE).stdout
    lines = lines.decode("utf-8").split("\n")
    assert lines.pop() == "" and len(lines) == count, "one line per record"
    problems = []
    for number, (value, line) in enumerate(zip(values, lines), 1):
        expected = mapped(unpack(value.data))
        if not same(json.loads(line), expected):
            problems.append("record %d: %s\n  ours   %s\n  python %s" % (number, value.data.hex(), line, dumps(expected)))
        elif not value.single and line != dumps(expected):
            problems.append("record %d text: %s\n  ours   %s\n  python %s" % (number, value.data.hex(), line, dumps(expected)))

    subprocess.run([recpack, packed, "--jsonl"], input="".join(l + "\n" for l in lines).encode(), check=True)
    for number, (line, ours) in enumerate(zip(lines, records(packed)), 1):
        theirs = msgpack.packb(packable(json.loads(line)))
        if ours != theirs:
            problems.append("line %d packs to %s, python %s: %s" % (number, ours.hex(), theirs.hex(), line))

    for problem in problems[:10]:
        print(problem)
    print("%d values, %d differences" % (count, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
