#!/usr/bin/python3
"""Picture figures of the Python module on this machine's renderer: a 128 x 128 RGB +
depth frame of the fold scene (median ms), and FoldTask steps per second with image
observations next to state observations.

usage: PYTHONPATH=build/python python3 bench/python/bench_render.py [--frames N]"""
import argparse
import statistics
import time

import numpy as np

import clothsim


def frame_ms(task, frames, **images):
    task.render_frame(128, 128, **images)  # the first frame starts the renderer
    times = []
    for _ in range(frames):
        t0 = time.perf_counter()
        task.render_frame(128, 128, **images)
        times.append(time.perf_counter() - t0)
    return 1000 * statistics.median(times)


def steps_per_second(observation, frames):
    task = clothsim.FoldTask(observation=observation, image_size=(128, 128))
    task.reset()
    action = np.zeros((2, 4))
    task.step(action)
    t0 = time.perf_counter()
    for _ in range(frames):
        task.step(action)
    return frames / (time.perf_counter() - t0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=60)
    args = parser.parse_args()
    task = clothsim.FoldTask()
    task.reset()
    task.step()
    print("128x128 frame of the fold scene, median of %d:" % args.frames)
    print("  rgb + depth      %7.2f ms" % frame_ms(task, args.frames, rgb=True, depth=True))
    print("  rgb              %7.2f ms" % frame_ms(task, args.frames, rgb=True))
    print("  depth            %7.2f ms" % frame_ms(task, args.frames, rgb=False, depth=True))
    state = steps_per_second("state", args.frames)
    rgb = steps_per_second("rgb", args.frames)
    both = steps_per_second("state+rgb+depth", args.frames)
    print("FoldTask steps per second (128x128 images):")
    print("  state            %7.1f  (%.2f ms a step)" % (state, 1000 / state))
    print("  rgb              %7.1f  (%.2f ms a step)" % (rgb, 1000 / rgb))
    print("  state+rgb+depth  %7.1f  (%.2f ms a step)" % (both, 1000 / both))


if __name__ == "__main__":
    main()
