"""Checks of what a headless run with pictures, video and recording leaves behind, shared
by the end-to-end runs that ask for them."""
import os
import re
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from png import read_png  # noqa: E402

SUMMARY = re.compile(r"^\[summary\] (\d+) frames, (\S+) s simulated in (\S+) s wall \((\S+)x real time\); "
                     r"files: (.*)$", re.M)


class CheckFailed(Exception):
    pass


def summary(out):
    """(frames, files text) of the run's one summary line."""
    found = SUMMARY.findall(out)
    if len(found) != 1:
        raise CheckFailed("%d summary lines" % len(found))
    return int(found[0][0]), found[0][4]


def pictures(folder):
    """Frame numbers of the frame_NNNNNN.png files, sorted."""
    names = [n for n in os.listdir(folder) if re.fullmatch(r"frame_\d{6}\.png", n)]
    return sorted(int(n[6:12]) for n in names)


def classify(img):
    """Masks of the scene's colours, as the viewer's picture test counts them."""
    r, g, b = (img[:, :, k].astype(int) for k in range(3))
    white = (r > 250) & (g > 250) & (b > 250)
    table = ~white & (b - r > 15) & (b > g)
    cloth = ~white & ~table & (r - b > 15) & (r - g > 15)
    gripper = ~white & ~table & ~cloth & (np.minimum(r, g) - b > 25)
    return white, table, cloth, gripper


def check_scene_picture(path, width=800, height=400):
    img = read_png(path)
    if img.shape != (height, width, 3):
        raise CheckFailed("%s is %r" % (path, img.shape))
    white, table, cloth, gripper = classify(img)
    counts = dict(white=int(white.sum()), table=int(table.sum()), cloth=int(cloth.sum()),
                  gripper=int(gripper.sum()))
    if tuple(img[0, 0]) != (255, 255, 255) or counts["white"] < 20000:
        raise CheckFailed("%s: no white background %r" % (path, counts))
    if counts["table"] < 20000 or counts["cloth"] < 3000 or counts["gripper"] < 20:
        raise CheckFailed("%s: table, cloth and grippers not all seen %r" % (path, counts))
    return img, cloth, counts


def video_frames(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames,codec_name,width,height", "-of", "csv=p=0", path],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        raise CheckFailed("ffprobe cannot read %s: %s" % (path, p.stdout))
    codec, width, height, frames = p.stdout.strip().split(",")
    if codec != "h264":
        raise CheckFailed("%s is %s" % (path, codec))
    return int(frames), int(width), int(height)


def recording(path, frames):
    """Opens the recording with h5py and checks its layout for `frames` frames."""
    import h5py
    rec = h5py.File(path, "r")
    shapes = {k: rec[k].shape for k in ("/time", "/cloth/positions", "/cloth/velocities", "/cloth/faces",
                                         "/cloth/rest_positions", "/grippers/positions",
                                         "/grippers/orientations", "/scene/state")}
    want = {"/time": (frames,), "/cloth/positions": (frames, 2244, 3), "/cloth/velocities": (frames, 2244, 3),
            "/cloth/faces": (4290, 3), "/cloth/rest_positions": (2244, 3), "/grippers/positions": (frames, 2, 3),
            "/grippers/orientations": (frames, 2, 4), "/scene/state": (frames,)}
    if shapes != want:
        raise CheckFailed("recording shapes %r, want %r" % (shapes, want))
    if rec.attrs["substeps"] != 32 or abs(rec.attrs["dt"] - 1 / 60) > 1e-7:
        raise CheckFailed("recording attributes %r" % dict(rec.attrs))
    # One row per step, none lost or repeated.
    steps = np.diff(rec["/time"][()])
    if frames > 1 and np.abs(steps - 1 / 60).max() > 1e-4:
        raise CheckFailed("recorded times are not one step apart")
    return rec


def check_positions_match_status(rec, status, tolerance):
    """The recorded frame closest in time to a status line holds the extents and centre
    that line printed."""
    times = rec["/time"][()]
    near = np.nonzero(np.abs(times - status["t"]) <= 0.06)[0]
    best = None
    for i in near:
        p = rec["/cloth/positions"][i]
        got = [p[:, 0].min(), p[:, 0].max(), p[:, 1].min(), p[:, 1].max(), p[:, 2].min(), p[:, 2].max(),
               *p.mean(axis=0)]
        want = [*status["x"], *status["y"], *status["z"], *status["com"]]
        err = max(abs(a - b) for a, b in zip(got, want))
        best = err if best is None else min(best, err)
    if best is None or best > tolerance:
        raise CheckFailed("no recorded frame near t=%.1f matches its status line (error %r)" % (status["t"], best))
