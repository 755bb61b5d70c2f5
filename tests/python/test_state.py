"""Saved states: restoring continues bit for bit; pickles and copies; foreign states refused."""
import copy
import pickle

import numpy as np
import pytest

import clothsim


def busy_world():
    """A cloth falling on a sphere, a box sliding, a gripper closing: every kind of record."""
    w = clothsim.World(ground=0.0, speed_limit=0.01, seed=7, damping=0.001)
    w.add_sphere(radius=0.3, position=(0, 0.3, 0))
    cloth = w.add_cloth_grid(rows=16, columns=16, spacing=0.05, radius=0.02, position=(0, 0.8, 0),
                             orientation=(0.7071068, 0, 0, 0.7071068), static_friction=0.3, dynamic_friction=0.2)
    w.add_box(half_extents=(0.1, 0.1, 0.1), mass=1.0, position=(1, 0.2, 0), velocity=(0.5, 0, 0),
              dynamic_friction=0.3)
    g = w.add_gripper(position=(-1, 0.5, 0))
    g.opening = clothsim.Gripper.closed_angle
    return w, cloth


def test_restoring_continues_with_the_same_bits():
    w, cloth = busy_world()
    w.step(frames=200)
    saved = w.get_state()
    w.step(frames=200)
    first = (cloth.positions.copy(), cloth.velocities.copy(), w.time, w.get_state())
    w.set_state(saved)
    assert w.time == pytest.approx(200 / 60)
    w.step(frames=200)
    assert cloth.positions.tobytes() == first[0].tobytes()
    assert cloth.velocities.tobytes() == first[1].tobytes()
    assert w.time == first[2]
    assert w.get_state() == first[3], "every record, multiplier, setting and the generator"


def test_pickled_and_copied_worlds_continue_identically():
    w, cloth = busy_world()
    w.step(frames=30)
    w.remove(cloth)  # a removal is part of how the world was built
    w.add_cloth_grid(rows=4, columns=4, spacing=0.05, radius=0.02, position=(0, 1, 0))
    w.step(frames=10)
    clones = [pickle.loads(pickle.dumps(w)), copy.deepcopy(w)]
    for c in clones:
        assert c.get_state() == w.get_state()
    w.step(frames=40)
    for c in clones:
        c.step(frames=40)
        assert c.get_state() == w.get_state()


def test_fold_task_pickled_mid_episode_continues_identically():
    task = clothsim.FoldTask()
    obs, _ = task.reset(seed=4)
    down = np.array([[0, -1, 0, 0], [0, -1, 0, 0]])
    close = np.array([[0, 0, 0, 1], [0, 0, 0, 1]])
    while obs["grippers"][0, 1] > 0.371:
        obs, *_ = task.step(down)
    for _ in range(40):
        obs, *_ = task.step(close)
    assert obs["grasp"].tolist() == [1, 1], "mid-episode with both corners held"
    task.np_random.random()  # the generator is part of the state too
    clone = pickle.loads(pickle.dumps(task))
    twin = copy.deepcopy(task)
    up = np.array([[0, 1, 0, 1], [0.3, 1, 0, 1]])
    for _ in range(30):
        a = task.step(up)
        for other in (clone, twin):
            b = other.step(up)
            assert a[0]["cloth"].tobytes() == b[0]["cloth"].tobytes()
            assert a[1:4] == b[1:4] and a[4]["locked"] == b[4]["locked"]
    assert clone.np_random.random() == task.np_random.random()


@pytest.mark.parametrize("state", [
    lambda: clothsim.World().get_state(),
    lambda: busy_world()[0].get_state()[:-10],
    lambda: b"not a state at all",
])
def test_a_foreign_state_is_refused_and_nothing_changes(state):
    w = clothsim.World(gravity=-3.0)
    w.add_cloth_grid(rows=3, columns=3, spacing=0.1)
    w.step(frames=5)
    before = w.get_state()
    with pytest.raises(ValueError, match="state"):
        w.set_state(state())
    assert w.get_state() == before


def test_a_state_from_another_shape_names_the_difference():
    w = clothsim.World()
    w.add_sphere(radius=1.0)
    other = clothsim.World()
    other.add_box(half_extents=(1, 1, 1))
    other.add_sphere(radius=1.0)
    with pytest.raises(ValueError, match="another shape"):
        w.set_state(other.get_state())
