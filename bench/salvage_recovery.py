#!/usr/bin/python3
"""Share of records recdump --salvage recovers from the 600,000-record event
file after one damage: for plain data a flipped bit in one record's length
field, for each compressed format one flipped bit in the middle half of the
stored file. Counts the records printed that are not an original one in
order (altered: there must be none where the format checks what the reader
holds) and reports the share recovered per format (the lowest and the mean
over the trials) with the status and the messages of the first trial.
    salvage_recovery.py RECDUMP EVENTS.rec [TRIALS] [FORMAT...]
Formats: plain gz bz2 xz zst lz4 zst1 (default all). The compressed files are
written beside EVENTS.rec once: gzip -6 (one member), bzip2 -9; xz, zst and
lz4 as recpack (beside RECDUMP) writes them; zst1 as `zstd -3` does, one frame
of 86 MiB, which is beyond what the reader holds for its check."""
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


def main():
    recdump, events = sys.argv[1], sys.argv[2]
    trials = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    formats = sys.argv[4:] or ["plain", "gz", "bz2", "xz", "zst", "lz4", "zst1"]
    recpack = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(recdump))),
                           "recpack", "recpack")
    data = open(events, "rb").read()
    offsets = offsets_of(data)
    original = subprocess.run([recdump, "-q", events], capture_output=True, check=True).stdout
    lines = original.splitlines()
    index = {line: i for i, line in enumerate(lines)}
    rng = random.Random(1)
    work = events + ".damaged"
    print(f"{len(lines)} records; {trials} trials per format")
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
        shares, first, altered = [], None, 0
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
                    altered += 1
                    continue
                last, recovered = i, recovered + 1
            shares.append(recovered / len(lines))
            if first is None:
                first = (run.returncode, run.stderr.decode().strip().replace("\n", " | "))
        print(f"{name:6} lowest {100 * min(shares):8.4f} %  mean {100 * sum(shares) / len(shares):8.4f} %"
              f"  altered {altered}  status {first[0]}: {first[1][:150]}")


if __name__ == "__main__":
    main()
