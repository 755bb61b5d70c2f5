// Engine messages into Python's logging: logger "clothsim", at the message's level, so
// that users silence them (setLevel, a filter) or capture them (a handler) as they do
// any library's. With logging unconfigured, Python's last-resort handler still shows
// warnings and errors on standard error, as the engine printed them.
#include <pybind11/pybind11.h>

#include <cstdio>

#include "physics/core/physics_log.h"

namespace py = pybind11;

static void py_log_sink(PhysLogLevel level, const char *message, void *) {
    if (!Py_IsInitialized()) {
        fprintf(stderr, "%s\n", message);
        return;
    }
    // Steps run without the GIL, some on pool threads: take it for the call.
    py::gil_scoped_acquire gil;
    static const int kLevels[] = {10, 20, 30, 40};  // logging.DEBUG, INFO, WARNING, ERROR
    int python_level = kLevels[level <= PHYS_LOG_ERROR ? level : PHYS_LOG_ERROR];
    try {
        py::module_::import("logging").attr("getLogger")("clothsim").attr("log")(python_level, "%s", message);
    } catch (py::error_already_set &) {
        // A failing handler must not unwind through the engine's step: the message is lost.
    }
}

void py_register_log(py::module_ &m) {
    (void)m;
    phys_log_set_sink(py_log_sink, nullptr);
    // The interpreter goes before the process does: messages after that go to stderr.
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { phys_log_set_sink(nullptr, nullptr); }));
}
