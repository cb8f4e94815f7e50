#!/usr/bin/python3
"""Counts records per `level` over N gzip event files (make_events.py), five ways:
recdump.dask on 1 and 2 worker processes, `recdump -J | jq` in one process,
the module alone (payloads, values()) and pure Python (gzip + struct, + msgpack).
    python_aggregate.py BUILD_DIR [FILES] [RECORDS_PER_FILE]
BUILD_DIR holds src/recdump/recdump and python/recdump (a Release build is fair)."""
import collections
import gzip
import os
import struct
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1])
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 16
RECORDS = int(sys.argv[3]) if len(sys.argv) > 3 else 20_000
sys.path.insert(0, os.path.join(BUILD, "python"))
os.environ["PYTHONPATH"] = os.path.join(BUILD, "python")  # for the workers

import msgpack  # noqa: E402

import recdump  # noqa: E402
import recdump.dask  # noqa: E402

RECDUMP = os.path.join(BUILD, "src", "recdump", "recdump")
HERE = os.path.dirname(os.path.abspath(__file__))


def best(work, runs=3):
    """The fastest of a few runs (the machine may be shared) and the result."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def pure_framing(path):
    count = 0
    with gzip.open(path, "rb") as f:
        while True:
            field = f.read(4)
            if not field:
                return count
            (length,) = struct.unpack(">I", field)
            f.read(length)
            count += 1


def pure_levels(path, counts):
    with gzip.open(path, "rb") as f:
        while True:
            field = f.read(4)
            if not field:
                return
            (length,) = struct.unpack(">I", field)
            counts[msgpack.unpackb(f.read(length))["level"]] += 1


def module_levels(paths):
    counts = collections.Counter()
    for path in paths:
        for value in recdump.values(path):
            counts[value["level"]] += 1
    return counts


def dask_levels(workers, pattern):
    import distributed

    with distributed.LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster):
        def count():  # a new graph each time: the scheduler may still hold the last one's keys
            return dict(recdump.dask.read_records(pattern).pluck("level").frequencies().compute())

        count()  # warm the workers: imports, first reads
        return best(count)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for n in range(FILES):
            plain = os.path.join(tmp, f"events{n:03}.rec")
            subprocess.run([sys.executable, os.path.join(HERE, "make_events.py"), plain,
                            str(RECORDS), str(n)], check=True)
            subprocess.run(["gzip", "-6", plain], check=True)
            paths.append(plain + ".gz")
        pattern = os.path.join(tmp, "events*.rec.gz")
        total = FILES * RECORDS
        print(f"{FILES} files x {RECORDS} records ({total} records,"
              f" {sum(os.path.getsize(p) for p in paths) >> 20} MiB gzip), best of 3, seconds:")

        rows = []
        framing, count = best(lambda: sum(pure_framing(p) for p in paths))
        assert count == total
        payloads, count = best(lambda: sum(sum(1 for _ in recdump.open(p)) for p in paths))
        assert count == total

        def pure():
            counts = collections.Counter()
            for p in paths:
                pure_levels(p, counts)
            return counts

        unpacked, expected = best(pure)
        values, counts = best(lambda: module_levels(paths))
        assert counts == expected
        jq_program = "reduce inputs as $r ({}; .[$r.level] += 1)"
        shell = f'for f in "$@"; do "{RECDUMP}" -J -q "$f"; done | jq -n -c \'{jq_program}\''
        jq_time, jq_out = best(lambda: subprocess.run(["bash", "-c", shell, "bash", *paths],
                                                      check=True, capture_output=True).stdout)
        import json
        assert json.loads(jq_out) == dict(expected)
        one, counts1 = dask_levels(1, pattern)
        two, counts2 = dask_levels(2, pattern)
        assert counts1 == counts2 == dict(expected)

        rows = [
            ("pure Python framing (gzip + struct)", framing, ""),
            ("recdump.open() payloads", payloads, f"{payloads / framing:.2f}x framing (goal <= 0.3x)"),
            ("pure Python framing + msgpack.unpackb, count", unpacked, ""),
            ("recdump.values(), count", values, f"{values / unpacked:.2f}x (goal <= 0.6x)"),
            ("recdump -J | jq, one process chain", jq_time, ""),
            ("recdump.dask, 1 worker", one, ""),
            ("recdump.dask, 2 workers", two, f"{two / one:.2f}x 1 worker (goal <= 0.6x)"),
        ]
        for name, seconds, note in rows:
            print(f"  {name:46} {seconds:8.3f}  {note}")
        print(f"  cores online: {os.cpu_count()}, load average: "
              f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
