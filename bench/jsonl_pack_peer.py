#!/usr/bin/python3
# What a user would otherwise write for `recpack FILE --jsonl`: one record per
# JSON line of standard input, written to FILE (buffered).
import json, struct, sys
import msgpack
loads, packb, pack_length = json.loads, msgpack.packb, struct.Struct('>I').pack
with open(sys.argv[1], 'wb', buffering=1 << 16) as out:
    write = out.write
    for line in sys.stdin.buffer:
        payload = packb(loads(line))
        write(pack_length(len(payload)))
        write(payload)
