# Sourced at the top of the windowed end-to-end tests: a work folder, the program's and the
# X server's process ids, and a cleanup on exit that stops both and removes the folder
# (kept, and named, when CLOTHSIM_KEEP_WORK is set). The program's standard error goes to
# "$work/err", where status_lines counts the status lines.
work="$(mktemp -d)"
xvfb_pid=""
app_pid=""

cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
    if [ -n "${CLOTHSIM_KEEP_WORK:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
status_lines() { grep -c '^t=' "$work/err"; }
# Waits up to $2 seconds for the status line count to reach $1.
wait_status() {
    for _ in $(seq 1 $((10 * $2))); do
        [ "$(status_lines)" -ge "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
# Sends the window manager's close message and expects the program to end with status 0
# within 30 s (uses the caller's fail and the X11 window tool in $tool).
stop_app() {
    "$tool" close || fail "could not send the close message"
    for _ in $(seq 1 300); do
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$app_pid" 2>/dev/null && fail "the program did not end after the close message"
    wait "$app_pid"
    local rc=$?
    app_pid=""
    [ $rc -eq 0 ] || fail "exit status $rc after the close message"
}
