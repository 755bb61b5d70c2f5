#!/usr/bin/python3
"""The released cloth comes to rest: the scripted fold run headless to t = 600 s.

After the grippers let go (t = 36 s) the folded cloth lies on the table. From the status
lines: no particle ever moves faster than 3 m/s after the release, none faster than
5 cm/s from t = 40 s on, and the cloth's centre moves less than 1 cm between t = 46 s and
the end: its layers hold each other and the table by static friction.
"""
import math
import os
import re
import subprocess
import sys

STATUS = re.compile(r"^t=(\S+) st=\d .* com=\((\S+),(\S+),(\S+)\) max_vel=(\S+)$")


def main():
    exe = sys.argv[1]
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update(QEL_PBD_NO_UI="1", AUTO_EXIT_TIME="600", QEL_PBD_MESH_SERVICE="127.0.0.1:1")
    p = subprocess.run([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = p.stdout
    if p.returncode != 0:
        print(out[-3000:])
        sys.exit("FAIL: exit code %d" % p.returncode)
    status = []
    for line in out.splitlines():
        m = STATUS.match(line)
        if m:
            t, x, y, z, vel = (float(v) for v in m.groups())
            status.append((t, (x, y, z), vel))
    if not status or status[-1][0] < 599.0:
        print(out[-3000:])
        sys.exit("FAIL: the run did not reach t = 600 s")
    after = [s for s in status if s[0] > 36.0]
    fastest = max(after, key=lambda s: s[2])
    if not all(math.isfinite(s[2]) for s in after) or fastest[2] > 3.0:
        sys.exit("FAIL: speed %.3f m/s at t=%.1f after the release" % (fastest[2], fastest[0]))
    settled = max((s for s in status if s[0] >= 40.0), key=lambda s: s[2])
    if settled[2] >= 0.05:
        sys.exit("FAIL: speed %.3f m/s at t=%.1f, after the cloth settled" % (settled[2], settled[0]))
    start = min((s for s in status if s[0] >= 46.0), key=lambda s: s[0])
    end = status[-1]
    moved = math.dist(start[1], end[1])
    if moved >= 0.01:
        sys.exit("FAIL: the centre moved %.4f m between t=%.1f and t=%.1f" % (moved, start[0], end[0]))
    print("ok: fastest %.4f m/s after the release, %.4f m/s from t=40 s, centre moved %.4f m from t=%.1f to t=%.1f"
          % (fastest[2], settled[2], moved, start[0], end[0]))


if __name__ == "__main__":
    main()
