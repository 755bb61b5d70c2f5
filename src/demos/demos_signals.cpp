// Interruption by signal.
#include "demos/demos_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

// Written only by the handler; the one piece of state a handler can share safely.
static volatile sig_atomic_t app_stop_signal = 0;

static void app_on_stop_signal(int sig) {
    if (app_stop_signal && sig == SIGINT) {
        // Asked twice: the user does not want to wait for the files.
        static const char text[] = "\nInterrupted again: exiting at once\n";
        ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
        (void)ignored;
        _exit(128 + SIGINT);
    }
    app_stop_signal = sig;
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

i32 app_signals_stop_requested() { return (i32)app_stop_signal; }
