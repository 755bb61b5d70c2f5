#!/usr/bin/python3
"""Writes the box meshes the viewer draws: cube.obj (-1 ... 1 on every axis) and the
gripper's palm and finger, sized to their collision boxes. Each box has 8 positions,
6 normals and 4 texture coordinates; its 12 triangles use "f v/vt/vn" corners and wind
counter-clockwise seen from outside."""
import os

BOXES = {
    "cube.obj": (1.0, 1.0, 1.0),
    "gripper_palm.obj": (0.03, 0.02, 0.02),
    "gripper_finger.obj": (0.008, 0.02, 0.004),
}

# Per face: outward normal and its four corners (sign triples), counter-clockwise seen
# from outside.
FACES = [
    ((1, 0, 0), [(1, -1, -1), (1, 1, -1), (1, 1, 1), (1, -1, 1)]),
    ((-1, 0, 0), [(-1, -1, 1), (-1, 1, 1), (-1, 1, -1), (-1, -1, -1)]),
    ((0, 1, 0), [(-1, 1, -1), (-1, 1, 1), (1, 1, 1), (1, 1, -1)]),
    ((0, -1, 0), [(-1, -1, 1), (-1, -1, -1), (1, -1, -1), (1, -1, 1)]),
    ((0, 0, 1), [(-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)]),
    ((0, 0, -1), [(1, -1, -1), (-1, -1, -1), (-1, 1, -1), (1, 1, -1)]),
]
CORNERS = [(x, y, z) for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]
UVS = [(0, 0), (1, 0), (1, 1), (0, 1)]


def box_obj(name, half):
    lines = [f"# {name}: box with half extents {half[0]:g} {half[1]:g} {half[2]:g}", f"o {name[:-4]}"]
    for c in CORNERS:
        lines.append("v %.6f %.6f %.6f" % tuple(s * h for s, h in zip(c, half)))
    for uv in UVS:
        lines.append("vt %.1f %.1f" % uv)
    for normal, _ in FACES:
        lines.append("vn %.1f %.1f %.1f" % normal)
    for f, (_, quad) in enumerate(FACES):
        v = [CORNERS.index(c) + 1 for c in quad]
        n = f + 1
        for tri in ((0, 1, 2), (0, 2, 3)):
            lines.append("f " + " ".join(f"{v[i]}/{i + 1}/{n}" for i in tri))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, half in BOXES.items():
        with open(os.path.join(here, name), "w") as f:
            f.write(box_obj(name, half))
