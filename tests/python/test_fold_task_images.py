"""The fold task with camera images: observations, render(), seeding and randomised looks."""
import numpy as np
import pytest

import clothsim


def run_episode(task, seed):
    obs, _ = task.reset(seed=seed)
    task.action_space.seed(seed)
    frames = [obs]
    truncated = False
    while not truncated:
        obs, reward, terminated, truncated, info = task.step(task.action_space.sample())
        frames.append(obs)
        assert not terminated
    return frames


def test_an_rgb_episode_runs_and_render_shows_the_camera():
    task = clothsim.FoldTask(observation="rgb", image_size=(32, 24), render_mode="rgb_array",
                             render_size=(80, 40), max_time=0.1)
    frames = run_episode(task, seed=1)
    assert len(frames) == 7
    for obs in frames:
        assert list(obs) == ["rgb"] and task.observation_space.contains(obs)
        assert obs["rgb"].shape == (24, 32, 3) and obs["rgb"].dtype == np.uint8
    picture = task.render()
    assert picture.shape == (40, 80, 3)
    assert np.array_equal(picture, task.render_frame().rgb), "render() is the task camera's frame"
    assert clothsim.FoldTask.metadata["render_modes"] == ["rgb_array"]
    assert clothsim.FoldTask.metadata["render_fps"] == 60
    assert clothsim.FoldTask(observation="state").render() is None, "no render mode, no picture"


def test_seeding_reset_and_spaces_gives_the_same_episode():
    def episode(seed):
        task = clothsim.FoldTask(observation="state+rgb", image_size=(24, 16), max_time=0.1, randomize=True)
        return run_episode(task, seed), task

    (a, ta), (b, tb), (c, tc) = episode(3), episode(3), episode(4)
    for x, y in zip(a, b):
        assert x.keys() == y.keys() == {"cloth", "grippers", "grasp", "rgb"}
        for k in x:
            assert x[k].tobytes() == y[k].tobytes(), k
    assert tuple(ta.camera.position) == tuple(tb.camera.position) and ta.cloth_color == tb.cloth_color
    assert tuple(ta.camera.position) != tuple(tc.camera.position), "another seed, another camera"
    assert a[0]["rgb"].tobytes() != c[0]["rgb"].tobytes()


def test_randomised_resets_stay_near_the_chosen_camera():
    task = clothsim.FoldTask(observation="depth", image_size=(16, 16), randomize={"camera_position": 0.2})
    base = np.asarray(task.default_camera.position)
    colours = set()
    for seed in range(5):
        obs, _ = task.reset(seed=seed)
        assert np.all(np.abs(np.asarray(task.camera.position) - base) <= 0.2 + 1e-6)
        colours.add(task.cloth_color)
        assert obs["depth"].dtype == np.float32 and np.isfinite(obs["depth"]).any()
    assert len(colours) == 5, "a cloth colour per reset"


def test_segmentation_of_the_scene_names_its_parts():
    task = clothsim.FoldTask()
    task.reset()
    # Close to the first gripper, above the cloth's corner on the table.
    close = clothsim.Camera(position=(-1.5, 1.9, 0.9), target=(-2.0, 1.0, 0.0))
    seg = task.render_frame(96, 96, rgb=False, segmentation=True, camera=close).segmentation
    labels = clothsim.FoldTask.labels
    for part in ("table", "cloth", "gripper_1"):
        assert (seg == labels[part]).sum() > 20, part
    assert set(np.unique(seg)) <= {-1} | set(labels.values())


def test_vector_task_passes_the_options_through():
    vec = clothsim.VectorFoldTask(2, observation="rgb", image_size=(16, 12), render_mode="rgb_array",
                                  render_size=(20, 10))
    obs, info = vec.reset(seed=1)
    assert obs["rgb"].shape == (2, 12, 16, 3)
    obs, rewards, terminated, truncated, infos = vec.step(np.zeros((2, 2, 4)))
    assert obs["rgb"].shape == (2, 12, 16, 3)
    pictures = vec.render()
    assert len(pictures) == 2 and pictures[0].shape == (10, 20, 3)
    assert vec.metadata == clothsim.FoldTask.metadata


@pytest.mark.parametrize("options, message", [
    ({"observation": "pixels"}, "observation"),
    ({"observation": "rgb+rgb"}, "observation"),
    ({"render_mode": "human"}, "render_mode"),
    ({"image_size": (0, 10)}, "image_size"),
    ({"randomize": {"lighting": 1}}, "randomize"),
])
def test_bad_options_are_refused_by_name(options, message):
    with pytest.raises(ValueError, match=message):
        clothsim.FoldTask(**options)
