#!/usr/bin/env python3
"""One large record file read by Dask on one worker and on two.

    PYTHONPATH=build-release/python bench/dask_split.py FILE [RUNS]

recdump.dask.read_records(FILE, decode=False, partition_size="64MiB")
.count() on a LocalCluster of 1 and of 2 single-threaded worker processes,
best of RUNS each, and the peak resident memory of a worker. FILE should
have a fresh index (recdump --index FILE); without one it is indexed first,
in this process. Run it pinned (taskset -c 0,1)."""

import resource
import sys
import time

from dask.distributed import Client, LocalCluster

import recdump.dask


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    times = {}
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            best = None
            for _ in range(runs):
                start = time.perf_counter()
                records = recdump.dask.read_records(path, decode=False, partition_size="64MiB")
                count = records.count().compute()
                took = time.perf_counter() - start
                best = took if best is None else min(best, took)
            peaks = client.run(peak_kib)
            times[workers] = best
            partitions = records.npartitions
            print(f"{workers} worker(s): {count} records, {partitions} partitions, "
                  f"{best:.2f} s, worker peak {max(peaks.values()) / 1024:.0f} MiB")
    print(f"two workers / one: {times[2] / times[1]:.2f}")


if __name__ == "__main__":
    main()
