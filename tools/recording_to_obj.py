#!/usr/bin/python3
"""Turns a recording of the cloth (QEL_PBD_RECORD=FILE.h5) into a sequence of OBJ files,
one per recorded frame, for tools that import OBJ sequences.

usage: recording_to_obj.py RECORDING.h5 OUT_DIR [--every N] [--first F] [--last L]

Writes OUT_DIR/cloth_NNNNNN.obj (NNNNNN: the frame's index in the recording) with the
particles as vertices, per-vertex normals and the render mesh's triangles as faces.
Prints the number of files written."""
import argparse
import os
import sys

import h5py
import numpy as np


def vertex_normals(positions, faces):
    """Area-weighted vertex normals of a triangle mesh (unit length; zero where undefined)."""
    p0, p1, p2 = (positions[faces[:, k]] for k in range(3))
    face_normals = np.cross(p1 - p0, p2 - p0)
    normals = np.zeros_like(positions)
    for k in range(3):
        np.add.at(normals, faces[:, k], face_normals)
    length = np.linalg.norm(normals, axis=1, keepdims=True)
    return np.divide(normals, length, out=np.zeros_like(normals), where=length > 0)


def write_obj(path, positions, faces, time):
    normals = vertex_normals(positions.astype(np.float64), faces)
    one_based = faces + 1
    with open(path, "w") as f:
        f.write("# cloth at t=%.6f s\no cloth\n" % time)
        np.savetxt(f, positions, fmt="v %.6f %.6f %.6f")
        np.savetxt(f, normals, fmt="vn %.6f %.6f %.6f")
        np.savetxt(f, np.repeat(one_based, 2, axis=1), fmt="f %d//%d %d//%d %d//%d")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("recording")
    parser.add_argument("out_dir")
    parser.add_argument("--every", type=int, default=1, help="write every N-th recorded frame")
    parser.add_argument("--first", type=int, default=0, help="first recorded frame to write")
    parser.add_argument("--last", type=int, default=None, help="last recorded frame to write")
    args = parser.parse_args(argv)
    if args.every < 1:
        parser.error("--every must be at least 1")
    try:
        rec = h5py.File(args.recording, "r")
    except OSError as e:
        print("cannot read %s: %s" % (args.recording, e), file=sys.stderr)
        return 1
    with rec:
        positions, times = rec["/cloth/positions"], rec["/time"]
        faces = rec["/cloth/faces"][()].astype(np.int64)
        count = positions.shape[0]
        last = count - 1 if args.last is None else min(args.last, count - 1)
        os.makedirs(args.out_dir, exist_ok=True)
        written = 0
        for frame in range(max(args.first, 0), last + 1, args.every):
            path = os.path.join(args.out_dir, "cloth_%06d.obj" % frame)
            write_obj(path, positions[frame], faces, float(times[frame]))
            written += 1
    print("%d OBJ files in %s" % (written, args.out_dir))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
