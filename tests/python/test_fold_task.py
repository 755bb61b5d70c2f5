"""The fold task: the scripted run equals the program's, actions drive the grippers."""
import os
import subprocess

import numpy as np
import pytest

import clothsim

# The whole scripted episode: 36 s of frames of 1/60 s, counted on a float32 clock as the
# program counts them (after 2160 frames it reads 35.9996 s, so a 2161st frame runs).
EPISODE_FRAMES = 2161


def test_scripted_task_equals_the_program_on_every_frame_of_the_episode(tmp_path, capfd):
    out = tmp_path / "demo_positions.f32"
    # The program's fold runs beside the task, so the comparison costs one run's time.
    demo_run = subprocess.Popen([os.environ["CLOTHSIM_FOLD_DEMO_FRAMES"], str(EPISODE_FRAMES), str(out)],
                                stderr=subprocess.DEVNULL)
    capfd.readouterr()
    task = clothsim.FoldTask(scripted=True)
    task.reset()
    frames, locked_at = [], None
    truncated = False
    while not truncated:
        obs, reward, terminated, truncated, info = task.step(np.full((2, 4), 123.0))  # ignored
        frames.append(obs["cloth"])
        assert not terminated
        if locked_at is None and info["locked"][0] > 0 and info["locked"][1] > 0:
            locked_at = len(frames)
    assert demo_run.wait(timeout=600) == 0
    assert len(frames) == EPISODE_FRAMES, "the episode ends with the program's timeline"
    assert locked_at is not None and 400 < locked_at < 460, "the run reached the grip near 7 s"
    demo = np.memmap(out, dtype=np.float32, mode="r").reshape(EPISODE_FRAMES, -1, 3)
    for i, cloth in enumerate(frames):
        if cloth.tobytes() != demo[i].tobytes():
            worst = float(np.abs(cloth - demo[i]).max())
            pytest.fail("frame %d (t=%.3f s) differs from the program's by up to %.3g m" % (i + 1, (i + 1) / 60, worst))
    assert capfd.readouterr().err == "", "the task keeps the program's log lines to itself"


def test_actions_lower_grasp_and_lift_a_corner():
    task = clothsim.FoldTask()
    obs, info = task.reset()
    assert task.observation_space.contains(obs)
    rest = obs["cloth"].copy()
    down = np.array([[0, -1, 0, 0], [0, -1, 0, 0]], dtype=np.float32)  # clipped to the palm speed
    while obs["grippers"][0, 1] > 0.371:
        obs, *_ = task.step(down)
    step = clothsim.FoldTask.palm_speed * clothsim.FoldTask.frame_dt
    close = np.array([[0, 0, 0, 1], [0, 0, 0, 1]])
    for _ in range(40):
        obs, reward, *_ = task.step(close)
    assert obs["grasp"].tolist() == [1, 1], "closed fingers lock the corners"
    up = np.array([[0, 1, 0, 1], [0, 1, 0, 1]])
    for _ in range(60):
        obs, reward, terminated, truncated, info = task.step(up)
    corner = obs["cloth"][0]
    assert corner[1] > rest[0, 1] + 0.3, "the held corner rises with the palm"
    assert obs["grippers"][0, 1] == pytest.approx(0.37 + 60 * step, abs=0.01)
    open_ = np.array([[0, 0, 0, 0], [0, 0, 0, 0]])
    obs, *_ = task.step(open_)
    assert obs["grasp"].tolist() == [0, 0], "opening releases"
    assert -5 < reward < 0 and not terminated


def test_reward_of_the_flat_cloth_is_minus_its_mean_mirror_distance():
    task = clothsim.FoldTask()
    task.reset()
    _, reward, *_ = task.step(np.zeros((2, 4)))
    # Row r lies (65 - 2 r) spacings from row 65 - r: 33 spacings on average.
    assert reward == pytest.approx(-33 * 0.0618, rel=0.01)


def test_truncated_at_max_time_then_reset_needed():
    task = clothsim.FoldTask(max_time=0.1)
    task.reset()
    results = [task.step(np.zeros((2, 4))) for _ in range(6)]
    assert [r[3] for r in results] == [False] * 5 + [True]
    with pytest.raises(RuntimeError, match="reset"):
        task.step(np.zeros((2, 4)))
    obs, info = task.reset()
    assert info["time"] == 0.0


@pytest.mark.parametrize("action, error, words", [
    (np.zeros((2, 3)), ValueError, "(2, 4)"),
    (np.zeros(8), ValueError, "(2, 4)"),
    (np.full((2, 4), np.nan), ValueError, "NaN"),
    (np.array([["a"] * 4] * 2), TypeError, "numbers"),
])
def test_bad_actions_raise(action, error, words):
    task = clothsim.FoldTask()
    task.reset()
    with pytest.raises(error, match=None) as caught:
        task.step(action)
    assert words in str(caught.value)


def test_step_before_reset_raises():
    with pytest.raises(RuntimeError, match="reset"):
        clothsim.FoldTask().step(np.zeros((2, 4)))


def test_reset_seed_changes_only_the_jitter():
    task = clothsim.FoldTask()
    a = task.reset(seed=3)[0]["cloth"]
    b = task.reset()[0]["cloth"]  # keeps seed 3
    c = task.reset(seed=4)[0]["cloth"]
    assert np.array_equal(a, b) and not np.array_equal(a, c)
    assert np.abs(a - c).max() < 0.001


def test_vector_task_stacks_and_resets_ended_tasks():
    tasks = clothsim.VectorFoldTask(2, max_time=0.04, threads=2)
    obs, info = tasks.reset(seed=10)
    assert obs["cloth"].shape == (2, 2244, 3) and obs["grippers"].shape == (2, 2, 3)
    assert tasks.observation_space.contains(obs)
    assert not np.array_equal(obs["cloth"][0], obs["cloth"][1]), "task i is seeded seed + i"
    single = clothsim.FoldTask(max_time=0.04)
    single.reset(seed=11)
    actions = np.zeros((2, 2, 4))
    actions[:, :, 1] = 1.0
    for frame in range(3):
        obs, rewards, terminated, truncated, info = tasks.step(actions)
        alone = single.step(actions[1])
        assert rewards.shape == (2,)
        if frame < 2:
            assert np.array_equal(obs["cloth"][1], alone[0]["cloth"]), "same as the task stepped alone"
    assert truncated.tolist() == [True, True]
    assert info["time"].tolist() == [0.0, 0.0], "ended tasks start again at once"
    final = info["final_observation"][1]
    assert np.array_equal(final["cloth"], alone[0]["cloth"])
    with pytest.raises(ValueError, match=r"\(2, 2, 4\)"):
        tasks.step(np.zeros((3, 2, 4)))
