#!/usr/bin/python3
"""Checks a screenshot of the viewer's 800 x 400 window at the screen's top-left corner.

usage: e2e_viewer_pixels.py SHOT.ppm [--scene]
Always: the window shows the white background. With --scene: the blue table, the red
cloth and both grippers (two separate small clusters of yellow-green pixels) are seen.
Prints what it counted; exits 1 naming the first check that fails."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from ppm import read_ppm  # noqa: E402


def main():
    path, scene = sys.argv[1], "--scene" in sys.argv[2:]
    w, h, px = read_ppm(path)
    if w < 800 or h < 400:
        print("FAIL: screen smaller than the window")
        return 1
    white = table = cloth = 0
    gripper = []
    for y in range(400):
        row = 3 * y * w
        for x in range(800):
            r, g, b = px[row + 3 * x], px[row + 3 * x + 1], px[row + 3 * x + 2]
            if r > 250 and g > 250 and b > 250:
                white += 1
            elif b - r > 15 and b > g:
                table += 1
            elif r - b > 15 and r - g > 15:
                cloth += 1
            elif min(r, g) - b > 25:
                gripper.append((x, y))
    # Gripper pixels grouped into clusters of neighbours (within 6 pixels).
    clusters = []
    for p in gripper:
        for c in clusters:
            if any(abs(p[0] - q[0]) <= 6 and abs(p[1] - q[1]) <= 6 for q in c):
                c.append(p)
                break
        else:
            clusters.append([p])
    clusters = [c for c in clusters if len(c) >= 4]
    print(f"white={white} table={table} cloth={cloth} gripper_clusters={[len(c) for c in clusters]}")

    corner = px[0:3]
    if tuple(corner) != (255, 255, 255) or white < 20000:
        print("FAIL: no white background")
        return 1
    if not scene:
        return 0
    if table < 20000:
        print("FAIL: no blue table")
        return 1
    if cloth < 3000:
        print("FAIL: no red cloth")
        return 1
    if len(clusters) < 2:
        print("FAIL: the two grippers are not both seen")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
