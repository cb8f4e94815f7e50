# What a user would otherwise write for `recdump -j` (flushing each line too).
import sys, struct, json, msgpack
f = open(sys.argv[1], 'rb'); out = sys.stdout; rd = f.read
while True:
    h = rd(4)
    if len(h) < 4: break
    v = msgpack.unpackb(rd(struct.unpack('>I', h)[0]), raw=False)
    out.write(json.dumps(v, separators=(',', ':')) + '\n'); out.flush()
