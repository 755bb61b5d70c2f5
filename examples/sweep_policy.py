"""A fold policy for sweeps (examples/sweep_fold.json): both grippers go down to the
near edge of the cloth, grasp it, lift it by `lift` metres, carry it to `reach` on the
x axis, lower it and let go; `jitter` adds random moves of that fraction of a step.

A policy file defines make_policy(seed, **parameters); the keywords after the seed are
the parameters a sweep may vary. It returns a function from an observation to an
action, called once a frame (see help(clothsim.FoldTask) for both)."""
import numpy as np

from clothsim import FoldTask


def make_policy(seed, lift=0.5, reach=1.95, jitter=0.0):
    rng = np.random.default_rng(seed)
    step = FoldTask.palm_speed * FoldTask.frame_dt
    state = {"phase": "down", "grasp_height": None}

    def act(observation):
        palms = observation["grippers"]
        near_cloth = palms[:, 1].min() <= observation["cloth"][:, 1].max() + 0.05
        action = np.zeros((2, 4))
        phase = state["phase"]
        if phase == "down":
            action[:, 1] = -step
            if near_cloth:
                state["phase"] = "close"
        elif phase == "close":
            action[:, 3] = 1.0
            if observation["grasp"].all():
                state["phase"], state["grasp_height"] = "up", palms[:, 1].min()
        elif phase == "up":
            action[:, 3] = 1.0
            action[:, 1] = step
            if palms[:, 1].min() >= state["grasp_height"] + lift:
                state["phase"] = "carry"
        elif phase == "carry":
            action[:, 3] = 1.0
            action[:, 0] = step
            if palms[:, 0].min() >= reach:
                state["phase"] = "lower"
        elif phase == "lower":
            action[:, 3] = 1.0
            action[:, 1] = -step
            if palms[:, 1].min() <= state["grasp_height"] + 0.05:
                state["phase"] = "open"
        action[:, :3] += jitter * step * rng.uniform(-1.0, 1.0, (2, 3))
        return action

    return act
