"""The examples run as a user would run them, shortened."""
import os
import re
import subprocess
import sys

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
