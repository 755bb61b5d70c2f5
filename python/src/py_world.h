// The Python world: the engine world a Python object owns, and the records of what
// was built in it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth.h"
#include "physics/build/physics_soft_body.h"
#include "physics/core/physics_particle_view.h"
#include "physics/hold/physics_gripper.h"
#include "py_recorder.h"
#include "py_render.h"

namespace py = pybind11;

#define PY_FRAME_DT (1.0f / 60.0f)

// Owned through shared pointers by the Python world, every object built in it and
// every array view onto it, so the engine world lives as long as any of them.
struct PyWorldState {
    PhysWorld *world = nullptr;
    // Body arrays the pool outgrew, kept for views that may still point into them.
    std::vector<void *> retired;
    f64 time = 0.0;
    // Set while a step runs without the GIL: changes from other threads are refused.
    std::atomic<int> busy{0};
    // Every object built here, in order, as World.render draws it (index = id).
    std::vector<PyDrawnObject> drawn;
    // Every add_* and remove call, pickled: pickling a world replays them, then restores
    // its state.
    std::vector<std::string> build_log;
    // Pins, attachments, grasps and their tethers (py_grasp.cpp); null until first used.
    std::shared_ptr<struct PyHolds> holds;
    // Recorders of this world's frames (clothsim.Recorder).
    PyRecorderList recorders;
    ~PyWorldState();
};
typedef std::shared_ptr<PyWorldState> PyWorldRef;

// The Python World object.
struct PyWorld {
    PyWorldRef state;
};

PyWorldRef py_world_make(PhysWorldDesc desc);
// Raises when the world is being stepped by another thread.
void py_world_check_idle(const PyWorldState *s);
// Makes room for `extra` more bodies without freeing the array views point into.
void py_world_reserve_bodies(PyWorldState *s, u32 extra);

// Steps `frames` frames of dt. Runs without the GIL; the caller marks the world busy.
void py_world_advance(PyWorldState *s, f32 dt, u32 frames);

// Marks worlds busy for the lifetime of the guard (raises if one already is).
struct PyBusyGuard {
    std::vector<PyWorldState *> held;
    explicit PyBusyGuard(const std::vector<PyWorldState *> &worlds);
    ~PyBusyGuard();
    PyBusyGuard(const PyBusyGuard &) = delete;
    PyBusyGuard &operator=(const PyBusyGuard &) = delete;
};

// A set of particles seen as (n, 3) arrays: cloth or soft-body vertices.
struct PyParticles {
    PyWorldRef owner;
    // The engine record's handle arrays live here, not on the world's geometry arena,
    // so that removing the object gives their memory back.
    Arena *handles = nullptr;
    const PhysHandle *particles = nullptr;  // on `handles`
    u32 count = 0;
    bool removed = false;
    i32 id = -1;                // World.render's label
    py::object rest_positions;  // (n, 3) float32, read-only
    py::object faces;           // (m, 3) int32 (cloth) or (t, 4) (soft body)
    PyParticles();
    ~PyParticles();
    PyParticles(const PyParticles &) = delete;
    PyParticles &operator=(const PyParticles &) = delete;
};
// Frees the handle arrays once the engine no longer holds the object.
void py_particles_release(PyParticles *p);

// The "positions" (velocities false) or "velocities" array of a particle set: a view when
// the engine keeps them in one run (phys_particle_array), otherwise a read-only copy.
py::array py_particles_field(const PyParticles *p, bool velocities, const char *what);
typedef void (*PyParticleSetter)(PhysWorld *world, PhysHandle body, Vec3 value);
void py_particles_set_field(PyParticles *p, PyParticleSetter set, py::handle value, const char *what);
void py_particles_check(const PyParticles *p, const char *what);

// ---- objects ---------------------------------------------------------------------

struct PyCloth : PyParticles {
    PhysCloth cloth{};
};

struct PySoftBody : PyParticles {
    PhysSoftBody body{};
};

struct PyBody {
    PyWorldRef owner;
    PhysBodyShape parts{};
    std::string kind;  // "box" or "sphere"
    bool removed = false;
    i32 id = -1;  // World.render's label
    // The body's pose and motion, read only: changes go through the engine's setters.
    const PhysBody *get(const char *what) const {
        if (removed)
            throw std::runtime_error(std::string(what) + ": the " + kind + " was removed from its world");
        return phys_body_view(owner->world, parts.body);
    }
};

struct PyGripper {
    PyWorldRef owner;
    PhysGripper gripper{};
    bool removed = false;
    i32 id = -1;  // World.render's label
    void check(const char *what) const {
        if (removed) throw std::runtime_error(std::string(what) + ": the gripper was removed from its world");
    }
};

void py_register_world(py::module_ &m);
