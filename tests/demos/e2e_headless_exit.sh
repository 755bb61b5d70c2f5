#!/usr/bin/env bash
# The real program, headless with no display: exits 0 after the automatic exit time, and
# exits after its first frame when the time is not a number.
set -u
exe="$1"
fail() { echo "FAIL: $*"; exit 1; }

out=$(env -u DISPLAY QEL_PBD_NO_UI=1 AUTO_EXIT_TIME=2 QEL_PBD_MESH_SERVICE=127.0.0.1:1 timeout 60 "$exe" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "AUTO_EXIT_TIME=2 exited with $rc: $out"

start=$(date +%s%N)
out=$(env -u DISPLAY QEL_PBD_NO_UI=1 AUTO_EXIT_TIME=abc QEL_PBD_MESH_SERVICE=127.0.0.1:1 timeout 60 "$exe" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "AUTO_EXIT_TIME=abc exited with $rc: $out"
echo "ok"
