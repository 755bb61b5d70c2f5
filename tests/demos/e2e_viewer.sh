#!/usr/bin/env bash
# The real program with its window, on a virtual X server started here (Mesa's software
# renderer): the window opens and shows the scene, Space pauses and "." single-steps as
# real key events, P saves the paused view as the screen shows it, R rebuilds, and the
# window manager's close message ends the program
# with status 0. Without a display, a windowed run refuses to start with one line.
#
# usage: e2e_viewer.sh CLOTHSIM X11_WINDOW_TOOL [--no-scene]
set -u
exe="$1"
tool="$2"
scene_check="--scene"
[ "${3:-}" = "--no-scene" ] && scene_check=""
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/e2e_session.sh"
fail() {
    echo "FAIL: $*"
    echo "--- program output ---"
    tail -n 20 "$work/err" 2>/dev/null
    exit 1
}
last_t() { grep '^t=' "$work/err" | tail -n 1 | sed 's/^t=\([-0-9.]*\).*/\1/'; }

# ---- without a display: one line, status 1 ----
out=$(env -u QEL_PBD_NO_UI DISPLAY=:4711 timeout 20 "$exe" 2>&1)
rc=$?
[ $rc -eq 1 ] || fail "windowed run without a display exited with $rc"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "expected one line without a display, got: $out"

# ---- a virtual display of our own; Xvfb picks a free number ----
. "$(dirname "$0")/../lib/xvfb.sh"
start_xvfb "$work" || fail "Xvfb did not start"
unset QEL_PBD_NO_UI AUTO_EXIT_TIME
export QEL_PBD_MESH_SERVICE=127.0.0.1:1

QEL_PBD_CAPTURE_DIR="$work/views" "$exe" >"$work/out" 2>"$work/err" &
app_pid=$!
"$tool" wait 30 >/dev/null || fail "no 800 x 400 window appeared"

# ---- the picture: after the first status lines the scene has been drawn ----
if [ -n "$scene_check" ]; then
    wait_status 2 60 || fail "no status lines"
else
    sleep 3
fi
import -window root "$work/shot.png" || fail "screenshot failed"
/usr/bin/convert "$work/shot.png" "$work/shot.ppm" || fail "screenshot conversion failed"
/usr/bin/python3 "$here/e2e_viewer_pixels.py" "$work/shot.ppm" $scene_check || fail "picture check"
[ -n "${CLOTHSIM_KEEP_SHOT:-}" ] && cp "$work/shot.png" "$CLOTHSIM_KEEP_SHOT"

# Keys go to the window under the pointer.
xdotool mousemove 400 200 || fail "xdotool mousemove"
sleep 0.3

if [ -n "$scene_check" ]; then
    # ---- Space pauses: the status lines stop ----
    xdotool key space
    sleep 1.5
    paused_count=$(status_lines)
    paused_t=$(last_t)
    sleep 2
    [ "$(status_lines)" -eq "$paused_count" ] || fail "status lines go on while paused"

    # ---- P saves the view into the capture folder: what the screen shows ----
    xdotool key p
    for _ in $(seq 1 50); do
        grep -q '^Saved the view to ' "$work/err" && break
        sleep 0.1
    done
    view=$(grep '^Saved the view to ' "$work/err" | tail -n 1 | sed 's/^Saved the view to //')
    case "$view" in "$work/views/view_"*.png) ;; *) fail "P saved no view in the capture folder: '$view'" ;; esac
    import -window root "$work/paused.png" || fail "screenshot failed"
    /usr/bin/convert "$work/paused.png" "$work/paused.ppm" || fail "screenshot conversion failed"
    /usr/bin/python3 "$here/e2e_view_compare.py" "$view" "$work/paused.ppm" || fail "saved view"

    # ---- "." single-steps: 30 steps are half a second, one more status line ----
    # Status lines are at least half a second apart, so on the float clock they come 30 or
    # 31 frames apart: when 30 steps bring none, the 31st must.
    for _ in $(seq 1 30); do
        xdotool key period
        sleep 0.25
    done
    if ! wait_status $((paused_count + 1)) 3; then
        xdotool key period
        wait_status $((paused_count + 1)) 10 || fail "single steps did not advance the scene"
    fi
    sleep 1
    stepped=$(( $(status_lines) - paused_count ))
    [ "$stepped" -eq 1 ] || fail "30 single steps gave $stepped status lines"
    awk -v a="$paused_t" -v b="$(last_t)" 'BEGIN { d = b - a; exit !(d >= 0.45 && d <= 1.05) }' ||
        fail "single steps moved the clock from $paused_t to $(last_t)"

    # ---- R rebuilds (still paused): the new scene's first frame reports ----
    before=$(status_lines)
    builds=$(grep -c '^\[dual_gripper_rect\]' "$work/err")
    xdotool key r
    wait_status $((before + 1)) 10 || fail "no status line after R"
    [ "$(grep -c '^\[dual_gripper_rect\]' "$work/err")" -gt "$builds" ] || fail "R did not rebuild the scene"
    sleep 1
    kill -0 "$app_pid" 2>/dev/null || fail "the program died after R"

    # ---- running again, F freezes the scene update (and its status lines) ----
    xdotool key space
    wait_status $(( $(status_lines) + 1 )) 20 || fail "status lines did not resume after Space"
    xdotool key f
    sleep 1
    frozen_count=$(status_lines)
    sleep 2
    [ "$(status_lines)" -eq "$frozen_count" ] || fail "the scene update runs while frozen"
    xdotool key f
    wait_status $((frozen_count + 1)) 20 || fail "the scene update did not resume after F"

    # ---- D shows the debug pass; drawing goes on ----
    xdotool key d
    wait_status $(( $(status_lines) + 1 )) 20 || fail "frames stopped with the debug pass on"
fi

# ---- the close button's message ends the program with status 0 ----
stop_app
grep -q 'X Error' "$work/err" && fail "X errors on standard error"
grep -qE '^\[(Vertex|Fragment|Geometry|Linking) shader' "$work/err" && fail "a shader program did not build"
echo "ok"
