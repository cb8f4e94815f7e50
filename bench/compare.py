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
peer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "json_peer.py")

# (label, ours, theirs, goal for ours/theirs)
PAIRS = [
    ("recdump events.rec vs basenc --base16 -w0", [recdump, ev()], ["basenc", "--base16", "-w0", ev()], 1.3),
    ("recdump events.rec vs xxd -p", [recdump, ev()], ["xxd", "-p", ev()], 0.12),
    ("recdump events.rec.gz vs zcat", [recdump, ev(".gz")], ["zcat", ev(".gz")], 1.25),
    ("recdump events.rec.bz2 vs bzcat", [recdump, ev(".bz2")], ["bzcat", ev(".bz2")], 1.08),
    ("recdump -j events.rec vs Python", [recdump, "-j", ev()], ["/usr/bin/python3", peer, ev()], 0.08),
]
SCALING = [
    ("recdump, file doubled", [recdump, ev()], [recdump, ev2]),
    ("recdump -j, file doubled", [recdump, "-j", ev()], [recdump, "-j", ev2]),
]


def timed(command):
    """Wall seconds and peak RSS (KiB) of one run, stdout to /dev/null."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=null)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed: {' '.join(command)} (status {status})")
    return elapsed, usage.ru_maxrss


def measure(a, b):
    times_a, times_b, rss_a, rss_b = [], [], 0, 0
    timed(a), timed(b)  # warm the page cache
    for _ in range(runs):
        t, r = timed(a); times_a.append(t); rss_a = max(rss_a, r)
        t, r = timed(b); times_b.append(t); rss_b = max(rss_b, r)
    return statistics.median(times_a), statistics.median(times_b), rss_a, rss_b


print(f"{runs} alternating runs each; medians; peak RSS over all runs")
print(f"| run | ours (s) | theirs (s) | ours / theirs | goal | met | our peak RSS (MiB) |")
print(f"|---|---|---|---|---|---|---|")
for label, ours, theirs, goal in PAIRS:
    a, b, ra, _ = measure(ours, theirs)
    ratio = a / b
    print(f"| {label} | {a:.3f} | {b:.3f} | {ratio:.3f} | <= {goal} | {'yes' if ratio <= goal else 'NO'} | {ra / 1024:.1f} |")
print()
print(f"| scaling | file (s) | doubled (s) | doubled / file | peak RSS file / doubled (MiB) |")
print(f"|---|---|---|---|---|")
for label, one, two in SCALING:
    a, b, ra, rb = measure(one, two)
    print(f"| {label} | {a:.3f} | {b:.3f} | {b / a:.2f} | {ra / 1024:.1f} / {rb / 1024:.1f} |")
