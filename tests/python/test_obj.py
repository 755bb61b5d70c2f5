"""OBJ files: load_obj and add_cloth_mesh(path), and their errors."""
import os

import numpy as np
import pytest

import clothsim

SQUARE = """# two unit quads side by side, written three ways
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
v 2 0 0
v 2 1 0
vt 0 0
vn 0 0 1
f 1/1/1 2/1/1 3/1/1 4/1/1
f -5//1 -2//1 -1//1 -4//1
"""


def write(tmp_path, text, name="mesh.obj"):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_vertices_and_faces_whatever_the_face_syntax(tmp_path):
    vertices, faces = clothsim.load_obj(write(tmp_path, SQUARE))
    assert vertices.dtype == np.float32 and vertices.shape == (6, 3)
    assert faces.dtype == np.int32 and faces.shape == (4, 3), "each quad is two triangles"
    assert faces.tolist() == [[0, 1, 2], [0, 2, 3], [1, 4, 5], [1, 5, 2]]
    # Area of the triangles: the two unit quads.
    a, b, c = (vertices[faces[:, k]] for k in range(3))
    assert 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1).sum() == pytest.approx(2.0)


def test_the_programs_shirt_loads_one_vertex_per_v_line():
    path = os.path.join(os.environ["CLOTHSIM_SOURCE_DIR"], "data", "shirt.obj")
    lines = open(path).read().splitlines()
    vertices, faces = clothsim.load_obj(path)
    assert len(vertices) == sum(1 for line in lines if line.startswith("v "))
    assert faces.min() >= 0 and faces.max() < len(vertices)


def test_add_cloth_mesh_takes_a_path(tmp_path):
    path = write(tmp_path, SQUARE)
    w = clothsim.World()
    cloth = w.add_cloth_mesh(str(path), mass=0.6)
    vertices, faces = clothsim.load_obj(path)
    # Built where the file puts them, but for the jitter of up to 1 % of the radius (0.01).
    assert np.abs(cloth.rest_positions - vertices).max() <= 1e-4 + 1e-6
    assert cloth.faces.tolist() == faces.tolist()
    with pytest.raises(TypeError, match="not both"):
        w.add_cloth_mesh(path, faces)


@pytest.mark.parametrize("text, message", [
    ("v 0 0 0\nv 1 0\nf 1 2 1\n", r":2: a vertex needs three numbers"),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", r":4: face corner '4' is not a vertex index between 1 and 3"),
    ("v 0 0 0\nv 1 0 0\nf 1 2\n", r":3: a face needs at least three corners"),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\n", r"no faces"),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 x 3\n", r"'x' is not a vertex index"),
])
def test_malformed_files_name_the_line(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.raises(ValueError, match=message) as e:
        clothsim.load_obj(path)
    assert str(path) in str(e.value)
    w = clothsim.World()
    with pytest.raises(ValueError, match=message):
        w.add_cloth_mesh(path)
    assert w.body_count == 0, "nothing was built"


def test_unreadable_files_raise_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        clothsim.load_obj(tmp_path / "missing.obj")
    assert e.value.filename == str(tmp_path / "missing.obj")
    with pytest.raises(IsADirectoryError):
        clothsim.load_obj(tmp_path)
