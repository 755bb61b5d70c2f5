"""The engine's messages reach Python's logging (logger "clothsim"), where they can be
captured or silenced, from building and from steps on pool threads alike."""
import logging
import os
import subprocess
import sys

import numpy as np

import clothsim

# Two vertices 5 mm apart, closer than two particle radii: the builder moves them apart
# and says so.
CLOSE = np.array([[0, 0, 0], [0.005, 0, 0], [0, 0, 0.1]], dtype=np.float64)
WARNING = "self collision at rest in cloth, moving apart"


def build_close_mesh():
    clothsim.World().add_cloth_mesh(CLOSE, np.array([[0, 1, 2]]), radius=0.01)


def test_a_builder_warning_is_a_logging_record(caplog, capfd):
    with caplog.at_level(logging.WARNING, logger="clothsim"):
        build_close_mesh()
    records = [r for r in caplog.records if r.name == "clothsim"]
    assert records and all(r.getMessage() == WARNING and r.levelno == logging.WARNING for r in records)
    assert WARNING not in capfd.readouterr().err, "captured, not also printed"


def test_silenced_messages_are_neither_recorded_nor_printed(caplog, capfd):
    logger = logging.getLogger("clothsim")
    level = logger.level
    logger.setLevel(logging.ERROR)
    try:
        with caplog.at_level(logging.DEBUG):
            build_close_mesh()
    finally:
        logger.setLevel(level)
    assert not [r for r in caplog.records if r.name == "clothsim"]
    assert capfd.readouterr().err == ""


def run_python(code, **env):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, **env))


def test_unconfigured_logging_still_shows_warnings_on_stderr():
    p = run_python("import numpy as np, clothsim\n"
                   "clothsim.World().add_cloth_mesh(np.array(%r), np.array([[0, 1, 2]]), radius=0.01)\n"
                   % CLOSE.tolist())
    assert p.returncode == 0, p.stderr
    assert p.stderr.splitlines() and set(p.stderr.splitlines()) == {WARNING}


def test_messages_from_steps_on_pool_threads_arrive_whole():
    # The substep trace (a diagnostic read when a world is created) logs from inside the
    # step, here on two threads at once, each of which must take the GIL to log.
    p = run_python("import logging, clothsim\n"
                   "lines = []\n"
                   "class Keep(logging.Handler):\n"
                   "    def emit(self, record): lines.append(record.getMessage())\n"
                   "log = logging.getLogger('clothsim'); log.addHandler(Keep()); log.setLevel(logging.DEBUG)\n"
                   "worlds = [clothsim.World(substeps=8) for _ in range(2)]\n"
                   "for w in worlds: w.add_cloth_grid(rows=4, columns=4, spacing=0.1)\n"
                   "clothsim.step_many(worlds, frames=5, threads=2)\n"
                   "print(len(lines), sorted(set(lines))[0])\n",
                   TORV_PHYS_SUBSTEP_TRACE="1")
    assert p.returncode == 0, p.stderr
    count, first = p.stdout.split(" ", 1)
    # Substeps 1, 8 (the last) and 0 mod 8 traced: two lines a step, 5 steps, 2 worlds.
    assert int(count) == 2 * 5 * 2, p.stdout
    assert first.startswith("[phys_world_step] substep 1/8 sdt=")
    assert p.stderr == ""
