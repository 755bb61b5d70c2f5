#!/usr/bin/python3
"""Pixel checks on screenshots of the viewer's 800 x 400 window at the screen's top-left.

usage: e2e_interaction_pixels.py cloth SHOT.ppm      prints "x y count": centre of the red cloth
       e2e_interaction_pixels.py diff A.ppm B.ppm    prints how many window pixels changed
       e2e_interaction_pixels.py overlay SHOT.ppm    prints how many pixels have the physics
                                                     overlay's colours (magenta body points,
                                                     yellow shape outlines)"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from ppm import read_ppm  # noqa: E402

W, H = 800, 400


def pixels(path):
    w, h, px = read_ppm(path)
    assert w >= W and h >= H, "screen smaller than the window"
    for y in range(H):
        row = 3 * y * w
        for x in range(W):
            i = row + 3 * x
            yield x, y, px[i], px[i + 1], px[i + 2]


def cloth(path):
    sx = sy = n = 0
    for x, y, r, g, b in pixels(path):
        if r - b > 15 and r - g > 15:
            sx += x
            sy += y
            n += 1
    if n == 0:
        print("0 0 0")
        return
    print(f"{sx // n} {sy // n} {n}")


def diff(path_a, path_b):
    a = list(pixels(path_a))
    b = list(pixels(path_b))
    changed = sum(1 for p, q in zip(a, b) if abs(p[2] - q[2]) + abs(p[3] - q[3]) + abs(p[4] - q[4]) > 40)
    print(changed)


def overlay(path):
    n = 0
    for _, _, r, g, b in pixels(path):
        magenta = r > 200 and g < 90 and b > 110
        yellow = r > 200 and g > 200 and b < 90
        n += magenta or yellow
    print(n)


def main():
    cmd = sys.argv[1]
    if cmd == "cloth":
        cloth(sys.argv[2])
    elif cmd == "diff":
        diff(sys.argv[2], sys.argv[3])
    elif cmd == "overlay":
        overlay(sys.argv[2])
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
