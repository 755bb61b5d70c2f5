# Sourced by the tests that need an X server. start_xvfb WORKDIR starts a virtual X server
# of our own on a free display number (Xvfb picks it), exports DISPLAY and sets xvfb_pid;
# the caller stops it with `kill "$xvfb_pid"` in its cleanup. Returns 1 if it did not start.
start_xvfb() {
    local work="$1"
    exec 3>"$work/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    for _ in $(seq 1 100); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    [ -s "$work/display" ] || return 1
    export DISPLAY=":$(head -n 1 "$work/display")"
}
