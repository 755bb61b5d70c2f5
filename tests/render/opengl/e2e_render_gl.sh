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
. "$(dirname "$0")/../../lib/xvfb.sh"
start_xvfb "$work" || { echo "FAIL: Xvfb did not start"; exit 1; }
"$exe" --gtest_filter='RenderGl.*' >"$work/out" 2>&1
rc=$?
cat "$work/out"
[ $rc -eq 0 ] || exit 1
grep -q '\[  SKIPPED \]' "$work/out" && { echo "FAIL: driver tests skipped"; exit 1; }
exit 0
