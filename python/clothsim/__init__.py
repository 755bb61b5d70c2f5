"""Cloth simulation from Python.

Build scenes, step them, read the cloth as numpy arrays, run the dual-gripper fold as
a task environment, and step many worlds at once on all cores::

    import clothsim
    world = clothsim.World(ground=0.0, speed_limit=0.01)
    cloth = world.add_cloth_grid(rows=20, columns=20, spacing=0.05, radius=0.02,
                                 position=(0, 1, 0), orientation=(0.7071068, 0, 0, 0.7071068))
    world.step(frames=60)
    print(cloth.positions.mean(axis=0))

Classes: World, Cloth, SoftBody, Body, Gripper, Material (the engine), Camera and Frame
(offscreen pictures: World.render), Recorder (HDF5 recordings), FoldTask and
VectorFoldTask (the fold as an environment), Box and Dict (space descriptions).
Functions: step_many, load_obj.
"""
from ._arguments import check_arguments
from ._clothsim import Body, Camera, Cloth, Frame, Gripper, Material, Recorder, SoftBody, World, load_obj
from .fold_task import FoldTask
from .parallel import step_many
from .spaces import Box, Dict
from .vector_fold_task import VectorFoldTask

for _cls in (World, Cloth, SoftBody, Body, Gripper, Camera):
    check_arguments(_cls)
del _cls


def _world_from_log(log, state):
    """Rebuilds a pickled World: its add_* and remove calls again, then its state."""
    from ._clothsim import _world_from_log as rebuild
    return rebuild(log, state)

__all__ = ["World", "Cloth", "SoftBody", "Body", "Gripper", "Material", "Camera", "Frame", "Recorder", "FoldTask",
           "VectorFoldTask", "step_many",
           "Box", "Dict", "load_obj"]
