#!/usr/bin/python3
"""Reads a recording of the program's fold (QEL_PBD_RECORD=FILE.h5) with h5py and
prints, per recorded second, the fold reward FoldTask would give for that frame.

usage: python3 examples/read_recording.py RECORDING.h5
Needs Debian's python3-h5py. Datasets: /time (frames,), /cloth/positions (frames, n, 3),
/cloth/velocities, /grippers/positions (frames, 2, 3), /scene/state (frames,)."""
import sys

import h5py
import numpy as np

ROWS, COLUMNS = 66, 34


def fold_reward(positions):
    """Minus the mean distance between each particle of grid rows 0-32 and its mirror row."""
    grid = positions.reshape(ROWS, COLUMNS, 3)
    half = ROWS // 2
    return -float(np.linalg.norm(grid[:half] - grid[::-1][:half], axis=2).mean())


def main(argv):
    if len(argv) != 1:
        print(__doc__)
        return 2
    with h5py.File(argv[0], "r") as rec:
        times = rec["/time"][:].reshape(-1)
        positions = rec["/cloth/positions"]
        print("%d frames, %d particles, %.2f..%.2f s" % (len(times), positions.shape[1], times[0], times[-1]))
        last_second = -1
        for i, t in enumerate(times):
            if int(t) != last_second or i == len(times) - 1:
                last_second = int(t)
                print("t=%6.2f s  reward %.4f" % (t, fold_reward(positions[i])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
