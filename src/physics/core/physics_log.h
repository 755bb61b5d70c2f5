// Engine messages: one function every physics line goes through, so an embedding
// program can route them (the Python module hands them to its `logging`). Without a
// sink they go to standard error, one line each, as the program has always shown them.
#pragma once

#include "common/common_types.h"

enum PhysLogLevel : u32 {
    PHYS_LOG_DEBUG = 0,    // diagnostics switched on by environment variables
    PHYS_LOG_INFO = 1,     // what the engine did (grip locks)
    PHYS_LOG_WARNING = 2,  // input the builders corrected (overlapping particles, capped rings)
    PHYS_LOG_ERROR = 3,    // a fault the engine stops on
};

// Receives each message without its trailing newline. May be called from any thread
// that steps a world, several at once.
typedef void (*PhysLogSink)(PhysLogLevel level, const char *message, void *user);

// Null restores the default (standard error).
void phys_log_set_sink(PhysLogSink sink, void *user);
void phys_log(PhysLogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));
