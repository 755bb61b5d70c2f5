// Pictures of worlds from Python: the objects a world draws, the camera, and frames of
// colour, depth and labels made offscreen by the program's renderer.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "common/common_pool.h"
#include "draw/draw_camera.h"
#include "draw/draw_world.h"

namespace py = pybind11;

// One object built in a Python world, as World.render draws it; its id is its label in
// segmentation images.
struct PyDrawnObject {
    i32 id = -1;
    const PhysHandle *particles = nullptr;  // surface: cloth, soft-body skin
    u32 particle_count = 0;
    std::vector<u32> triangles;
    PhysHandle bodies[3] = {0, 0, 0};  // rigid parts: box or sphere 1, gripper 3
    u32 body_count = 0;
    bool removed = false;
};

struct PyWorldState;

// Notes what a builder made; returns the object's id (ids count up from 0 per world).
i32 py_world_note_surface(PyWorldState *s, const PhysHandle *particles, u32 count,
                          const std::vector<u32> &triangles);
// A soft body's skin: the faces of its tetrahedra that belong to one tetrahedron only.
i32 py_world_note_soft_body(PyWorldState *s, const PhysHandle *particles, u32 count,
                            const std::vector<u32> &tets);
i32 py_world_note_bodies(PyWorldState *s, const PhysHandle *bodies, u32 count);
void py_world_forget(PyWorldState *s, i32 id);

// A camera as Python gives it; checked on construction.
struct PyCamera {
    Vec3 position{0.0f, 4.0f, 7.0f};
    Vec3 target{0.0f, 0.3f, 0.0f};
    Vec3 up{0.0f, 1.0f, 0.0f};
    f64 fov_y = 45.0;  // degrees
    f32 near_plane = 0.1f;
    f32 far_plane = 100.0f;
};
// The draw layer's camera for pictures of width x height.
Camera py_camera_setup(const PyCamera &c, u32 width, u32 height);

// Renders `view` of `world` on the module's render thread (GIL released, world busy)
// and returns a clothsim.Frame. Raises for bad sizes or when no renderer starts.
py::object py_render_view(const PhysWorld *world, const DrawWorldView *view, py::object camera, long width,
                          long height, bool rgb, bool depth, bool segmentation);

void py_register_render(py::module_ &m);
// The fold task's render method and labels; after the task's core is registered.
void py_register_fold_render(py::module_ &m);
