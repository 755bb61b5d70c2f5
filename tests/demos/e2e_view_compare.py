#!/usr/bin/python3
"""Compares the view the P key saved with a screenshot of the window taken at the same
paused frame: the saved picture must be what the screen shows.

usage: e2e_view_compare.py VIEW.png SHOT.ppm
The window is at the screen's top-left corner. Exits 1 naming the difference."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from png import read_png  # noqa: E402
from ppm import read_ppm  # noqa: E402


def main():
    view = read_png(sys.argv[1]).astype(int)
    w, h, px = read_ppm(sys.argv[2])
    shot = np.frombuffer(px[:w * h * 3], dtype=np.uint8).reshape(h, w, 3)[:400, :800].astype(int)
    if view.shape != (400, 800, 3):
        print("FAIL: the saved view is %r" % (view.shape,))
        return 1
    differ = int((np.abs(view - shot).max(axis=2) > 8).sum())
    print("pixels that differ: %d of %d" % (differ, 800 * 400))
    if differ > 800 * 400 // 100:
        print("FAIL: the saved view is not what the window shows")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
