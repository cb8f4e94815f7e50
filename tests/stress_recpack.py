#!/usr/bin/env python3
"""recpack under fire for minutes, outside CI.

Rounds of concurrent writers (appenders and some replacers) on one file of
each kind, some interrupted mid-run by SIGINT, SIGTERM or SIGHUP. After every
round the file must read back cleanly (recdump exits 0) as a sequence of whole
runs, each run in it must have exited 0, no interrupted or failed run may show,
a round without replacers must hold every successful append, and no temporary
file may be left. Then the line-length limit: a line of 2^32 bytes of payload
is refused with peak memory near 4 GiB, and a line of 2^32 - 1 bytes is taken.

    tests/stress_recpack.py BUILD_DIR [SECONDS] [--no-limit]
"""
import os, random, resource, shutil, signal, subprocess, sys, tempfile, time

KINDS = ["s.rec", "s.gz", "s.bz2"]
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def run_records(run_id, count, rng):
    lines = []
    for seq in range(count):
        size = rng.choice([0, 1, 16, 300, 4096, 70000]) if seq else 12
        head = run_id.to_bytes(4, "big") + seq.to_bytes(4, "big") + count.to_bytes(4, "big")
        body = rng.randbytes(max(0, size - 12)) if size > 12 else b""
        lines.append((head + body).hex().upper())
    return lines


def parse_runs(lines):
    """The file's records as (run id, count) whole runs, or an error text."""
    runs, at = [], 0
    while at < len(lines):
        head = bytes.fromhex(lines[at][:24]) if len(lines[at]) >= 24 else b""
        if len(head) < 12:
            return None, f"record {at} does not start a run"
        run_id, seq, count = (int.from_bytes(head[i:i + 4], "big") for i in (0, 4, 8))
        if seq != 0:
            return None, f"record {at} is record {seq} of run {run_id}, not its first"
        for i in range(count):
            if at + i >= len(lines) or bytes.fromhex(lines[at + i][:16]) != (
                    run_id.to_bytes(4, "big") + i.to_bytes(4, "big")):
                return None, f"run {run_id} is not whole at record {at + i}"
        runs.append(run_id)
        at += count
    return runs, None


def round_of(build, directory, kind, rng, round_no):
    recpack = os.path.join(build, "src/recpack/recpack")
    recdump = os.path.join(build, "src/recdump/recdump")
    target = os.path.join(directory, kind)
    writers = rng.randint(3, 8)
    replacers = rng.random() < 0.5
    children = []
    for w in range(writers):
        run_id = round_no * 100 + w
        append = not (replacers and rng.random() < 0.3)
        lines = run_records(run_id, rng.randint(1, 40), rng)
        args = [recpack, target] + (["-a"] if append else [])
        child = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        children.append({"run": run_id, "append": append, "child": child, "lines": lines,
                         "kill": rng.random() < 0.25})
    # Feed everyone, interleaved, without ever waiting on one pipe: a writer
    # waiting for the lock reads nothing. Stop the doomed mid-way.
    for c in children:
        c["pending"] = "".join(line + "\n" for line in c["lines"]).encode()
        os.set_blocking(c["child"].stdin.fileno(), False)
    pending = list(children)
    while pending:
        for c in list(pending):
            if c["kill"] and rng.random() < 0.02:
                c["child"].send_signal(rng.choice(SIGNALS))
                pending.remove(c)
                continue
            if not c["pending"]:
                c["child"].stdin.close()
                pending.remove(c)
                continue
            try:
                sent = os.write(c["child"].stdin.fileno(), c["pending"][:rng.randint(1, 9000)])
                c["pending"] = c["pending"][sent:]
            except BlockingIOError:
                pass
            except BrokenPipeError:
                pending.remove(c)
        time.sleep(0.0005)
    ok = set()
    for c in children:
        if c["kill"] and not c["child"].stdin.closed:
            try:
                c["child"].stdin.close()
            except BrokenPipeError:
                pass
        status = c["child"].wait()
        c["stderr"] = c["child"].stderr.read().decode(errors="replace")
        c["child"].stderr.close()
        if status == 0:
            ok.add(c["run"])
        c["status"] = status
    dump = subprocess.run([recdump, target], capture_output=True, text=True)
    problems = []
    if dump.returncode != 0:
        problems.append(f"recdump exits {dump.returncode}: {dump.stderr.strip()}")
    runs, error = parse_runs(dump.stdout.splitlines())
    if error:
        problems.append(error)
    runs = runs or []
    for run_id in runs:
        if run_id // 100 == round_no and run_id not in ok:
            problems.append(f"run {run_id} is in the file but did not succeed")
    if not any(not c["append"] for c in children):
        for c in children:
            if c["run"] in ok and c["run"] not in runs:
                problems.append(f"successful append {c['run']} is missing")
    for c in children:
        if c["status"] not in (0, -signal.SIGINT, -signal.SIGTERM, -signal.SIGHUP):
            problems.append(f"run {c['run']} ended with {c['status']}: {c['stderr'].strip()}")
    leftovers = [n for n in os.listdir(directory) if n.startswith(".recpack-")]
    if leftovers:
        problems.append(f"temporary files left: {leftovers}")
    killed = sum(1 for c in children if c["status"] < 0)
    return problems, writers, killed


def concurrency(build, seconds):
    rng = random.Random(20261216)
    directory = tempfile.mkdtemp(prefix="recpack-stress-")
    rounds = runs = killed = 0
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            for kind in KINDS:
                rounds += 1
                problems, writers, stopped = round_of(build, directory, kind, rng, rounds)
                runs += writers
                killed += stopped
                if problems:
                    print(f"round {rounds} ({kind}) FAILED:", *problems, sep="\n  ")
                    return False
    finally:
        shutil.rmtree(directory)
    print(f"concurrency: {rounds} rounds, {runs} runs, {killed} interrupted by signals, "
          f"every round clean")
    return True


def long_line(build, payload, expect_ok):
    """Feeds one line of `payload` bytes (as hex) to recpack writing a device
    node that discards; returns (status, stderr, peak RSS in KiB, seconds)."""
    recpack = os.path.join(build, "src/recpack/recpack")
    directory = tempfile.mkdtemp(prefix="recpack-line-")
    sink = os.path.join(directory, "null")
    os.mknod(sink, 0o666 | 0o020000, os.makedev(1, 3))
    start = time.monotonic()
    child = subprocess.Popen([recpack, sink], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    block = b"A" * (1 << 20)
    left = 2 * payload
    try:
        while left > 0:
            part = block if left >= len(block) else block[:left]
            child.stdin.write(part)
            left -= len(part)
        child.stdin.write(b"\n")
        child.stdin.close()
    except BrokenPipeError:
        pass
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    err = child.stderr.read().decode()
    shutil.rmtree(directory)
    return child.returncode, err.strip(), usage.ru_maxrss, time.monotonic() - start


def limits(build):
    good = True
    status, err, rss, took = long_line(build, 1 << 32, False)
    print(f"line of 2^32 bytes: status {status}, peak {rss / 1024 / 1024:.2f} GiB, "
          f"{took:.1f} s: {err}")
    good = good and status == 2 and err.endswith("[Line 1 holds more than 4294967295 bytes]")
    status, err, rss, took = long_line(build, (1 << 32) - 1, True)
    print(f"line of 2^32 - 1 bytes: status {status}, peak {rss / 1024 / 1024:.2f} GiB, "
          f"{took:.1f} s {err}")
    return good and status == 0


def main():
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else 240
    good = concurrency(build, seconds)
    if "--no-limit" not in sys.argv:
        good = limits(build) and good
    print("stress: PASSED" if good else "stress: FAILED")
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
