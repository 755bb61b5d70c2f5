"""Cloth simulation from Python.

Build scenes, step them, read the cloth as numpy arrays, run the dual-gripper fold as
a task environment, and step many worlds at once on all cores::

    import clothsim
    world = clothsim.World(ground=0.0, speed_limit=0.01)
    cloth = world.add_cloth_grid(rows=20, columns=20, spacing=0.05, radius=0.02,
                                 position=(0, 1, 0), orientation=(0.7071068, 0, 0, 0.7071068))
    world.step(frames=60)
    print(cloth.positions.mean(axis=0))

Classes: World, Cloth, SoftBody, Body, Gripper, Material (the engine), FoldTask and
VectorFoldTask (the fold as an environment), Box and Dict (space descriptions).
Function: step_many.
"""
from ._clothsim import Body, Cloth, Gripper, Material, SoftBody, World
from .fold_task import FoldTask
from .parallel import step_many
from .spaces import Box, Dict
from .vector_fold_task import VectorFoldTask

__all__ = ["World", "Cloth", "SoftBody", "Body", "Gripper", "Material", "FoldTask", "VectorFoldTask", "step_many",
           "Box", "Dict"]
