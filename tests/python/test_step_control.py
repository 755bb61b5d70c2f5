"""Long steps: Ctrl-C stops them between frames; progress is reported."""
import signal

import pytest

import clothsim


def falling_cloth():
    w = clothsim.World(ground=0.0)
    w.add_cloth_grid(rows=10, columns=10, spacing=0.05, position=(0, 1, 0), orientation=(0.7071068, 0, 0, 0.7071068))
    return w


def test_ctrl_c_stops_a_long_step_after_the_frame_it_came_in():
    w = falling_cloth()
    frames_seen = []

    def press_ctrl_c(done, total):
        frames_seen.append(done)
        if done == 7:
            signal.raise_signal(signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        w.step(frames=100000, progress=press_ctrl_c)
    assert frames_seen == list(range(1, 8)), "no frame after the one the signal came in"
    assert w.time == pytest.approx(7 / 60), "time counts the frames made"
    reference = falling_cloth()
    reference.step(frames=7)
    assert w.get_state() == reference.get_state(), "the world is as after 7 whole frames"
    w.step(frames=2)  # and steps on normally
    assert w.time == pytest.approx(9 / 60)


def test_progress_bar_and_reports(capsys):
    w = falling_cloth()
    reports = []
    w.step(frames=5, progress=lambda done, total: reports.append((done, total)))
    assert reports == [(1, 5), (2, 5), (3, 5), (4, 5), (5, 5)]
    w.step(frames=300, progress=True)
    assert "/300 [" in capsys.readouterr().err, "tqdm's bar on standard error"
    with pytest.raises(TypeError, match="progress"):
        w.step(frames=2, progress="yes")
