"""Cloth on cloth: a small cloth lying on a slope made of a fixed fine cloth holds inside
the friction cone and slides outside it as Coulomb says, in a world with no speed limit
(particles still meet each other there). The expected figures come from the laws: at
tan(theta) = mu_s / 2 nothing moves; at tan(theta) = 2 mu_s the cloth accelerates at
g (sin(theta) - mu_d cos(theta)) beyond what the slope's bead surface takes from a cloth
sliding on it without friction."""
import numpy as np
import pytest

import clothsim

G = 10.0
MU = 0.4
R = 0.01  # both cloths' particle radius
FLAT = np.array([0.7071068, 0.0, 0.0, 0.7071068])  # grid plane into x-z


def quat_mul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz)


def slide(theta, mu, substeps, seconds, solver):
    """How far (m) the small cloth's centre moved down the slope in `seconds`."""
    q = quat_mul((0.0, 0.0, np.sin(-theta / 2), np.cos(-theta / 2)), FLAT)
    down = np.array([np.cos(theta), -np.sin(theta), 0.0])
    normal = np.array([np.sin(theta), np.cos(theta), 0.0])
    world = clothsim.World(substeps=substeps, gravity=-G, solver=solver)
    # The slope: a 1 m x 0.2 m sheet of particles 5 mm apart, held where it is.
    rows, columns = 200, 40
    slope = world.add_cloth_grid(rows=rows, columns=columns, spacing=0.005, radius=R, mass=1.0, orientation=q,
                                 static_friction=mu, dynamic_friction=mu)
    world.pin(slope, np.arange(rows * columns))
    # The cloth: 8 x 8 particles 13 mm apart (not a multiple of the slope's spacing),
    # laid on the slope near its top.
    start = -0.35 * down + 2 * R * normal
    cloth = world.add_cloth_grid(rows=8, columns=8, spacing=0.013, radius=R, mass=0.02, position=tuple(start),
                                 orientation=q, static_friction=mu, dynamic_friction=mu)
    before = cloth.positions.mean(axis=0)
    world.step(frames=int(round(seconds * 60)))
    moved = cloth.positions.mean(axis=0) - before
    assert abs(float(np.dot(moved, normal))) < R, "the cloth left the slope"
    return float(np.dot(moved, down))


@pytest.mark.parametrize("solver", ["gauss_seidel", "jacobi"])
@pytest.mark.parametrize("substeps", [16, 32])
def test_cloth_on_cloth_holds_inside_the_cone_and_slides_as_coulomb_outside(substeps, solver):
    # Inside the cone: held (< 2 mm in 3 s).
    assert abs(slide(np.arctan(0.5 * MU), MU, substeps, 3.0, solver)) < 0.002
    # Outside it: s = a t^2 / 2 with a = a0 - mu g cos(theta), where a0 is the
    # acceleration of the same cloth on the same slope without friction.
    theta, t = np.arctan(2.0 * MU), 0.4
    a0 = 2.0 * slide(theta, 0.0, substeps, t, solver) / t**2
    assert a0 > 0.9 * G * np.sin(theta)  # the bead surface itself takes little
    expected = 0.5 * (a0 - MU * G * np.cos(theta)) * t**2
    assert abs(slide(theta, MU, substeps, t, solver) - expected) < 0.1 * expected
