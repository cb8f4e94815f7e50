#!/usr/bin/python3
"""Writes a realistic record file of MessagePack event records (about 150
bytes each), deterministic for a given count and seed.
    make_events.py OUT [COUNT] [SEED]"""
import random
import struct
import sys

import msgpack

HOSTS = [f"web-{i:02d}" for i in range(24)] + [f"db-{i}" for i in range(6)]
LEVELS = ["debug", "info", "info", "info", "warn", "error"]
MESSAGES = ["request served", "cache miss", "slow query", "user login", "retrying upstream",
            "connection reset", "job finished", "quota exceeded"]
TAGS = ["api", "auth", "cache", "db", "edge", "eu", "us", "batch", "beta"]
NAMES = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"]


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 600_000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 42)
    ts = 1_765_843_200_000
    with open(out, "wb") as f:
        for _ in range(count):
            ts += rng.randint(1, 40)
            event = {
                "ts": ts,
                "host": rng.choice(HOSTS),
                "level": rng.choice(LEVELS),
                "msg": rng.choice(MESSAGES),
                "status": rng.choice([200, 200, 200, 204, 301, 404, 500]),
                "bytes": rng.randint(0, 2_000_000),
                "tags": rng.sample(TAGS, rng.randint(1, 3)),
                "user": {
                    "id": rng.randint(1, 10_000_000),
                    "loc": [round(rng.uniform(-90, 90), 4), round(rng.uniform(-180, 180), 4)],
                    "name": rng.choice(NAMES),
                },
                "delta": -rng.randint(1, 100_000),
            }
            payload = msgpack.packb(event, use_bin_type=True)
            # The record format of src/records/include/records/record_format.h.
            f.write(struct.pack(">I", len(payload)))
            f.write(payload)


if __name__ == "__main__":
    main()
