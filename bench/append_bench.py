#!/usr/bin/env python3
"""recpack -a of 10 records onto a file with a fresh index, against the
format's own tool appending the same records with >>, and beside it
recpack writing the same records to a new file (its own floor: start-up,
lock, sync).

    bench/append_bench.py RECDUMP RECPACK DATA_FOLDER [RUNS]

Uses the bench_* files bench/index_bench.py leaves in DATA_FOLDER. Each run
appends to a fresh copy of the file and its index (so that every run checks
the end the copy had), best of RUNS. Run it pinned (taskset -c 0,1)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

recdump, recpack, folder = sys.argv[1:4]
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
files = {
    "plain": ("bench_plain.rec", "cat"),
    "gzip -6": ("bench_gzip_6.gz", "gzip -6 -c"),
    "bzip2 -9": ("bench_bzip2_9.bz2", "bzip2 -9 -c"),
    "zstd -3": ("bench_zstd_3.zst", "zstd -3 -q -c"),
    "xz -T2": ("bench_xz_T2.xz", "xz -c"),
    "lz4": ("bench_lz4.lz4", "lz4 -q -c"),
    "recpack zstd": ("bench_recpack_zstd.zst", "zstd -3 -q -c"),
    "recpack xz": ("bench_recpack_xz.xz", "xz -c"),
    "recpack lz4": ("bench_recpack_lz4.lz4", "lz4 -q -c"),
    "recpack gzip": ("bench_recpack_gzip.gz", "gzip -6 -c"),
}

work = tempfile.mkdtemp(prefix="append-bench-", dir=folder)
events = os.path.join(folder, "events.rec")
lines = subprocess.run([recdump, "-n", "10", events], capture_output=True, check=True).stdout
ten = os.path.join(work, "ten.rec")
with open(ten, "wb") as out:
    out.write(b"".join(len(p).to_bytes(4, "big") + p
                       for p in (bytes.fromhex(line) for line in lines.decode().split())))


def best(prepare, command, shell=False):
    times = []
    for _ in range(runs):
        prepare()
        start = time.perf_counter()
        subprocess.run(command, input=lines, stdout=subprocess.DEVNULL, shell=shell, check=True)
        times.append(time.perf_counter() - start)
    return min(times)


print(f"recpack -a of 10 records, best of {runs}; ratio to the tool's own append with >>")
print(f"{'file':14} {'tool ms':>8} {'recpack ms':>10} {'ratio':>6} {'new file ms':>11}")
for name, (base, tool) in files.items():
    source = os.path.join(folder, base)
    if not os.path.exists(source + ".rdx"):
        subprocess.run([recdump, "--index", source], check=True)
    target = os.path.join(work, base)

    def fresh():
        shutil.copy2(source, target)
        shutil.copy2(source + ".rdx", target + ".rdx")

    peer = best(fresh, f"{tool} '{ten}' >> '{target}'", shell=True)
    # Both through the shell, as a user runs them.
    ours = best(fresh, f"'{recpack}' -a '{target}'", shell=True)
    # What writing the records costs recpack alone: a new file, synced.
    new = os.path.join(work, "new" + os.path.splitext(base)[1])
    alone = best(lambda: os.path.exists(new) and os.remove(new), f"'{recpack}' '{new}'", shell=True)
    print(f"{name:14} {peer * 1000:8.1f} {ours * 1000:10.1f} {ours / peer:6.2f} {alone * 1000:11.1f}")
shutil.rmtree(work)
