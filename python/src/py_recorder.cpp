// clothsim.Recorder: the program's recording writer (capture_record) fed from Python
// worlds and fold tasks, so there is one writer of the format.
#include "py_recorder.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "capture/capture_record.h"
#include "demos/demos_fold_view.h"
#include "draw/draw_mesh.h"
#include "physics/core/physics_particle_view.h"
#include "py_fold_task.h"
#include "py_world.h"

namespace py = pybind11;

// The HDF5 library is not built for concurrent use: one write at a time in the process
// (step_many steps worlds on several threads).
static std::mutex py_record_lock;

// Exactly one of `world` and `task` is set. That reference also keeps the source alive, which
// `list` depends on, being a plain pointer into it.
struct PyRecorder {
    PyWorldRef world;                  // a World's recorder
    std::shared_ptr<PyFoldTask> task;  // or a task's (its world changes at every reset)
    CaptureRecord record{};
    std::string path;  // the record's own copy goes with its close
    bool open = false;
    u32 every = 1;
    u64 frame = 0;  // frames seen since the recorder was made
    std::vector<PhysHandle> particles;
    std::vector<f32> positions, velocities;
    // Zero stands for no gripper; such a slot is skipped when a frame is written.
    PhysHandle palms[2] = {0, 0};
    PyRecorderList *list = nullptr;
};

// Looked up on every use and not stored, because a task's reset replaces its world. Null is
// possible only for a task without a state.
static const PhysWorld *py_recorder_world(const PyRecorder *r) {
    return r->task ? (r->task->state ? r->task->state->world : nullptr) : r->world->world;
}

// Fills buffers that must already hold three floats per particle: particle 2 goes to entries 6, 7
// and 8. The constructor sizes them once, so a frame needs no resizing.
static void py_recorder_gather(PyRecorder *r) {
    const PhysWorld *w = py_recorder_world(r);
    PhysParticleView view = phys_particle_view(w, r->particles.data(), (u32)r->particles.size());
    for (u32 i = 0; i < r->particles.size(); i++) {
        Vec3 p = phys_particle_position(view, i), v = phys_particle_velocity(view, i);
        memcpy(&r->positions[3 * i], &p, sizeof p);
        memcpy(&r->velocities[3 * i], &v, sizeof v);
    }
}

static void py_recorder_append(PyRecorder *r) {
    const PhysWorld *w = py_recorder_world(r);
    if (!r->open || !w) return;
    py_recorder_gather(r);
    CaptureRecordFrame f = {};
    // A task's time is its own clock, which starts again at 0 on reset, so the times in one file
    // can go backwards.
    f.time = r->task ? (f64)r->task->clock : r->world->time;
    f.positions = r->positions.data();
    f.velocities = r->velocities.data();
    for (u32 g = 0; g < 2; g++) {
        const PhysBody *palm = r->palms[g] ? phys_body_view(w, r->palms[g]) : nullptr;
        // A missing palm leaves its row at the zeros of the initialiser, including an all-zero
        // orientation, which is not a valid rotation and tells readers that no gripper was there.
        if (!palm) continue;
        memcpy(f.gripper_positions[g], &palm->position, sizeof(Vec3));
        const Quat q = palm->orientation;
        f.gripper_orientations[g][0] = q.x, f.gripper_orientations[g][1] = q.y;
        f.gripper_orientations[g][2] = q.z, f.gripper_orientations[g][3] = q.w;
    }
    f.state = r->task ? r->task->scene.grip_state : 0;
    // Taken only after gathering: worlds stepped on several threads fill their own buffers in
    // parallel and wait for each other just for the write.
    std::lock_guard<std::mutex> one(py_record_lock);
    if (!capture_record_append(&r->record, &f)) {
        // After a failed write the file is closed and later frames are skipped. The recorder stays
        // in the list, because py_recorders_frame is looping over that list right now and an erase
        // would invalidate the loop.
        capture_record_close(&r->record);
        r->open = false;
    }
}

void py_recorders_frame(PyRecorderList *list) {
    for (PyRecorder *r : list->items)
        if (++r->frame % r->every == 0) py_recorder_append(r);
}

// Can be called repeatedly: close(), the end of a with block and the destructor all come here, and
// a second call finds no list and no open record. Leaving the list first means that no later step
// reaches this recorder.
static void py_recorder_close(PyRecorder *r) {
    if (r->list) {
        auto &items = r->list->items;
        items.erase(std::remove(items.begin(), items.end(), r), items.end());
        r->list = nullptr;
    }
    // False after a failed write, which has already closed the record.
    if (r->open) {
        std::lock_guard<std::mutex> one(py_record_lock);
        capture_record_close(&r->record);
        r->open = false;
    }
}

// The object Python owns. Its destructor closes the recorder, so dropping the last reference
// completes the file and takes the raw pointer out of the source's list.
struct PyRecorderHandle {
    std::unique_ptr<PyRecorder> r;
    ~PyRecorderHandle() {
        if (r) py_recorder_close(r.get());
    }
};

static std::shared_ptr<PyRecorderHandle> py_recorder_new(py::object source, py::object path_like,
                                                         long every) {
    // Zero would divide by zero in the frame count, and a negative value would turn into a huge
    // unsigned one.
    if (every < 1) throw py::value_error("every: must be >= 1");
    // Accepts a str or a path object; anything without a file system path raises TypeError.
    std::string path = py::module_::import("os").attr("fspath")(path_like).cast<std::string>();
    auto h = std::make_shared<PyRecorderHandle>();
    h->r = std::make_unique<PyRecorder>();
    PyRecorder *r = h->r.get();
    r->every = (u32)every;
    std::vector<u32> triangles;
    const PhysWorld *w = nullptr;
    f64 substeps = 0, gravity = 0;
    py::object core = py::none();
    // A task arrives as its Python wrapper, with the engine side in `_core`. A source without that
    // attribute leaves `core` as None and falls through to the World test.
    if (py::hasattr(source, "_core")) core = source.attr("_core");
    if (py::isinstance<PyFoldTask>(core)) {
        r->task = core.cast<std::shared_ptr<PyFoldTask>>();
        // Before a reset there are no particles to size the buffers by.
        if (!r->task->state) throw std::runtime_error("Recorder: call the task's reset() first");
        py_world_check_idle(r->task->state.get());
        const GripperScene &scene = r->task->scene;
        r->particles.assign(scene.cloth.particles, scene.cloth.particles + scene.cloth.particle_count);
        // Room for two triangles, six indices, per grid cell: 3 by 3 vertices make 4 cells and 24
        // indices. The next line cuts the list to the number actually written.
        triangles.resize((SCENE_CLOTH_COLUMNS - 1) * (SCENE_CLOTH_ROWS - 1) * 6);
        triangles.resize(cloth_mesh_build_indices(triangles.data(), SCENE_CLOTH_COLUMNS, SCENE_CLOTH_ROWS));
        r->palms[0] = scene.gripper1.palm;
        r->palms[1] = scene.gripper2.palm;
        r->list = &r->task->recorders;
    } else if (py::isinstance<PyWorld>(source)) {
        r->world = source.cast<PyWorld &>().state;
        py_world_check_idle(r->world.get());
        // Every cloth and soft-body skin, one after another; the first two grippers.
        u32 grippers = 0;
        for (const PyDrawnObject &o : r->world->drawn) {
            if (o.removed) continue;
            if (o.particle_count) {
                // Read before the insert, since it is the offset of this object's first particle.
                // After an object of 100 particles, triangle index 5 of the next one becomes 105.
                u32 base = (u32)r->particles.size();
                r->particles.insert(r->particles.end(), o.particles, o.particles + o.particle_count);
                for (u32 k : o.triangles) triangles.push_back(base + k);
            }
            // Three bodies mark an object as a gripper, and the first of them is taken as the
            // palm. Further grippers are left out because a frame has two slots.
            if (o.body_count == 3 && grippers < 2) r->palms[grippers++] = o.bodies[0];
        }
        r->list = &r->world->recorders;
    } else {
        throw py::type_error("Recorder: expected a World or a FoldTask, got " +
                             py::str(source.get_type().attr("__name__")).cast<std::string>());
    }
    w = py_recorder_world(r);
    substeps = (f64)w->settings.substeps;
    gravity = w->settings.gravity_y;
    // An error from here on destroys the handle, whose close searches the list for a recorder not
    // yet added and finds nothing to erase.
    if (r->particles.empty())
        throw py::value_error("Recorder: the world has no cloth or soft body to record");
    r->positions.resize(3 * r->particles.size());
    r->velocities.resize(3 * r->particles.size());
    // Run once before opening so that the rest positions are the particles' places at this moment.
    py_recorder_gather(r);
    // `dt` is the length of one stepped frame, not the gap between recorded ones: with every = 4,
    // neighbouring records lie four `dt` apart.
    const CaptureAttribute attributes[] = {
        {"dt", PY_FRAME_DT, 0},
        {"substeps", substeps, 1},
        {"gravity_y", gravity, 0},
        {"record_every", (f64)every, 1},
    };
    CaptureRecordDesc desc = {};
    desc.particle_count = (u32)r->particles.size();
    desc.rest_positions = r->positions.data();
    desc.triangle_count = (u32)(triangles.size() / 3);
    desc.triangles = triangles.data();
    desc.attributes = attributes;
    desc.attribute_count = sizeof attributes / sizeof attributes[0];
    {
        std::lock_guard<std::mutex> one(py_record_lock);
        r->open = capture_record_open(&r->record, path.c_str(), &desc);
        r->path = path;
    }
    if (!r->open) {
        // The recorder never joined the list, so the handle's destructor has nothing to leave.
        r->list = nullptr;
        throw py::value_error("Recorder: cannot write " + path + " (see the line above on standard error)");
    }
    // Done last, so that steps only ever find recorders whose file was opened successfully.
    r->list->items.push_back(r);
    return h;
}

void py_register_recorder(py::module_ &m) {
    py::class_<PyRecorderHandle, std::shared_ptr<PyRecorderHandle>>(
        m, "Recorder",
        "Records a World's or a FoldTask's frames into an HDF5 file of the program's layout (the "
        "program's own writer): /time, /cloth/positions and /cloth/velocities per recorded frame, "
        "/cloth/faces, /cloth/rest_positions, /grippers/positions and /grippers/orientations (the "
        "first two grippers' palms), /scene/state. A world's cloth is every cloth and soft-body skin "
        "it has when the recorder is made, one after another. Every `every`-th frame is written as "
        "it is stepped; close() (or the end of a with block) completes the file, which is readable "
        "with every frame written so far even if the process stops.")
        .def(py::init(&py_recorder_new), py::arg("source"), py::arg("path"), py::arg("every") = 1)
        .def(
            "close", [](PyRecorderHandle &h) { py_recorder_close(h.r.get()); },
            "Stops recording and completes the file.")
        .def_property_readonly(
            "frames", [](const PyRecorderHandle &h) { return h.r->record.frames; }, "Frames written so far.")
        .def_property_readonly("path", [](const PyRecorderHandle &h) { return h.r->path; })
        .def_property_readonly("closed", [](const PyRecorderHandle &h) { return !h.r->open; })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PyRecorderHandle &h, py::args) {
            // Runs whether or not the block raised; returning false lets an exception carry on to
            // the caller.
            py_recorder_close(h.r.get());
            return false;
        });
}
