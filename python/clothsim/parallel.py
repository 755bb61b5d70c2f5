"""Stepping many worlds at once."""
from ._arguments import known_keywords
from ._clothsim import World, _FoldCore, _step_many


@known_keywords
def step_many(worlds, frames=1, threads=0, dt=1.0 / 60.0):
    """Steps every World (by `frames` steps of `dt`) or FoldTask (by `frames` frames) in
    `worlds` in parallel on `threads` threads (0: one per core), with the GIL released.

    Every world ends exactly as if it had been stepped alone. A FoldTask advances on
    its timeline when scripted; otherwise its grippers hold still with their grasp
    unchanged. A world may appear only once; a task whose episode has ended raises.
    """
    plain, tasks = [], []
    for w in worlds:
        if isinstance(w, World):
            plain.append(w)
        elif isinstance(getattr(w, "_core", None), _FoldCore):
            tasks.append(w._core)
        else:
            raise TypeError("step_many: expected World or FoldTask objects, got %s" % type(w).__name__)
    if len({id(t) for t in tasks}) != len(tasks):
        raise RuntimeError("step_many: a task is listed twice")
    _step_many(plain, tasks, frames, threads, dt)
