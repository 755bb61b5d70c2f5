#!/usr/bin/python3
"""Reads a recording of the program's fold (QEL_PBD_RECORD=FILE.h5) with h5py and
prints, for the frame nearest each whole second (and the last), the fold reward
FoldTask would give for that frame.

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
        # The frame nearest each whole second: recorded times are sums of float32 steps,
        # so the frame of second 1 may read 0.99999, and with QEL_PBD_RECORD_EVERY the
        # frames need not fall on whole seconds at all.
        shown = []
        for second in range(int(round(times[0])), int(round(times[-1])) + 1):
            i = int(np.abs(times - second).argmin())
            if not shown or i != shown[-1]:
                shown.append(i)
        if shown[-1] != len(times) - 1:
            shown.append(len(times) - 1)
        for i in shown:
            print("t=%6.2f s  reward %.4f" % (times[i], fold_reward(positions[i])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
