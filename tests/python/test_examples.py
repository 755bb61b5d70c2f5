"""The examples run as a user would run them, shortened."""
import os
import re
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.environ.get("CLOTHSIM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../..")),
                        "examples")


def run(script, *args):
    p = subprocess.run([sys.executable, os.path.join(EXAMPLES, script)] + list(args), capture_output=True, text=True,
                       timeout=300)
    assert p.returncode == 0, p.stderr
    return p.stdout


def test_drape_prints_a_cloth_settling_over_the_sphere():
    lines = run("drape.py", "--seconds", "2").splitlines()
    assert len(lines) == 2
    speeds = [float(re.search(r"mean speed (\S+)", line).group(1)) for line in lines]
    tops = [float(re.search(r"height \S+\.\.(\S+) m", line).group(1)) for line in lines]
    assert speeds[1] < speeds[0], "slowing down"
    assert 0.6 < tops[1] < 0.7, "held up by the sphere"


def test_random_policy_reports_both_runs():
    out = run("random_policy.py", "--frames", "5", "--envs", "2")
    assert re.search(r"random policy: mean reward per frame \[-\d\.\d+ -\d\.\d+\]", out), out
    assert re.search(r"scripted fold: reward -\d\.\d+ at t=0\.08 s", out), out


def test_read_recording_reads_what_the_program_recorded(tmp_path):
    recording = tmp_path / "fold.h5"
    env = dict(os.environ, QEL_PBD_NO_UI="1", AUTO_EXIT_TIME="0.5", QEL_PBD_MESH_SERVICE="127.0.0.1:1",
               QEL_PBD_RECORD=str(recording))
    env.pop("DISPLAY", None)
    root = os.path.join(EXAMPLES, "..")
    subprocess.run([os.environ["CLOTHSIM_PROGRAM"]], cwd=root, env=env, check=True, capture_output=True, timeout=300)
    lines = run("read_recording.py", str(recording)).splitlines()
    frames, particles = re.match(r"(\d+) frames, (\d+) particles, 0\.00\.\.0\.\d+ s", lines[0]).groups()
    assert int(frames) >= 25 and int(particles) == 66 * 34
    rewards = [float(re.search(r"reward (\S+)", line).group(1)) for line in lines[1:]]
    assert rewards and all(r == pytest.approx(-33 * 0.0618, rel=0.01) for r in rewards), "the cloth still lies flat"


def test_read_recording_labels_whole_seconds_by_their_nearest_frame(tmp_path):
    import h5py
    import numpy as np

    # Every 10th frame of 2.5 s, timed as the program times them: sums of float32 steps,
    # so the frame of second 1 reads 0.99999 s and no recorded frame falls on 1.1 s's side.
    clock = np.cumsum(np.full(150, np.float32(1 / 60), dtype=np.float32), dtype=np.float32)
    times = np.concatenate([[0.0], clock])[::10].astype(np.float32)
    grid = np.stack(np.meshgrid(np.arange(66) * 0.0618, np.arange(34) * 0.0618, indexing="ij"), axis=-1)
    flat = np.concatenate([grid[..., :1], np.zeros((66, 34, 1)), grid[..., 1:]], axis=-1).reshape(-1, 3)
    with h5py.File(tmp_path / "fold.h5", "w") as f:
        f["time"] = times
        f["cloth/positions"] = np.repeat(flat[None].astype(np.float32), len(times), axis=0)
    lines = run("read_recording.py", str(tmp_path / "fold.h5")).splitlines()
    labels = [re.match(r"t=\s*(\S+) s", line).group(1) for line in lines[1:]]
    assert labels == ["0.00", "1.00", "2.00", "2.50"], lines


def test_the_readmes_python_quick_start_runs_top_to_bottom(tmp_path):
    readme = open(os.path.join(EXAMPLES, "..", "README.md"), encoding="utf-8").read()
    section = readme.split("## Python quick start", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) >= 7, "one block per feature"
    script = tmp_path / "quick_start.py"
    script.write_text("\n".join(blocks))
    p = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    assert "frames in quick_start.h5" in p.stdout
    assert (tmp_path / "quick_start.h5").exists()
