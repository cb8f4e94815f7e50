#!/usr/bin/python3
# What a user would otherwise write for `recdump --jsonl` (buffered output).
import json, struct, sys
import msgpack
f = open(sys.argv[1], 'rb'); rd = f.read
out = open(sys.stdout.fileno(), 'w', encoding='utf-8', buffering=1 << 16, closefd=False)
dumps, unpackb, unpack_length = json.dumps, msgpack.unpackb, struct.Struct('>I').unpack
while True:
    h = rd(4)
    if len(h) < 4: break
    v = unpackb(rd(unpack_length(h)[0]), raw=False, strict_map_key=False)
    out.write(dumps(v, ensure_ascii=False, separators=(',', ':')) + '\n')
out.flush()
