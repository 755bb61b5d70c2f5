// Per-thread physics debug state: overlay switches, sizes, colours, and the two
// callbacks through which the physics core hands on line segments and points.
//
// The physics core never knows the renderer; the application binds the callbacks.
// A thread without a state (null) draws nothing.
#pragma once

#include "common/common_arena.h"
#include "common/common_math.h"

// Line vertices come in pairs (2k, 2k + 1 are one segment). `radii` holds two f32 per
// point (half width, half height). At most PHYS_DEBUG_BATCH entries per call.
typedef void (*PhysDebugLineFn)(const Vec3 *positions, const Vec3 *colours, u32 count);
typedef void (*PhysDebugPointFn)(const Vec3 *positions, const Vec3 *colours, const f32 *radii, u32 count);

#define PHYS_DEBUG_BATCH 1024u

struct PhysDebugColour {
    f32 r, g, b;
};

struct PhysDebugState {
    Arena *arena;
    PhysDebugLineFn line_fn;
    PhysDebugPointFn point_fn;
    f32 contact_point_size;            // 0.05
    f32 normal_length;                 // 0.1
    f32 body_point_size;               // 0.05
    f32 size4;                         // 0.01, point-contact overlay
    i32 colour_mode;                   // 1 table, 2 random hue, other: default_colour
    PhysDebugColour colour_table[12];  // 0-8 constraint kinds, 9-10 shape kinds, 11 body points
    PhysDebugColour default_colour;
    u32 draw_shapes;
    u32 draw_bodies;
    u32 draw_constraints;
    u32 draw_face_normals;  // drawn with the shapes
    u32 draw_point_contacts;
    u32 draw_polyhedron_contacts;
    u32 draw_angle_limits;
};

PhysDebugState *phys_debug_init(PhysDebugLineFn line_fn, PhysDebugPointFn point_fn);
PhysDebugState *phys_debug_state();
// Tests and tools may install their own state (or null) on the calling thread.
void phys_debug_set_state(PhysDebugState *state);
PhysDebugColour hsv_to_rgb(f32 h, f32 s, f32 v);
// Colour of a record whose first 32-bit field is its kind (a PhysConstraint).
PhysDebugColour phys_debug_colour(const void *record);

// ---- batching helpers used by the overlay code ---------------------------------

// Collects line vertices and hands them on in batches of at most PHYS_DEBUG_BATCH.
struct PhysDebugLineBatch {
    PhysDebugState *state;
    u32 count;
    Vec3 positions[PHYS_DEBUG_BATCH];
    Vec3 colours[PHYS_DEBUG_BATCH];
};
void phys_debug_lines_begin(PhysDebugLineBatch *batch, PhysDebugState *state);
void phys_debug_line(PhysDebugLineBatch *batch, Vec3 a, Vec3 b, PhysDebugColour c);
void phys_debug_lines_end(PhysDebugLineBatch *batch);

struct PhysDebugPointBatch {
    PhysDebugState *state;
    u32 count;
    Vec3 positions[PHYS_DEBUG_BATCH];
    Vec3 colours[PHYS_DEBUG_BATCH];
    f32 radii[2 * PHYS_DEBUG_BATCH];
};
void phys_debug_points_begin(PhysDebugPointBatch *batch, PhysDebugState *state);
void phys_debug_point(PhysDebugPointBatch *batch, Vec3 p, PhysDebugColour c, f32 radius);
void phys_debug_points_end(PhysDebugPointBatch *batch);

// ---- the step's overlay --------------------------------------------------------

struct PhysWorld;
// Shapes (with face normals), constraints and body points, as the thread's state
// enables them. Does nothing without a state.
void phys_world_debug_overlay(PhysWorld *world);
