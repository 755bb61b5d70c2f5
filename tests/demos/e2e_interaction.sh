#!/usr/bin/env bash
# Pointer interaction and the debug pass of the real program, on a virtual X server
# started here, with real X input sent from outside (xdotool):
#  - a left drag on the background orbits: the picture changes, the cloth does not move;
#  - a click shorter than a frame on the cloth leaves no drag behind;
#  - a left drag that starts on the cloth lifts it (the status line's y maximum rises well
#    above the table) and releasing lets it fall back;
#  - D alone shows no overlay; with QEL_PBD_DEBUG_OVERLAY=all, D shows it and D hides it.
# The cloth is handled in the first seconds of the timeline, before the grippers lift it.
#
# usage: e2e_interaction.sh CLOTHSIM X11_WINDOW_TOOL
set -u
exe="$1"
tool="$2"
here="$(cd "$(dirname "$0")" && pwd)"
pix="$here/e2e_interaction_pixels.py"
. "$here/../lib/e2e_session.sh"
fail() {
    echo "FAIL: $*"
    echo "--- program output ---"
    grep -v '^t=' "$work/err" 2>/dev/null | tail -n 10
    echo "--- status lines ---"
    grep '^t=' "$work/err" 2>/dev/null | head -n 40
    exit 1
}
last_status() { grep '^t=' "$work/err" | tail -n 1; }
field_t() { sed 's/^t=\([-0-9.]*\) .*/\1/'; }
field_ymax() { sed 's/.* y=\[[-0-9.]*,\([-0-9.]*\)\].*/\1/'; }
field_com() { sed 's/.* com=(\([^)]*\)).*/\1/'; }
# Waits up to $2 seconds for a status line from line $3 on (counting status lines only)
# whose y maximum y and mean height cy pass the awk test $1; prints that line.
wait_ymax() {
    local seen
    for _ in $(seq 1 $((5 * $2))); do
        seen=$(grep '^t=' "$work/err" | tail -n +"$3" | awk '
            { y = $0; sub(/.* y=\[[-0-9.]*,/, "", y); sub(/\].*/, "", y); y += 0
              cy = $0; sub(/.* com=\([-0-9.]*,/, "", cy); sub(/,.*/, "", cy); cy += 0 }
            '"$1"' { print; exit }' 2>/dev/null)
        [ -n "$seen" ] && { printf '%s\n' "$seen"; return 0; }
        sleep 0.2
    done
    return 1
}
shot() {
    import -window root "$work/$1.png" || fail "screenshot failed"
    /usr/bin/convert "$work/$1.png" "$work/$1.ppm" || fail "screenshot conversion failed"
}
start_app() {
    "$exe" >"$work/out" 2>"$work/err" &
    app_pid=$!
    "$tool" wait 60 >/dev/null || fail "no 800 x 400 window appeared"
}
# A drag with the left button from ($1, $2) to ($3, $4) in ten steps, $5 seconds apart.
left_drag() {
    xdotool mousemove "$1" "$2"
    sleep 0.3
    xdotool mousedown 1
    sleep 0.3
    for i in $(seq 1 10); do
        xdotool mousemove $(($1 + ($3 - $1) * i / 10)) $(($2 + ($4 - $2) * i / 10))
        sleep "$5"
    done
}

# ---- a virtual display of our own; Xvfb picks a free number ----
. "$(dirname "$0")/../lib/xvfb.sh"
start_xvfb "$work" || fail "Xvfb did not start"
unset QEL_PBD_NO_UI AUTO_EXIT_TIME QEL_PBD_DEBUG_OVERLAY
export QEL_PBD_MESH_SERVICE=127.0.0.1:1

# =========================== pointer interaction ===========================
start_app
wait_status 2 120 || fail "no status lines"
shot start
start_cloth=$("$pix" cloth "$work/start.ppm")
[ "$(echo "$start_cloth" | cut -d' ' -f3)" -gt 3000 ] || fail "no cloth in the first picture ($start_cloth)"

# ---- orbit: a left drag on the empty background (no shape under the pointer) ----
before=$(last_status)
n=$(status_lines)
left_drag 700 40 620 40 0.05
xdotool mouseup 1
wait_status $((n + 1)) 60 || fail "no status line after the orbit"
shot orbited
changed=$("$pix" diff "$work/start.ppm" "$work/orbited.ppm")
[ "$changed" -gt 3000 ] || fail "orbit changed only $changed pixels"
after=$(last_status)
for f in field_ymax field_com; do
    a=$(printf '%s\n' "$before" | $f)
    b=$(printf '%s\n' "$after" | $f)
    [ "$a" = "$b" ] || fail "the orbit moved the cloth: $before / $after"
done

# ---- a click shorter than a frame on the cloth: no drag is left behind ----
read -r cx cy count < <("$pix" cloth "$work/orbited.ppm")
[ "$count" -gt 3000 ] || fail "no cloth in the orbited picture"
xdotool mousemove "$cx" "$cy"
sleep 0.3
xdotool click 1
sleep 0.2
# Were a drag still active, moving the pointer up would lift the cloth.
for i in $(seq 1 10); do
    xdotool mousemove "$cx" $((cy - 15 * i))
    sleep 0.05
done
n=$(status_lines)
wait_status $((n + 2)) 90 || fail "no status lines after the click"
ymax=$(last_status | field_ymax)
awk -v y="$ymax" 'BEGIN { exit !(y < 0.4) }' || fail "the click lifted the cloth: $(last_status)"

# ---- drag on the cloth: it rises while held and falls back when released ----
# On a fresh start, so that the drag and the fall come in the first seconds of the
# timeline, before the grippers' lift, however long the checks above took; the camera is
# the first picture's again.
stop_app
start_app
wait_status 2 120 || fail "no status lines after the restart"
read -r cx cy count < <("$pix" cloth "$work/start.ppm")
n=$(status_lines)
left_drag "$cx" "$cy" "$cx" $((cy - 100)) 0.2
lifted=$(wait_ymax 'y > 1.2' 120 $((n + 1))) || { xdotool mouseup 1; fail "the dragged cloth did not rise"; }
# One more status line with the button held: the cloth hangs from the pointer.
m=$(status_lines)
wait_status $((m + 1)) 60 || { xdotool mouseup 1; fail "no status line while dragging"; }
held=$(grep '^t=' "$work/err" | tail -n +$((n + 1)) | field_ymax | sort -g | tail -n 1)
n=$(status_lines)
xdotool mouseup 1
# Released, it drops onto the table, where it may stay heaped on itself: its top comes
# down and its mean height returns close to the table top (0.3).
fallen=$(wait_ymax "y < $held - 0.2 && cy < 0.6" 120 $((n + 1))) ||
    fail "the released cloth did not fall back from $held"
t_fall=$(printf '%s\n' "$fallen" | field_t)
# The grippers start lifting the cloth's edge at t = 7: what came before was our doing.
awk -v t="$t_fall" 'BEGIN { exit !(t < 7.0) }' || fail "fall seen only at t=$t_fall, after the grippers' lift began"
echo "lifted: $lifted (held up to $held)"
echo "fallen: $fallen"

# ---- D without overlay switches: the debug pass is empty ----
xdotool key d
n=$(status_lines)
wait_status $((n + 1)) 60 || fail "no status line after D"
shot plain_debug
plain=$("$pix" overlay "$work/plain_debug.ppm")
[ "$plain" -lt 100 ] || fail "D alone shows $plain overlay pixels"
stop_app

# =========================== overlay from the environment ===========================
export QEL_PBD_DEBUG_OVERLAY=all
start_app
wait_status 1 120 || fail "no status lines with the overlay switched on"
shot no_pass
[ "$("$pix" overlay "$work/no_pass.ppm")" -lt 100 ] || fail "overlay drawn before D"
xdotool mousemove 400 380
sleep 0.2
xdotool key d
shown=0
for _ in $(seq 1 60); do
    shot with_pass
    shown=$("$pix" overlay "$work/with_pass.ppm")
    [ "$shown" -gt 5000 ] && break
    sleep 1
done
[ "$shown" -gt 5000 ] || fail "D shows only $shown overlay pixels"
echo "overlay pixels: $shown"
xdotool key d
hidden=100000
for _ in $(seq 1 60); do
    shot hidden
    hidden=$("$pix" overlay "$work/hidden.ppm")
    [ "$hidden" -lt 100 ] && break
    sleep 1
done
[ "$hidden" -lt 100 ] || fail "a second D still shows $hidden overlay pixels"
stop_app
grep -q 'X Error' "$work/err" && fail "X errors on standard error"
echo "ok"
