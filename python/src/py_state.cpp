// Saving and restoring everything a step reads: World.get_state / set_state and the
// fold task's, as bytes. Restoring writes the records back value for value, so a world
// continues from a restored state with the very bits it had when the state was taken.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

#include "physics/core/physics_state.h"
#include "py_fold_task.h"
#include "py_world.h"

// ---- writing and reading bytes -------------------------------------------------------

struct StateWriter {
    // A string used as a byte buffer: it may hold zero bytes, so its length must come from size(),
    // not from a terminator.
    std::string out;
    void bytes(const void *p, u64 n) { out.append((const char *)p, n); }
    template <typename T>
    void value(const T &v) {
        // Copies the value's memory as it lies, so the format follows the type's layout and the
        // machine's byte order. Only plain types without pointers of their own belong here.
        bytes(&v, sizeof v);
    }
};

struct StateReader {
    // Held by reference: the string must outlive the reader and every pointer that bytes()
    // returns.
    const std::string &in;
    u64 at = 0;
    const char *bytes(u64 n) {
        // Compares with what is left instead of adding n to `at`, which could overflow. With 100
        // bytes and `at` at 96, a read of 8 is refused because only 4 remain. `at` therefore never
        // passes the end.
        if (n > in.size() - at) throw py::value_error("state: truncated or not a clothsim state");
        const char *p = in.data() + at;
        at += n;
        return p;
    }
    template <typename T>
    T value() {
        T v;
        // Copied out because a value may start at any offset in the string, where reading it
        // through a cast pointer could be misaligned.
        memcpy(&v, bytes(sizeof v), sizeof v);
        return v;
    }
};

// The engine's state of the world, then the module's own part of it (the time).
static void py_world_state_write(StateWriter &s, const PyWorldState *ws) {
    u64 n = phys_world_state_bytes(ws->world);
    // Appends after whatever is already in the buffer. The data pointer is taken after the resize,
    // since growing may move the buffer.
    size_t at = s.out.size();
    s.out.resize(at + n);
    phys_world_state_write(ws->world, (u8 *)s.out.data() + at);
    s.value(ws->time);
}

struct WorldStateRead {
    // Points into the state string and is not a copy, so it must be applied while that string is
    // alive.
    const u8 *world;
    f64 time;
};

// Reads and checks a world state for `ws` without changing it.
static WorldStateRead py_world_state_check(StateReader &r, const PyWorldState *ws) {
    char error[512];
    // The engine gets all the remaining bytes and returns how many are its own; 0 means refused,
    // with the reason in `error`. That length is what locates the time stored behind its part.
    u64 n = phys_world_state_check(ws->world, (const u8 *)r.in.data() + r.at, r.in.size() - r.at, error,
                                   sizeof error);
    if (n == 0) throw py::value_error(error);
    WorldStateRead out;
    out.world = (const u8 *)r.bytes(n);
    out.time = r.value<f64>();
    return out;
}

// Has no checks of its own: call it only with a result of py_world_state_check for the same world,
// and after the rest of the string has been accepted.
static void py_world_state_apply(PyWorldState *ws, const WorldStateRead &read) {
    phys_world_state_read(ws->world, read.world);
    ws->time = read.time;
}

// ---- the fold task's own part ----------------------------------------------------------

struct FoldTaskSaved {
    // The struct is saved as raw memory, so the order and types of its fields are the format.
    // Changing them makes fold states saved earlier unreadable or misread.
    GripLock lock1, lock2;
    f32 finger_angle, finger_angle_target;
    i32 grip_state;
    f32 scene_clock, last_status_time;
    f32 clock;
    u32 seed, ended;
    u32 close[2];
    f32 opening[2];
    u32 lock_tried[2];
};

static py::bytes py_fold_get_state(const PyFoldTask &t) {
    if (!t.state) throw std::runtime_error("FoldTask: call reset() first");
    py_world_check_idle(t.state.get());
    StateWriter s;
    // The world's part comes first and the task's fields follow; py_fold_set_state reads them in
    // the same order.
    py_world_state_write(s, t.state.get());
    FoldTaskSaved f = {};
    f.lock1 = t.scene.lock1, f.lock2 = t.scene.lock2;
    f.finger_angle = t.scene.finger_angle, f.finger_angle_target = t.scene.finger_angle_target;
    f.grip_state = t.scene.grip_state;
    f.scene_clock = t.scene.clock, f.last_status_time = t.scene.last_status_time;
    f.clock = t.clock, f.seed = t.seed, f.ended = t.ended;
    for (int i = 0; i < 2; i++)
        f.close[i] = t.drive[i].close, f.opening[i] = t.drive[i].opening,
        f.lock_tried[i] = t.drive[i].lock_tried;
    s.value(f);
    return py::bytes(s.out);
}

static void py_fold_set_state(PyFoldTask &t, const std::string &state) {
    if (!t.state) throw std::runtime_error("FoldTask: call reset() first");
    py_world_check_idle(t.state.get());
    // The world's part, the task's fields and the total length are all read and checked before the
    // first write, so a refused state leaves the task as it was.
    StateReader r{state};
    WorldStateRead world = py_world_state_check(r, t.state.get());
    FoldTaskSaved f = r.value<FoldTaskSaved>();
    if (r.at != state.size()) throw py::value_error("state: has trailing bytes");
    py_world_state_apply(t.state.get(), world);
    t.scene.lock1 = f.lock1, t.scene.lock2 = f.lock2;
    t.scene.finger_angle = f.finger_angle, t.scene.finger_angle_target = f.finger_angle_target;
    t.scene.grip_state = f.grip_state;
    t.scene.clock = f.scene_clock, t.scene.last_status_time = f.last_status_time;
    t.clock = f.clock, t.seed = f.seed, t.ended = f.ended != 0;
    // Each drive is replaced whole, so a field not named here goes back to its default instead of
    // keeping its value from before the restore.
    for (int i = 0; i < 2; i++)
        t.drive[i] =
            FoldGripperDrive{.close = f.close[i], .opening = f.opening[i], .lock_tried = f.lock_tried[i]};
}

// ---- pickling worlds -------------------------------------------------------------------

static const char *const kBuildMethods[] = {"add_cloth_grid", "add_cloth_mesh", "add_soft_body", "add_box",
                                            "add_sphere",     "add_gripper",    "remove"};

// Wraps a builder so that each successful call is noted in the world's build log.
static void py_log_builder(py::class_<PyWorld> &world, const char *name) {
    // Fetched before the attribute is replaced, so the wrapper calls the real builder and not
    // itself.
    py::object original = world.attr(name);
    std::string method = name;
    py::cpp_function logged(
        [original, method](py::object self, py::args args, py::kwargs kwargs) {
            // Runs first: if the builder raises, the exception leaves before anything is logged.
            py::object result = original(self, *args, **kwargs);
            PyWorld &w = self.cast<PyWorld &>();
            py::object pickle = py::module_::import("pickle");
            // The argument of remove is an object of this world, so its id is logged in its place;
            // builders log their arguments as given.
            py::object what =
                method == "remove" ? py::object(py::make_tuple(args[0].attr("id"))) : py::object(args);
            // Pickled at once, so arrays the caller changes later do not alter the log.
            py::bytes entry = pickle.attr("dumps")(py::make_tuple(method, what, kwargs), 4);
            w.state->build_log.push_back(entry.cast<std::string>());
            return result;
        },
        py::name(name), py::is_method(world),
        py::doc(py::str(original.attr("__doc__")).cast<std::string>().c_str()));
    py::setattr(world, name, logged);
}

static py::object py_world_from_log(py::list log, py::bytes state) {
    py::module_ m = py::module_::import("clothsim._clothsim");
    py::object pickle = py::module_::import("pickle");
    py::object w = m.attr("World")();
    py::list objects;
    // Replays the calls in their logged order, because a state is refused by a world whose objects
    // were added in another order.
    for (py::handle entry : log) {
        py::tuple call = pickle.attr("loads")(entry);
        std::string method = call[0].cast<std::string>();
        if (method == "remove") {
            w.attr("remove")(objects[call[1].cast<py::tuple>()[0].cast<size_t>()]);
            objects.append(py::none());
        } else {
            objects.append(w.attr(method.c_str())(*call[1].cast<py::tuple>(), **call[2].cast<py::dict>()));
        }
    }
    // Must come last: the state is checked against the world's objects, which exist only after the
    // replay. It also brings back the settings and time, which is why World() above needs no
    // arguments.
    w.attr("set_state")(state);
    return w;
}

// ---- registration ----------------------------------------------------------------------

void py_register_state(py::module_ &m) {
    py::class_<PyWorld> world = py::reinterpret_borrow<py::class_<PyWorld>>(m.attr("World"));
    world.def(
        "get_state",
        [](const PyWorld &w) {
            py_world_check_idle(w.state.get());
            StateWriter s;
            py_world_state_write(s, w.state.get());
            return py::bytes(s.out);
        },
        "Everything a step reads (particles, bodies, shapes' filters and frictions, constraint "
        "multipliers and parameters, grippers, settings, time, the generator) as bytes. "
        "set_state(state) restores it bit for bit.");
    world.def(
        "set_state",
        [](PyWorld &w, const std::string &state) {
            py_world_check_idle(w.state.get());
            StateReader r{state};
            WorldStateRead read = py_world_state_check(r, w.state.get());
            // Refuses a fold task's state, which starts with a valid world part but has the task's
            // fields behind it.
            if (r.at != state.size()) throw py::value_error("state: has trailing bytes");
            py_world_state_apply(w.state.get(), read);
        },
        py::arg("state"),
        "Restores a state from get_state(). Raises ValueError, changing nothing, for a state taken "
        "from a world of another shape (other objects, or the same added in another order).");

    // Needs the builders already defined on World, and must run once: wrapping again would log
    // each call twice.
    for (const char *name : kBuildMethods) py_log_builder(world, name);
    m.def("_world_from_log", &py_world_from_log);
    // Pickle stores the returned function and arguments and calls the one with the other on
    // loading. The log rebuilds the objects, then the state sets their values.
    world.def("__reduce__", [](py::object self) {
        PyWorld &w = self.cast<PyWorld &>();
        py_world_check_idle(w.state.get());
        py::list log;
        // Turned into bytes explicitly, because a std::string would otherwise convert to a Python
        // str and fail on bytes that are not UTF-8.
        for (const std::string &entry : w.state->build_log) log.append(py::bytes(entry));
        StateWriter s;
        py_world_state_write(s, w.state.get());
        // Through the package's Python function: a compiled function does not pickle.
        return py::make_tuple(py::module_::import("clothsim").attr("_world_from_log"),
                              py::make_tuple(log, py::bytes(s.out)));
    });

    py::class_<PyFoldTask, std::shared_ptr<PyFoldTask>> core =
        py::reinterpret_borrow<py::class_<PyFoldTask, std::shared_ptr<PyFoldTask>>>(m.attr("_FoldCore"));
    core.def("get_state", &py_fold_get_state);
    core.def("set_state", &py_fold_set_state, py::arg("state"));
    core.def_property_readonly("max_time", [](const PyFoldTask &t) { return (double)t.max_time; });
    // False until the task has a world; get_state and set_state raise until then.
    core.def_property_readonly("started", [](const PyFoldTask &t) { return t.state != nullptr; });
}
