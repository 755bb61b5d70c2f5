#!/usr/bin/python3
"""Headless runs with their files under faults: the recording's disk fills up (a small
tmpfs, when the test may mount one), the program is killed with SIGKILL while recording,
the encoder is stopped with SIGSTOP and the run is ended with SIGTERM, the encoder fails,
and the picture folder's path is 600 characters long (or longer than the system takes)."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

import e2e_capture_checks as capture

EXE = None
SERIES = ("/time", "/cloth/positions", "/cloth/velocities", "/grippers/positions", "/grippers/orientations",
          "/scene/state")


def fail(msg, out=""):
    print("FAIL: " + msg)
    if out:
        print(out[-4000:])
    sys.exit(1)


def env_for(**extra):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update(QEL_PBD_NO_UI="1", QEL_PBD_MESH_SERVICE="127.0.0.1:1")
    env.update(extra)
    return env


def run(timeout=300, **extra):
    p = subprocess.run([EXE], env=env_for(**extra), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=timeout)
    return p.returncode, p.stdout


def read_series(path):
    """Every per-frame series of a recording, which must open with h5py as it is."""
    import h5py
    with h5py.File(path, "r") as rec:
        return {k: rec[k][()] for k in SERIES}


def check_same_frames(got, want, what, out):
    """`got` holds as many frames in every series, each equal to the same frame of `want`."""
    frames = {k: len(v) for k, v in got.items()}
    n = frames["/time"]
    if set(frames.values()) != {n}:
        fail("%s: the series disagree on the frame count %r" % (what, frames), out)
    for k in SERIES:
        if len(want[k]) < n or not np.array_equal(got[k], want[k][:n]):
            fail("%s: %s differs from an uninterrupted run's first %d frames" % (what, k, n), out)
    return n


def reference(frames, folder):
    """The recording of an uninterrupted run of at least `frames` frames."""
    path = os.path.join(folder, "reference.h5")
    rc, out = run(AUTO_EXIT_TIME="%.3f" % ((frames + 1) / 60), QEL_PBD_RECORD=path)
    if rc != 0:
        fail("reference run: exit %d" % rc, out)
    return read_series(path)


def full_disk():
    """The recording's disk fills up: one line saying what the file keeps, the run goes on
    to exit 0, and the file opens with exactly that many frames, all right."""
    if os.geteuid() != 0:
        return "full disk skipped: mounting a small file system needs root"
    folder = tempfile.mkdtemp(prefix="e2e_faults_")
    small = os.path.join(folder, "small")
    os.makedirs(small)
    m = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", small], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if m.returncode != 0:
        shutil.rmtree(folder, ignore_errors=True)
        return "full disk skipped: cannot mount a tmpfs (%s)" % m.stdout.strip()
    try:
        path = os.path.join(small, "run.h5")
        rc, out = run(AUTO_EXIT_TIME="12", QEL_PBD_RECORD=path)
        if rc != 0:
            fail("full disk: exit %d" % rc, out)
        lines = [l for l in out.splitlines() if l.startswith("Recording")]
        said = re.fullmatch(r"Recording: the disk is full for %s \(No space left on device\); recording stopped, "
                            r"it keeps (\d+) frames" % re.escape(path), lines[0]) if len(lines) == 1 else None
        if not said:
            fail("full disk: recording lines %r" % lines, out)
        kept = int(said.group(1))
        frames, files = capture.summary(out)
        if frames != 721 or "%s (%d frames)" % (path, kept) not in files:
            fail("full disk: %d frames, files %r" % (frames, files), out)
        got = read_series(path)
    finally:
        subprocess.run(["umount", small])
    n = check_same_frames(got, reference(kept, folder), "full disk", out)
    if n != kept:
        fail("full disk: the file has %d frames, the line said %d" % (n, kept), out)
    shutil.rmtree(folder, ignore_errors=True)
    return "full disk: %d frames kept of 721" % kept


def killed():
    """SIGKILL while recording: the file opens with h5py and holds the frames up to the
    last flush (flushes come every second: every frame of the status line printed three
    seconds before the kill is there), each as an uninterrupted run has it."""
    folder = tempfile.mkdtemp(prefix="e2e_faults_")
    path = os.path.join(folder, "run.h5")
    p = subprocess.Popen([EXE], env=env_for(AUTO_EXIT_TIME="36", QEL_PBD_RECORD=path), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    out = ""
    for line in p.stdout:
        out += line
        status = re.match(r"t=(\d+\.\d)", line)
        if status and float(status.group(1)) >= 2.0:
            break
    seen = int(round(float(status.group(1)) * 60)) if status else 0
    time.sleep(3.0)
    p.kill()
    out += p.communicate()[0]
    if p.returncode != -signal.SIGKILL or seen < 120:
        fail("killed: exit %r after t=%d/60" % (p.returncode, seen), out)
    got = read_series(path)
    n = check_same_frames(got, reference(len(got["/time"]), folder), "killed", out)
    if n < seen - 2:
        fail("killed: %d frames kept, the status line 3 s earlier was at frame %d" % (n, seen), out)
    shutil.rmtree(folder, ignore_errors=True)
    return "SIGKILL: %d frames kept" % n


def encoder_pid(parent):
    """The ffmpeg the program started."""
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                text = open("/proc/%s/stat" % name).read()
            except OSError:
                continue
            fields = text[text.rindex(")") + 2:].split()
            if int(fields[1]) == parent and "(ffmpeg)" in text:
                return int(name)
    return None


def stopped_encoder():
    """ffmpeg stopped with SIGSTOP: the frame loop goes on (pictures keep coming, the video
    leaves them out and says how many), SIGTERM ends the run within a second, and the
    summary does not list the unfinished video."""
    folder = tempfile.mkdtemp(prefix="e2e_faults_")
    pictures = os.path.join(folder, "pictures")
    p = subprocess.Popen([EXE], env=env_for(AUTO_EXIT_TIME="36", QEL_PBD_CAPTURE_DIR=pictures,
                                            QEL_PBD_CAPTURE_VIDEO=os.path.join(folder, "run.mp4"),
                                            QEL_PBD_RECORD=os.path.join(folder, "run.h5")),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    encoder = None

    def wait_for_picture(frame):
        end = time.time() + 120
        while not os.path.exists(os.path.join(pictures, "frame_%06d.png" % frame)):
            if p.poll() is not None or time.time() > end:
                if encoder:
                    os.kill(encoder, signal.SIGKILL)
                p.kill()
                fail("picture %d never appeared" % frame, p.communicate()[0])
            time.sleep(0.05)

    wait_for_picture(12)
    encoder = encoder_pid(p.pid)
    if not encoder:
        p.kill()
        fail("no ffmpeg runs", p.communicate()[0])
    os.kill(encoder, signal.SIGSTOP)
    stopped_at = max(capture.pictures(pictures))
    # Well past what the queue and the pipe hold: the loop did not wait for the encoder.
    wait_for_picture(stopped_at + 6 * 40)
    t0 = time.time()
    p.send_signal(signal.SIGTERM)
    try:
        out = p.communicate(timeout=30)[0]
    except subprocess.TimeoutExpired:
        os.kill(encoder, signal.SIGKILL)
        p.kill()
        fail("SIGTERM with ffmpeg stopped did not end the run", p.communicate()[0])
    took = time.time() - t0
    try:
        os.kill(encoder, signal.SIGKILL)
        left = True
    except ProcessLookupError:
        left = False
    if p.returncode != 0 or took > 1.0 or left:
        fail("SIGTERM with ffmpeg stopped: exit %d after %.2f s, ffmpeg left running: %s" % (p.returncode, took, left),
             out)
    video = os.path.join(folder, "run.mp4")
    dropped = re.findall(r"^Video: ffmpeg did not keep up; (\d+) of (\d+) pictures left out of %s$" % re.escape(video),
                         out, re.M)
    ended = "Video: ffmpeg is stopped after the stop request; ended it, %s is incomplete" % video
    frames, files = capture.summary(out)
    numbers = capture.pictures(pictures)
    if len(dropped) != 1 or int(dropped[0][1]) != len(numbers) or int(dropped[0][0]) < 10 or ended not in out:
        fail("stopped ffmpeg: video lines %r for %d pictures" % (dropped, len(numbers)), out)
    if "run.mp4" in files or "run.h5 (%d frames)" % frames not in files:
        fail("stopped ffmpeg: files %r" % files, out)
    shutil.rmtree(folder, ignore_errors=True)
    return "SIGTERM with ffmpeg stopped ended the run in %.2f s, %s of %s pictures left out of the video" % (
        took, dropped[0][0], dropped[0][1])


def failing_encoder():
    """An ffmpeg that takes every picture and then fails: one line with its status, and the
    summary does not list the video it leaves."""
    folder = tempfile.mkdtemp(prefix="e2e_faults_")
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    video = os.path.join(folder, "run.mp4")
    with open(os.path.join(bin_dir, "ffmpeg"), "w") as f:
        f.write("#!/bin/sh\ncat > '%s'\nexit 3\n" % video)
    os.chmod(os.path.join(bin_dir, "ffmpeg"), 0o755)
    rc, out = run(AUTO_EXIT_TIME="0.2", QEL_PBD_CAPTURE_DIR=os.path.join(folder, "pictures"),
                  QEL_PBD_CAPTURE_VIDEO=video, PATH=bin_dir + ":" + os.environ["PATH"])
    frames, files = capture.summary(out)
    if rc != 0 or "Video: ffmpeg failed (status 3); %s may not play" % video not in out or "run.mp4" in files:
        fail("failing ffmpeg: exit %d, files %r" % (rc, files), out)
    shutil.rmtree(folder, ignore_errors=True)
    return "failing ffmpeg's video not listed"


def long_capture_dir():
    """A 600-character picture folder gets the pictures, and the summary names it whole;
    one longer than the system takes is refused in one line, and the run goes on."""
    folder = tempfile.mkdtemp(prefix="e2e_faults_")
    parts, length = [folder], len(folder)
    while length < 600:
        part = "d" * min(200, 600 - length - 1)
        parts.append(part)
        length += len(part) + 1
    deep = os.path.join(*parts)
    rc, out = run(AUTO_EXIT_TIME="0.2", QEL_PBD_CAPTURE_DIR=deep)
    if rc != 0 or len(deep) != 600:
        fail("600-character folder: exit %d" % rc, out)
    frames, files = capture.summary(out)
    if capture.pictures(deep) != list(range(0, frames, 6)) or files != "%d pictures in %s" % (len(range(0, frames, 6)), deep):
        fail("600-character folder: files %r" % files, out)
    too_long = os.path.join(folder, *(["e" * 200] * 25))
    rc, out = run(AUTO_EXIT_TIME="0.2", QEL_PBD_CAPTURE_DIR=too_long)
    line = "Cannot create the folder %s (File name too long)" % too_long
    if rc != 0 or out.count(line) != 1 or capture.summary(out)[1] != "none":
        fail("%d-character folder: exit %d" % (len(too_long), rc), out)
    shutil.rmtree(folder, ignore_errors=True)
    return "600-character folder used, %d-character one refused" % len(too_long)


def main():
    global EXE
    EXE = sys.argv[1]
    chosen = sys.argv[2:] or ["full_disk", "killed", "stopped_encoder", "failing_encoder", "long_capture_dir"]
    results = [globals()[name]() for name in chosen]
    print("ok: " + "; ".join(results))


if __name__ == "__main__":
    main()
