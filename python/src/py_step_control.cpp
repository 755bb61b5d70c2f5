// World.step's frame loop as Python sees it: Ctrl-C between frames and an optional
// progress report, without holding the GIL while a frame is stepped.
#include <pybind11/pybind11.h>

#include <string>

#include "py_arrays.h"
#include "py_checks.h"
#include "py_world.h"

// What the loop reports progress to: a tqdm bar it made (closed at the end) or the
// caller's function(frames_done, frames).
struct PyStepProgress {
    py::object bar;
    py::object callback;
    PyStepProgress(py::object progress, u32 frames) {
        if (progress.is_none() || (py::isinstance<py::bool_>(progress) && !progress.cast<bool>())) return;
        if (py::isinstance<py::bool_>(progress)) {
            py::module_ tqdm;
            try {
                tqdm = py::module_::import("tqdm");
            } catch (py::error_already_set &) {
                throw py::value_error("progress=True: needs tqdm (Debian's python3-tqdm)");
            }
            bar = tqdm.attr("tqdm")(py::arg("total") = frames, py::arg("unit") = "frame",
                                    py::arg("desc") = "step", py::arg("leave") = false);
        } else if (PyCallable_Check(progress.ptr())) {
            callback = progress;
        } else {
            throw py::type_error("progress: expected None, a bool or a function(frames_done, frames)");
        }
    }
    ~PyStepProgress() {
        if (bar) bar.attr("close")();
    }
};

// Steps `frames` frames with the GIL released; between frames takes the GIL to let
// Python's signal handlers run (Ctrl-C raises KeyboardInterrupt after the frame that
// was running) and to report progress. The world's time counts the frames made.
static void py_step_frames(PyWorldState *s, f32 dt, u32 frames, PyStepProgress &progress, u32 report_every) {
    py::gil_scoped_release release;
    for (u32 f = 0; f < frames; f++) {
        py_world_advance(s, dt, 1);
        bool report = (progress.bar || progress.callback) && ((f + 1) % report_every == 0 || f + 1 == frames);
        if (f + 1 == frames && !report) break;
        py::gil_scoped_acquire held;
        if (report) {
            u32 done = f + 1;
            if (progress.bar)
                progress.bar.attr("update")(done % report_every ? done % report_every : report_every);
            else
                progress.callback(done, frames);
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

static void py_step_checked(PyWorld &w, py::object dt, py::object frame_count, py::object progress) {
    f32 step_dt = py_finite(dt, "dt", 1);
    const u32 frames = (u32)py_int(frame_count, "frames", 0, PY_MAX_FRAMES);
    PyStepProgress report(progress, frames);
    PyBusyGuard guard({w.state.get()});
    // A bar is redrawn a hundred times at most; a function hears of every frame.
    u32 every = report.bar && frames > 100 ? frames / 100 : 1;
    py_step_frames(w.state.get(), step_dt, frames, report, every);
}

void py_register_step_control(py::module_ &m) {
    py::class_<PyWorld> world = py::reinterpret_borrow<py::class_<PyWorld>>(m.attr("World"));
    // Replaces the plain loop's method (a second def would only add an overload).
    py::setattr(
        world, "step",
        py::cpp_function(&py_step_checked, py::name("step"), py::is_method(world), py::arg("dt") = 1.0 / 60.0,
                         py::arg("frames") = 1, py::kw_only(), py::arg("progress") = py::none(),
                         "Advances the world by `frames` steps of `dt` seconds (dt > 0). Releases the GIL "
                         "while stepping; other threads may step other worlds meanwhile. Ctrl-C (any "
                         "signal handler that raises) stops it after the frame being made: "
                         "KeyboardInterrupt, with `time` and every record at the end of the last whole "
                         "frame. `progress`: True draws a tqdm bar; a function(frames_done, frames) is "
                         "called after every frame."));
}
