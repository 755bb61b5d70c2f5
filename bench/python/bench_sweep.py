#!/usr/bin/python3
"""Sweep throughput: cases per second on a local Dask cluster against the same cases run
one after another in this process, with no Dask at all.

usage: PYTHONPATH=build/python python3 bench/python/bench_sweep.py [--cases N] [--seconds S]
       [--workers W] [--repeats R]
Every figure is a median over R interleaved repeats. The sweep's figure includes starting
its local cluster, as a user running one sweep would see; the figure for a cluster
already running leaves that out."""
import argparse
import os
import statistics
import tempfile
import time

from clothsim import sweep, sweep_case, sweep_plan


def plan(cases, seconds):
    return {"scene": "drape", "seconds": seconds, "grid": {"static_friction": [0.05 * (i + 1) for i in range(cases)]}}


def one_after_another(cases, seconds):
    _, todo = sweep_plan.load(plan(cases, seconds))
    start = time.perf_counter()
    for case in todo:
        assert sweep_case.run_case(case)["status"] == "ok"
    return time.perf_counter() - start


def on_dask(cases, seconds, workers, scheduler=None):
    with tempfile.TemporaryDirectory() as out:
        start = time.perf_counter()
        summary = sweep.run(plan(cases, seconds), out, scheduler=scheduler, workers=None if scheduler else workers,
                            progress=False, log=lambda line: None)
        assert summary["ok"] == cases
        return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, default=12)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    serial, fresh, running = [], [], []
    with sweep.local_cluster(args.workers) as cluster:
        for _ in range(args.repeats):
            serial.append(one_after_another(args.cases, args.seconds))
            fresh.append(on_dask(args.cases, args.seconds, args.workers))
            running.append(on_dask(args.cases, args.seconds, args.workers, cluster.scheduler_address))
    s, f, r = statistics.median(serial), statistics.median(fresh), statistics.median(running)
    print("%d drape cases of %g s (24 x 24 cloth), medians of %d:" % (args.cases, args.seconds, args.repeats))
    print("  one after another, one process:    %6.2f s  %5.2f cases/s" % (s, args.cases / s))
    print("  sweep, new local cluster of %d:     %6.2f s  %5.2f cases/s  x%.2f" % (args.workers, f, args.cases / f, s / f))
    print("  sweep, running cluster of %d:       %6.2f s  %5.2f cases/s  x%.2f" % (args.workers, r, args.cases / r, s / r))


if __name__ == "__main__":
    main()
