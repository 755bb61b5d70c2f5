"""clothsim.Recorder: the program's recording layout, written from Python worlds and tasks."""
import h5py
import numpy as np
import pytest

import clothsim


def test_a_worlds_frames_are_recorded_every_nth_step(tmp_path):
    w = clothsim.World(ground=0.0)
    a = w.add_cloth_grid(rows=4, columns=5, spacing=0.1, position=(0, 1, 0))
    b = w.add_cloth_grid(rows=3, columns=3, spacing=0.1, position=(1, 1, 0))
    g = w.add_gripper(position=(0, 2, 0))
    path = tmp_path / "world.h5"
    kept = []
    with clothsim.Recorder(w, path, every=2) as rec:
        for _ in range(3):
            w.step(frames=2)
            kept.append((w.time, np.concatenate([a.positions, b.positions])))
        assert rec.frames == 3
    assert rec.closed
    w.step(frames=2)  # after close: nothing more is written
    with h5py.File(path, "r") as f:
        assert f["/cloth/positions"].shape == (3, 29, 3)
        assert f["/cloth/faces"].shape == (len(a.faces) + len(b.faces), 3)
        assert f["/cloth/faces"][len(a.faces):].min() == 20, "the second cloth's faces index its own particles"
        for k, (t, p) in enumerate(kept):
            assert f["/time"][k] == pytest.approx(t)
            assert np.array_equal(f["/cloth/positions"][k], p)
        assert np.allclose(f["/grippers/positions"][0, 0], g.position)
        assert f.attrs["record_every"] == 2


def test_a_fold_task_recording_matches_the_programs_layout(tmp_path):
    task = clothsim.FoldTask(scripted=True)
    task.reset()
    path = tmp_path / "fold.h5"
    rec = clothsim.Recorder(task, path)
    for _ in range(5):
        obs, *_ = task.step()
    rec.close()
    with h5py.File(path, "r") as f:
        shapes = {k: f[k].shape for k in ("/time", "/cloth/positions", "/cloth/velocities", "/cloth/faces",
                                           "/cloth/rest_positions", "/grippers/positions",
                                           "/grippers/orientations", "/scene/state")}
        assert shapes == {"/time": (5,), "/cloth/positions": (5, 2244, 3), "/cloth/velocities": (5, 2244, 3),
                          "/cloth/faces": (4290, 3), "/cloth/rest_positions": (2244, 3),
                          "/grippers/positions": (5, 2, 3), "/grippers/orientations": (5, 2, 4),
                          "/scene/state": (5,)}
        assert np.array_equal(f["/cloth/positions"][4], obs["cloth"])
        assert np.array_equal(f["/grippers/positions"][4], obs["grippers"])
        assert f.attrs["substeps"] == 32 and f.attrs["dt"] == pytest.approx(1 / 60)


def test_bad_recorders_are_refused(tmp_path):
    with pytest.raises(ValueError, match="every"):
        clothsim.Recorder(clothsim.World(), tmp_path / "x.h5", every=0)
    with pytest.raises(ValueError, match="no cloth"):
        clothsim.Recorder(clothsim.World(), tmp_path / "x.h5")
    with pytest.raises(TypeError, match="World or a FoldTask"):
        clothsim.Recorder(42, tmp_path / "x.h5")
    w = clothsim.World()
    w.add_cloth_grid(rows=2, columns=2, spacing=0.1)
    with pytest.raises(ValueError, match="cannot write"):
        clothsim.Recorder(w, tmp_path / "missing" / "dir" / "x.h5")
