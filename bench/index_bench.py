#!/usr/bin/env python3
"""The index against reading from the start, side by side.

    bench/index_bench.py RECDUMP RECPACK EVENTS.rec [RUNS]

For the event file as plain data, gzip -6, bzip2 -9, zstd -3, xz -T2 and lz4
(independent blocks and linked ones, -BD), with their own tools, and as
recpack writes zstd, xz, lz4 and gzip: the time of recdump -c without an
index (the peer), of building the index, its size, and with it --skip K
-n 1 (K in the middle), --tail 10 and -c, each the best of RUNS runs, as a
ratio to the peer. Run it pinned (taskset -c 0,1)."""

import os
import subprocess
import sys
import time

recdump, recpack, events = sys.argv[1:4]
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
folder = os.path.dirname(os.path.abspath(events))
tools = {
    "plain": (".rec", None),
    "gzip -6": (".gz", "gzip -6 -c"),
    "bzip2 -9": (".bz2", "bzip2 -9 -c"),
    "zstd -3": (".zst", "zstd -3 -q -c"),
    "xz -T2": (".xz", "xz -T2 -c"),
    "lz4": (".lz4", "lz4 -q -c"),
    "lz4 -BD": (".lz4", "lz4 -BD -q -c"),
    "recpack zstd": (".zst", "recpack"),
    "recpack xz": (".xz", "recpack"),
    "recpack lz4": (".lz4", "recpack"),
    "recpack gzip": (".gz", "recpack"),
}


def best(args):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if done.returncode != 0:
            raise SystemExit(f"{args}: {done.stderr.decode()}")
    return min(times), done.stdout


count = int(subprocess.run([recdump, "-c", events], capture_output=True).stdout)
middle = str(count // 2)
print(f"{count} records; best of {runs}; ratios to recdump -c --no-index of the same file")
print(f"{'file':14} {'stored MB':>9} {'-c s':>7} {'build':>6} {'index B':>8} {'size %':>7}"
      f" {'skip':>7} {'tail':>7} {'count':>7}")
for name, (suffix, tool) in tools.items():
    path = os.path.join(folder, "bench_" + name.replace(" ", "_").replace("-", "") + suffix)
    if not os.path.exists(path):
        if tool is None:
            os.link(events, path) if not os.path.exists(path) else None
        elif tool == "recpack":
            lines = subprocess.Popen([recdump, events], stdout=subprocess.PIPE)
            subprocess.run([recpack, path], stdin=lines.stdout, check=True)
            lines.wait()
        else:
            with open(path, "wb") as out:
                subprocess.run(tool.split() + [events], stdout=out, check=True)
    if os.path.exists(path + ".rdx"):
        os.remove(path + ".rdx")
    peer, expected = best([recdump, "-c", "--no-index", path])
    build, _ = best([recdump, "--index", path])
    size = os.path.getsize(path + ".rdx")
    skip, line = best([recdump, "--skip", middle, "-n", "1", path])
    no_index_line = subprocess.run([recdump, "--no-index", "--skip", middle, "-n", "1", path],
                                   capture_output=True).stdout
    assert line == no_index_line, name
    tail, _ = best([recdump, "--tail", "10", path])
    counted, answer = best([recdump, "-c", path])
    assert answer == expected, name
    stored = os.path.getsize(path)
    print(f"{name:14} {stored / 1e6:9.1f} {peer:7.3f} {build / peer:6.2f} {size:8} "
          f"{100 * size / stored:7.4f} {skip / peer:7.4f} {tail / peer:7.4f} {counted / peer:7.4f}")
