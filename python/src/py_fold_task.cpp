// The fold task's engine side: scene, gripper commands, observation and reward.
#include "py_fold_task.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>

#include "physics/core/physics_particle_view.h"
#include "py_arrays.h"
#include "py_checks.h"

// Palms stay over the table, above its top.
static const Vec3 kPalmLow = {-6.0f, 0.35f, -3.0f};
// Both corners are also what Python reads as palm_low and palm_high, so an edit here moves the
// limit and the published value together.
static const Vec3 kPalmHigh = {6.0f, 3.0f, 5.0f};

// Builds a new world state and swaps it in instead of clearing the old one, so an array from
// positions_view that shares the old state still has valid memory. The seed is read from the task
// and must be set before the call. The recorder list is left alone, so recorders go on with the
// new world.
void fold_task_reset(PyFoldTask *t) {
    t->scene.quiet = 1;
    PyWorldRef s = std::make_shared<PyWorldState>();
    s->world = fold_scene_build(&t->scene, t->seed);
    t->state = s;
    // Without these lines step() would keep refusing because of the last episode's `ended`, and a
    // None action would repeat that episode's grasps through fold_task_hold.
    t->clock = 0.0f;
    t->ended = false;
    t->drive[0] = t->drive[1] = FoldGripperDrive{};
}

// Only the grasps are filled in, from the same drive records that fold_scene_drive_gripper is
// given; the moves stay zero from the initialiser.
FoldTaskAction fold_task_hold(const PyFoldTask *t) {
    FoldTaskAction a{};
    a.close[0] = t->drive[0].close;
    a.close[1] = t->drive[1].close;
    return a;
}

// The palm moves by the action, within the task's box.
static void fold_task_drive_gripper(PyFoldTask *t, u32 i, Vec3 move, u32 close) {
    PhysWorld *world = t->state->world;
    // The target starts from the palm position read from the world this frame, not from the
    // previous target, so a palm that lags behind its commands does not build up a growing offset.
    Vec3 p = vec3_add(phys_gripper_palm_position(world, fold_scene_gripper(&t->scene, i)), move);
    // Clamps each axis on its own: a palm at y = 0.352 moved by -0.005 would reach 0.347 and is
    // put at 0.35, while its x and z moves go through unchanged.
    p = vec3_max(kPalmLow, vec3_min(kPalmHigh, p));
    fold_scene_drive_gripper(world, &t->scene, i, &t->drive[i], p, close);
}

// Tests neither `ended` nor a missing state, so callers must do both first, as step() does.
// Commands go in before the world steps and therefore act within the same frame.
void fold_task_frame(PyFoldTask *t, const FoldTaskAction *action) {
    PhysWorld *world = t->state->world;
    if (t->scripted) {
        fold_scene_update(world, &t->scene, t->clock);
    } else {
        // The scripted branch hands the clock to fold_scene_update; here the scene has to be given
        // the time directly, before the grippers are driven.
        t->scene.clock = t->clock;
        for (u32 i = 0; i < 2; i++) fold_task_drive_gripper(t, i, action->move[i], action->close[i]);
    }
    phys_world_step(world, PY_FRAME_DT);
    // Advanced after the step, so the commands above saw the time at the start of the frame, while
    // the state's time and the recorders below get the time at its end.
    t->clock += PY_FRAME_DT;
    t->state->time = (f64)t->clock;
    // The frame that reaches max_time is still stepped and recorded in full; it is the next step()
    // that raises. A max_time shorter than one frame therefore still gives one frame.
    if (t->clock >= t->max_time) t->ended = true;
    if (!t->recorders.items.empty()) py_recorders_frame(&t->recorders);
}

// ---- Python side -----------------------------------------------------------------

FoldTaskAction fold_task_action_from(py::handle obj) {
    // Lists and nested tuples are accepted as well as arrays. The dtype kind is tested before the
    // conversion to double so that strings, complex numbers and objects get an error naming their
    // dtype; booleans pass, which suits the grasp column.
    py::array a = py::module_::import("numpy").attr("asarray")(obj);
    if (a.dtype().kind() != 'f' && a.dtype().kind() != 'i' && a.dtype().kind() != 'u' &&
        a.dtype().kind() != 'b')
        throw py::type_error("action: expected numbers, got dtype " + py::str(a.dtype()).cast<std::string>());
    // Asking for C order makes row i start at data() + 4 * i even when the caller passes a
    // transposed or strided array. Leaving out forcecast limits numpy to safe casts; a refused
    // cast gives a null array, tested next.
    py::array_t<double, py::array::c_style> d = py::array_t<double, py::array::c_style>::ensure(a);
    if (!d) throw py::type_error("action: cannot be read as float64 values");
    if (d.ndim() != 2 || d.shape(0) != 2 || d.shape(1) != 4) {
        throw py::value_error("action: expected shape (2, 4) (per gripper dx, dy, dz, grasp), got " +
                              std::string(py::str(py::tuple(a.attr("shape")))));
    }
    FoldTaskAction out{};
    const f32 max_move = FOLD_TASK_PALM_SPEED * PY_FRAME_DT;
    for (int i = 0; i < 2; i++) {
        const double *r = d.data() + 4 * i;
        for (int k = 0; k < 4; k++) {
            if (!std::isfinite(r[k])) throw py::value_error("action: contains NaN or infinity");
            // A float32 infinity here would become NaN when the move is clipped.
            if (!std::isfinite((f32)r[k]))
                throw py::value_error("action: entry [" + std::to_string(i) + ", " + std::to_string(k) +
                                      "] is beyond float32's range (largest magnitude 3.4028235e+38)");
        }
        Vec3 m = {(f32)r[0], (f32)r[1], (f32)r[2]};
        f32 len = vec3_length(m);
        // Scales the whole vector instead of clipping each axis, which keeps the direction: a move
        // of (3, 0, 4) times max_move has length 5 times max_move and becomes (0.6, 0, 0.8) times
        // max_move. A zero move never reaches the division.
        if (len > max_move) m = vec3_scale(m, max_move / len);
        out.move[i] = m;
        // The grasp is a threshold, not a force: 0.49 opens, 0.5 and True close, and values
        // outside 0 to 1 are accepted on the same rule.
        out.close[i] = r[3] >= 0.5;
    }
    return out;
}

// Needed by every binding that reaches through `state`, which is null until the first reset.
// Properties that read only the task's own fields, such as `time`, work without it.
static void fold_task_check(const PyFoldTask &t) {
    if (!t.state) throw std::runtime_error("FoldTask: call reset() first");
}

void py_register_fold_task(py::module_ &m) {
    py::class_<PyFoldTask, std::shared_ptr<PyFoldTask>>(m, "_FoldCore",
                                                        "Engine side of clothsim.FoldTask (use that class).")
        .def(py::init([](py::object scripted, py::object max_time) {
                 auto t = std::make_shared<PyFoldTask>();
                 t->scripted = py_bool(scripted, "scripted");
                 t->max_time = py_finite(max_time, "max_time", 1);
                 return t;
             }),
             py::arg("scripted"), py::arg("max_time"))
        .def(
            "reset",
            [](PyFoldTask &t, py::object seed) {
                // The first reset has no state to check. Later ones must not replace a world that
                // another thread is still stepping without the GIL.
                if (t.state) py_world_check_idle(t.state.get());
                // A bad seed raises here, before the running episode is touched.
                t.seed = (u32)py_int(seed, "seed", 0, 0xFFFFFFFFll);
                fold_task_reset(&t);
            },
            py::arg("seed"))
        .def(
            "step",
            [](PyFoldTask &t, py::object action) {
                fold_task_check(t);
                if (t.ended) throw std::runtime_error("FoldTask: the episode has ended; call reset()");
                // A scripted task ignores its action without checking it. The conversion reads
                // Python objects, so it has to finish before the GIL is released below.
                FoldTaskAction a =
                    t.scripted || action.is_none() ? fold_task_hold(&t) : fold_task_action_from(action);
                // Declared before the release so that destruction runs the other way round: the
                // GIL is taken back first, then the guard ends.
                PyBusyGuard guard({t.state.get()});
                py::gil_scoped_release release;
                fold_task_frame(&t, &a);
            },
            py::arg("action"))
        .def("observation",
             [](const PyFoldTask &t) {
                 fold_task_check(t);
                 PhysWorld *w = t.state->world;
                 const PhysCloth &c = t.scene.cloth;
                 // A fresh copy that later steps leave alone, unlike positions_view.
                 py::array_t<float> cloth({(py::ssize_t)c.particle_count, (py::ssize_t)3});
                 float *d = cloth.mutable_data();
                 PhysParticleView view = phys_cloth_particle_view(w, &c);
                 for (u32 k = 0; k < c.particle_count; k++) {
                     Vec3 p = phys_particle_position(view, k);
                     d[3 * k] = p.x, d[3 * k + 1] = p.y, d[3 * k + 2] = p.z;
                 }
                 py::array_t<float> grippers({2, 3});
                 const PhysGripper *g[2] = {&t.scene.gripper1, &t.scene.gripper2};
                 for (int i = 0; i < 2; i++) {
                     Vec3 p = phys_gripper_palm_position(w, g[i]);
                     grippers.mutable_data()[3 * i] = p.x;
                     grippers.mutable_data()[3 * i + 1] = p.y;
                     grippers.mutable_data()[3 * i + 2] = p.z;
                 }
                 py::array_t<int8_t> grasp(2);
                 // Reports particles actually locked, not the command: a gripper told to close on
                 // empty air reads 0.
                 grasp.mutable_data()[0] = t.scene.lock1.count > 0;
                 grasp.mutable_data()[1] = t.scene.lock2.count > 0;
                 return py::make_tuple(cloth, grippers, grasp);
             })
        .def("reward",
             [](const PyFoldTask &t) {
                 fold_task_check(t);
                 // Negated so that a smaller fold distance gives a larger reward.
                 return -fold_scene_fold_distance(t.state->world, &t.scene);
             })
        .def("finite",
             [](const PyFoldTask &t) {
                 fold_task_check(t);
                 const PhysCloth &c = t.scene.cloth;
                 PhysParticleView view = phys_cloth_particle_view(t.state->world, &c);
                 for (u32 k = 0; k < c.particle_count; k++) {
                     Vec3 p = phys_particle_position(view, k);
                     if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return false;
                 }
                 return true;
             })
        .def("positions_view",
             [](const PyFoldTask &t) {
                 fold_task_check(t);
                 const PhysCloth &c = t.scene.cloth;
                 PhysParticleArray run =
                     phys_particle_array(phys_cloth_particle_view(t.state->world, &c), false);
                 // Passing the state as owner keeps that world's memory alive for as long as the
                 // array exists. After a reset the array still shows the old world, so callers
                 // need to ask for a new view.
                 return py_view_rows(run.first, c.particle_count, run.stride, t.state);
             })
        .def_property_readonly("time", [](const PyFoldTask &t) { return (double)t.clock; })
        .def_property_readonly("ended", [](const PyFoldTask &t) { return t.ended; })
        .def_property_readonly("scripted", [](const PyFoldTask &t) { return t.scripted; })
        .def_property_readonly(
            "locked",
            [](const PyFoldTask &t) { return py::make_tuple(t.scene.lock1.count, t.scene.lock2.count); })
        .def_property_readonly_static("rows", [](py::object) { return SCENE_CLOTH_ROWS; })
        .def_property_readonly_static("columns", [](py::object) { return SCENE_CLOTH_COLUMNS; })
        .def_property_readonly_static("palm_speed", [](py::object) { return FOLD_TASK_PALM_SPEED; })
        .def_property_readonly_static("frame_dt", [](py::object) { return PY_FRAME_DT; })
        .def_property_readonly_static("end_time", [](py::object) { return SCENE_END_TIME; })
        .def_property_readonly_static("palm_low", [](py::object) { return py_copy_vec3(kPalmLow); })
        .def_property_readonly_static("palm_high", [](py::object) { return py_copy_vec3(kPalmHigh); });
}
