#!/usr/bin/python3
"""The scripted fold against our substitute mesh service.

First a short run against a service that stops answering updates for a while: the
program's frames keep their pace while it is silent, the program says so once and once
more when it answers again, and updates reach it again afterwards.

Then the whole fold: starts build/mesh_service on a free port with shape dumps, runs the
real program headless through the whole timeline against it, stops the service and
checks: the shirt is bound, the service received one update per frame, in order, and
nothing was rejected, and the dumped shapes show the garment moving with the cloth (at
rest while the cloth lies flat, lifted while it is carried, lying folded at the end).
"""
import glob
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time


def fail(msg, *outs):
    print("FAIL: " + msg)
    for o in outs:
        print(o[-4000:])
    sys.exit(1)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def frames_until(exit_time):
    # The loop's f32 clock: one frame per step of 1/60 until it reaches the exit time.
    t, dt, n = 0.0, f32(1.0 / 60.0), 0
    while True:
        n += 1
        t = f32(t + dt)
        if t >= f32(exit_time):
            return n


def read_obj(path):
    verts = []
    with open(path) as f:
        for line in f:
            if line.startswith("v "):
                verts.append(tuple(float(v) for v in line.split()[1:4]))
    return verts


def max_move(a, b):
    return max(sum((p - q) ** 2 for p, q in zip(u, v)) ** 0.5 for u, v in zip(a, b))


def start_service(service, *args):
    svc = subprocess.Popen([service, "--listen", "127.0.0.1:0", "--summary-seconds", "0", *args],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    head = ""
    for line in svc.stdout:
        head += line
        m = re.match(r"^\[mesh_service\] listening on \S+:(\d+) with 1 meshes$", line.strip())
        if m:
            return svc, m.group(1), head
    svc.kill()
    fail("service did not start", head)


def timed_lines(stream, out):
    # (arrival time, line) for every line of a stream, read on a thread of its own.
    for line in stream:
        out.append((time.monotonic(), line.rstrip("\n")))


def silent_service_run(exe, service):
    # The service leaves updates unanswered for 3 s after its 120th; the program runs 18
    # simulated seconds headless, long enough to outlast the silence however fast it
    # steps, updates with their default 1 s deadline.
    exit_time = "18"
    frames = frames_until(float(exit_time))
    svc, port, _ = start_service(service, "--hang-updates", "120:3000")
    svc_lines = []
    svc_reader = threading.Thread(target=timed_lines, args=(svc.stdout, svc_lines))
    svc_reader.start()
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update(QEL_PBD_NO_UI="1", AUTO_EXIT_TIME=exit_time, QEL_PBD_MESH_SERVICE="127.0.0.1:" + port)
    p = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    timed_lines(p.stdout, lines)
    rc = p.wait()
    svc.send_signal(signal.SIGTERM)
    svc.wait(timeout=60)
    svc_reader.join()
    out = "\n".join(l for _, l in lines)
    svc_out = "\n".join(l for _, l in svc_lines)
    if rc != 0:
        fail("silent service run: exit code %d" % rc, out)
    hang = [t for t, l in svc_lines if "not answering updates for 3000 ms" in l]
    if not hang:
        fail("silent service run: the service never went silent", svc_out)
    # The program's status lines come every 30 frames. While the service is silent they
    # must keep coming at the pace they had before: a frame that waited on a call would
    # take up to the 1 s deadline, 30 s for 30 frames.
    status = [t for t, l in lines if re.match(r"^t=\d+\.\d st=", l)]
    before = [b - a for a, b in zip(status, status[1:]) if b <= hang[0]]
    during = [b - a for a, b in zip(status, status[1:]) if hang[0] <= a and b <= hang[0] + 3.0]
    if len(before) < 2 or len(during) < 2:
        fail("silent service run: too few status lines around the silence (%d before, %d during)" %
             (len(before), len(during)), out)
    pace, slowest = sorted(before)[len(before) // 2], max(during)
    print("30 frames: %.3f s before the silence (median), at most %.3f s during it" % (pace, slowest))
    if slowest > max(1.0, 5 * pace):
        fail("frames slowed down while the service was silent: 30 frames took %.3f s (%.3f s before)" %
             (slowest, pace), out)
    silent = [l for _, l in lines if l.startswith("[gRPC] Mesh service not answering for 1.0 s")]
    back = [l for _, l in lines if l.startswith("[gRPC] Mesh service answering again after ")]
    if len(silent) != 1 or len(back) != 1 or out.index(silent[0]) > out.index(back[0]):
        fail("silent service run: expected one 'not answering' line, then one 'answering again' line", out)
    m = re.search(r"stopped after \S+ s: mesh 0: (\d+) updates, (\d+) rejected", svc_out)
    if not m or int(m.group(2)) != 0:
        fail("silent service run: no summary or rejected updates", svc_out)
    # Updates resumed after the silence: the 120 before it, and one for every frame from
    # the first status line after the service answered again (a status line every 30
    # frames, t = frame / 60). The frames made during it were replaced, not queued: fewer
    # updates than frames.
    back_at = next(t for t, l in lines if l.startswith("[gRPC] Mesh service answering again after "))
    after = [l for t, l in lines if t >= back_at and re.match(r"^t=\d+\.\d st=", l)]
    if not after:
        fail("silent service run: no status line after the service answered again", out)
    resumed = frames - round(float(re.match(r"^t=(\d+\.\d)", after[0]).group(1)) * 60)
    updates = int(m.group(1))
    if not 120 + resumed <= updates < frames:
        fail("silent service run: %d updates for %d frames, %d of them after the silence" %
             (updates, frames, resumed), svc_out, out)


def main():
    exe, service = sys.argv[1], sys.argv[2]
    silent_service_run(exe, service)

    exit_time = "36.1"
    dump = tempfile.mkdtemp(prefix="clothsim_e2e_")
    svc, port, head = start_service(service, "--dump-dir", dump, "--dump-every", "60")

    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update(QEL_PBD_NO_UI="1", AUTO_EXIT_TIME=exit_time, QEL_PBD_MESH_SERVICE="127.0.0.1:" + port)
    try:
        p = subprocess.run([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    finally:
        svc.send_signal(signal.SIGTERM)
        rest, _ = svc.communicate(timeout=60)
    out, svc_out = p.stdout, head + rest
    if p.returncode != 0:
        fail("program exit code %d" % p.returncode, out)

    for want in ("[gRPC] Connected to 1 meshes", "[XPBD] Registered mesh_id=0: 2244 vertices",
                 "[SBT] Scale factor: ", "[SBT] Building bake map: xpbd=2244 o3de=",
                 "[SBT] Bake map built: "):
        if want not in out:
            fail("missing %r" % want, out)
    if "no cloth/shirt mesh found" in out:
        fail("scene did not bind", out)
    if "STATE: 3 -> 0 (t=36.0)" not in out:
        fail("timeline did not finish", out)
    bad = [l for l in out.splitlines() if l.startswith("[gRPC] UpdateMesh") and not l.endswith("ok=1")]
    if bad:
        fail("failed updates: %r" % bad[:3], out)

    frames = frames_until(float(exit_time))
    m = re.search(r"\[mesh_service\] stopped after \S+ s: mesh 0: (\d+) updates, (\d+) rejected, max move (\S+)",
                  svc_out)
    if not m:
        fail("no service summary", svc_out)
    updates, rejected = int(m.group(1)), int(m.group(2))
    if updates != frames or rejected != 0:
        fail("service saw %d updates (%d rejected), program ran %d frames" % (updates, rejected, frames), svc_out)

    dumps = sorted(glob.glob(os.path.join(dump, "mesh0_*.obj")))
    if len(dumps) != frames // 60:
        fail("%d dumps for %d frames" % (len(dumps), frames), svc_out)
    shapes = {int(re.search(r"_(\d+)\.obj$", d).group(1)): read_obj(d) for d in dumps}
    rest = read_obj("data/shirt.obj")
    size = max(max(v[k] for v in rest) - min(v[k] for v in rest) for k in range(3))
    flat, carried, final = shapes[60], shapes[1200], shapes[max(shapes)]
    if len(flat) != len(rest):
        fail("dump has %d vertices, shirt %d" % (len(flat), len(rest)))
    # Flat cloth at 1 s: the garment is (nearly) its rest shape.
    if max_move(flat, rest) > 0.05 * size:
        fail("garment moved %.4f before the grippers touched it (size %.3f)" % (max_move(flat, rest), size))
    # Carried at 20 s and folded at the end: large parts of it have moved.
    for name, shape in (("carried", carried), ("final", final)):
        if max_move(shape, rest) < 0.3 * size:
            fail("%s garment moved only %.4f (size %.3f)" % (name, max_move(shape, rest), size))
    if max_move(final, carried) < 0.1 * size:
        fail("garment did not move between the carry and the end")
    print("ok: %d updates, %d dumps, moves %.3f / %.3f of size %.3f" %
          (updates, len(dumps), max_move(carried, rest), max_move(final, rest), size))


if __name__ == "__main__":
    main()
