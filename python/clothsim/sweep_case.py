"""One case of a sweep, as a worker runs it: build the scene, step it, measure it.

`run_case` never raises: a case that fails comes back as a result with its reason, after
one more try, so one bad case cannot stop a sweep. Results are plain dicts and bytes,
which is all that travels back to the machine that started the sweep.
"""
import io
import json
import math
import os
import socket
import time
import traceback

import numpy as np

from . import sweep_scenes


class CaseFailed(Exception):
    """The scene went wrong in a way the engine itself does not raise for."""


class _Recorder:
    """Frames kept for a case's recording, written as HDF5 in memory at the end."""

    def __init__(self, every):
        self.every = every
        self.times, self.positions, self.velocities, self.grippers = [], [], [], []

    def keep(self, frame, scene):
        if frame % self.every:
            return
        self.times.append(scene.time)
        self.positions.append(np.array(scene.positions(), dtype=np.float32))
        v = scene.velocities()
        if v is not None:
            self.velocities.append(np.array(v, dtype=np.float32))
        g = scene.grippers()
        if g is not None:
            self.grippers.append(np.array(g, dtype=np.float32))

    def hdf5(self, case, scene):
        import h5py  # only workers that record need it

        buffer = io.BytesIO()
        with h5py.File(buffer, "w") as f:
            f.create_dataset("time", data=np.array(self.times, dtype=np.float64))
            f.create_dataset("cloth/positions", data=np.stack(self.positions), compression="gzip", compression_opts=1)
            if self.velocities:
                f.create_dataset("cloth/velocities", data=np.stack(self.velocities), compression="gzip",
                                 compression_opts=1)
            if scene.faces is not None:
                f.create_dataset("cloth/faces", data=scene.faces)
            f.create_dataset("cloth/rest_positions", data=scene.rest_positions)
            if self.grippers:
                f.create_dataset("grippers/positions", data=np.stack(self.grippers))
            f.attrs["dt"] = sweep_scenes.FRAME_DT
            f.attrs["scene"] = case["scene"]
            f.attrs["case"] = case["name"]
            f.attrs["seed"] = case["seed"]
            f.attrs["parameters"] = json.dumps(case["parameters"])
            f.attrs["rows"], f.attrs["columns"] = scene.rows, scene.columns
        return buffer.getvalue()


def _attempt(case):
    """Runs the case once; returns (metrics, recording bytes or None). Raises on failure."""
    start = time.perf_counter()
    scene = sweep_scenes.build(case)
    edges = sweep_scenes.grid_edges(scene.rows, scene.columns)
    rest = np.linalg.norm(scene.rest_positions[edges[:, 1]] - scene.rest_positions[edges[:, 0]], axis=1)
    recorder = _Recorder(case["record_every"]) if case["record_every"] else None
    frames = max(1, int(round(case["seconds"] / sweep_scenes.FRAME_DT)))
    max_strain, min_height = -math.inf, math.inf
    stepping = 0.0
    for frame in range(frames + 1):
        if frame:
            t = time.perf_counter()
            scene.step()
            stepping += time.perf_counter() - t
        p = scene.positions()
        if not np.isfinite(p).all():
            raise CaseFailed("non-finite particle positions at t=%.3f s" % scene.time)
        # Strain and height are taken every frame: the worst moment matters, not the last.
        lengths = np.linalg.norm(p[edges[:, 1]] - p[edges[:, 0]], axis=1)
        max_strain = max(max_strain, float((lengths / rest).max() - 1.0))
        min_height = min(min_height, float(p[:, 1].min()))
        if recorder:
            recorder.keep(frame, scene)
        if time.perf_counter() - start > case["time_limit"]:
            raise CaseFailed("time limit of %g s passed at t=%.3f s of %g s" %
                             (case["time_limit"], scene.time, case["seconds"]))
    quality = scene.fold_quality()
    if quality is not None and not math.isfinite(quality):
        raise CaseFailed("non-finite fold quality at t=%.3f s" % scene.time)
    metrics = {
        "fold_quality": quality,
        "max_strain": max_strain,
        "min_height": min_height,
        "finite": True,
        "sim_seconds": scene.time,
        "wall_per_sim_second": stepping / scene.time,
        "wall_seconds": time.perf_counter() - start,
    }
    return metrics, recorder.hdf5(case, scene) if recorder else None


def _reason(error):
    """One line for a failure: the exception and where in the scene code it came from."""
    if isinstance(error, CaseFailed):
        return str(error)
    text = "%s: %s" % (type(error).__name__, error)
    where = traceback.extract_tb(error.__traceback__)[-1]
    if os.path.dirname(os.path.abspath(where.filename)) != os.path.dirname(os.path.abspath(__file__)):
        # Raised by code outside this package, a policy's own: say where.
        text += " (at %s:%d)" % (os.path.basename(where.filename), where.lineno)
    return " ".join(text.split())


def run_case(case):
    """Runs a case, once more if it fails. Returns a dict: name, status ("ok" or
    "failed"), attempts, reason ("" when ok at the first try), metrics (None when
    failed), recording (HDF5 bytes or None), worker ("host:pid")."""
    reasons = []
    for attempt in (1, 2):
        try:
            metrics, recording = _attempt(case)
        except Exception as e:  # a case's fault, whatever it is, stays within the case
            reasons.append(_reason(e))
            continue
        return {"name": case["name"], "status": "ok", "attempts": attempt,
                "reason": "" if attempt == 1 else "first try: " + reasons[0], "metrics": metrics,
                "recording": recording, "worker": "%s:%d" % (socket.gethostname(), os.getpid())}
    reason = reasons[0] if reasons[0] == reasons[1] else "%s; retry: %s" % tuple(reasons)
    return {"name": case["name"], "status": "failed", "attempts": 2, "reason": reason, "metrics": None,
            "recording": None, "worker": "%s:%d" % (socket.gethostname(), os.getpid())}
