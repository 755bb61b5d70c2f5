// Interruption by signal.
#include "demos/demos_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

// Shared with the handler, which may run on any thread: lock-free atomics only.
struct AppSignalState {
    volatile sig_atomic_t stop_signal;
    std::atomic<i32> exit_held;
    std::atomic<i32> exit_asked;
};
static_assert(std::atomic<i32>::is_always_lock_free, "the handler needs lock-free atomics");
static AppSignalState app_signal_state;

static void app_exit_now() {
    // Asked twice: the user does not want to wait for the files.
    static const char text[] = "\nInterrupted again: exiting at once\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    _exit(128 + SIGINT);
}

static void app_on_stop_signal(int sig) {
    AppSignalState *s = &app_signal_state;
    if (s->stop_signal && sig == SIGINT) {
        // Set before the hold is read, and the release clears the hold before it reads
        // this: one of the two sees the other and exits.
        s->exit_asked.store(1);
        if (s->exit_held.load() == 0) app_exit_now();
        return;
    }
    s->stop_signal = sig;
}

void app_signals_hold_exit() { app_signal_state.exit_held.store(1); }

void app_signals_release_exit() {
    app_signal_state.exit_held.store(0);
    if (app_signal_state.exit_asked.load()) app_exit_now();
}

void app_signals_install() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = app_on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Restarted calls: a signal must not turn the mesh service's or the encoder's I/O
    // into errors; the frame loop looks at the flag once per frame.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

i32 app_signals_stop_requested() { return (i32)app_signal_state.stop_signal; }
