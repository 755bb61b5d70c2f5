#!/usr/bin/python3
"""Python module figures: FoldTask.step overhead over the simulation step, step_many
throughput on several cores, and memory over many worlds.

usage: PYTHONPATH=build/python python3 bench/python/bench_python.py [--frames N] [--repeats R]
Every figure is a median over R interleaved repeats."""
import argparse
import gc
import os
import statistics
import time

import numpy as np

import clothsim


def fold_task(scripted):
    task = clothsim.FoldTask(scripted=scripted)
    task.reset()
    return task


def step_overhead(frames):
    """Per frame, interleaved so that load from elsewhere hits both alike: seconds of
    FoldTask.step (checks, step, observation copy, reward) and of the engine stepping
    the same scene with no Python in between (step_many on the calling thread), and
    seconds of the Python-side work alone (observation, reward, info)."""
    task, twin = fold_task(False), fold_task(False)
    action = np.array([[0.001, 0, 0, 0], [0.001, 0, 0, 0]], dtype=np.float32)
    through_python, engine, python_only = [], [], []
    for _ in range(frames):
        t0 = time.perf_counter()
        task.step(action)
        t1 = time.perf_counter()
        clothsim.step_many([twin], frames=1, threads=1)
        t2 = time.perf_counter()
        task._observation(), task._core.reward(), task._core.finite(), task._info()
        t3 = time.perf_counter()
        through_python.append(t1 - t0)
        engine.append(t2 - t1)
        python_only.append(t3 - t2)
    return statistics.median(through_python), statistics.median(engine), statistics.median(python_only)


def throughput(count, frames, threads):
    """Frames per second over `count` scripted fold scenes stepped together, by the wall
    clock and by the process's CPU time."""
    tasks = [fold_task(True) for _ in range(count)]
    start, cpu = time.perf_counter(), time.process_time()
    clothsim.step_many(tasks, frames=frames, threads=threads)
    return count * frames / (time.perf_counter() - start), count * frames / (time.process_time() - cpu)


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def one_world():
    world = clothsim.World(ground=0.0, speed_limit=0.02)
    cloth = world.add_cloth_grid(rows=40, columns=40, spacing=0.04, radius=0.015, position=(0, 0.5, 0))
    world.step(frames=2)
    return cloth.positions.sum()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    python, engine, python_only, one, two, two_serial = [], [], [], [], [], []
    for _ in range(args.repeats):
        p, e, o = step_overhead(args.frames)
        python.append(p), engine.append(e), python_only.append(o)
        one.append(throughput(1, args.frames, 1))
        two.append(throughput(2, args.frames, 2))
        two_serial.append(throughput(2, args.frames, 1))
    py_ms, engine_ms = statistics.median(python) * 1e3, statistics.median(engine) * 1e3
    only_ms = statistics.median(python_only) * 1e3
    print("FoldTask.step: %.3f ms/frame through Python, %.3f ms/frame engine alone (%+.2f %%); "
          "Python-side work %.3f ms/frame = %.2f %% of the engine step" %
          (py_ms, engine_ms, 100.0 * (py_ms - engine_ms) / engine_ms, only_ms, 100.0 * only_ms / engine_ms))
    def median_of(runs, k):
        return statistics.median(r[k] for r in runs)
    fps1, fps2, fps2_serial = median_of(one, 0), median_of(two, 0), median_of(two_serial, 0)
    print("step_many: 1 world on 1 thread %.1f frames/s, 2 worlds on 2 threads %.1f frames/s: %.2fx "
          "(2 worlds on 1 thread %.1f frames/s; cores: %d; load average %.2f)" %
          (fps1, fps2, fps2 / fps1, fps2_serial, os.cpu_count(), os.getloadavg()[0]))
    print("  per CPU second: 1 world %.1f frames, 2 worlds on 2 threads %.1f frames (%.2f of the single world's)" %
          (median_of(one, 1), median_of(two, 1), median_of(two, 1) / median_of(one, 1)))

    for _ in range(20):
        one_world()
    gc.collect()
    before = resident_mb()
    for _ in range(100):
        one_world()
    gc.collect()
    print("memory: %.1f MB resident before 100 worlds, %.1f MB after (%+.2f MB)" %
          (before, resident_mb(), resident_mb() - before))


if __name__ == "__main__":
    main()
