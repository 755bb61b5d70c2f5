"""Settings changed between steps take effect at the next step; fixed ones are refused."""
import numpy as np
import pytest

import clothsim


def free_sphere(**settings):
    w = clothsim.World(**settings)
    # Near the origin, where float32 positions resolve the small moves of a substep best.
    return w, w.add_sphere(radius=0.1, mass=1.0, position=(0, 0.5, 0))


def test_gravity_changed_between_steps_changes_the_fall():
    # Velocities are position differences over a substep in float32: each of the 960
    # substeps of a second may be off by an ulp of the position (~5e-7 m at 5 m) over
    # 1/960 s, so a second's change is good to about 1 %.
    w, s = free_sphere(gravity=-10.0)
    w.step(frames=6)
    v0 = s.velocity[1]
    w.step(frames=60)  # one second of free fall: dv = g dt
    assert s.velocity[1] - v0 == pytest.approx(-10.0, rel=1e-2)
    w.configure(gravity=-2.0)
    w.step(frames=60)
    assert s.velocity[1] - v0 == pytest.approx(-12.0, rel=1e-2)
    w.configure(gravity=0.0)
    w.step(frames=30)
    assert s.velocity[1] - v0 == pytest.approx(-12.0, rel=1e-2), "no gravity: no change of velocity"


def test_damping_and_substeps_follow_their_law():
    w, s = free_sphere(gravity=0.0, substeps=4)
    s.velocity = (1.0, 0.0, 0.0)
    w.configure(damping=0.01, substeps=8)
    w.step()
    # The horizontal velocity loses the fraction d at each of the 8 substeps.
    assert s.velocity[0] == pytest.approx(0.99 ** 8, rel=1e-3)
    assert w.settings["substeps"] == 8 and w.settings["damping"] == pytest.approx(0.01)


def test_a_ground_added_later_stops_the_fall():
    w, s = free_sphere()
    w.step(frames=6)
    w.configure(ground=0.0)
    w.step(frames=120)
    assert s.position[1] == pytest.approx(0.1, abs=0.01), "the sphere rests on the new ground"
    w.configure(ground=None)
    w.step(frames=30)
    assert s.position[1] < 0.0


@pytest.mark.parametrize("settings, error, message", [
    ({"seed": 3}, ValueError, "seed"),
    ({"damping": 1.0}, ValueError, "damping"),
    ({"substeps": 0}, ValueError, "substeps"),
    ({"gravity": float("nan")}, ValueError, "gravity"),
    ({"friction_combine": "sum"}, ValueError, "friction_combine"),
    ({"speed_limit": -1.0}, ValueError, "speed_limit"),
    ({"stretch_solve": "direct"}, ValueError, "stretch_solve"),
    ({"stretch_solve": "global", "solver": "jacobi"}, ValueError, "stretch_solve='global'.*solver='jacobi'"),
    ({"stretch_solve": "global", "iterations": 3}, ValueError, "stretch_solve='global'.*iterations=3"),
    ({"viscosity": 2.0}, TypeError, "viscosity"),
])
def test_refused_settings_name_the_problem_and_change_nothing(settings, error, message):
    w, _ = free_sphere()
    before = w.settings
    with pytest.raises(error, match=message):
        w.configure(ground=1.0, **settings)
    assert w.settings == before


@pytest.mark.parametrize("others", [{"solver": "jacobi"}, {"iterations": 2}])
def test_the_global_stretch_solve_goes_with_one_slot_order_pass_only(others):
    # It leaves the other constraints to one pass in slot order: a world asked for it with
    # another order or more iterations is refused, naming both settings, and so is a global
    # world asked for them; the settings are judged together, so one call may leave the
    # global solve and take them.
    with pytest.raises(ValueError, match="stretch_solve='global'.*" + next(iter(others))):
        clothsim.World(stretch_solve="global", **others)
    w = clothsim.World(stretch_solve="global")
    before = w.settings
    with pytest.raises(ValueError, match="stretch_solve='global'"):
        w.configure(**others)
    assert w.settings == before
    w.configure(stretch_solve="sweeps", **others)
    assert w.settings == {**before, "stretch_solve": "sweeps", **others}


def settled_link(alpha, substeps, stretch_solve="sweeps"):
    # Two particles 0.1 m apart, the top one pinned 2 m up (where float32 steps are 1.2e-7 m,
    # coarser than a substep's correction of a soft link), joined by a link of compliance
    # alpha; damped by the same physical amount at any substep count. After 4 s: the
    # stretch and the bob's fastest speed over the next second.
    g = 10.0
    w = clothsim.World(substeps=substeps, gravity=-g, ground=None, damping=0.64 / substeps,
                       stretch_solve=stretch_solve)
    assert w.settings["position_residuals"] is True  # the default
    link = w.add_cloth_grid(rows=2, columns=1, spacing=0.1, radius=0.01, mass=1.0, position=(0, 2, 0),
                            orientation=(0, 0, -0.7071068, 0.7071068), stretch_compliance=alpha)
    w.pin(link, [0])
    rest = np.linalg.norm(link.positions[0] - link.positions[1])  # the builder's jitter included
    w.step(frames=240)
    fastest = 0.0
    for _ in range(60):
        w.step()
        fastest = max(fastest, float(np.linalg.norm(link.velocities[1])))
    return float(np.linalg.norm(link.positions[0] - link.positions[1]) - rest), fastest


@pytest.mark.parametrize("stretch_solve", ["sweeps", "global"])
@pytest.mark.parametrize("alpha", [1e-2, 1e-3, 1e-4])
def test_a_compliant_link_settles_at_its_stretch_with_the_default_settings(alpha, stretch_solve):
    # The 0.5 kg bob hangs alpha m g below the link's rest length, at rest, whatever the
    # substeps: a world as made keeps what float32 rounding drops (position residuals), so
    # rounding decides neither where it settles nor whether it keeps drifting.
    expected = alpha * 0.5 * 10.0
    (coarse, coarse_speed), (fine, fine_speed) = (settled_link(alpha, 8, stretch_solve),
                                                  settled_link(alpha, 32, stretch_solve))
    assert coarse == pytest.approx(expected, rel=0.01)
    assert fine == pytest.approx(expected, rel=0.01)
    assert abs(coarse - fine) <= 0.01 * expected
    assert max(coarse_speed, fine_speed) < 1e-4
