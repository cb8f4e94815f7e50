#!/usr/bin/python3
"""Times recdump side by side with the tools a user would otherwise reach for.
Runs each pair as A B A B ..., RUNS pairs, output to /dev/null, and prints the
median wall times, the median of the per-pair ratios (each pair ran under the
same conditions, so this is the figure to compare across machines), the goal,
and our peak resident memory.
    compare.py BIN_DIR DATA_DIR [RUNS]
BIN_DIR holds src/recdump/recdump, src/recpack/recpack, bench/write_floor and
bench/render_floor of a Release build."""
import datetime
import os
import platform
import statistics
import subprocess
import sys
import time

bin_dir, data, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 7
recdump = os.path.join(bin_dir, "src", "recdump", "recdump")
floor = os.path.join(bin_dir, "bench", "write_floor")
render_floor = os.path.join(bin_dir, "bench", "render_floor")
here = os.path.dirname(os.path.abspath(__file__))
ev = lambda suffix="": os.path.join(data, "events.rec" + suffix)
ev2 = os.path.join(data, "events2.rec")
ev4 = os.path.join(data, "events4.rec")
packed_ev = lambda suffix: os.path.join(data, "packed_events.rec" + suffix)
python = "/usr/bin/python3"
recpack = os.path.join(bin_dir, "src", "recpack", "recpack")
jsonl, packed = os.path.join(data, "events.jsonl"), os.path.join(data, "packed.rec")
stdin_from = lambda path, command: ["sh", "-c", 'exec "$@" < "$0"', path] + command

# (label, ours, theirs, goal for ours/theirs or None to report only)
PAIRS = [
    ("hex, plain vs `basenc --base16 -w0`", [recdump, ev()], ["basenc", "--base16", "-w0", ev()], 0.40),
    ("hex, plain vs `xxd -p`", [recdump, ev()], ["xxd", "-p", ev()], 0.06),
    ("hex, plain 4x copy vs `basenc --base16 -w0`", [recdump, ev4], ["basenc", "--base16", "-w0", ev4], 0.45),
    ("hex, `.gz` vs `zcat`", [recdump, ev(".gz")], ["zcat", ev(".gz")], 0.36),
    ("hex, `.bz2` `-T 2` vs `bzcat`", [recdump, "-T", "2", ev(".bz2")], ["bzcat", ev(".bz2")], 0.55),
    ("hex, `.bz2` `-T 2` vs `lbzip2 -d -c -n 2`", [recdump, "-T", "2", ev(".bz2")],
     ["lbzip2", "-d", "-c", "-n", "2", ev(".bz2")], 1.15),
    ("hex, pbzip2-made `.bz2` `-T 2` vs `pbzip2 -d -c -p2`", [recdump, "-T", "2", ev(".pbz.bz2")],
     ["pbzip2", "-d", "-c", "-p2", ev(".pbz.bz2")], 1.1),
    ("hex, `.bz2` `-T 1` vs `bzcat`", [recdump, "-T", "1", ev(".bz2")], ["bzcat", ev(".bz2")], 1.05),
    ("hex, `zstd -3` `.zst` `-T 1` vs `zstdcat`", [recdump, "-T", "1", ev(".zst")],
     ["zstdcat", ev(".zst")], 1.0),
    ("hex, recpack-made `.zst`, default threads, vs `zstdcat`", [recdump, packed_ev(".zst")],
     ["zstdcat", packed_ev(".zst")], 0.85),
    ("hex, recpack-made `.zst` `-T 2` vs `-T 1`", [recdump, "-T", "2", packed_ev(".zst")],
     [recdump, "-T", "1", packed_ev(".zst")], 0.9),
    ("hex, `lz4` `.lz4` vs `lz4cat`", [recdump, ev(".lz4")], ["lz4cat", ev(".lz4")], 1.1),
    ("hex, recpack-made `.lz4` vs `lz4cat`", [recdump, packed_ev(".lz4")], ["lz4cat", packed_ev(".lz4")], 1.1),
    ("hex, `xz -T2 --block-size=4MiB` `.xz` `-T 2` vs `xz -dc -T1`", [recdump, "-T", "2", ev(".xz")],
     ["xz", "-dc", "-T1", ev(".xz")], 0.55),
    ("hex, recpack-made `.xz` `-T 2` vs `xz -dc -T1`", [recdump, "-T", "2", packed_ev(".xz")],
     ["xz", "-dc", "-T1", packed_ev(".xz")], 0.55),
    ("`-j`, plain vs one write per line (`write_floor`)", [recdump, "-j", ev()],
     [floor, os.path.join(data, "events.json")], 1.15),
    # The least renderer of these events, one write(2) a line: what rendering
    # at all costs above the floor, and how far ours is from it.
    ("`render_floor` vs `write_floor` (the floor of rendering)", [render_floor, ev()],
     [floor, os.path.join(data, "events.json")], None),
    ("`-j`, plain vs the least renderer (`render_floor`)", [recdump, "-j", ev()], [render_floor, ev()], None),
    ("`-j`, plain vs Python (`json_peer.py`)", [recdump, "-j", ev()],
     [python, os.path.join(here, "json_peer.py"), ev()], None),
    ("`--jsonl`, plain vs Python (`jsonl_peer.py`)", [recdump, "--jsonl", ev()],
     [python, os.path.join(here, "jsonl_peer.py"), ev()], 0.065),
    ("`recpack --jsonl` vs Python (`jsonl_pack_peer.py`)", stdin_from(jsonl, [recpack, packed, "--jsonl"]),
     stdin_from(jsonl, [python, os.path.join(here, "jsonl_pack_peer.py"), packed]), 0.12),
    ("`-c`, plain 4x copy vs its hex dump", [recdump, "-c", ev4], [recdump, ev4], 0.30),
]
# --where against jq's select() on the same events, for one test and for three
# (a string prefix and a numeric range), and deciding against rendering.
WHERE = [("`.level == \"error\"`", '.level == "error"'),
         ("three terms", '(.host | startswith("db-")) and .bytes >= 100000 and .bytes < 1000000')]
piped = lambda first, second: ["sh", "-c", '"$0" -J "$1" | jq -c "$2"', first, ev(), second]
for name, condition in WHERE:
    PAIRS += [
        (f"`--where` {name} `-J` vs `jq -c 'select(C)' events.jsonl`", [recdump, "--where", condition, "-J", ev()],
         ["jq", "-c", f"select({condition})", jsonl], 0.05),
        (f"`--where` {name} `-J` vs `recdump -J \\| jq -c 'select(C)'`", [recdump, "--where", condition, "-J", ev()],
         piped(recdump, f"select({condition})"), 0.05),
        (f"`--where` {name} `-c` vs `recdump -J`", [recdump, "--where", condition, "-c", ev()],
         [recdump, "-J", ev()], 0.3),
    ]
# DuckDB (@duckdb/node-api, installed by run.sh) counting the same lines of
# events.jsonl with read_ndjson_auto, on every core it is given.
duckdb = os.path.join(bin_dir, "duckdb", "duckdb_count.mjs")
SQL = ["level = 'error'", "starts_with(host, 'db-') AND bytes >= 100000 AND bytes < 1000000"]
if os.path.exists(duckdb):
    for (name, condition), sql in zip(WHERE, SQL):
        PAIRS.append((f"`--where` {name} `-c` vs DuckDB `count(*) ... WHERE`", [recdump, "--where", condition, "-c", ev()],
                      ["node", duckdb, jsonl, sql], 0.5))
SCALING = [
    ("hex, file doubled", [recdump, ev()], [recdump, ev2]),
    ("`-j`, file doubled", [recdump, "-j", ev()], [recdump, "-j", ev2]),
    ("hex, `.bz2`, `-T 2` instead of `-T 1`", [recdump, "-T", "1", ev(".bz2")],
     [recdump, "-T", "2", ev(".bz2")]),
]
# (label, command, goal for its peak RSS in MiB)
MEMORY = [
    ("recdump -T 2 events.rec.bz2", [recdump, "-T", "2", ev(".bz2")], 64),
    ("recdump -T 2 zeros.bz2 (512 MB of zeros)", [recdump, "-T", "2", os.path.join(data, "zeros.bz2")], 256),
    ("recdump -T 32 zeros1536.bz2 (1.5 GB of zeros)", [recdump, "-T", "32", os.path.join(data, "zeros1536.bz2")], 320),
] + [(f"recdump -T 2 {os.path.basename(path)}", [recdump, "-T", "2", path], 64)
     for path in (ev(".zst"), packed_ev(".zst"), ev(".lz4"), packed_ev(".lz4"), ev(".xz"), packed_ev(".xz"))]
RSS_GOAL_MIB = 16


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
    """Medians of A and B and the median of the per-pair ratios A/B."""
    times_a, times_b, ratios = [], [], []
    timed(a), timed(b)  # warm the page cache
    for _ in range(runs):
        ta, tb = timed(a), timed(b)
        times_a.append(ta)
        times_b.append(tb)
        ratios.append(ta / tb)
    return statistics.median(times_a), statistics.median(times_b), statistics.median(ratios)


def commit():
    try:
        return subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def load():
    """The 1-minute load average: above about 1.5 on 2 cores, ratios drift."""
    return f"{os.getloadavg()[0]:.2f}"


print(f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, commit {commit()}, "
      f"{os.cpu_count()} cores, {machine()}, load {load()}")
print(f"{runs} pairs each, run A B A B ...; seconds are medians, the ratio is the median of the per-pair ratios")
print()
print("| run | ours (s) | peer (s) | ours / peer | goal | met | our peak RSS (MiB) | load before |")
print("|---|---|---|---|---|---|---|---|")
for label, ours, theirs, goal in PAIRS:
    inputs = [part for part in ours + theirs if part.startswith(data) and part != packed]
    if not all(os.path.exists(part) for part in inputs):
        print(f"| {label} | - | - | - | - | data missing | - | - |")
        continue
    before = load()
    a, b, ratio = measure(ours, theirs)
    met = "report" if goal is None else ("yes" if ratio <= goal else "NO")
    rss = peak_rss_mib(ours)
    goal_text = "-" if goal is None else f"<= {goal}"
    print(f"| {label} | {a:.3f} | {b:.3f} | {ratio:.3f} | {goal_text} | {met} | {rss:.1f}{'' if rss <= RSS_GOAL_MIB else ' (over ' + str(RSS_GOAL_MIB) + ')'} | {before} |")
print()
print("| scaling | file (s) | doubled (s) | doubled / file | peak RSS file / doubled (MiB) |")
print("|---|---|---|---|---|")
for label, one, two in SCALING:
    a, b, ratio = measure(two, one)
    print(f"| {label} | {b:.3f} | {a:.3f} | {ratio:.2f} | {peak_rss_mib(one):.1f} / {peak_rss_mib(two):.1f} |")
print()
print("| memory | peak RSS (MiB) | goal (MiB) | met |")
print("|---|---|---|---|")
for label, command, goal in MEMORY:
    if not os.path.exists(command[-1]):
        continue
    rss = peak_rss_mib(command)
    print(f"| {label} | {rss:.1f} | <= {goal} | {'yes' if rss <= goal else 'NO'} |")
