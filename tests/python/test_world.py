"""Worlds and bodies from Python: building, arrays, errors, a drape."""
import gc

import numpy as np
import pytest

import clothsim

FLAT = (0.7071068, 0.0, 0.0, 0.7071068)  # grid plane into x-z
TET_VERTICES = np.array([[0, 0, 0], [0.2, 0, 0], [0, 0.2, 0], [0, 0, 0.2]], dtype=np.float32)
TETS = np.array([[0, 1, 2, 3]])
QUAD = np.array([[0, 0, 0], [0.1, 0, 0], [0.1, 0, 0.1], [0, 0, 0.1]], dtype=np.float64)
QUAD_TRIS = np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int32)


def every_kind(world):
    return {
        "grid": world.add_cloth_grid(rows=6, columns=5, spacing=0.05, radius=0.01, position=(0, 1, 0),
                                     orientation=FLAT, static_friction=0.3, dynamic_friction=0.2, restitution=0.1),
        "mesh": world.add_cloth_mesh(QUAD, QUAD_TRIS, radius=0.01, position=(1, 1, 0), bend_compliance=0.1),
        "soft": world.add_soft_body(TET_VERTICES, TETS, mass=0.5, position=(-1, 1, 0)),
        "box": world.add_box(half_extents=(0.5, 0.1, 0.5), position=(0, 0.1, 0)),
        "ball": world.add_sphere(radius=0.1, mass=1.0, position=(2, 1, 0), rotates=True),
        "gripper": world.add_gripper(position=(0, 2, 1)),
    }


def test_every_kind_of_object_builds_steps_and_reads_back():
    world = clothsim.World(ground=0.0, speed_limit=0.01)
    made = every_kind(world)
    assert world.body_count == 30 + 4 + 4 + 1 + 1 + 3
    assert made["grid"].positions.shape == (30, 3)
    assert made["grid"].faces.shape == (2 * 5 * 4, 3) and made["grid"].faces.dtype == np.int32
    assert made["mesh"].faces.tolist() == QUAD_TRIS.tolist()
    assert made["soft"].tetrahedra.tolist() == TETS.tolist()
    np.testing.assert_allclose(made["mesh"].rest_positions, QUAD + [1, 1, 0], atol=1e-3)
    ball_start = made["ball"].position.copy()
    world.step(frames=30)
    assert world.time == pytest.approx(0.5)
    assert made["ball"].position[1] < ball_start[1], "the ball falls"
    assert made["box"].position.tolist() == pytest.approx([0, 0.1, 0]), "a static box stays"
    for key in ("grid", "mesh", "soft"):
        p = made[key].positions
        assert np.isfinite(p).all()
        assert p[:, 1].min() < made[key].rest_positions[:, 1].min(), key + " falls"
    assert made["gripper"].position.tolist() == pytest.approx([0, 2, 1])


def test_positions_are_a_read_only_view_that_follows_the_world():
    world = clothsim.World()
    cloth = world.add_cloth_grid(rows=4, columns=4, spacing=0.1, position=(0, 5, 0))
    view = cloth.positions
    assert view.dtype == np.float32 and view.shape == (16, 3)
    assert not view.flags.writeable and not view.flags.owndata
    with pytest.raises(ValueError):
        view[0, 0] = 1.0
    before = view.copy()
    world.step(frames=10)
    assert (view[:, 1] < before[:, 1]).all(), "the view shows the stepped state without fetching again"
    assert np.shares_memory(view, cloth.positions)
    assert np.array_equal(cloth.velocities, cloth.velocities)


def test_setting_positions_and_velocities_writes_every_particle():
    world = clothsim.World(gravity=0.0)
    cloth = world.add_cloth_grid(rows=3, columns=3, spacing=0.1)
    target = cloth.rest_positions.astype(np.float64) + [0.5, -2.0, 3.0]  # moved as a whole
    cloth.positions = target
    np.testing.assert_allclose(cloth.positions, target, rtol=1e-6)
    cloth.velocities = np.ones((9, 3), dtype=np.float32)
    world.step()
    np.testing.assert_allclose(cloth.positions, target + 1 / 60, atol=1e-4)


def test_views_survive_growth_removal_and_the_world_itself():
    world = clothsim.World()
    # Large enough that the allocator hands the body array back to the system when freed.
    first = world.add_cloth_grid(rows=200, columns=200, spacing=0.01)
    view = first.positions
    world.add_cloth_grid(rows=200, columns=200, spacing=0.01)  # the body array grows
    assert np.isfinite(view).all()
    world.remove(first)
    del world, first
    gc.collect()
    assert view.shape == (40000, 3) and np.isfinite(view).all(), "the view keeps its memory alive"


def test_bodies_read_and_write_their_pose():
    world = clothsim.World(gravity=0.0)
    box = world.add_box(half_extents=(1, 1, 1), mass=2.0)
    box.position = (1, 2, 3)
    box.orientation = (0, 0, 2, 2)
    box.velocity = [0.5, 0, 0]
    assert box.orientation.tolist() == pytest.approx([0, 0, 0.7071068, 0.7071068])
    world.step(frames=60)
    assert box.position.tolist() == pytest.approx([1.5, 2, 3], abs=1e-4)
    assert box.kind == "box" and box.velocity.dtype == np.float32


@pytest.mark.parametrize("call, error, words", [
    (lambda w, c: setattr(c, "positions", np.zeros((8, 3))), ValueError, "shape (9, 3)"),
    (lambda w, c: setattr(c, "positions", np.zeros((9, 2))), ValueError, "got (9, 2)"),
    (lambda w, c: setattr(c, "positions", np.zeros((9, 3), dtype=np.int64)), TypeError, "float"),
    (lambda w, c: setattr(c, "velocities", np.full((9, 3), np.nan)), ValueError, "NaN"),
    (lambda w, c: setattr(c, "positions", np.full((9, 3), np.inf)), ValueError, "infinity"),
    (lambda w, c: setattr(c, "positions", "nine rows"), TypeError, "float"),
    (lambda w, c: w.add_cloth_mesh(QUAD, np.array([[0, 1, 4]]), radius=0.01), ValueError, "out of range"),
    (lambda w, c: w.add_cloth_mesh(QUAD, np.array([[0, 1, -1]]), radius=0.01), ValueError, "out of range"),
    (lambda w, c: w.add_cloth_mesh(QUAD, QUAD_TRIS.astype(np.float32)), TypeError, "integer"),
    (lambda w, c: w.add_cloth_mesh(QUAD[:, :2], QUAD_TRIS), ValueError, "shape (n, 3)"),
    (lambda w, c: w.add_cloth_grid(rows=0, columns=3, spacing=0.1), ValueError, "rows"),
    (lambda w, c: w.add_cloth_grid(rows=2000, columns=1000, spacing=0.1), ValueError, "1,000,000"),
    (lambda w, c: w.add_cloth_grid(rows=2, columns=2, spacing=-1.0), ValueError, "spacing"),
    (lambda w, c: w.add_cloth_grid(rows=2, columns=2, spacing=0.1, mass=float("nan")), ValueError, "mass"),
    (lambda w, c: w.add_cloth_grid(rows=2, columns=2, spacing=0.1, mass=1e-38), ValueError, "mass"),
    (lambda w, c: w.add_cloth_grid(rows=2, columns=2, spacing=0.1, position=(0, 1)), ValueError, "position"),
    (lambda w, c: w.add_cloth_grid(rows=2, columns=2, spacing=0.1, orientation=(0, 0, 0, 0)), ValueError, "zero"),
    (lambda w, c: w.add_soft_body(TET_VERTICES, np.array([[0, 1, 2, 2]])), ValueError, "tetrahedra"),
    (lambda w, c: w.add_box(half_extents=(1, 0, 1)), ValueError, "half_extents"),
    (lambda w, c: w.add_sphere(radius=0.0), ValueError, "radius"),
    (lambda w, c: w.step(dt=0.0), ValueError, "dt"),
    (lambda w, c: w.step(frames=-1), ValueError, "frames"),
    (lambda w, c: w.remove("cloth"), TypeError, "remove"),
    (lambda w, c: clothsim.World(solver="newton"), ValueError, "solver"),
    (lambda w, c: clothsim.World(substeps=0), ValueError, "substeps"),
    (lambda w, c: clothsim.World(damping=1.5), ValueError, "damping"),
    (lambda w, c: clothsim.World(seed=-1), ValueError, "seed"),
    (lambda w, c: clothsim.World(friction_combine="avg"), ValueError, "friction_combine"),
    (lambda w, c: clothsim.World(threads=-1), ValueError, "threads"),
    (lambda w, c: clothsim.World(threads=100000), ValueError, "threads"),
    (lambda w, c: clothsim.World(threads="2"), TypeError, "threads"),
    (lambda w, c: setattr(w, "threads", 257), ValueError, "threads"),
])
def test_bad_input_raises_a_named_error(call, error, words):
    world = clothsim.World()
    cloth = world.add_cloth_grid(rows=3, columns=3, spacing=0.1)
    with pytest.raises(error) as caught:
        call(world, cloth)
    assert words in str(caught.value)


def test_removed_objects_raise_and_others_go_on():
    world = clothsim.World()
    made = every_kind(world)
    for key in ("grid", "soft", "box", "gripper"):
        world.remove(made[key])
    world.step(frames=5)
    for probe in (lambda: made["grid"].positions, lambda: made["grid"].faces, lambda: made["soft"].velocities,
                  lambda: made["box"].position, lambda: made["gripper"].position,
                  lambda: setattr(made["grid"], "positions", np.zeros((30, 3))),
                  lambda: world.remove(made["grid"])):
        with pytest.raises(RuntimeError, match="removed"):
            probe()
    assert np.isfinite(made["mesh"].positions).all()
    other = clothsim.World()
    with pytest.raises(ValueError, match="another world"):
        other.remove(made["mesh"])


@pytest.mark.parametrize("solver", ["gauss_seidel", "jacobi"])
def test_a_drape_comes_to_rest_over_a_sphere(solver):
    world = clothsim.World(ground=0.0, speed_limit=0.02, solver=solver)
    world.add_sphere(radius=0.3, position=(0, 0.3, 0), static_friction=0.5, dynamic_friction=0.4)
    cloth = world.add_cloth_grid(rows=30, columns=30, spacing=0.04, radius=0.015, mass=0.5, position=(0, 0.8, 0),
                                 orientation=FLAT, stretch_compliance=1e-6, shear_compliance=1e-5,
                                 bend_compliance=0.05, static_friction=0.5, dynamic_friction=0.4)
    world.step(frames=240)
    p, speed = cloth.positions, np.linalg.norm(cloth.velocities, axis=1)
    centre = p[15 * 30 + 15]
    assert 0.6 <= centre[1] <= 0.65, "the middle rests on top of the sphere"
    assert p[:, 1].min() >= -1e-3, "nothing sinks through the ground"
    assert np.hypot(p[:, 0], p[:, 2]).max() > 0.45, "the corners hang down around it"
    assert speed.mean() < 0.02 and speed.max() < 0.2, "and it has come to rest"


def test_the_jacobi_order_is_its_own_and_repeats_bit_for_bit():
    # A hanging cloth after a second: the Jacobi order moves it otherwise than Gauss-Seidel
    # (it is really selected), the same way every run, and with several sweeps a substep.
    def hung(solver, iterations=1):
        world = clothsim.World(solver=solver, iterations=iterations)
        cloth = world.add_cloth_grid(rows=10, columns=10, spacing=0.05, radius=0.01, mass=0.1, position=(0, 1, 0))
        world.pin(cloth, [90, 99])
        world.step(frames=60)
        return cloth.positions.copy()
    jacobi = hung("jacobi")
    assert np.array_equal(jacobi, hung("jacobi"))
    assert not np.array_equal(jacobi, hung("gauss_seidel"))
    assert not np.array_equal(jacobi, hung("jacobi", 4))


def test_same_seed_same_world_other_seed_other_jitter():
    def built(seed):
        return clothsim.World(seed=seed).add_cloth_grid(rows=4, columns=4, spacing=0.1, radius=0.1).positions.copy()
    assert np.array_equal(built(5), built(5))
    assert not np.array_equal(built(5), built(6))
    assert np.array_equal(built(0), built(1)), "seed 0 counts as 1"
