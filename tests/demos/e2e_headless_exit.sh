#!/usr/bin/env bash
# The real program, headless with no display, publishing to our mesh service: exits 0
# after the automatic exit time, exits after its first frame when the time is not a
# number, and keeps the number of "1.5s" while saying what it ignored. The service's
# count of updates is the count of frames (one update per frame, the last one sent
# before the program ends).
set -u
exe="$1"
service="$2"
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d /tmp/clothsim-exit-XXXXXX)
trap 'kill $svc 2>/dev/null; rm -rf "$work"' EXIT

# run EXIT_TIME FRAMES LINE: one run against a fresh service; the service must see FRAMES
# updates and the program's output must hold LINE (if not empty).
run() {
    local exit_time="$1" frames="$2" line="$3"
    # Emptied here, before the service starts: the background start truncates the log only
    # when it runs, so the port search below could read the last run's port.
    : >"$work/svc.log"
    "$service" --listen 127.0.0.1:0 --summary-seconds 0 >"$work/svc.log" 2>&1 &
    svc=$!
    local port=""
    for _ in $(seq 200); do
        port=$(sed -n 's/^\[mesh_service\] listening on 127.0.0.1:\([0-9]*\) .*/\1/p' "$work/svc.log")
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || fail "service did not start: $(cat "$work/svc.log")"
    out=$(env -u DISPLAY QEL_PBD_NO_UI=1 AUTO_EXIT_TIME="$exit_time" QEL_PBD_MESH_SERVICE="127.0.0.1:$port" \
          timeout 120 "$exe" 2>&1)
    local rc=$?
    kill -TERM $svc
    wait $svc
    [ $rc -eq 0 ] || fail "AUTO_EXIT_TIME=$exit_time exited with $rc: $out"
    local updates
    updates=$(sed -n 's/^\[mesh_service\] stopped after .* s: mesh 0: \([0-9]*\) updates.*/\1/p' "$work/svc.log")
    [ "$updates" = "$frames" ] || fail "AUTO_EXIT_TIME=$exit_time: $updates updates, expected $frames frames:
$(cat "$work/svc.log")
$out"
    if [ -n "$line" ]; then
        grep -qxF "$line" <<<"$out" || fail "AUTO_EXIT_TIME=$exit_time: no line \"$line\" in:
$out"
    elif grep -q '^AUTO_EXIT_TIME' <<<"$out"; then
        fail "AUTO_EXIT_TIME=$exit_time: unexpected line: $out"
    fi
}

# 120 f32 additions of 1/60 stay just below 2: the 121st step ends the run.
run 2 121 ""
run abc 1 'AUTO_EXIT_TIME: "abc" is not a number of seconds; quitting after the first frame'
run 1.5s 91 'AUTO_EXIT_TIME: ignored "s" after the number 1.5'
echo "ok"
