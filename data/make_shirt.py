#!/usr/bin/python3
"""Writes shirt.obj: a T-shirt-shaped triangle mesh for the mesh service.

Frame: Z up, X across the chest, Y from back to front; metres. The shirt is a front
and a back panel cut from one silhouette (torso, two sloping sleeves, a neckline),
each bulged outwards so the garment has some body; the panels meet at the outline.
About 0.7 m tall and 0.9 m across the sleeves.

Run from anywhere: /usr/bin/python3 data/make_shirt.py
"""
import math
import os

SPACING = 0.015          # grid step of the panels
HEM = 0.0                # bottom of the shirt
TORSO_HALF = 0.25        # half width of the torso
SLEEVE_END = 0.45        # half width across the sleeves
NECK_HALF = 0.08         # half width of the neckline
TORSO_DEPTH = 0.10       # half depth of the torso at its middle
SLEEVE_DEPTH = 0.05      # half depth of a sleeve at its middle


def top_edge(ax):
    """Upper outline at |x| = ax: neckline dip, then shoulders sloping down."""
    if ax <= NECK_HALF:
        return 0.64 + 0.06 * (ax / NECK_HALF) ** 2
    return 0.70 - (ax - NECK_HALF) * 0.35


def sleeve_band(ax):
    """Lower and upper outline of a sleeve at |x| = ax (TORSO_HALF < ax <= SLEEVE_END)."""
    upper = top_edge(TORSO_HALF) - (ax - TORSO_HALF) * 0.5
    lower = 0.46 - (ax - TORSO_HALF) * 0.3
    return lower, upper


def inside(x, z):
    ax = abs(x)
    if ax <= TORSO_HALF:
        return HEM <= z <= top_edge(ax)
    if ax <= SLEEVE_END:
        lower, upper = sleeve_band(ax)
        return lower <= z <= upper
    return False


def depth(x, z):
    """Half depth of the garment at (x, z): zero at the side seams, round in between."""
    ax = abs(x)
    if ax <= TORSO_HALF:
        u = ax / (TORSO_HALF + 0.01)
        return TORSO_DEPTH * math.sqrt(max(0.0, 1.0 - u * u))
    lower, upper = sleeve_band(ax)
    mid, half = 0.5 * (lower + upper), 0.5 * (upper - lower) + 0.005
    u = (z - mid) / half
    return SLEEVE_DEPTH * math.sqrt(max(0.0, 1.0 - u * u))


def main():
    cols = int(round(2 * SLEEVE_END / SPACING)) + 1
    rows = int(round((top_edge(NECK_HALF) - HEM) / SPACING)) + 1
    xs = [-SLEEVE_END + c * SPACING for c in range(cols)]
    zs = [HEM + r * SPACING for r in range(rows)]

    vertices = []
    faces = []
    for side in (1.0, -1.0):     # front panel, then back panel
        index = {}
        for r, z in enumerate(zs):
            for c, x in enumerate(xs):
                if inside(x, z):
                    index[(r, c)] = len(vertices)
                    vertices.append((x, side * depth(x, z), z))
        for r in range(rows - 1):
            for c in range(cols - 1):
                quad = [(r, c), (r, c + 1), (r + 1, c + 1), (r + 1, c)]
                if not all(q in index for q in quad):
                    continue
                a, b, cc, d = (index[q] for q in quad)
                # Both panels face outwards.
                if side > 0:
                    faces.append((a, d, cc))
                    faces.append((cc, b, a))
                else:
                    faces.append((a, b, cc))
                    faces.append((cc, d, a))

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shirt.obj")
    with open(out, "w") as f:
        f.write("# T-shirt for the mesh service, made by make_shirt.py\n")
        f.write("# Z up, metres; %d vertices, %d triangles\n" % (len(vertices), len(faces)))
        for x, y, z in vertices:
            f.write("v %.6f %.6f %.6f\n" % (x, y, z))
        for a, b, c in faces:
            f.write("f %d %d %d\n" % (a + 1, b + 1, c + 1))
    print("%s: %d vertices, %d triangles" % (out, len(vertices), len(faces)))


if __name__ == "__main__":
    main()
