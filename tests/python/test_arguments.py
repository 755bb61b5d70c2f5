"""Every entry point refuses what its C++ types cannot hold, naming the argument.

Each case once crashed the interpreter, wrapped an integer silently, turned a float into
infinity inside the world, or answered with the binding's raw signature.
"""
import numpy as np
import pytest

import clothsim
from clothsim import sweep

HUGE = 1e39  # finite as a double, infinite as a float32
TRI_VERTICES = np.array([[0, 0, 0], [0.1, 0, 0], [0, 0, 0.1]], dtype=np.float64)
TET_VERTICES = np.array([[0, 0, 0], [0.2, 0, 0], [0, 0.2, 0], [0, 0, 0.2]], dtype=np.float64)


def grid(w, **changes):
    return w.add_cloth_grid(**dict(dict(rows=3, columns=3, spacing=0.1), **changes))


def mesh(w, vertices=TRI_VERTICES, triangles=np.array([[0, 1, 2]]), **keywords):
    return w.add_cloth_mesh(vertices, triangles, **keywords)


def soft(w, vertices=TET_VERTICES, tetrahedra=np.array([[0, 1, 2, 3]]), **keywords):
    return w.add_soft_body(vertices, tetrahedra, **keywords)


def set_attribute(make, name, value):
    def call(w):
        setattr(make(w), name, value)
    return call


def stepped_task():
    task = clothsim.FoldTask()
    task.reset()
    return task


CASES = {
    # World(): integers against their ranges, floats against float32's.
    "World substeps 2**64": (lambda w: clothsim.World(substeps=2**64), ValueError, "substeps"),
    "World substeps 100000": (lambda w: clothsim.World(substeps=100000), ValueError, "substeps"),
    "World substeps float": (lambda w: clothsim.World(substeps=16.0), TypeError, "substeps"),
    "World seed 2**32": (lambda w: clothsim.World(seed=2**32), ValueError, "seed"),
    "World iterations 2**31": (lambda w: clothsim.World(iterations=2**31), ValueError, "iterations"),
    "World gravity 1e39": (lambda w: clothsim.World(gravity=HUGE), ValueError, "gravity"),
    "World gravity 10**400": (lambda w: clothsim.World(gravity=10**400), ValueError, "gravity"),
    "World ground 1e39": (lambda w: clothsim.World(ground=-HUGE), ValueError, "ground"),
    "World speed_limit 1e39": (lambda w: clothsim.World(speed_limit=HUGE), ValueError, "speed_limit"),
    "World cell_size inf": (lambda w: clothsim.World(cell_size=np.inf), ValueError, "cell_size"),
    "World damping str": (lambda w: clothsim.World(damping="0.1"), TypeError, "damping"),
    "World solver number": (lambda w: clothsim.World(solver=1), TypeError, "solver"),
    "World unknown keyword": (lambda w: clothsim.World(frcition=1), TypeError, "frcition"),
    "World positional": (lambda w: clothsim.World(16), TypeError, "positional"),
    # step
    "step frames 2**32": (lambda w: w.step(frames=2**32), ValueError, "frames"),
    "step frames 2**32+2": (lambda w: w.step(frames=2**32 + 2), ValueError, "frames"),
    "step frames float": (lambda w: w.step(frames=1.5), TypeError, "frames"),
    "step frames bool": (lambda w: w.step(frames=True), TypeError, "frames"),
    "step dt 1e39": (lambda w: w.step(dt=HUGE), ValueError, "dt"),
    "step dt 1e-50": (lambda w: w.step(dt=1e-50), ValueError, "dt"),  # zero in float32
    "step unknown keyword": (lambda w: w.step(frame=2), TypeError, "frame"),
    # add_cloth_grid
    "grid rows 2**63-1": (lambda w: grid(w, rows=2**63 - 1, columns=2**63 - 1), ValueError, "rows"),
    "grid rows 2**32": (lambda w: grid(w, rows=2**32, columns=2**32), ValueError, "rows"),
    "grid rows 2**62+1000": (lambda w: grid(w, rows=2**62 + 1000, columns=4), ValueError, "rows"),
    "grid columns -1": (lambda w: grid(w, columns=-1), ValueError, "columns"),
    "grid particles over cap": (lambda w: grid(w, rows=1001, columns=1000), ValueError, "1,000,000"),
    "grid rows numpy float": (lambda w: grid(w, rows=np.float64(3)), TypeError, "rows"),
    "grid spacing 1e39": (lambda w: grid(w, spacing=HUGE), ValueError, "spacing"),
    "grid radius 1e39": (lambda w: grid(w, radius=HUGE), ValueError, "radius"),
    "grid mass 10**400": (lambda w: grid(w, mass=10**400), ValueError, "mass"),
    "grid position 1e39": (lambda w: grid(w, position=(0, HUGE, 0)), ValueError, "position"),
    "grid velocity 1e39": (lambda w: grid(w, velocity=(HUGE, 0, 0)), ValueError, "velocity"),
    "grid orientation 1e39": (lambda w: grid(w, orientation=(0, 0, 0, HUGE)), ValueError, "orientation"),
    "grid bend 1e39": (lambda w: grid(w, bend_compliance=HUGE), ValueError, "bend_compliance"),
    "grid centered str": (lambda w: grid(w, centered="yes"), TypeError, "centered"),
    "grid missing rows": (lambda w: w.add_cloth_grid(columns=3, spacing=0.1), TypeError, "rows"),
    "grid unknown keyword": (lambda w: grid(w, frcition=0.1), TypeError, "frcition"),
    # add_cloth_mesh: index dtypes and sizes
    "mesh uint64 index 2**64-1": (lambda w: mesh(w, triangles=np.array([[0, 1, 2**64 - 1]], dtype=np.uint64)),
                                  ValueError, "triangles"),
    "mesh uint64 index 2**63+5": (lambda w: mesh(w, triangles=np.array([[0, 1, 2**63 + 5]], dtype=np.uint64)),
                                  ValueError, "triangles"),
    "mesh int8 index -1": (lambda w: mesh(w, triangles=np.array([[0, 1, -1]], dtype=np.int8)), ValueError,
                           "triangles"),
    "mesh bool indices": (lambda w: mesh(w, triangles=np.ones((1, 3), dtype=bool)), TypeError, "triangles"),
    "mesh float indices": (lambda w: mesh(w, triangles=np.array([[0.0, 1.0, 2.0]])), TypeError, "triangles"),
    "mesh object indices": (lambda w: mesh(w, triangles=[[0, 1, 2**70]]), TypeError, "triangles"),
    "mesh triangles over cap": (lambda w: mesh(w, triangles=np.broadcast_to(np.arange(3), (8000001, 3))),
                                ValueError, "8,000,000"),
    "mesh vertices over cap": (lambda w: mesh(w, vertices=np.broadcast_to(np.zeros(3), (1000001, 3))),
                               ValueError, "1,000,000"),
    "mesh vertices 1e39": (lambda w: mesh(w, vertices=TRI_VERTICES + [0, HUGE, 0]), ValueError, "vertices"),
    "mesh vertices int": (lambda w: mesh(w, vertices=TRI_VERTICES.astype(np.int64)), TypeError, "vertices"),
    "mesh scale 1e39": (lambda w: mesh(w, scale=(HUGE, 1, 1)), ValueError, "scale"),
    "mesh radius 1e39": (lambda w: mesh(w, radius=HUGE), ValueError, "radius"),
    "mesh self_collision 2": (lambda w: mesh(w, self_collision=2), TypeError, "self_collision"),
    "mesh positional keyword": (lambda w: w.add_cloth_mesh(TRI_VERTICES, [[0, 1, 2]], vertices=TRI_VERTICES),
                                TypeError, "vertices"),
    # add_soft_body
    "soft uint32 index over": (lambda w: soft(w, tetrahedra=np.array([[0, 1, 2, 2**32 - 1]], dtype=np.uint32)),
                               ValueError, "tetrahedra"),
    "soft float tetrahedra": (lambda w: soft(w, tetrahedra=np.array([[0.0, 1, 2, 3]])), TypeError, "tetrahedra"),
    "soft surface 2**40": (lambda w: soft(w, surface=[2**40]), ValueError, "surface"),
    "soft mass 1e39": (lambda w: soft(w, mass=HUGE), ValueError, "mass"),
    "soft edge_compliance 1e39": (lambda w: soft(w, edge_compliance=HUGE), ValueError, "edge_compliance"),
    # add_box, add_sphere, add_gripper
    "box half_extents 1e39": (lambda w: w.add_box(half_extents=(HUGE, 1, 1)), ValueError, "half_extents"),
    "box mass 1e39": (lambda w: w.add_box(half_extents=(1, 1, 1), mass=HUGE), ValueError, "mass"),
    "box angular_velocity 1e39": (lambda w: w.add_box(half_extents=(1, 1, 1), angular_velocity=(0, 0, HUGE)),
                                  ValueError, "angular_velocity"),
    "box gravity str": (lambda w: w.add_box(half_extents=(1, 1, 1), gravity="no"), TypeError, "gravity"),
    "sphere radius 1e39": (lambda w: w.add_sphere(radius=HUGE), ValueError, "radius"),
    "sphere position 1e39": (lambda w: w.add_sphere(radius=1, position=(0, 0, HUGE)), ValueError, "position"),
    "sphere velocity 1e39": (lambda w: w.add_sphere(radius=1, velocity=(0, -HUGE, 0)), ValueError, "velocity"),
    "sphere restitution str": (lambda w: w.add_sphere(radius=1, restitution="high"), TypeError, "restitution"),
    "gripper position 1e39": (lambda w: w.add_gripper(position=(0, HUGE, 0)), ValueError, "position"),
    "gripper missing position": (lambda w: w.add_gripper(), TypeError, "position"),
    "remove nothing": (lambda w: w.remove(), TypeError, "obj"),
    # Properties written from Python.
    "cloth positions 1e39": (set_attribute(grid, "positions", np.full((9, 3), HUGE)), ValueError, "positions"),
    "cloth velocities 1e39": (set_attribute(grid, "velocities", np.full((9, 3), -HUGE)), ValueError, "velocities"),
    "body position 1e39": (set_attribute(lambda w: w.add_sphere(radius=1), "position", (HUGE, 0, 0)), ValueError,
                           "position"),
    "body orientation 1e39": (set_attribute(lambda w: w.add_box(half_extents=(1, 1, 1)), "orientation",
                                            (HUGE, 0, 0, 1)), ValueError, "orientation"),
    "gripper position set 1e39": (set_attribute(lambda w: w.add_gripper(position=(0, 1, 0)), "position",
                                                (0, 0, HUGE)), ValueError, "position"),
    "gripper opening 1e39": (set_attribute(lambda w: w.add_gripper(position=(0, 1, 0)), "opening", HUGE),
                             ValueError, "opening"),
    # step_many
    "step_many frames 2**32": (lambda w: clothsim.step_many([w], frames=2**32), ValueError, "frames"),
    "step_many frames float": (lambda w: clothsim.step_many([w], frames=2.5), TypeError, "frames"),
    "step_many threads -2": (lambda w: clothsim.step_many([w], threads=-2), ValueError, "threads"),
    "step_many threads 2**70": (lambda w: clothsim.step_many([w], threads=2**70), ValueError, "threads"),
    "step_many dt 1e39": (lambda w: clothsim.step_many([w], dt=HUGE), ValueError, "dt"),
    # FoldTask and VectorFoldTask: seeds in the generator's range, as ints.
    "FoldTask seed 2**70": (lambda w: clothsim.FoldTask().reset(seed=2**70), ValueError, "seed"),
    "FoldTask seed 1.5": (lambda w: clothsim.FoldTask().reset(seed=1.5), TypeError, "seed"),
    "FoldTask seed -1": (lambda w: clothsim.FoldTask().reset(seed=-1), ValueError, "seed"),
    "FoldTask seed str": (lambda w: clothsim.FoldTask().reset(seed="1"), TypeError, "seed"),
    "FoldTask max_time 1e39": (lambda w: clothsim.FoldTask(max_time=HUGE), ValueError, "max_time"),
    "FoldTask scripted str": (lambda w: clothsim.FoldTask(scripted="yes"), TypeError, "scripted"),
    "FoldTask action 1e39": (lambda w: stepped_task().step(np.full((2, 4), HUGE)), ValueError, "action"),
    "VectorFoldTask 10**5": (lambda w: clothsim.VectorFoldTask(10**5), ValueError, "256"),
    "VectorFoldTask 10**6": (lambda w: clothsim.VectorFoldTask(10**6), ValueError, "n"),
    "VectorFoldTask 0": (lambda w: clothsim.VectorFoldTask(0), ValueError, "n"),
    "VectorFoldTask float": (lambda w: clothsim.VectorFoldTask(2.5), TypeError, "n"),
    "VectorFoldTask threads -2": (lambda w: clothsim.VectorFoldTask(2, threads=-2), ValueError, "threads"),
    "VectorFoldTask seed past 2**32": (lambda w: clothsim.VectorFoldTask(2).reset(seed=2**32 - 1), ValueError,
                                       "seed"),
    "FoldTask unknown keyword": (lambda w: clothsim.FoldTask(max_tme=3.0), TypeError, "max_tme"),
    "VectorFoldTask unknown keyword": (lambda w: clothsim.VectorFoldTask(2, thread=1), TypeError, "thread"),
    "step_many unknown keyword": (lambda w: clothsim.step_many([w], frame=2), TypeError, "frame"),
    # Sweeps from Python
    "sweep workers 2**70": (lambda w: sweep.run({"scene": "drape", "seconds": 1}, "unused", workers=2**70),
                            ValueError, "workers"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_out_of_range_or_mistyped_arguments_raise_a_named_error(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    call, error, words = CASES[name]
    world = clothsim.World()
    with pytest.raises(error) as caught:
        call(world)
    message = str(caught.value)
    assert words in message, message
    for raw in ("incompatible", "_FoldCore", "_clothsim"):
        assert raw not in message, message
    assert world.body_count == 0 or name.startswith(("cloth", "body", "gripper")), "nothing half-built"


def test_an_unknown_keyword_lists_the_known_ones():
    with pytest.raises(TypeError) as caught:
        clothsim.World().add_sphere(radius=1.0, frcition=0.2)
    assert str(caught.value) == (
        "World.add_sphere() got an unexpected keyword argument 'frcition' (known: radius, mass, position, "
        "velocity, restitution, static_friction, dynamic_friction, rotates)")


def test_the_python_classes_list_their_keywords_too():
    with pytest.raises(TypeError) as caught:
        clothsim.FoldTask().reset(sed=3)
    assert str(caught.value) == "FoldTask.reset() got an unexpected keyword argument 'sed' (known: seed, options)"


def test_every_public_method_of_the_engine_classes_is_checked():
    from clothsim import _arguments
    checked = ["World.__init__"]
    for cls in (clothsim.World, clothsim.Cloth, clothsim.SoftBody, clothsim.Body, clothsim.Gripper):
        checked += ["%s.%s" % (cls.__name__, name) for name, member in vars(cls).items()
                    if callable(member) and not name.startswith("_")]
    assert len(checked) >= 9
    # Methods whose binding takes **kwargs check the names themselves (World.configure).
    own_names = [q for q in checked if "**kwargs" in (vars(getattr(clothsim, q.split(".")[0]))[q.split(".")[1]].__doc__
                                                     or "").splitlines()[0] and "self: clothsim" in
                 (vars(getattr(clothsim, q.split(".")[0]))[q.split(".")[1]].__doc__ or "").splitlines()[0]]
    for qualified in checked:
        if qualified in own_names:
            continue
        cls, name = qualified.split(".")
        member = vars(getattr(clothsim, cls))[name]
        assert getattr(member, "__signature_parameters__", None) is not None, qualified + " is not wrapped"
    with pytest.raises(TypeError, match="frcition"):
        clothsim.World().configure(frcition=1)
    # The wrapper reads the binding's own signature: the keywords it knows are the real ones.
    known = [p[0] for p in clothsim.World.add_cloth_grid.__signature_parameters__]
    assert known[:3] == ["rows", "columns", "spacing"] and "restitution" in known
    assert _arguments.parameters(clothsim.World.remove.__wrapped__) == [("obj", True, False)]


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
                                   np.uint64, np.intp])
def test_indices_of_every_integer_dtype_build_the_same_bodies(dtype):
    world = clothsim.World()
    cloth = mesh(world, triangles=np.array([[0, 1, 2]], dtype=dtype))
    body = soft(world, tetrahedra=np.array([[0, 1, 2, 3]], dtype=dtype), surface=np.array([0, 3], dtype=dtype))
    assert cloth.faces.tolist() == [[0, 1, 2]] and body.tetrahedra.tolist() == [[0, 1, 2, 3]]
    assert world.body_count == 3 + 4
    world.step(frames=2)
    assert np.isfinite(cloth.positions).all() and np.isfinite(body.positions).all()


def test_the_largest_float32_values_are_accepted():
    big = float(np.finfo(np.float32).max)
    world = clothsim.World(gravity=0.0)
    ball = world.add_sphere(radius=1.0, position=(big, -big, 0.0))
    assert ball.position.tolist() == [big, -big, 0.0]
