#!/usr/bin/python3
"""The scripted fold against our substitute mesh service.

Starts build/mesh_service on a free port with shape dumps, runs the real program
headless through the whole timeline against it, stops the service and checks: the shirt
is bound, the service received one update per frame and nothing was rejected, and the
dumped shapes show the garment moving with the cloth (at rest while the cloth lies flat,
lifted while it is carried, lying folded at the end).
"""
import glob
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile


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


def main():
    exe, service = sys.argv[1], sys.argv[2]
    exit_time = "36.1"
    dump = tempfile.mkdtemp(prefix="clothsim_e2e_")
    svc = subprocess.Popen([service, "--listen", "127.0.0.1:0", "--dump-dir", dump, "--dump-every", "60",
                            "--summary-seconds", "0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    port = None
    head = ""
    for line in svc.stdout:
        head += line
        m = re.match(r"^\[mesh_service\] listening on \S+:(\d+) with 1 meshes$", line.strip())
        if m:
            port = m.group(1)
            break
    if not port:
        svc.kill()
        fail("service did not start", head)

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
