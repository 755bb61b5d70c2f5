"""Parameter sweeps on Dask: a local cluster of two workers, short drape cases."""
import csv
import json
import math
import os
import signal
import subprocess
import sys
import threading
import time

import distributed
import h5py
import pytest

from clothsim import sweep, sweep_plan
from clothsim.sweep_plan import PlanError


# A 12 x 12 cloth over the sphere: a few hundredths of a second per simulated second.
SMALL = {"rows": 12, "columns": 12, "spacing": 0.1}


def read_table(out):
    with open(os.path.join(out, "results.csv"), newline="") as f:
        return {row["case"]: row for row in csv.DictReader(f)}


@pytest.fixture(scope="module")
def cluster():
    """Two single-threaded worker processes, each watched by a nanny that restarts it."""
    with sweep.local_cluster(2) as c:
        yield c


def run_cli(plan_path, out, *extra):
    return subprocess.run([sys.executable, "-m", "clothsim.sweep", str(plan_path), "--out", str(out)] + list(extra),
                          capture_output=True, text=True, timeout=300)


def test_six_cases_on_a_local_cluster_then_resume_and_extend(tmp_path):
    plan = {"name": "drape-small", "scene": "drape", "seconds": 1.0, "seeds": [1, 2],
            "grid": dict({k: [v] for k, v in SMALL.items()}, static_friction=[0.0, 0.3, 0.8]), "record": {"every": 15}}
    plan_path = tmp_path / "plan.json"
    plan_path.write_text(json.dumps(plan))
    out = tmp_path / "out"

    p = run_cli(plan_path, out, "--workers", "2")
    assert p.returncode == 0, p.stderr
    assert "sweep drape-small: 6 cases, 6 ok, 0 failed, 0 done before" in p.stdout and "on 2 workers" in p.stdout
    rows = read_table(out)
    assert len(rows) == 6
    for name, row in rows.items():
        assert row["status"] == "ok" and row["attempts"] == "1" and row["finite"] == "1", row
        for column in ("max_strain", "min_height", "wall_per_sim_second", "sim_seconds"):
            assert math.isfinite(float(row[column])), (name, column)
        assert 0.0 <= float(row["max_strain"]) < 0.5
        # Draped over the sphere (top at 0.6 m), and never through the ground.
        assert 0.01 < float(row["min_height"]) < 0.6
        assert abs(float(row["sim_seconds"]) - 1.0) < 1e-3
        with h5py.File(out / row["recording"]) as rec:
            assert rec["cloth/positions"].shape == (5, 144, 3)  # frames 0, 15, 30, 45, 60
            assert rec.attrs["case"] == name
            assert rec["time"][-1] == pytest.approx(1.0, abs=1e-3)
            assert rec["cloth/positions"][:, :, 1].min() >= float(row["min_height"])
    assert len({r["worker"] for r in rows.values()}) == 2, "both workers ran cases"
    # Friction shows in the result: a frictionless cloth slides further off the sphere.
    assert rows["rows=12_columns=12_spacing=0.1_static_friction=0.0_seed=1"]["max_strain"] != \
        rows["rows=12_columns=12_spacing=0.1_static_friction=0.8_seed=1"]["max_strain"]

    stamps = {name: os.stat(out / row["recording"]).st_mtime_ns for name, row in rows.items()}
    p = run_cli(plan_path, out, "--workers", "2")
    assert p.returncode == 0, p.stderr
    assert "6 cases, 0 ok, 0 failed, 6 done before" in p.stdout
    assert read_table(out) == rows

    plan["grid"]["static_friction"].append(1.0)
    plan_path.write_text(json.dumps(plan))
    p = run_cli(plan_path, out, "--workers", "2")
    assert "8 cases, 2 ok, 0 failed, 6 done before" in p.stdout, p.stdout + p.stderr
    again = read_table(out)
    assert len(again) == 8
    for name, row in rows.items():
        assert again[name] == row
        assert os.stat(out / row["recording"]).st_mtime_ns == stamps[name]


def test_failing_cases_are_recorded_with_their_reason_and_the_others_finish(tmp_path, cluster, capsys):
    # The cases run on an existing cluster, through its address.
    fast = dict(SMALL)
    plan = {"scene": "drape", "seconds": 0.5, "time_limit": 0.5, "cases": [
        dict(fast, static_friction=0.2),
        # About nine seconds of work at any speed the step has had (3,600 particles, 1,024
        # substeps a frame): past the time limit within its first frames.
        {"rows": 60, "columns": 60, "spacing": 0.02, "substeps": 1024},
        dict(fast, static_friction=0.6),
    ]}
    summary = sweep.run(plan, tmp_path, scheduler=cluster.scheduler_address, progress=True)
    assert "% Completed" in capsys.readouterr().out, "Dask's progress bar was drawn"
    assert (summary["ok"], summary["failed"], summary["skipped"]) == (2, 1, 0)
    rows = list(read_table(tmp_path).values())
    by_reason = {r["case"].split("_seed")[0]: r for r in rows}
    assert len(rows) == 3
    expected = {
        "rows=60_columns=60_spacing=0.02_substeps=1024": "time limit of 0.5 s passed",
    }
    for case, reason in expected.items():
        row = by_reason[case]
        assert row["status"] == "failed" and row["attempts"] == "2", row
        assert row["reason"].startswith(reason), row["reason"]
        assert row["max_strain"] == "" and row["min_height"] == ""
    for row in rows:
        if row["case"].split("_seed")[0] not in expected:
            assert row["status"] == "ok" and math.isfinite(float(row["min_height"])), row

    # Running again retries only the failed cases.
    summary = sweep.run(plan, tmp_path, scheduler=cluster.scheduler_address, progress=False)
    assert (summary["ok"], summary["failed"], summary["skipped"]) == (0, 1, 2)


@pytest.mark.parametrize("change, field", [
    ({"scene": "sofa"}, "scene"),
    ({"secnds": 1.0}, "secnds"),
    ({"seconds": "2"}, "seconds"),
    ({"seconds": -1}, "seconds"),
    ({"grid": {"frcition": [0.1]}}, "grid.frcition"),
    ({"grid": {}}, "grid"),
    ({"grid": {"mass": []}}, "grid.mass"),
    ({"grid": {"rows": [12, 2.5]}}, "grid.rows"),
    ({"grid": {"mass": ["heavy"]}}, "grid.mass"),
    ({"grid": {"solver": ["newton"]}}, "grid.solver"),
    ({"cases": [{"mass": 1.0}, {"mas": 1.0}]}, "cases[1].mas"),
    ({"cases": []}, "cases"),
    ({"seeds": []}, "seeds"),
    ({"seeds": [1, "two"]}, "seeds"),
    ({"record": "yes"}, "record"),
    ({"scene": "fold", "grid": {"mass": [1.0]}}, "grid.mass"),
    ({"scene": "fold", "policy": "no_such_policy.py"}, "policy"),
    ({"policy": "scripted"}, "policy"),
    # Values of the right type out of their range: the engine would refuse them (or
    # spend hours on them) in every case.
    ({"grid": {"rows": [12, 0]}}, "grid.rows"),
    ({"grid": {"spacing": [-0.05]}}, "grid.spacing"),
    ({"grid": {"substeps": [100000]}}, "grid.substeps"),
    ({"grid": {"damping": [0.0, 1.5]}}, "grid.damping"),
    ({"grid": {"mass": [0.0]}}, "grid.mass"),
    ({"grid": {"mass": [1e-38]}}, "grid.mass"),  # too light to split over 576 particles
    ({"cases": [{"restitution": 0.5}, {"restitution": 2.0}]}, "cases[1].restitution"),
    ({"cases": [{"rows": 100, "mass": 1e-38}]}, "cases[0].mass"),
    ({"seeds": [2**32]}, "seeds"),
])
def test_a_bad_plan_is_refused_naming_the_field_before_anything_runs(tmp_path, change, field):
    plan = {"scene": "drape", "seconds": 1.0}
    if "cases" not in change:
        plan["grid"] = {"mass": [1.0]}
    plan.update(change)
    with pytest.raises(PlanError) as e:
        sweep.run(plan, tmp_path / "out", scheduler="tcp://127.0.0.1:1")  # no cluster: nothing may run
    assert e.value.field == field and str(e.value).startswith(field + ": ")
    assert not (tmp_path / "out").exists()


def test_a_missing_field_is_named_with_what_it_is():
    with pytest.raises(PlanError) as e:
        sweep_plan.load({"scene": "drape", "grid": {"mass": [1.0]}})
    assert str(e.value) == "seconds: missing: the simulated time of every case, in seconds (> 0)"


def test_an_out_of_range_value_stops_the_command_before_any_case(tmp_path):
    plan_path = tmp_path / "plan.json"
    plan_path.write_text('{"scene": "drape", "seconds": 1, "grid": {"substeps": [16, 100000]}}')
    p = run_cli(plan_path, tmp_path / "out", "--scheduler", "tcp://127.0.0.1:1")
    assert p.returncode == 2 and p.stdout == ""
    assert p.stderr == "sweep: bad plan: grid.substeps: 100000 is out of range: allowed [1, 4096]\n"
    assert not (tmp_path / "out").exists()


def test_the_command_refuses_a_bad_plan_in_one_line(tmp_path):
    plan_path = tmp_path / "plan.json"
    plan_path.write_text('{"scene": "drape", "seconds": 1, "grid": {"frcition": [0.1]}}')
    p = run_cli(plan_path, tmp_path / "out")
    assert p.returncode == 2 and p.stdout == ""
    assert p.stderr.startswith("sweep: bad plan: grid.frcition: unknown parameter of scene \"drape\"")
    assert p.stderr.count("\n") == 1


def test_a_policy_file_brings_its_own_parameters(tmp_path, cluster):
    (tmp_path / "hold.py").write_text(
        "import numpy as np\n"
        "def make_policy(seed, lift=0.0):\n"
        "    def act(observation):\n"
        "        return np.array([[0.0, float(lift), 0.0, 0.0]] * 2)\n"
        "    return act\n")
    plan = {"scene": "fold", "policy": "hold.py", "seconds": 0.25, "grid": {"lift": [0.01, "up"]}}
    (tmp_path / "plan.json").write_text(json.dumps(plan))
    with pytest.raises(PlanError, match="^grid.lft: unknown parameter"):
        sweep.run(dict(plan, policy=str(tmp_path / "hold.py"), grid={"lft": [0.0]}), tmp_path / "bad", scheduler=cluster.scheduler_address)
    summary = sweep.run(str(tmp_path / "plan.json"), tmp_path / "out", scheduler=cluster.scheduler_address)
    assert (summary["ok"], summary["failed"]) == (1, 1)
    rows = {r["lift"]: r for r in read_table(tmp_path / "out").values()}
    assert -3.0 < float(rows["0.01"]["fold_quality"]) < 0.0, "the cloth lies flat: far from folded"
    assert rows["up"]["reason"] == "ValueError: could not convert string to float: 'up' (at hold.py:4)"


def test_a_case_that_kills_its_worker_every_time_is_recorded_failed(tmp_path, cluster):
    (tmp_path / "crash.py").write_text(
        "import os\n"
        "def make_policy(seed, crash=False):\n"
        "    if crash:\n"
        "        os._exit(3)\n"
        "    return lambda observation: None\n")
    plan = {"scene": "fold", "policy": str(tmp_path / "crash.py"), "seconds": 0.1, "grid": {"crash": [False, True]}}
    summary = sweep.run(plan, tmp_path / "out", scheduler=cluster.scheduler_address)
    assert (summary["ok"], summary["failed"]) == (1, 1)
    rows = {r["crash"]: r for r in read_table(tmp_path / "out").values()}
    assert rows["0"]["status"] == "ok"
    assert rows["1"]["status"] == "failed" and rows["1"]["reason"].startswith("lost with its worker: "), rows


def test_a_worker_killed_during_a_sweep_loses_no_case(tmp_path, cluster):
    client = distributed.Client(cluster)
    client.wait_for_workers(2)  # earlier tests may have left a worker restarting
    pids = client.run(os.getpid)
    # Cases of about a second each, so the kill lands while one is running.
    plan = {"scene": "drape", "seconds": 3.0, "grid": {"static_friction": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]}}
    results = {}
    runner = threading.Thread(target=lambda: results.update(
        sweep.run(plan, tmp_path, scheduler=cluster.scheduler_address, progress=False)))
    runner.start()
    victim, key = None, None
    deadline = time.monotonic() + 60
    while victim is None and time.monotonic() < deadline:
        for address, keys in client.processing().items():
            running = [k for k in keys if k.startswith("clothsim-case-")]
            if running and address in pids:
                victim, key = address, running[0]
                break
        time.sleep(0.01)
    assert victim is not None, "no case started"
    os.kill(pids[victim], signal.SIGKILL)
    runner.join(timeout=240)
    assert not runner.is_alive()
    client.close()
    assert (results["ok"], results["failed"]) == (6, 0)
    rows = read_table(tmp_path)
    assert len(rows) == 6 and all(r["status"] == "ok" for r in rows.values())
    lost = key[len("clothsim-case-"):].rsplit("-", 1)[0]
    assert rows[lost]["attempts"] == "2", "the run lost with the killed worker counts"
    assert rows[lost]["reason"] == "1 run lost with its worker"
    assert not rows[lost]["worker"].endswith(":%d" % pids[victim]), "the case ran again elsewhere"


@pytest.mark.parametrize("example, count", [("sweep_drape.json", 36), ("sweep_fold.json", 8)])
def test_the_example_plans_are_valid(example, count):
    examples = os.path.join(os.environ.get("CLOTHSIM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../..")),
                            "examples")
    settings, cases = sweep_plan.load(os.path.join(examples, example))
    assert len(cases) == count and settings["seconds"] > 0


def test_a_case_whose_cloth_goes_non_finite_is_recorded_failed(monkeypatch):
    # The engine refuses the values that used to blow up; a scene whose positions turn NaN
    # after the first step stands in for whatever may still do it.
    from clothsim import sweep_case, sweep_scenes
    import numpy as np
    build = sweep_scenes.build

    def diverging(case):
        scene = build(case)
        positions = scene.positions
        scene.positions = lambda: positions() * (np.nan if scene.time > 0 else 1.0)
        return scene

    monkeypatch.setattr(sweep_scenes, "build", diverging)
    _, cases = sweep_plan.load({"scene": "drape", "seconds": 0.1, "cases": [SMALL]})
    result = sweep_case.run_case(cases[0])
    assert result["status"] == "failed" and result["attempts"] == 2, result
    assert result["reason"].startswith("non-finite particle positions at t="), result["reason"]
