#!/usr/bin/python3
"""Share of records recdump --salvage recovers from the 600,000-record event
file after one damage: for plain data a flipped bit in one record's length
field, for each compressed format one flipped bit in the middle half of the
stored file. Counts the records printed that are not an original one in
order (invented) and the lines that say records were found by search, and
reports the share recovered per format (the lowest and the mean over the
trials) with the status and the messages of the first trial.
    salvage_recovery.py RECDUMP EVENTS.rec [TRIALS] [FORMAT...]
Formats: plain gz bz2 xz zst lz4 zst1 (default all). Each runs on the file as
it is and on EVENTS.rec.held, the same with every 25th payload replaced by a
record file of 12 small records of its own (a map of one bin): records a
search finds once the holding record's framing is lost, printed as found by
search. The compressed files are written beside EVENTS.rec once: gzip -6
(one member), bzip2 -9; xz, zst and lz4 as recpack (beside RECDUMP) writes
them; zst1 as `zstd -3` does, one frame of 86 MiB, which is beyond what the
reader holds for its check."""
import os
import random
import struct
import subprocess
import sys

COMPRESS = {
    "gz": ["gzip", "-6", "-c"],
    "bz2": ["bzip2", "-9", "-c"],
    "zst1": ["zstd", "-3", "-q", "-c", "--check"],
}
SUFFIX = {"zst1": "zst"}


def offsets_of(data):
    at, out = 0, []
    while at + 4 <= len(data):
        out.append(at)
        at += 4 + struct.unpack_from(">I", data, at)[0]
    return out


def holding_files(data):
    """The records of `data`, every 25th payload {"file": <bin of 12 records
    {"inner": j, "of": k}>}."""
    out, held = [], 0
    for i, at in enumerate(offsets_of(data)):
        record = data[at : at + 4 + struct.unpack_from(">I", data, at)[0]]
        if i % 25 == 12:
            inner = b"".join(
                struct.pack(">I", 16) + b"\x82\xa5inner" + bytes([j]) + b"\xa2of\xce"
                + struct.pack(">I", held) for j in range(12))
            payload = b"\x81\xa4file\xc6" + struct.pack(">I", len(inner)) + inner
            record = struct.pack(">I", len(payload)) + payload
            held += 1
        out.append(record)
    return b"".join(out)


def main():
    recdump, events = sys.argv[1], sys.argv[2]
    trials = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    formats = sys.argv[4:] or ["plain", "gz", "bz2", "xz", "zst", "lz4", "zst1"]
    held = events + ".held"
    if not os.path.exists(held):
        open(held, "wb").write(holding_files(open(events, "rb").read()))
    for path in (events, held):
        measure(recdump, path, trials, formats)


def measure(recdump, events, trials, formats):
    recpack = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(recdump))),
                           "recpack", "recpack")
    data = open(events, "rb").read()
    offsets = offsets_of(data)
    original = subprocess.run([recdump, "-q", events], capture_output=True, check=True).stdout
    lines = original.splitlines()
    index = {line: i for i, line in enumerate(lines)}
    rng = random.Random(1)
    work = events + ".damaged"
    print(f"{events}: {len(lines)} records; {trials} trials per format")
    for name in formats:
        suffix = SUFFIX.get(name, name)
        stored_path = events if name == "plain" else f"{events}.{name}.{suffix}"
        if name != "plain" and not os.path.exists(stored_path):
            if name in COMPRESS:
                with open(stored_path, "wb") as out:
                    subprocess.run(COMPRESS[name] + [events], stdout=out, check=True)
            else:
                subprocess.run([recpack, stored_path], input=original, check=True)
        stored = open(stored_path, "rb").read()
        shares, first, invented, searched = [], None, 0, 0
        for _ in range(trials):
            damaged = bytearray(stored)
            if name == "plain":
                at = offsets[rng.randrange(len(offsets) // 4, 3 * len(offsets) // 4)]
                damaged[at + rng.randrange(4)] ^= 1 << rng.randrange(8)
            else:
                at = rng.randrange(len(stored) // 4, 3 * len(stored) // 4)
                damaged[at] ^= 1 << rng.randrange(8)
            path = work + ("" if name == "plain" else "." + suffix)
            open(path, "wb").write(damaged)
            run = subprocess.run([recdump, "-q", "--salvage", path], capture_output=True)
            os.remove(path)
            last, recovered = -1, 0
            for line in run.stdout.splitlines():
                i = index.get(line, -1)
                if i <= last:
                    invented += 1
                    continue
                last, recovered = i, recovered + 1
            searched += run.stderr.count(b"records found by search resume")
            shares.append(recovered / len(lines))
            if first is None:
                first = (run.returncode, run.stderr.decode().strip().replace("\n", " | "))
        print(f"{name:6} lowest {100 * min(shares):8.4f} %  mean {100 * sum(shares) / len(shares):8.4f} %"
              f"  invented {invented}  found by search {searched}"
              f"  status {first[0]}: {first[1][:150]}")


if __name__ == "__main__":
    main()
