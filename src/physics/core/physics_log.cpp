// Engine messages: formatted once, handed to the sink or written to standard error.
#include "physics/core/physics_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

// The sink and its user pointer change together: read and written under the lock.
struct PhysLogState {
    std::mutex lock;
    PhysLogSink sink;
    void *user;
};
static PhysLogState g_phys_log;

void phys_log_set_sink(PhysLogSink sink, void *user) {
    std::lock_guard<std::mutex> hold(g_phys_log.lock);
    g_phys_log.sink = sink;
    g_phys_log.user = sink ? user : nullptr;
}

void phys_log(PhysLogLevel level, const char *format, ...) {
    char small[256];
    std::vector<char> large;
    const char *text = small;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length >= (int)sizeof small) {
        // Never cut a message: paths and names in it may be long.
        large.resize((size_t)length + 1);
        vsnprintf(large.data(), large.size(), format, again);
        text = large.data();
    }
    va_end(again);
    if (length < 0) text = format;

    PhysLogSink sink;
    void *user;
    {
        std::lock_guard<std::mutex> hold(g_phys_log.lock);
        sink = g_phys_log.sink;
        user = g_phys_log.user;
    }
    if (sink) {
        sink(level, text, user);
        return;
    }
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
}
