"""Holding cloth from Python: materials, pins, attachments, grasping with a gripper."""
import functools

import numpy as np
import pytest

import clothsim

FLAT = (0.7071068, 0.0, 0.0, 0.7071068)  # grid plane into x-z


def hanging_cloth(world, n=11, material="cotton"):
    # A 0.5 m square in the x-y plane, top row (column n - 1) at y = 1.
    return world.add_cloth_grid(rows=n, columns=n, spacing=0.5 / (n - 1), position=(0, 0.75, 0),
                                material=material)


def test_material_values_are_checked_and_named():
    assert set(clothsim.Material.presets) == {"cotton", "denim", "silk", "jersey"}
    denim = clothsim.Material.preset("denim")
    assert denim.areal_density == pytest.approx(0.4)
    good = dict(areal_density=0.2, stretch_stiffness=1000.0, shear_stiffness=20.0, bend_stiffness=1e-5)
    clothsim.Material(**good)
    for field, value in [("areal_density", 0.0), ("stretch_stiffness", -5.0), ("shear_stiffness", float("nan")),
                         ("bend_stiffness", float("inf")), ("thickness", 0.0), ("restitution", 2.0),
                         ("static_friction", -0.1)]:
        with pytest.raises(ValueError, match=field):
            clothsim.Material(**dict(good, **{field: value}))
    with pytest.raises(ValueError, match="tweed"):
        clothsim.Material.preset("tweed")
    world = clothsim.World()
    with pytest.raises(ValueError, match="tweed"):
        world.add_cloth_grid(rows=3, columns=3, spacing=0.1, material="tweed")
    assert world.body_count == 0


def test_pinned_particles_stay_and_the_rest_hangs_then_falls_when_unpinned():
    world = clothsim.World(damping=0.02)
    cloth = hanging_cloth(world)
    n = 11
    corners = [n - 1, n * n - 1]  # the top row's two ends
    world.pin(cloth, corners)
    start = np.array(cloth.positions)
    world.step(frames=120)
    now = np.array(cloth.positions)
    np.testing.assert_array_equal(now[corners], start[corners])
    assert np.abs(now - start).max() > 1e-4  # the rest moves
    world.unpin(cloth, corners)
    world.step(frames=30)
    assert np.array(cloth.positions)[corners, 1].max() < start[corners, 1].min() - 0.3  # ~0.45 m in 0.5 s
    world.pin(cloth, corners)
    world.remove(cloth)  # its pins and tethers go with it
    world.step(frames=2)
    assert world.body_count == 0


def test_bad_holds_raise_naming_the_input_and_change_nothing():
    world = clothsim.World()
    cloth = hanging_cloth(world, n=5)
    box = world.add_box(half_extents=(0.1, 0.1, 0.1), position=(2, 0, 0))
    before = np.array(cloth.positions)
    with pytest.raises(ValueError, match="particle_indices"):
        world.pin(cloth, [0, 25])  # 25 particles: 25 is one past the end
    with pytest.raises(TypeError, match="particle_indices"):
        world.pin(cloth, [0.0, float("nan")])
    with pytest.raises(ValueError, match="not pinned"):
        world.unpin(cloth, [3])
    world.remove(box)
    with pytest.raises(RuntimeError, match="removed"):
        world.attach(cloth, [4], box)
    world.step(frames=10)
    # Nothing was held: every particle fell alike.
    drop = before[:, 1] - np.array(cloth.positions)[:, 1]
    assert drop.min() > 0.01 and drop.max() - drop.min() < 1e-4


def test_attached_particles_follow_their_body():
    world = clothsim.World()
    cloth = hanging_cloth(world)
    bar = world.add_box(half_extents=(0.3, 0.01, 0.01), position=(0, 1.02, 0))  # static: moved by hand
    top = [10 * 11 + 10, 10]  # the top row's ends
    world.attach(cloth, top, bar)
    offsets = np.array(cloth.positions)[top] - np.array(bar.position)
    for frame in range(60):
        bar.position = (0.5 * (frame + 1) / 60, 1.02, 0)
        world.step()
    np.testing.assert_allclose(np.array(cloth.positions)[top] - np.array(bar.position), offsets, atol=1e-3)
    world.remove(bar)
    world.step(frames=5)  # the attachments go with the bar, and the cloth falls
    assert np.array(cloth.positions)[top, 1].max() < 1.0


def test_a_gripper_grasps_lifts_and_releases_a_cloth_corner():
    world = clothsim.World(ground=0.0, damping=0.02)
    cloth = world.add_cloth_grid(rows=21, columns=21, spacing=0.05, orientation=FLAT, position=(0, 0.011, 0),
                                 material="cotton")
    world.step(frames=30)
    corner = np.array(cloth.positions)[0]
    gripper = world.add_gripper(position=(corner[0], 0.3, corner[2]))
    for frame in range(30):  # down to just above the cloth
        gripper.position = (corner[0], 0.3 - 0.24 * (frame + 1) / 30, corner[2])
        world.step()
    gripper.opening = clothsim.Gripper.closed_angle
    taken = gripper.grasp(cloth)
    assert taken > 0
    before = np.array(cloth.positions)
    held = np.linalg.norm(before - before[0], axis=1) < 0.05  # surely within the lock
    palm = np.array(gripper.position)
    for frame in range(60):  # lift 0.3 m in a second
        gripper.position = palm + (0, 0.3 * (frame + 1) / 60, 0)
        world.step()
    after = np.array(cloth.positions)
    np.testing.assert_allclose(after[held, 1] - before[held, 1], 0.3, atol=2e-3)
    assert after[-1, 1] < 0.05  # the far corner still lies on the ground
    assert gripper.release() == taken
    world.step(frames=180)
    rest = np.array(cloth.positions)
    assert rest[:, 1].max() < 0.03  # back down on the ground
    assert np.abs(np.array(cloth.velocities)).max() < 0.05


@pytest.mark.parametrize("stretch_solve", ["sweeps", "global"])
def test_a_grasped_ribbon_hangs_stretched_as_its_compliance_says(stretch_solve):
    # A denim ribbon two particles wide, grasped across its top end and lifted: each step
    # down the hanging part carries the weight below it on two parallel links of
    # compliance L^2 / (k A) = 2 / k (each link a half-width strip), so the part stretches
    # by the sum of load / k (held there by the tethers with the sweeps, by the links alone
    # with the global solve).
    world = clothsim.World(damping=0.02, stretch_solve=stretch_solve)
    denim = clothsim.Material.preset("denim")
    h, columns = 0.025, 48
    ribbon = world.add_cloth_grid(rows=2, columns=columns, spacing=h, position=(0, 1, 0), material=denim)
    start = np.array(ribbon.positions)
    top = start[:, 1].max()
    tips_below_palm = 0.0435  # the open fingers' tips, midway between them
    gripper = world.add_gripper(position=(0, top + tips_below_palm, 0))
    taken = gripper.grasp(ribbon)
    near = np.linalg.norm(start - (0, top, 0), axis=1) < 0.3  # the lock radius
    assert taken == near.sum()
    column = np.arange(2 * columns) % columns
    lowest_held = column[near].min()
    assert near[column >= lowest_held].all()  # whole steps held, both particles of each
    palm = np.array(gripper.position)
    for frame in range(60):
        gripper.position = palm + (0, 0.3 * (frame + 1) / 60, 0)
        world.step()
    world.step(frames=180)
    now = np.array(ribbon.positions)
    free = lowest_held * h  # rest length of the hanging part
    hanging = now[column == lowest_held, 1].mean() - now[column == 0, 1].mean()
    weight = [denim.areal_density * h * h * (0.5 if c == 0 else 1.0) * 10.0 for c in range(columns)]
    expected = sum(sum(weight[:c]) / denim.stretch_stiffness for c in range(1, lowest_held + 1))
    assert hanging - free == pytest.approx(expected, rel=0.02)


def clipped_cloth_sag(cells, clip=0.05, substeps=16, stretch_solve="sweeps", frames=240):
    # A 1 m cotton square hanging from two clips at its top corners, each holding every
    # particle within `clip` of its corner, after `frames` frames with a little damping: the
    # sag of the top edge's midpoint and the mean sag of the bottom edge.
    n = cells + 1
    world = clothsim.World(substeps=substeps, damping=0.02, stretch_solve=stretch_solve)
    cloth = world.add_cloth_grid(rows=n, columns=n, spacing=1.0 / cells, position=(0, 1, 0), material="cotton")
    start = np.array(cloth.positions)
    x, y = start[:, 0], start[:, 1]
    near_top = y > y.max() - clip - 1e-3  # the jitter: 1 % of the radius
    clipped = np.nonzero(near_top & ((x < x.min() + clip + 1e-3) | (x > x.max() - clip - 1e-3)))[0]
    world.pin(cloth, clipped)
    world.step(frames=frames)
    now = np.array(cloth.positions)
    top_middle = (n // 2) * n + n - 1
    bottom = np.arange(n) * n
    return start[top_middle, 1] - now[top_middle, 1], float((start[bottom, 1] - now[bottom, 1]).mean())


CLIPPED_CELLS = (20, 40, 80)


@functools.lru_cache(maxsize=None)
def clipped_sags():
    return [clipped_cloth_sag(cells) for cells in CLIPPED_CELLS]


# The cotton's weight, rho g, and stretch stiffness k: a column of the cloth held all along
# its top stretches under its own weight by rho g L^2 / (2 k).
COTTON_WEIGHT, COTTON_STIFFNESS = 0.15 * 10.0, 3000.0


def test_a_clipped_cloth_s_bottom_edge_sags_alike_at_any_resolution():
    # Clips of a fixed width (5 cm: one to four spacings): a cloth held at single particles
    # stretches without bound next to them as the mesh is refined. The bottom edge sags by
    # the same amount at 20, 40 and 80 cells (within 5 %), and by no less than a column of
    # the cloth held all along its top stretches under its own weight, rho g L^2 / (2 k),
    # the stiffest any support can make it: the tethers hold it no shorter than the fabric.
    least = COTTON_WEIGHT * 1.0 ** 2 / (2 * COTTON_STIFFNESS)
    bottoms = [bottom for _, bottom in clipped_sags()]
    for cells, bottom in zip(CLIPPED_CELLS, bottoms):
        assert bottom > least, f"{cells} cells: {bottom * 1000:.3f} mm"
    assert max(bottoms) < 1.05 * min(bottoms), [f"{b * 1000:.3f} mm" for b in bottoms]


@pytest.mark.xfail(strict=True, reason="the top edge between the clips hangs as far as one pass a substep lets it: "
                   "each link yields alpha + w h^2 instead of alpha, and w grows with the resolution squared "
                   "(11.2 / 13.2 / 14.2 mm at 16 substeps, 9.5 / 10.5 / 10.2 mm at 64)")
def test_a_clipped_cloth_s_top_edge_sags_alike_at_any_resolution():
    tops = [top for top, _ in clipped_sags()]
    assert max(tops) < 1.05 * min(tops), [f"{t * 1000:.2f} mm" for t in tops]


def test_a_clipped_cloth_settles_alike_at_any_resolution_with_the_global_solve():
    # The same cloth with every link moved by one global solve a substep, so each stretches
    # by its compliance alone, after 20 s, when it has settled (slower than 0.1 % of the sag
    # a second). Flat, the cloth would hold its top edge nearly straight (under a
    # millimetre: the sheet's strain, rho g / k, over the span); it sags by some 10 mm as the
    # cloth below it gathers into folds, each a few bending lengths (B / (rho g))^(1/3) =
    # 1.9 cm wide. So the meshes compared resolve that length: 40 and 80 cells (2.5 and
    # 1.25 cm; 20 cells, 5 cm, cannot form the folds). Both edges sag alike (within 5 %),
    # and the bottom by no less than a column of the cloth held along its whole top does.
    cells = (40, 80)
    sags = [clipped_cloth_sag(c, stretch_solve="global", frames=1200) for c in cells]
    tops = [top for top, _ in sags]
    bottoms = [bottom for _, bottom in sags]
    assert min(tops) > 0.005, [f"{t * 1000:.2f} mm" for t in tops]  # the folds formed
    assert max(tops) < 1.05 * min(tops), [f"{t * 1000:.2f} mm" for t in tops]
    assert min(bottoms) > COTTON_WEIGHT / (2 * COTTON_STIFFNESS), [f"{b * 1000:.3f} mm" for b in bottoms]
    assert max(bottoms) < 1.05 * min(bottoms), [f"{b * 1000:.3f} mm" for b in bottoms]
