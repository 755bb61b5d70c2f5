"""Many worlds at once: the same results as one by one, and the refusals."""
import os
import threading
import time

import numpy as np
import pytest

import clothsim


def drape(seed):
    world = clothsim.World(seed=seed, ground=0.0, speed_limit=0.02)
    world.add_sphere(radius=0.2, position=(0, 0.2, 0))
    cloth = world.add_cloth_grid(rows=16, columns=16, spacing=0.04, radius=0.015, position=(0, 0.6, 0),
                                 orientation=(0.7071068, 0, 0, 0.7071068), bend_compliance=0.05)
    return world, cloth


@pytest.mark.parametrize("threads", [0, 1, 2, 3])
def test_step_many_equals_stepping_one_by_one(threads):
    alone = []
    for seed in (1, 2, 3):
        world, cloth = drape(seed)
        world.step(frames=20)
        alone.append(cloth.positions.copy())
    together = [drape(seed) for seed in (1, 2, 3)]
    clothsim.step_many([w for w, _ in together], frames=20, threads=threads)
    for (world, cloth), expected in zip(together, alone):
        assert world.time == pytest.approx(20 / 60)
        assert cloth.positions.tobytes() == expected.tobytes()


def test_results_do_not_depend_on_the_threads_of_a_world():
    assert clothsim.World().threads == len(os.sched_getaffinity(0)), "the cores the process may use"
    runs = {}
    for threads in (1, 2, 3, 8):
        world, cloth = drape(5)
        world.threads = threads
        assert world.threads == threads
        world.step(frames=40)
        runs[threads] = cloth.positions.tobytes()
    assert clothsim.World(threads=3).threads == 3
    assert len(set(runs.values())) == 1, "the same state on 1, 2, 3 and 8 threads"


def test_step_many_shares_the_threads_and_gives_each_world_its_own_back():
    worlds = [drape(seed)[0] for seed in (1, 2, 3)]
    for world, threads in zip(worlds, (1, 2, 5)):
        world.threads = threads
    clothsim.step_many(worlds, frames=2, threads=2)
    assert [w.threads for w in worlds] == [1, 2, 5]


def test_step_many_takes_tasks_and_worlds_together():
    single = clothsim.FoldTask(scripted=True)
    single.reset()
    for _ in range(12):
        single.step()
    world_alone, cloth_alone = drape(7)
    world_alone.step(frames=12)

    task = clothsim.FoldTask(scripted=True)
    task.reset()
    world, cloth = drape(7)
    clothsim.step_many([task, world], frames=12, threads=2)
    assert task.time == pytest.approx(single.time)
    assert np.array_equal(task.positions, single.positions)
    assert np.array_equal(cloth.positions, cloth_alone.positions)


def test_step_many_refusals():
    world, _ = drape(1)
    with pytest.raises(RuntimeError, match="twice"):
        clothsim.step_many([world, world])
    with pytest.raises(TypeError, match="World or FoldTask"):
        clothsim.step_many([world, "world"])
    with pytest.raises(ValueError, match="threads"):
        clothsim.step_many([world], threads=-1)
    with pytest.raises(RuntimeError, match="reset"):
        clothsim.step_many([clothsim.FoldTask()])
    clothsim.step_many([world], frames=1)  # the failed calls left it usable
    assert world.time == pytest.approx(1 / 60)


def test_a_world_being_stepped_by_another_thread_refuses_changes():
    world, cloth = drape(1)
    stepping = threading.Thread(target=world.step, kwargs={"frames": 600})
    stepping.start()
    while world.time == 0.0:  # the step runs without the GIL: wait for its first frame
        time.sleep(0.0005)
    refused = []
    for attempt in (lambda: world.add_sphere(radius=0.1), lambda: world.remove(cloth),
                    lambda: setattr(cloth, "positions", cloth.rest_positions), lambda: world.step(),
                    lambda: clothsim.step_many([world])):
        try:
            attempt()
        except RuntimeError as e:
            refused.append("another thread" in str(e))
    stepping.join()
    assert world.time == pytest.approx(10.0)
    assert refused == [True] * 5
    world.add_sphere(radius=0.1)  # free again
