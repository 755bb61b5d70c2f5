// Stepping several worlds or tasks at once on a pool of threads, without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "py_arrays.h"
#include "py_checks.h"
#include "py_fold_task.h"
#include "py_world.h"

// Runs job(0..count-1) on up to `threads` threads (the caller's included). Each job
// touches one world only, so the order in which threads take them does not matter.
static void py_run_parallel(size_t count, size_t threads, const std::function<void(size_t)> &job) {
    if (threads == 0) threads = phys_threads_available();
    if (threads > count) threads = count;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < count; i = next++) job(i);
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; t++) pool.emplace_back(worker);
    worker();
    for (std::thread &t : pool) t.join();
}

// 0: one per core.
static size_t py_thread_count(py::handle threads) {
    return (size_t)py_int(threads, "threads", 0, PY_MAX_THREADS);
}

// While worlds are stepped side by side, each steps on its share of the threads, so that
// the threads of all of them together are those asked for: `threads` (0: the cores the
// process may use) over the worlds stepped at once. Each world's own count comes back
// when the guard goes; results do not depend on either.
struct PyThreadShare {
    std::vector<PhysWorld *> worlds;
    std::vector<u32> own;
    PyThreadShare(const std::vector<PyWorldState *> &states, size_t threads) {
        if (threads == 0) threads = phys_threads_available();
        size_t at_once = states.size() < threads ? states.size() : threads;
        u32 share = at_once ? (u32)(threads / at_once) : 1u;
        if (share < 1) share = 1;
        for (PyWorldState *s : states) {
            worlds.push_back(s->world);
            own.push_back(phys_world_threads(s->world));
            phys_world_set_threads(s->world, share);
        }
    }
    ~PyThreadShare() {
        for (size_t i = 0; i < worlds.size(); i++) phys_world_set_threads(worlds[i], own[i]);
    }
};

static void py_step_many(const std::vector<py::object> &worlds,
                         const std::vector<std::shared_ptr<PyFoldTask>> &tasks, py::object frames,
                         py::object threads, py::object dt) {
    u32 frame_count = (u32)py_int(frames, "frames", 0, PY_MAX_FRAMES);
    f32 step_dt = py_finite(dt, "dt", 1);
    size_t thread_count = py_thread_count(threads);
    std::vector<PyWorldState *> states;
    for (const py::object &w : worlds) {
        if (!py::isinstance<PyWorld>(w))
            throw py::type_error("step_many: expected World or FoldTask objects");
        states.push_back(w.cast<PyWorld &>().state.get());
    }
    for (const auto &t : tasks) {
        if (!t->state) throw std::runtime_error("step_many: a FoldTask was never reset");
        if (t->ended) throw std::runtime_error("step_many: a FoldTask's episode has ended; call reset()");
        states.push_back(t->state.get());
    }
    std::vector<FoldTaskAction> holds;
    for (const auto &t : tasks) holds.push_back(fold_task_hold(t.get()));
    PyBusyGuard guard(states);  // also refuses a world listed twice
    PyThreadShare share(states, thread_count);
    size_t world_count = worlds.size();
    py::gil_scoped_release release;
    py_run_parallel(states.size(), thread_count, [&](size_t i) {
        if (i < world_count) {
            py_world_advance(states[i], step_dt, frame_count);
            return;
        }
        PyFoldTask *t = tasks[i - world_count].get();
        for (u32 f = 0; f < frame_count && !t->ended; f++) fold_task_frame(t, &holds[i - world_count]);
    });
}

static void py_step_tasks(const std::vector<std::shared_ptr<PyFoldTask>> &tasks, py::object actions,
                          py::object threads) {
    size_t thread_count = py_thread_count(threads);
    size_t n = tasks.size();
    std::vector<FoldTaskAction> chosen(n);
    py::array a = py::module_::import("numpy").attr("asarray")(actions);
    if (a.ndim() != 3 || (size_t)a.shape(0) != n || a.shape(1) != 2 || a.shape(2) != 4)
        throw py::value_error("actions: expected shape (" + std::to_string(n) + ", 2, 4), got " +
                              std::string(py::str(py::tuple(a.attr("shape")))));
    std::vector<PyWorldState *> states;
    for (size_t i = 0; i < n; i++) {
        PyFoldTask *t = tasks[i].get();
        if (!t->state) throw std::runtime_error("a FoldTask was never reset");
        if (t->ended) throw std::runtime_error("a FoldTask's episode has ended; call reset()");
        states.push_back(t->state.get());
    }
    for (size_t i = 0; i < n; i++) {
        PyFoldTask *t = tasks[i].get();
        if (t->scripted) {
            chosen[i] = fold_task_hold(t);
            continue;
        }
        chosen[i] = fold_task_action_from(a[py::int_(i)]);
    }
    PyBusyGuard guard(states);
    PyThreadShare share(states, thread_count);
    py::gil_scoped_release release;
    py_run_parallel(n, thread_count, [&](size_t i) { fold_task_frame(tasks[i].get(), &chosen[i]); });
}

void py_register_step_many(py::module_ &m) {
    m.def("_step_many", &py_step_many, py::arg("worlds"), py::arg("tasks"), py::arg("frames"),
          py::arg("threads"), py::arg("dt"));
    m.def("_step_tasks", &py_step_tasks, py::arg("tasks"), py::arg("actions"), py::arg("threads"));
}
