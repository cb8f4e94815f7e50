#!/usr/bin/python3
"""Times recdump side by side with the tools a user would otherwise reach for.
Runs each pair alternately, RUNS times, output to /dev/null, and prints the
median wall times, their ratio against the goal, and peak resident memory.
    compare.py RECDUMP DATA_DIR [RUNS]"""
import os
import statistics
import subprocess
import sys
import time

recdump, data, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 7
ev = lambda suffix="": os.path.join(data, "events.rec" + suffix)
ev2 = os.path.join(data, "events2.rec")
here = os.path.dirname(os.path.abspath(__file__))
peer = os.path.join(here, "json_peer.py")
jsonl_peer, pack_peer = os.path.join(here, "jsonl_peer.py"), os.path.join(here, "jsonl_pack_peer.py")
recpack = os.path.join(os.path.dirname(os.path.dirname(recdump)), "recpack", "recpack")
jsonl, packed = os.path.join(data, "events.jsonl"), os.path.join(data, "packed.rec")
stdin_from = lambda path, command: ["sh", "-c", 'exec "$@" < "$0"', path] + command

# (label, ours, theirs, goal for ours/theirs)
PAIRS = [
    ("recdump events.rec vs basenc --base16 -w0", [recdump, ev()], ["basenc", "--base16", "-w0", ev()], 1.3),
    ("recdump events.rec vs xxd -p", [recdump, ev()], ["xxd", "-p", ev()], 0.12),
    ("recdump events.rec.gz vs zcat", [recdump, ev(".gz")], ["zcat", ev(".gz")], 1.25),
    ("recdump events.rec.bz2 vs bzcat", [recdump, ev(".bz2")], ["bzcat", ev(".bz2")], 1.08),
    ("recdump -j events.rec vs Python", [recdump, "-j", ev()], ["/usr/bin/python3", peer, ev()], 0.08),
    ("recdump --jsonl events.rec vs Python", [recdump, "--jsonl", ev()],
     ["/usr/bin/python3", jsonl_peer, ev()], 0.06),
    ("recpack --jsonl events.jsonl vs Python", stdin_from(jsonl, [recpack, packed, "--jsonl"]),
     stdin_from(jsonl, ["/usr/bin/python3", pack_peer, packed]), 0.1),
]
SCALING = [
    ("recdump, file doubled", [recdump, ev()], [recdump, ev2]),
    ("recdump -j, file doubled", [recdump, "-j", ev()], [recdump, "-j", ev2]),
]


def timed(command):
    """Wall seconds of one run, stdout to /dev/null."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        status = subprocess.run(command, stdout=null).returncode
        elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed: {' '.join(command)} (status {status})")
    return elapsed


def peak_rss_mib(command):
    """Peak resident memory of one run, as GNU time reports it: the child's own,
    not that of the interpreter it was forked from."""
    with open(os.devnull, "wb") as null:
        report = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdout=null,
                                stderr=subprocess.PIPE, check=True).stderr
    return int(report.decode().split()[-1]) / 1024


def measure(a, b):
    times_a, times_b = [], []
    timed(a), timed(b)  # warm the page cache
    for _ in range(runs):
        times_a.append(timed(a))
        times_b.append(timed(b))
    return statistics.median(times_a), statistics.median(times_b)


print(f"{runs} alternating runs each, medians; peak RSS of one more run under GNU time")
print(f"| run | ours (s) | theirs (s) | ours / theirs | goal | met | our peak RSS (MiB) |")
print(f"|---|---|---|---|---|---|---|")
for label, ours, theirs, goal in PAIRS:
    a, b = measure(ours, theirs)
    ratio = a / b
    print(f"| {label} | {a:.3f} | {b:.3f} | {ratio:.3f} | <= {goal} | {'yes' if ratio <= goal else 'NO'} | {peak_rss_mib(ours):.1f} |")
print()
print(f"| scaling | file (s) | doubled (s) | doubled / file | peak RSS file / doubled (MiB) |")
print(f"|---|---|---|---|---|")
for label, one, two in SCALING:
    a, b = measure(one, two)
    print(f"| {label} | {a:.3f} | {b:.3f} | {b / a:.2f} | {peak_rss_mib(one):.1f} / {peak_rss_mib(two):.1f} |")
