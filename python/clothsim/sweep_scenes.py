"""The scenes a sweep can run, built from a case's parameters inside a worker.

A scene is stepped one frame (1/60 s) at a time and shows its cloth as a row-major grid
of particles, so every scene is measured by the same code.
"""
import importlib
import types

import numpy as np

from ._clothsim import World
from .fold_task import FoldTask

FRAME_DT = 1.0 / 60.0

# Drape: a square cloth dropped over a sphere resting on the ground. Kinds: float, int,
# or a tuple of allowed strings.
DRAPE_PARAMETERS = {
    "rows": int, "columns": int, "spacing": float, "radius": float, "mass": float,
    "stretch_compliance": float, "shear_compliance": float, "bend_compliance": float,
    "static_friction": float, "dynamic_friction": float, "restitution": float,
    "drop_height": float, "sphere_radius": float,
    "substeps": int, "damping": float, "gravity": float, "speed_limit": float,
    "solver": ("gauss_seidel", "jacobi"), "iterations": int,
}
DRAPE_DEFAULTS = {
    "rows": 24, "columns": 24, "spacing": 0.05, "radius": 0.015, "mass": 0.5,
    "stretch_compliance": 1e-6, "shear_compliance": 1e-5, "bend_compliance": 0.05,
    "static_friction": 0.5, "dynamic_friction": 0.4, "restitution": 0.0,
    "drop_height": 0.8, "sphere_radius": 0.3,
    "substeps": 16, "damping": 0.0, "gravity": -10.0, "speed_limit": 0.02,
    "solver": "gauss_seidel", "iterations": 1,
}

# Allowed range of every numeric drape parameter: (low, high, low included, high
# included). A plan's values are checked against these before any case runs, so a value
# the engine would refuse (or one that could only waste a worker's time) stops the sweep
# up front instead of failing every case twice. The engine's own limits: substeps 1 to
# 4096, iterations 1 to 1000, damping below 1, at most 1,000,000 particles (1000 x 1000).
DRAPE_RANGES = {
    "rows": (2, 1000, True, True), "columns": (2, 1000, True, True),
    "spacing": (0.0, 10.0, False, True), "radius": (0.0, 10.0, False, True), "mass": (0.0, 1e6, False, True),
    "stretch_compliance": (0.0, 1e6, True, True), "shear_compliance": (0.0, 1e6, True, True),
    "bend_compliance": (0.0, 1e6, True, True),
    "static_friction": (0.0, 10.0, True, True), "dynamic_friction": (0.0, 10.0, True, True),
    "restitution": (0.0, 1.0, True, True),
    "drop_height": (0.0, 100.0, True, True), "sphere_radius": (0.0, 10.0, False, True),
    "substeps": (1, 4096, True, True), "damping": (0.0, 1.0, True, False), "gravity": (-1000.0, 1000.0, True, True),
    "speed_limit": (0.0, 10.0, False, True), "iterations": (1, 1000, True, True),
}


def range_text(bounds):
    """"[2, 1000]", "(0, 10]" ...: a range in interval notation."""
    low, high, low_in, high_in = bounds
    return "%s%g, %g%s" % ("[" if low_in else "(", low, high, "]" if high_in else ")")


def in_range(value, bounds):
    low, high, low_in, high_in = bounds
    return (value >= low if low_in else value > low) and (value <= high if high_in else value < high)


def drape_problem(parameters):
    """What is wrong with a whole drape case (its parameters over the defaults) that no
    single value shows: (field, problem) or None."""
    p = dict(DRAPE_DEFAULTS, **parameters)
    count = p["rows"] * p["columns"]
    # Each particle's inverse mass must stay finite in float32.
    if not np.isfinite(np.float32(count) / np.float32(p["mass"])):
        return "mass", "%g is too small to split over %d particles" % (p["mass"], count)
    return None


SCENES = ("drape", "fold")


def grid_edges(rows, columns):
    """The structural edges of a row-major particle grid, as an (e, 2) index array."""
    index = np.arange(rows * columns).reshape(rows, columns)
    along = np.stack([index[:, :-1].ravel(), index[:, 1:].ravel()], axis=1)
    across = np.stack([index[:-1, :].ravel(), index[1:, :].ravel()], axis=1)
    return np.concatenate([along, across])


def policy_module(description):
    """Loads a fold policy: source text shipped with the case, or an importable module."""
    if description["kind"] == "module":
        return importlib.import_module(description["name"])
    module = types.ModuleType(description["name"].rsplit(".", 1)[0])
    module.__file__ = description["name"]
    exec(compile(description["source"], description["name"], "exec"), module.__dict__)
    return module


class DrapeScene:
    rows = columns = 0

    def __init__(self, parameters, seed):
        p = dict(DRAPE_DEFAULTS, **parameters)
        self.world = World(seed=seed, ground=0.0, substeps=p["substeps"], damping=p["damping"], gravity=p["gravity"],
                           speed_limit=p["speed_limit"], solver=p["solver"], iterations=p["iterations"])
        self.world.add_sphere(radius=p["sphere_radius"], position=(0, p["sphere_radius"], 0),
                              static_friction=p["static_friction"], dynamic_friction=p["dynamic_friction"])
        self.cloth = self.world.add_cloth_grid(
            rows=p["rows"], columns=p["columns"], spacing=p["spacing"], radius=p["radius"], mass=p["mass"],
            position=(0, p["drop_height"], 0), orientation=(0.7071068, 0, 0, 0.7071068),
            stretch_compliance=p["stretch_compliance"], shear_compliance=p["shear_compliance"],
            bend_compliance=p["bend_compliance"], static_friction=p["static_friction"],
            dynamic_friction=p["dynamic_friction"], restitution=p["restitution"])
        self.rows, self.columns = p["rows"], p["columns"]
        self.rest_positions = np.array(self.cloth.rest_positions)
        self.faces = np.array(self.cloth.faces)

    @property
    def time(self):
        return self.world.time

    def positions(self):
        return self.cloth.positions

    def velocities(self):
        return self.cloth.velocities

    def step(self):
        self.world.step(dt=FRAME_DT)

    def fold_quality(self):
        return None

    def grippers(self):
        return None


class FoldScene:
    rows, columns = FoldTask.rows, FoldTask.columns

    def __init__(self, parameters, seed, seconds, policy):
        scripted = policy["kind"] == "scripted"
        # Room for one frame more than asked, so the last frame is never refused.
        self.task = FoldTask(scripted=scripted, max_time=seconds + 2 * FRAME_DT)
        self.observation, _ = self.task.reset(seed=seed)
        self.policy = None if scripted else policy_module(policy).make_policy(seed, **parameters)
        self.rest_positions = np.array(self.observation["cloth"])
        self.reward = float("nan")
        self.faces = None

    @property
    def time(self):
        return self.task.time

    def positions(self):
        return self.task.positions

    def velocities(self):
        return None

    def step(self):
        action = None if self.policy is None else self.policy(self.observation)
        self.observation, self.reward, _, _, _ = self.task.step(action)

    def fold_quality(self):
        return self.reward

    def grippers(self):
        return self.observation["grippers"]


def build(case):
    """The scene a case describes, ready for its first frame."""
    if case["scene"] == "drape":
        return DrapeScene(case["parameters"], case["seed"])
    return FoldScene(case["parameters"], case["seed"], case["seconds"], case["policy"])
