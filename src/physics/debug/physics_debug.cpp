// Physics debug state: created once per thread, read by the step's overlay.
#include "physics/debug/physics_debug.h"

#include <cstdlib>

// Holds the calling thread's debug state and turns single segments and points into batched calls
// to the callbacks stored in it. A batch is used in the order begin, any number of adds, end; an
// add that finds the batch full flushes it first, and the final end hands on the remainder.
// Colours come from a table filled at init, a hue seeded by kind, or the default, depending on
// colour_mode.
static thread_local PhysDebugState *tls_phys_debug = nullptr;

PhysDebugColour hsv_to_rgb(f32 h, f32 s, f32 v) {
    h = h < 0.0f ? 0.0f : (h > 1.0f ? 1.0f : h);
    s = s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
    v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    if (s < 1e-6f) return PhysDebugColour{v, v, v};
    // The hue circle splits into six sectors, with f the position inside one. For h = 3/13, s = v
    // = 1: x = 1.385, sector 1, f = 0.385, giving about (0.615, 1, 0).
    f32 x = 6.0f * h;
    i32 sector = (i32)x;
    f32 f = x - (f32)sector;
    f32 p = v * (1.0f - s);
    f32 q = v * (1.0f - s * f);
    f32 t = v * (1.0f - s * (1.0f - f));
    switch (sector) {
        case 0:
            return PhysDebugColour{v, t, p};
        case 1:
            return PhysDebugColour{q, v, p};
        case 2:
            return PhysDebugColour{p, v, t};
        case 3:
            return PhysDebugColour{p, q, v};
        case 4:
            return PhysDebugColour{t, p, v};
        case 5:
            return PhysDebugColour{v, p, q};
        default:
            return PhysDebugColour{v, p, p};  // h = 1 wraps to red
    }
}

PhysDebugState *phys_debug_init(PhysDebugLineFn line_fn, PhysDebugPointFn point_fn) {
    Arena *arena = arena_create(1024, "src/physics/physics_debug", 5);
    PhysDebugState *st = arena_push_struct_zero<PhysDebugState>(arena);
    st->arena = arena;
    st->line_fn = line_fn;
    st->point_fn = point_fn;
    st->contact_point_size = 0.05f;
    st->normal_length = 0.1f;
    st->body_point_size = 0.05f;
    st->size4 = 0.01f;
    st->colour_mode = 1;
    static const f32 hue_thirteenths[12] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 2, 12};
    // Entry 0 gets hue 3/13, entry 11 gets 12/13; hues 0 and 1 are left out, so no entry is pure
    // red.
    for (u32 i = 0; i < 12; i++) st->colour_table[i] = hsv_to_rgb(hue_thirteenths[i] / 13.0f, 1.0f, 1.0f);
    tls_phys_debug = st;
    return st;
}

PhysDebugState *phys_debug_state() { return tls_phys_debug; }

// Swaps only the pointer: the previous state is not released, and the new one must outlive its use
// on this thread.
void phys_debug_set_state(PhysDebugState *state) { tls_phys_debug = state; }

PhysDebugColour phys_debug_colour(const void *record) {
    PhysDebugState *st = tls_phys_debug;
    if (!st) return PhysDebugColour{0, 0, 0};
    i32 k;
    memcpy(&k, record, sizeof k);
    if (st->colour_mode == 1) {
        // Out-of-table kinds fall back to the default rather than reading past the table.
        if (k < 0 || k >= 12) return st->default_colour;
        return st->colour_table[k];
    }
    if (st->colour_mode == 2) {
        // Reseeding with the kind gives equal kinds the same hue on every call.
        srand((unsigned)k);
        return hsv_to_rgb((f32)rand() * (1.0f / 2147483648.0f), 1.0f, 1.0f);
    }
    return st->default_colour;
}

// ---- batching ------------------------------------------------------------------

void phys_debug_lines_begin(PhysDebugLineBatch *batch, PhysDebugState *state) {
    batch->state = state;
    batch->count = 0;
}

// Resets the count even when no callback is bound, so the batch can be refilled at once. The
// callback receives the batch's own arrays, which later adds overwrite.
void phys_debug_lines_end(PhysDebugLineBatch *batch) {
    if (batch->count && batch->state->line_fn)
        batch->state->line_fn(batch->positions, batch->colours, batch->count);
    batch->count = 0;
}

void phys_debug_line(PhysDebugLineBatch *batch, Vec3 a, Vec3 b, PhysDebugColour c) {
    // Segments never straddle two calls: the batch size is even.
    if (batch->count + 2 > PHYS_DEBUG_BATCH) phys_debug_lines_end(batch);
    Vec3 cv = Vec3{c.r, c.g, c.b};
    batch->positions[batch->count] = a;
    batch->colours[batch->count++] = cv;
    batch->positions[batch->count] = b;
    batch->colours[batch->count++] = cv;
}

void phys_debug_points_begin(PhysDebugPointBatch *batch, PhysDebugState *state) {
    batch->state = state;
    batch->count = 0;
}

void phys_debug_points_end(PhysDebugPointBatch *batch) {
    if (batch->count && batch->state->point_fn)
        batch->state->point_fn(batch->positions, batch->colours, batch->radii, batch->count);
    batch->count = 0;
}

void phys_debug_point(PhysDebugPointBatch *batch, Vec3 p, PhysDebugColour c, f32 radius) {
    // One entry per point, so the flush comes at exactly 1024; index 1023 still fits and fills
    // radii 2046 and 2047.
    if (batch->count == PHYS_DEBUG_BATCH) phys_debug_points_end(batch);
    batch->positions[batch->count] = p;
    batch->colours[batch->count] = Vec3{c.r, c.g, c.b};
    batch->radii[2 * batch->count] = radius;
    batch->radii[2 * batch->count + 1] = radius;
    batch->count++;
}
