#!/usr/bin/python3
"""The scripted fold, headless and without a mesh service, through the whole timeline.

Runs the real program from the repository root and checks from its output what a person
watching would notice: the state changes on time, both grippers take the cloth's edge
once, a status line every half second, the cloth never leaves the table or blows up, and
it ends folded over itself near the far side.

The same run asks for pictures, a video and a recording, and checks them too: pictures of
the scene in its colours that change where the cloth moved, a video with every picture,
and a recording that agrees with the status lines.
"""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

import e2e_capture_checks as capture

FLAT_LENGTH = 65 * 0.0618  # cloth's extent along x when flat


def fail(msg, out=""):
    print("FAIL: " + msg)
    if out:
        print(out[-4000:])
    sys.exit(1)


def run(exe, folder):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update(QEL_PBD_NO_UI="1", AUTO_EXIT_TIME="36.1", QEL_PBD_MESH_SERVICE="127.0.0.1:1",
               QEL_PBD_CAPTURE_DIR=os.path.join(folder, "pictures"),
               QEL_PBD_CAPTURE_VIDEO=os.path.join(folder, "fold.mp4"),
               QEL_PBD_RECORD=os.path.join(folder, "fold.h5"))
    p = subprocess.run([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        fail("exit code %d" % p.returncode, p.stdout)
    return p.stdout


STATUS = re.compile(
    r"^t=(\S+) st=(\d) x=\[(\S+),(\S+)\] y=\[(\S+),(\S+)\] z=\[(\S+),(\S+)\] "
    r"com=\((\S+),(\S+),(\S+)\) max_vel=(\S+)$")


def parse(out):
    events, status = [], []
    for line in out.splitlines():
        m = STATUS.match(line)
        if m:
            v = [float(x) for x in m.groups()]
            status.append(dict(t=v[0], st=int(v[1]), x=(v[2], v[3]), y=(v[4], v[5]), z=(v[6], v[7]),
                               com=(v[8], v[9], v[10]), vel=v[11]))
            events.append(("status", line))
        elif line.startswith("STATE:") or line.startswith("GRIP"):
            events.append(("event", line))
        elif line.startswith("t="):
            fail("malformed status line: " + line, out)
    return events, status


def check_capture(out, status, folder):
    frames, files = capture.summary(out)
    if "[progress]" in out:
        fail("progress line without a terminal", out)
    numbers = capture.pictures(os.path.join(folder, "pictures"))
    if numbers != list(range(0, frames, 6)):
        fail("pictures %r... for %d frames" % (numbers[:3], frames), out)
    _, first_cloth, first = capture.check_scene_picture(os.path.join(folder, "pictures", "frame_000000.png"))
    # t = 20 s: the edge is carried high over the middle of the table.
    _, mid_cloth, mid = capture.check_scene_picture(os.path.join(folder, "pictures", "frame_001200.png"))
    left, arrived = int((first_cloth & ~mid_cloth).sum()), int((mid_cloth & ~first_cloth).sum())
    if left < 1000 or arrived < 1000:
        fail("the pictures do not show the cloth moving: %d / %d pixels (%r, %r)" % (left, arrived, first, mid))
    video_frames, width, height = capture.video_frames(os.path.join(folder, "fold.mp4"))
    if (video_frames, width, height) != (len(numbers), 800, 400):
        fail("video has %d frames of %dx%d for %d pictures" % (video_frames, width, height, len(numbers)))
    with capture.recording(os.path.join(folder, "fold.h5"), frames) as rec:
        # The status line shows the state the frame's picture and recording hold.
        capture.check_positions_match_status(rec, status[-1], 0.002)
        capture.check_positions_match_status(rec, status[len(status) // 2], 0.002)
        last = rec["/cloth/positions"][-1]
        end = status[-1]
        got = [last[:, 0].min(), last[:, 0].max(), *last.mean(axis=0)]
        if max(abs(a - b) for a, b in zip(got, [*end["x"], *end["com"]])) > 0.02:
            fail("last recorded positions %r, last status %r" % (got, end))
    for want in ("%d pictures in " % len(numbers), "fold.mp4 (%d frames)" % len(numbers),
                 "fold.h5 (%d frames)" % frames):
        if want not in files:
            fail("summary files %r lack %r" % (files, want))
    # The recording as an OBJ sequence, as a user of another tool would take it.
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "recording_to_obj.py")
    objs = os.path.join(folder, "obj")
    subprocess.run(["/usr/bin/python3", tool, os.path.join(folder, "fold.h5"), objs, "--every", "1000"], check=True)
    names = sorted(os.listdir(objs))
    if names != ["cloth_%06d.obj" % i for i in range(0, frames, 1000)]:
        fail("OBJ files %r" % names)
    lines = open(os.path.join(objs, names[-1])).read().splitlines()
    counts = [sum(1 for l in lines if l.startswith(k)) for k in ("v ", "vn ", "f ")]
    if counts != [2244, 2244, 4290]:
        fail("OBJ holds %r vertices, normals, faces" % counts)
    return "%d pictures, %d video frames, %d recorded frames" % (len(numbers), video_frames, frames)


def main():
    exe = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="e2e_fold_")
    out = run(exe, folder)
    events, status = parse(out)
    if "[dual_gripper_rect] gRPC: no cloth/shirt mesh found in O3DE" not in out:
        fail("no-mesh message missing", out)

    lines = [l for kind, l in events if kind == "event"]
    states = [l for l in lines if l.startswith("STATE:")]
    want = ["STATE: 0 -> 1 (t=5.0)", "STATE: 1 -> 2 (t=7.0)", "STATE: 2 -> 3 (t=33.0)", "STATE: 3 -> 0 (t=36.0)"]
    if states != want:
        fail("state lines %r" % states, out)

    # Both grippers lock once, right when gripping starts, with particles in hand.
    grips = [l for l in lines if l.startswith("GRIP")]
    if len(grips) != 2 or lines.index(grips[0]) != 2 or lines.index(grips[1]) != 3:
        fail("lock lines %r" % lines, out)
    for label, line in zip(("GRIP1", "GRIP2"), grips):
        m = re.match(r"^%s: (\d+) particles locked \(radius=0\.300\)$" % label, line)
        if not m or not (0 < int(m.group(1)) <= 256):
            fail("lock line %r" % line, out)

    # Status every half second of scene time (printed to 0.1 s), from t = 0 to the end.
    times = [s["t"] for s in status]
    if not times or times[0] != 0.0 or times[-1] < 35.5:
        fail("status lines span %r" % times[:1] + times[-1:], out)
    for a, b in zip(times, times[1:]):
        if not (0.4 <= round(b - a, 3) <= 0.65):
            fail("status lines at t=%.1f and t=%.1f" % (a, b), out)
    if len(times) < 36.0 / 0.55:
        fail("only %d status lines" % len(times), out)

    # Never explodes, never leaves the table (top at y = 0.3, x in [-6, 6], z in [-3, 3]).
    for s in status:
        vals = list(s["x"]) + list(s["y"]) + list(s["z"]) + list(s["com"]) + [s["vel"]]
        if not all(math.isfinite(v) for v in vals):
            fail("non-finite status at t=%.1f" % s["t"], out)
        if s["vel"] > 10.0:
            fail("speed %.3f at t=%.1f" % (s["vel"], s["t"]), out)
        if s["x"][0] < -5.5 or s["x"][1] > 5.5 or s["z"][0] < -2.5 or s["z"][1] > 4.5:
            fail("cloth off the table at t=%.1f: %r" % (s["t"], s), out)
        if s["y"][0] < 0.27 or s["y"][1] > 2.0:
            fail("cloth height at t=%.1f: %r" % (s["t"], s["y"]), out)

    # Flat before the grippers arrive.
    first = status[0]
    if abs((first["x"][1] - first["x"][0]) - FLAT_LENGTH) > 0.01 or first["y"][1] > 0.32:
        fail("not flat at start: %r" % first, out)

    # Lifted while carried: the edge hangs from the palms at y = 1.5.
    mid = [s for s in status if 13.0 <= s["t"] <= 26.0]
    if not mid or min(s["y"][1] for s in mid) < 1.3:
        fail("edge not lifted during the carry", out)

    # Folded at the end: about half the flat length, two layers, the carried edge
    # brought over to x = 2 and nothing left back at x = -2.
    end = status[-1]
    extent = end["x"][1] - end["x"][0]
    if not (0.35 * FLAT_LENGTH <= extent <= 0.7 * FLAT_LENGTH):
        fail("final extent %.3f of %.3f" % (extent, FLAT_LENGTH), out)
    if not (1.8 <= end["x"][1] <= 3.0) or end["x"][0] < -0.5:
        fail("final x range %r" % (end["x"],), out)
    if not (0.36 <= end["y"][1] <= 0.8):
        fail("final height %r: not lying folded" % (end["y"],), out)
    if end["com"][0] < 0.5:
        fail("final centre %r" % (end["com"],), out)
    if end["vel"] > 0.5:
        fail("still moving at the end: %.3f" % end["vel"], out)
    try:
        captured = check_capture(out, status, folder)
    except capture.CheckFailed as e:
        fail(str(e), out)
    shutil.rmtree(folder, ignore_errors=True)
    print("ok: %d status lines, final %r; %s" % (len(status), end, captured))


if __name__ == "__main__":
    main()
