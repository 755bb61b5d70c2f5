"""Parameter sweeps on Dask: the same scene run for every combination of parameters and seeds.

usage: python3 -m clothsim.sweep PLAN.json --out DIR [--scheduler tcp://HOST:PORT] [--workers N]

From Python: ``clothsim.sweep.run(plan, out, scheduler=None, workers=None)`` with `plan`
a dict or the path of a JSON file. A script that starts a local cluster this way must do
so under ``if __name__ == "__main__":``: the workers are new Python processes that import
the script's main module.

The plan (JSON object):
  "scene"       "drape" (a square cloth dropped over a sphere) or "fold" (the fold task)
  "seconds"     simulated time of every case
  "grid"        {parameter: [values]}: every combination is a case; or
  "cases"       [{parameter: value}, ...]: the cases one by one (neither: the defaults)
  "seeds"       [seeds]: every parameter set runs once per seed (default [1])
  "policy"      fold only: "scripted" (the default), a .py file (relative to the plan)
                or a module name; it defines make_policy(seed, **parameters) returning a
                function observation -> action, and its keywords are the parameters
  "time_limit"  wall seconds a case may take (default 600)
  "record"      true, or {"every": frames}: an HDF5 recording per case
  "name"        shown in the summary line

Drape parameters: see sweep_scenes.DRAPE_PARAMETERS (defaults in DRAPE_DEFAULTS).

Without a scheduler address a local cluster starts with one worker per core (or
`workers`). The table DIR/results.csv gets one row per case as it finishes; recordings
go to DIR/recordings/CASE.h5. Cases already finished in DIR are not run again.
"""
import argparse
import datetime
import json
import logging
import os
import sys
import time
import uuid

from . import sweep_case, sweep_plan
from .sweep_plan import PlanError
from .sweep_table import ResultsTable

# Worker processes one sweep may start or wait for: each is a Python process of its own.
MAX_LOCAL_WORKERS = 1024

# What must not change between runs into the same folder for its finished cases to count.
_SAME_SWEEP_FIELDS = ("scene", "seconds", "policy")


def _check_folder(out, settings):
    """Refuses a folder that holds another sweep's results; notes this sweep's settings."""
    path = os.path.join(out, "sweep.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            before = json.load(f)
        for field in _SAME_SWEEP_FIELDS:
            if before.get(field) != settings[field]:
                raise PlanError(field, "%s holds results of a sweep with %s=%s, this one has %s: use another folder"
                                % (out, field, json.dumps(before.get(field)), json.dumps(settings[field])))
    with open(path + ".part", "w", encoding="utf-8") as f:
        json.dump(settings, f, indent=1)
    os.replace(path + ".part", path)


def local_cluster(workers=None):
    """A Dask cluster on this machine: `workers` processes (default one per core) of one
    thread each, as a sweep starts when given no scheduler. Close it after use."""
    from distributed import LocalCluster

    # No dashboard, and the scheduler's own HTTP endpoint on any free port, so that
    # several sweeps on one machine do not compete for the usual one.
    return LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                        dashboard_address=None, scheduler_kwargs={"dashboard_address": ":0"},
                        silence_logs=logging.CRITICAL)


def _connect(scheduler, workers):
    """A client of the given cluster, or of a new local one; returns (client, cluster or None)."""
    from distributed import Client

    if scheduler:
        client = Client(scheduler)
        if workers:
            client.wait_for_workers(workers)
        return client, None
    cluster = local_cluster(workers)
    return Client(cluster), cluster


def _show_progress(client, futures):
    """Dask's own text progress bar, drawn from the client's event loop."""
    from distributed.diagnostics.progressbar import TextProgressBar

    bar = TextProgressBar(futures, scheduler=client.scheduler.address, start=False)
    client.loop.add_callback(bar.listen)
    return bar


def _lost_runs(client, key):
    """How many times a worker died while running this task, so that Dask ran it again
    elsewhere: the scheduler counts them. 0 when the scheduler cannot say."""

    def count(key, dask_scheduler=None):
        task = dask_scheduler.tasks.get(key)
        return getattr(task, "suspicious", 0) if task is not None else 0

    try:
        return int(client.run_on_scheduler(count, key))
    except Exception:  # an old or restricted scheduler: the case's own count stands
        return 0


def _count_lost_runs(result, lost):
    """The case's result with the runs its dead workers took added to its attempts."""
    if not lost:
        return result
    result = dict(result)
    result["attempts"] += lost
    note = "%d run%s lost with %s worker" % (lost, "" if lost == 1 else "s", "its" if lost == 1 else "their")
    result["reason"] = note + ("; " + result["reason"] if result["reason"] else "")
    return result


def _row(case, result, out):
    row = {"case": case["name"], "status": result["status"], "attempts": result["attempts"],
           "reason": result["reason"], "seed": case["seed"]}
    row.update(case["parameters"])
    metrics = result.get("metrics")
    if metrics:
        row.update(metrics)
    elif result["reason"].startswith("non-finite"):
        row["finite"] = False
    if result.get("recording"):
        name = os.path.join("recordings", case["name"] + ".h5")
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".part", "wb") as f:
            f.write(result["recording"])
        os.replace(path + ".part", path)
        row["recording"] = name
    row["worker"] = result.get("worker", "")
    row["finished"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return row


def run(plan, out, scheduler=None, workers=None, progress=None, log=None):
    """Runs a sweep into the folder `out` and returns its summary: a dict with the counts
    "cases", "ok", "failed", "skipped" (finished before), "seconds" (wall) and "table"
    (the CSV's path). `scheduler`: address of a running Dask scheduler (None starts a
    local cluster of `workers` processes, default one per core). `progress`: draw Dask's
    progress bar (default: when standard output is a terminal). `log`: where the
    summary line goes (default: printed). Raises PlanError, naming the field, for a
    plan that cannot run, before anything runs."""
    settings, cases = sweep_plan.load(plan)
    if workers is not None and (not isinstance(workers, int) or isinstance(workers, bool)
                                or not 1 <= workers <= MAX_LOCAL_WORKERS):
        raise PlanError("workers", "expected a whole number between 1 and %d, got %r" % (MAX_LOCAL_WORKERS, workers))
    os.makedirs(out, exist_ok=True)
    _check_folder(out, settings)
    table = ResultsTable(os.path.join(out, "results.csv"))
    todo = [c for c in cases if not table.finished(c["name"], out, c["record_every"] > 0)]
    summary = {"cases": len(cases), "ok": 0, "failed": 0, "skipped": len(cases) - len(todo), "seconds": 0.0,
               "table": table.path, "workers": 0}
    start = time.perf_counter()
    if todo:
        client, cluster = _connect(scheduler, workers)
        try:
            summary["workers"] = len(client.scheduler_info()["workers"])
            futures = {}
            for case in todo:
                key = "clothsim-case-%s-%s" % (case["name"], uuid.uuid4().hex[:8])
                futures[client.submit(sweep_case.run_case, case, key=key, pure=False)] = case
            bar = None
            if sys.stdout.isatty() if progress is None else progress:
                bar = _show_progress(client, list(futures))
                # The bar follows the cases from the scheduler: let it see them before the
                # loop below releases them, or a busy machine may leave it nothing to draw.
                deadline = time.perf_counter() + 10.0
                while not hasattr(bar, "_last_response") and time.perf_counter() < deadline:
                    time.sleep(0.02)
            from distributed import as_completed
            from distributed.scheduler import KilledWorker

            for future in as_completed(futures):
                case = futures[future]
                try:
                    result = _count_lost_runs(future.result(), _lost_runs(client, future.key))
                except KilledWorker as e:  # the case takes its worker down with it, every time
                    result = {"status": "failed", "attempts": e.allowed_failures + 1, "metrics": None,
                              "reason": "lost with its worker: each of the %d workers that ran it died, the last %s"
                                        % (e.allowed_failures + 1, getattr(e.last_worker, "address", "?"))}
                except Exception as e:  # anything else Dask reports instead of a result
                    result = {"status": "failed", "attempts": 1, "metrics": None,
                              "reason": "lost with its worker: %s: %s" % (type(e).__name__, " ".join(str(e).split()))}
                table.add(_row(case, result, out))
                summary[result["status"]] += 1
                # Written out: the cluster need not hold the result (a recording may be large).
                future.release()
            if bar is not None:
                deadline = time.perf_counter() + 2.0
                while getattr(bar, "status", None) != "finished" and time.perf_counter() < deadline:
                    time.sleep(0.02)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    summary["seconds"] = time.perf_counter() - start
    title = "sweep " + settings["name"] if settings["name"] else "sweep"
    line = "%s: %d cases, %d ok, %d failed, %d done before; %.1f s on %d workers; table %s" % (
        title, summary["cases"], summary["ok"], summary["failed"], summary["skipped"], summary["seconds"],
        summary["workers"], summary["table"])
    (log or print)(line)
    return summary


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m clothsim.sweep",
                                     description="Runs a parameter sweep of a cloth scene on Dask.")
    parser.add_argument("plan", help="the sweep's JSON file")
    parser.add_argument("--out", required=True, help="folder for the results table and recordings")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler, tcp://HOST:PORT")
    parser.add_argument("--workers", type=int, help="local workers (default: one per core); with --scheduler, "
                                                    "wait for this many workers")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    try:
        summary = run(args.plan, args.out, scheduler=args.scheduler, workers=args.workers,
                      progress=False if args.no_progress else None)
    except PlanError as e:
        print("sweep: bad plan: %s" % e, file=sys.stderr)
        return 2
    except OSError as e:
        print("sweep: %s" % " ".join(str(e).split()), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # Every finished case is already in the table; running it again resumes.
        print("\nsweep: stopped; finished cases are in %s" % os.path.join(args.out, "results.csv"), file=sys.stderr)
        return 130
    return 1 if summary["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
