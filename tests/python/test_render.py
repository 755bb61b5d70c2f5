"""Offscreen pictures from Python: shapes, depth, labels, and the program's own picture."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import clothsim

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from png import read_png  # noqa: E402


def scene():
    """A table (box), a cloth lying on it to the left and a gripper above it to the right."""
    w = clothsim.World(ground=None, gravity=0.0)
    table = w.add_box(half_extents=(2.0, 0.1, 2.0), position=(0, -0.1, 0))
    cloth = w.add_cloth_grid(rows=8, columns=8, spacing=0.1, position=(-0.5, 0.02, 0),
                             orientation=(0.7071068, 0, 0, 0.7071068))
    gripper = w.add_gripper(position=(0.5, 0.5, 0))
    return w, table, cloth, gripper


def looking_down(height=3.0):
    return clothsim.Camera(position=(0, height, 0), target=(0, 0, 0), up=(0, 0, -1), fov_y=45)


def pixel_of(x, y, height, size):
    """Column of world point (x, *, 0) seen by looking_down from `height` in a square image."""
    half = size / 2
    return int(half + x / ((height - y) * math.tan(math.radians(22.5))) * half)


def test_frame_has_the_asked_images_with_their_shapes_and_types():
    w, *_ = scene()
    f = w.render(looking_down(), width=40, height=30, depth=True, segmentation=True)
    assert f.rgb.shape == (30, 40, 3) and f.rgb.dtype == np.uint8
    assert f.depth.shape == (30, 40) and f.depth.dtype == np.float32
    assert f.segmentation.shape == (30, 40) and f.segmentation.dtype == np.int32
    only_rgb = w.render(looking_down(), width=40, height=30)
    with pytest.raises(AttributeError, match="depth"):
        only_rgb.depth
    with pytest.raises(AttributeError, match="segmentation"):
        only_rgb.segmentation
    assert w.render(width=8, height=8, rgb=False, depth=True).depth.shape == (8, 8)


def test_depth_of_a_sphere_at_a_known_distance():
    w = clothsim.World(gravity=0.0)
    w.add_sphere(radius=0.5, position=(0, 0, 0))
    # Camera 4 m from the centre: the nearest surface point is 3.5 m along the view axis.
    cam = clothsim.Camera(position=(0, 0, 4), target=(0, 0, 0))
    f = w.render(cam, width=65, height=65, rgb=False, depth=True, segmentation=True)
    assert f.depth[32, 32] == pytest.approx(3.5, rel=0.01)
    assert math.isinf(f.depth[0, 0]) and f.segmentation[0, 0] == -1, "background: inf and -1"
    # A point off axis is farther along the view axis than the front, never nearer.
    assert 3.5 * 0.99 < f.depth[32, 40] < 4.0


def test_segmentation_separates_cloth_table_and_gripper():
    w, table, cloth, gripper = scene()
    size = 101
    f = w.render(looking_down(), width=size, height=size, depth=True, segmentation=True)
    seg = f.segmentation
    assert {table.id, cloth.id, gripper.id} == {0, 1, 2}
    row = size // 2
    assert seg[row, pixel_of(-0.5, 0.02, 3.0, size)] == cloth.id
    assert seg[row, pixel_of(0.5, 0.5, 3.0, size)] == gripper.id
    assert seg[5, 5] == table.id
    # The depth there is the palm's top face, 3 - (0.5 + 0.02) m below the camera.
    assert f.depth[row, pixel_of(0.5, 0.5, 3.0, size)] == pytest.approx(2.48, rel=0.01)
    w.remove(gripper)
    after = w.render(looking_down(), width=size, height=size, rgb=False, segmentation=True).segmentation
    assert gripper.id not in after, "a removed object is no longer drawn"


def test_two_renders_of_one_state_are_identical():
    w, *_ = scene()
    a = w.render(looking_down(), width=64, height=48, depth=True, segmentation=True)
    b = w.render(looking_down(), width=64, height=48, depth=True, segmentation=True)
    assert a.rgb.tobytes() == b.rgb.tobytes()
    assert a.depth.tobytes() == b.depth.tobytes()
    assert a.segmentation.tobytes() == b.segmentation.tobytes()


def test_the_programs_picture_equals_the_tasks_frame(tmp_path):
    # Frame 270 (4.5 s): the palms rest at the corners, so the picture the program draws
    # before its step shows the state the task has after 270 steps.
    frames, size = 270, (160, 96)
    env = dict(os.environ, QEL_PBD_NO_UI="1", AUTO_EXIT_TIME="4.55", QEL_PBD_CAPTURE_DIR=str(tmp_path),
               QEL_PBD_CAPTURE_EVERY=str(frames), QEL_PBD_CAPTURE_SIZE="%dx%d" % size, DISPLAY="")
    root = os.environ["CLOTHSIM_SOURCE_DIR"]
    subprocess.run([os.environ["CLOTHSIM_PROGRAM"]], cwd=root, env=env, check=True, capture_output=True, timeout=300)
    picture = read_png(str(tmp_path / ("frame_%06d.png" % frames)))

    task = clothsim.FoldTask(scripted=True, render_mode="rgb_array", render_size=size)
    task.reset()
    for _ in range(frames):
        task.step()
    image = task.render()
    assert image.shape == picture.shape
    assert np.array_equal(image, picture), "%d pixels differ" % int((image != picture).any(axis=2).sum())


@pytest.mark.parametrize("make, message", [
    (lambda: clothsim.Camera(position=(0, float("nan"), 1)), "position"),
    (lambda: clothsim.Camera(fov_y=0), "fov_y"),
    (lambda: clothsim.Camera(fov_y=180), "fov_y"),
    (lambda: clothsim.Camera(position=(0, 1, 0), target=(0, 1, 0)), "target"),
    (lambda: clothsim.Camera(position=(0, 3, 0), target=(0, 0, 0)), "up"),
    (lambda: clothsim.World().render(width=0), "width"),
    (lambda: clothsim.World().render(height=-1), "height"),
    (lambda: clothsim.World().render(width=8193), "width"),
    (lambda: clothsim.World().render(height=8193), "height"),
])
def test_bad_cameras_and_sizes_are_refused_by_name(make, message):
    with pytest.raises(ValueError, match=message):
        make()
