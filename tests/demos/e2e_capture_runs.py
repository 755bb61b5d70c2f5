#!/usr/bin/python3
"""Short headless runs around pictures, video and recordings: interrupted by SIGINT and by
SIGTERM part way (files complete and playable, exit 0), a second Ctrl-C while the files
are being finished (exits at once), the progress line on a terminal, a run without ffmpeg
(pictures only) and one without a usable EGL (no pictures; the run goes on)."""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import e2e_capture_checks as capture

EXE = None


def fail(msg, out=""):
    print("FAIL: " + msg)
    if out:
        print(out[-4000:])
    sys.exit(1)


def env_for(folder, **extra):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update(QEL_PBD_NO_UI="1", QEL_PBD_MESH_SERVICE="127.0.0.1:1")
    if folder:
        env.update(QEL_PBD_CAPTURE_DIR=os.path.join(folder, "pictures"),
                   QEL_PBD_CAPTURE_VIDEO=os.path.join(folder, "run.mp4"),
                   QEL_PBD_RECORD=os.path.join(folder, "run.h5"))
    env.update(extra)
    return env


def start(env):
    return subprocess.Popen([EXE], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def wait_for_file(path, p, limit=120):
    end = time.time() + limit
    while not os.path.exists(path):
        if p.poll() is not None or time.time() > end:
            p.kill()
            fail("%s never appeared" % path, p.communicate()[0])
        time.sleep(0.05)


def interrupted(sig, name):
    """Stopped by a signal part way through the fold: exit 0, one line saying so, and
    every file complete up to the last frame."""
    folder = tempfile.mkdtemp(prefix="e2e_capture_")
    p = start(env_for(folder, AUTO_EXIT_TIME="36"))
    wait_for_file(os.path.join(folder, "pictures", "frame_000090.png"), p)
    p.send_signal(sig)
    out = p.communicate(timeout=120)[0]
    if p.returncode != 0:
        fail("%s: exit %d" % (name, p.returncode), out)
    lines = [l for l in out.splitlines() if l.startswith("Interrupted")]
    if len(lines) != 1 or not lines[0].startswith("Interrupted by %s at t=" % name):
        fail("%s: interruption lines %r" % (name, lines), out)
    try:
        frames, files = capture.summary(out)
        numbers = capture.pictures(os.path.join(folder, "pictures"))
        if frames < 91 or numbers != list(range(0, frames, 6)):
            fail("%s: %d frames, pictures %r" % (name, frames, numbers[-3:]), out)
        # An encoder that falls behind has pictures left out, and the program counts them.
        dropped = re.search(r"^Video: ffmpeg did not keep up; (\d+) of (\d+) pictures left out", out, re.M)
        left_out = int(dropped.group(1)) if dropped else 0
        video_frames, _, _ = capture.video_frames(os.path.join(folder, "run.mp4"))
        if video_frames != len(numbers) - left_out or "run.mp4 (%d frames)" % video_frames not in files:
            fail("%s: video has %d of %d pictures, %d left out" % (name, video_frames, len(numbers), left_out), out)
        with capture.recording(os.path.join(folder, "run.h5"), frames) as rec:
            if abs(rec["/time"][-1] - (frames - 1) / 60) > 1e-3:
                fail("%s: last recorded time %r after %d frames" % (name, rec["/time"][-1], frames), out)
    except capture.CheckFailed as e:
        fail("%s: %s" % (name, e), out)
    shutil.rmtree(folder, ignore_errors=True)
    return "%s after %d frames" % (name, frames)


def second_ctrl_c():
    """An encoder that takes its time to finish: the first Ctrl-C waits for it while it
    works, the second ends the program at once. The recording, finished first, is whole."""
    folder = tempfile.mkdtemp(prefix="e2e_capture_")
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "ffmpeg"), "w") as f:
        # Busy finishing for a minute, as an encoder is; lets go of the output it shares
        # with the program, so the program's end shows.
        f.write("#!/bin/sh\necho $$ > '%s/encoder.pid'\ncat > /dev/null\n"
                "exec /usr/bin/python3 -c 'import time\nend = time.time() + 60\nwhile time.time() < end: pass'"
                " > /dev/null 2>&1\n" % folder)
    os.chmod(os.path.join(bin_dir, "ffmpeg"), 0o755)
    env = env_for(folder, AUTO_EXIT_TIME="36", PATH=bin_dir + ":" + os.environ["PATH"])
    p = subprocess.Popen([EXE], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wait_for_file(os.path.join(folder, "pictures", "frame_000012.png"), p)
    p.send_signal(signal.SIGINT)
    # Read from the pipe itself: a buffered reader would keep lines select cannot see.
    seen, fd = "", p.stdout.fileno()
    end = time.time() + 60
    while "Interrupted by SIGINT" not in seen and time.time() < end:
        ready, _, _ = select.select([fd], [], [], 1.0)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            seen += chunk.decode(errors="replace")
    time.sleep(0.3)  # now waiting for the encoder
    if p.poll() is not None:
        fail("ended before the second Ctrl-C (exit %d)" % p.returncode, seen + p.stdout.read().decode())
    t0 = time.time()
    p.send_signal(signal.SIGINT)
    try:
        out = seen + p.communicate(timeout=10)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        p.kill()
        fail("the second Ctrl-C did not end the program", seen)
    try:
        os.kill(int(open(os.path.join(folder, "encoder.pid")).read()), signal.SIGKILL)
    except (OSError, ValueError):
        pass
    if p.returncode != 130 or "Interrupted again: exiting at once" not in out:
        fail("second Ctrl-C: exit %d" % p.returncode, out)
    try:
        import h5py
        with h5py.File(os.path.join(folder, "run.h5"), "r") as rec:
            frames = rec["/time"].shape[0]
        if frames < 13:
            fail("second Ctrl-C: the recording has %d frames" % frames, out)
        capture.recording(os.path.join(folder, "run.h5"), frames).close()
    except (OSError, capture.CheckFailed) as e:
        fail("second Ctrl-C: recording: %s" % e, out)
    shutil.rmtree(folder, ignore_errors=True)
    return "second Ctrl-C ended it in %.2f s" % (time.time() - t0)


def progress_on_terminal():
    """Standard error on a terminal: a progress line rewritten in place, then the summary."""
    pid, fd = pty.fork()
    if pid == 0:
        env = env_for(None, AUTO_EXIT_TIME="1")
        os.execve(EXE, [EXE], env)
    out = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    text = out.decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        fail("progress run exit %r" % status, text)
    shows = text.count("\r\x1b[K[progress] ")
    if shows < 2 or "/ 1.0 s" not in text or "x real time" not in text or "s left" not in text:
        fail("progress line shown %d times" % shows, text)
    # Every other line still starts at the left edge: the progress line is taken off
    # before anything else is printed.
    progress = re.compile(r"^\[progress\] \d+\.\d / 1\.0 s +\d+%(  \d+\.\d\dx real time  \d+ s left)?$")
    for line in text.replace("\r\n", "\n").split("\n"):
        visible = line.split("\r")[-1].replace("\x1b[K", "")
        if "[progress]" in visible and not progress.match(visible):
            fail("line mixed with the progress line: %r" % line, text)
    if "files: none" not in text:
        fail("no summary", text)
    return "progress line shown %d times" % shows


def no_ffmpeg():
    folder = tempfile.mkdtemp(prefix="e2e_capture_")
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    p = subprocess.run([EXE], env=env_for(folder, AUTO_EXIT_TIME="0.2", PATH=bin_dir), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=120)
    if p.returncode != 0 or p.stdout.count("Video unavailable: no ffmpeg on the PATH; pictures only\n") != 1:
        fail("without ffmpeg: exit %d" % p.returncode, p.stdout)
    frames, _ = capture.summary(p.stdout)
    if capture.pictures(os.path.join(folder, "pictures")) != list(range(0, frames, 6)) or os.path.exists(
            os.path.join(folder, "run.mp4")):
        fail("without ffmpeg: pictures %r" % os.listdir(folder), p.stdout)
    shutil.rmtree(folder, ignore_errors=True)
    return "pictures only without ffmpeg"


def no_egl():
    folder = tempfile.mkdtemp(prefix="e2e_capture_")
    # No EGL driver to be found: the library loads, but no display initialises.
    p = subprocess.run([EXE], env=env_for(folder, AUTO_EXIT_TIME="0.2", __EGL_VENDOR_LIBRARY_FILENAMES="/nonexistent"),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    lines = [l for l in p.stdout.splitlines() if "unavailable" in l and "X display" not in l]
    if p.returncode != 0 or len(lines) != 1 or not lines[0].startswith("Pictures unavailable: "):
        fail("without EGL: exit %d, lines %r" % (p.returncode, lines), p.stdout)
    frames, files = capture.summary(p.stdout)
    if frames < 12 or "pictures" in files or "run.h5 (%d frames)" % frames not in files:
        fail("without EGL: %d frames, files %r" % (frames, files), p.stdout)
    shutil.rmtree(folder, ignore_errors=True)
    return "recording only without EGL"


def main():
    global EXE
    EXE = sys.argv[1]
    results = [interrupted(signal.SIGINT, "SIGINT"), interrupted(signal.SIGTERM, "SIGTERM"), second_ctrl_c(),
               progress_on_terminal(), no_ffmpeg(), no_egl()]
    print("ok: " + "; ".join(results))


if __name__ == "__main__":
    main()
