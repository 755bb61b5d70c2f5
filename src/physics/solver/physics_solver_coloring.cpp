// The colour order of the Jacobi solver: the world's distance constraints grouped so that
// no two of one colour share a body. Made from the constraint pool itself, again whenever
// the world's structure changed.
#include <cstring>

#include "physics/solver/physics_solver_internal.h"

// ---- colouring -----------------------------------------------------------------

// Colours are bits of a 64-bit mask per body; a distance that finds none free goes into
// one last group, projected after the colours one by one.
#define COLORING_COLOURS 64u

static void *coloring_grow(void *old, u64 bytes) {
    void *p = realloc(old, bytes ? bytes : 1);
    if (!p) abort();
    return p;
}

bool phys_world_coloring_current(const PhysWorld *world) {
    return world->coloring.version == world->topology_version + 1 &&
           world->coloring.slot_count == world->constraints.count;
}

void phys_world_build_coloring(PhysWorld *world) {
    PhysConstraintColoring *col = &world->coloring;
    Pool *pool = &world->constraints;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    const u32 slots = pool->count;
    const u32 body_slots = world->bodies.count;
    col->flags = (u32 *)coloring_grow(col->flags, sizeof(u32) * slots);
    col->flags_count = slots;
    memset(col->flags, 0, sizeof(u32) * (slots ? slots : 1));
    u64 *masks = arena_push_array_zero<u64>(world->frame_arena, body_slots ? body_slots : 1);
    u32 *colour_of = arena_push_array<u32>(world->frame_arena, slots ? slots : 1);
    u32 counts[COLORING_COLOURS + 1] = {};
    u32 count = 0;
    for (u32 i = 0; i < slots; i++) {
        if (pool->generations[i] <= 0 || items[i].kind != PHYS_CONSTRAINT_DISTANCE) continue;
        const u32 ia = handle_index(items[i].body_a), ib = handle_index(items[i].body_b);
        // A stale body handle is reported by the pass that projects it.
        const u64 used = (ia < body_slots ? masks[ia] : 0) | (ib < body_slots ? masks[ib] : 0);
        const u32 colour = ~used ? (u32)__builtin_ctzll(~used) : COLORING_COLOURS;
        if (colour < COLORING_COLOURS) {
            if (ia < body_slots) masks[ia] |= 1ull << colour;
            if (ib < body_slots) masks[ib] |= 1ull << colour;
        }
        colour_of[i] = colour;
        counts[colour]++;
        col->flags[i] = 1;
        count++;
    }
    u32 groups = 0;
    for (u32 c = 0; c <= COLORING_COLOURS; c++)
        if (counts[c]) groups = c + 1;
    col->colour_start = (u32 *)coloring_grow(col->colour_start, sizeof(u32) * (groups + 1));
    col->colour_start[0] = 0;
    for (u32 c = 0; c < groups; c++) col->colour_start[c + 1] = col->colour_start[c] + counts[c];
    col->constraints = (PhysHandle *)coloring_grow(col->constraints, sizeof(PhysHandle) * count);
    u32 *fill = arena_push_array<u32>(world->frame_arena, groups ? groups : 1);
    for (u32 c = 0; c < groups; c++) fill[c] = col->colour_start[c];
    for (u32 i = 0; i < slots; i++)
        if (col->flags[i]) col->constraints[fill[colour_of[i]]++] = handle_make(i, (u32)pool->generations[i]);
    col->count = count;
    col->color_count = groups;
    col->version = world->topology_version + 1;
    col->slot_count = slots;
}

void phys_world_coloring_free(PhysWorld *world) {
    free(world->coloring.flags);
    free(world->coloring.colour_start);
    free(world->coloring.constraints);
    world->coloring = PhysConstraintColoring{};
}
