#!/usr/bin/python3
"""Random actions on the fold task, and the scripted fold for comparison.

usage: PYTHONPATH=build/python python3 examples/random_policy.py [--frames N] [--envs K]
Runs K tasks side by side (VectorFoldTask, one thread per core) with uniformly random
actions for N frames, then the scripted fold, and prints the rewards."""
import argparse

import numpy as np

import clothsim


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--envs", type=int, default=2)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    envs = clothsim.VectorFoldTask(args.envs)
    obs, info = envs.reset(seed=0)
    total = np.zeros(args.envs)
    for _ in range(args.frames):
        actions = envs.action_space.sample(rng)
        obs, rewards, terminated, truncated, info = envs.step(actions)
        total += rewards
    print("random policy: mean reward per frame %s" % np.round(total / args.frames, 4))

    task = clothsim.FoldTask(scripted=True)
    task.reset()
    reward = 0.0
    for _ in range(args.frames):
        obs, reward, terminated, truncated, info = task.step()
    print("scripted fold: reward %.4f at t=%.2f s (0 is folded exactly in half)" % (reward, info["time"]))


if __name__ == "__main__":
    main()
