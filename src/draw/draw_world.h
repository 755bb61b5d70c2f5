// Drawing a physics world as it is: rigid bodies by their collision shapes (polyhedra
// face by face, spheres), cloths and soft-body skins as smooth surfaces over their
// particles. One function serves the window, the program's pictures and the Python
// module's frames, so that the same state gives the same image everywhere.
#pragma once

#include "common/common_pool.h"
#include "draw/draw.h"

struct PhysWorld;

enum DrawWorldMode : u32 {
    DRAW_WORLD_COLOR = 0,   // lit colours (physically based program)
    DRAW_WORLD_LABELS = 1,  // view depth and labels (label program)
};

// A rigid body to draw with all its shapes.
struct DrawBodyLook {
    PhysHandle body;
    f32 color[3];
    f32 roughness;
    i32 label;
};

// A surface over particles: vertex k is particles[k]; three indices per triangle.
// Drawn from both sides.
struct DrawSurface {
    const PhysHandle *particles;
    u32 particle_count;
    const u32 *indices;
    u32 index_count;
    f32 color[3];
    i32 label;
};

struct DrawWorldView {
    const DrawBodyLook *bodies;
    u32 body_count;
    const DrawSurface *surfaces;
    u32 surface_count;
};

// Submits the view's bodies and surfaces into the scene pass and the back-faces pass of
// the current draw frame (it begins both with `window` and `camera`). Meshes are made
// for this frame only, from the shapes and particles as they are now. Nothing without a
// draw frame or a renderer; stale handles are skipped.
void draw_world(const PhysWorld *world, const DrawWorldView *view, const GfxWindow *window, Camera *camera,
                u32 mode);

// Instance record of the label program.
struct DrawLabelInstance {  // 68 bytes
    Mat4 model;
    f32 label;
};
static_assert(sizeof(DrawLabelInstance) == 68, "label instance layout");
