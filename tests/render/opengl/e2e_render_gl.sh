#!/usr/bin/env bash
# Runs the renderer's driver tests on a virtual X server started here (Mesa's software
# renderer). They must run, not skip.
set -u
exe="$1"
work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
"$exe" --gtest_filter='RenderGl.*' >"$work/out" 2>&1
rc=$?
cat "$work/out"
[ $rc -eq 0 ] || exit 1
grep -q '\[  SKIPPED \]' "$work/out" && { echo "FAIL: driver tests skipped"; exit 1; }
exit 0
