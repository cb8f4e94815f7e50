#!/usr/bin/python3
"""recdump -f measured: latency, idle cost, and records torn, duplicated or
lost beside a writer.
    follow.py BUILD [APPENDS] [IDLE_SECONDS] [ROUNDS] [FORMAT...]
BUILD holds src/recdump/recdump and src/recpack/recpack. Formats: rec gz bz2
zst xz lz4 (default all).

- latency: APPENDS times (default 1000), `recpack -a` appends one record to
  the followed file: the time from recpack's start (its commit is inside
  its run, shown beside) to the moment the follower's line arrives on a
  pipe (--line-buffered); for plain files also a raw writer's, from the
  write(2) of a whole record. Median and 99th percentile (nearest rank).
- idle: the follower's user and system time over IDLE_SECONDS (default 60)
  of waiting, from /proc/PID/stat, as a share of one core.
- integrity: ROUNDS (default 1000) units of 1 to 20 records with unique
  payloads, as recpack writes them, appended by a raw writer in pieces cut
  at random byte boundaries; every 100 rounds the file is truncated (the
  follower's notice awaited) or, following by name, rotated. Counts lines
  that are no record written (torn), seen twice, or missing at the end.
"""
import os
import random
import select
import statistics
import subprocess
import sys
import tempfile
import time

FORMATS = ["rec", "gz", "bz2", "zst", "xz", "lz4"]


def tools(build):
    return (os.path.join(build, "src/recdump/recdump"), os.path.join(build, "src/recpack/recpack"))


class Lines:
    """A follower's standard output, line by line, with a deadline."""

    def __init__(self, process):
        self.process = process
        self.pending = b""

    def next(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise TimeoutError("no line from the follower")
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise EOFError("the follower ended")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line


def follower(recdump, path, *options):
    return subprocess.Popen(
        [recdump, "-f", "--line-buffered", *options, path],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, int(len(ordered) * share + 0.999999) - 1)]


def unit(recpack, directory, extension, payloads):
    path = os.path.join(directory, "unit." + extension)
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(
        [recpack, path], input="".join(p.hex() + "\n" for p in payloads).encode(), check=True
    )
    with open(path, "rb") as file:
        return file.read()


def latency(recdump, recpack, directory, extension, appends):
    path = os.path.join(directory, "latency." + extension)
    subprocess.run([recpack, path], input=b"00\n", check=True)
    process = follower(recdump, path)
    lines = Lines(process)
    lines.next()
    by_recpack, runs = [], []
    for n in range(appends):
        # The line may come before recpack has exited: it is read meanwhile.
        start = time.monotonic()
        append = subprocess.Popen([recpack, "-a", path], stdin=subprocess.PIPE)
        append.stdin.write(b"%08x\n" % n)
        append.stdin.close()
        lines.next()
        by_recpack.append(time.monotonic() - start)
        if append.wait() != 0:
            raise RuntimeError("recpack -a failed")
        runs.append(time.monotonic() - start)
    raw = []
    if extension == "rec":
        descriptor = os.open(path, os.O_WRONLY | os.O_APPEND)
        for n in range(appends):
            os.write(descriptor, b"\0\0\0\4" + n.to_bytes(4, "big"))
            committed = time.monotonic()
            lines.next()
            raw.append(time.monotonic() - committed)
        os.close(descriptor)
    process.kill()
    process.wait()
    return by_recpack, runs, raw


def idle(recdump, directory, seconds):
    path = os.path.join(directory, "idle.rec")
    with open(path, "wb") as file:
        file.write(b"\0\0\0\1\1")
    process = follower(recdump, path)
    Lines(process).next()
    tick = os.sysconf("SC_CLK_TCK")

    def cpu():
        with open(f"/proc/{process.pid}/stat") as stat:
            fields = stat.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / tick

    before, start = cpu(), time.monotonic()
    time.sleep(seconds)
    used, span = cpu() - before, time.monotonic() - start
    process.kill()
    process.wait()
    return used / span


def integrity(recdump, recpack, directory, extension, rounds, seed):
    chooser = random.Random(seed)
    path = os.path.join(directory, "raw." + extension)
    if os.path.exists(path):
        os.remove(path)
    open(path, "wb").close()
    by_name = extension in ("rec", "zst")  # rotation by name on two formats, truncation on all
    process = follower(recdump, path, *(["--follow=name", "--retry"] if by_name else []))
    lines = Lines(process)
    written, seen = [], []
    number = 0
    for round_number in range(rounds):
        payloads = []
        for _ in range(chooser.randint(1, 20)):
            payloads.append(number.to_bytes(4, "big") + bytes(chooser.randint(0, 300)))
            number += 1
        data = unit(recpack, directory, extension, payloads)
        with open(path, "ab", buffering=0) as file:
            at = 0
            while at < len(data):
                step = chooser.randint(1, max(1, len(data) // 3))
                file.write(data[at : at + step])
                at += step
        written.extend(payloads)
        for _ in payloads:
            seen.append(lines.next())
        if round_number % 100 == 99:
            if by_name and round_number % 200 == 199:
                os.rename(path, path + ".old")
                open(path, "wb").close()
            else:
                os.truncate(path, 0)
                notice = b""
                while b"truncated" not in notice:
                    notice += os.read(process.stderr.fileno(), 4096)
    process.kill()
    process.wait()
    # Whatever came after the last expected line is a duplicate too.
    rest = Lines(process).pending
    expected = {p.hex().upper().encode() for p in written}
    torn = sum(1 for line in seen if line not in expected)
    duplicates = len(seen) - len(set(seen)) + rest.count(b"\n")
    lost = len(expected - set(seen))
    return len(written), torn, duplicates, lost


def main():
    build = sys.argv[1]
    appends = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    idle_seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    formats = sys.argv[5:] or FORMATS
    recdump, recpack = tools(build)
    with tempfile.TemporaryDirectory() as directory:
        print("latency to the line (ms)                 median    p99   (goal 20, 100)")
        for extension in formats:
            by_recpack, runs, raw = latency(recdump, recpack, directory, extension, appends)
            print(
                f"  recpack -a start, {extension:4} x{len(by_recpack)}"
                f"{1000 * statistics.median(by_recpack):10.2f}"
                f"{1000 * percentile(by_recpack, 0.99):7.2f}"
                f"   (recpack's whole run: median {1000 * statistics.median(runs):.2f})"
            )
            if raw:
                print(
                    f"  raw write(2) of a record, {extension:4} x{len(raw)}"
                    f"{1000 * statistics.median(raw):5.3f}{1000 * percentile(raw, 0.99):7.3f}"
                )
        share = idle(recdump, directory, idle_seconds)
        print(f"idle over {idle_seconds:g} s: {100 * share:.3f} % of a core (goal < 1 %)")
        print("integrity under a raw writer   records  torn  duplicated  lost")
        for index, extension in enumerate(formats):
            total, torn, duplicates, lost = integrity(
                recdump, recpack, directory, extension, rounds, 42 + index
            )
            print(f"  {extension:4} x{rounds} rounds{total:14}{torn:6}{duplicates:12}{lost:6}")


if __name__ == "__main__":
    main()
