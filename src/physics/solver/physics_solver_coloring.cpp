// The constraint colours: every live constraint of every kind grouped so that no two of
// one colour share a body or a joint parameter. A colour's projections then touch
// disjoint records, so they may run in any order, or side by side on several threads,
// with the same bits. Made from the constraint pool itself, again whenever the world's
// structure changed.
#include <cstring>

#include "physics/solver/physics_solver_internal.h"

// ---- colouring -----------------------------------------------------------------

static void *coloring_grow(void *old, u64 bytes) {
    void *p = realloc(old, bytes ? bytes : 1);
    if (!p) abort();
    return p;
}

static PhysColouringKey coloring_key(const Pool *pool, const PhysConstraint *items, u32 i, u32 body_slots) {
    u64 h = 1469598103934665603ull;
    if (pool->generations[i] > 0)
        solver_constraint_records(&items[i], body_slots, [&](u32 r) { h = (h ^ r) * 1099511628211ull; });
    return PhysColouringKey{pool->generations[i], items[i].kind, h};
}

bool phys_world_coloring_current(const PhysWorld *world) {
    const PhysConstraintColoring *col = &world->coloring;
    if (col->version != world->topology_version + 1 || col->slot_count != world->constraints.count ||
        col->body_slot_count != world->bodies.count || col->param_slot_count != world->joint_params.count)
        return false;
    const Pool *pool = &world->constraints;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    for (u32 i = 0; i < pool->count; i++) {
        const PhysColouringKey k = coloring_key(pool, items, i, world->bodies.count);
        const PhysColouringKey &kept = col->keys[i];
        if (k.generation != kept.generation || k.kind != kept.kind || k.touched != kept.touched) return false;
    }
    return true;
}

// Greedy in slot order: each constraint takes the lowest colour none of its resources
// has yet. A resource's colours are bits of 64-bit masks, one array of masks per 64
// colours, added as the colours grow, so there is no last group whose members share.
void phys_world_build_coloring(PhysWorld *world) {
    PhysConstraintColoring *col = &world->coloring;
    Pool *pool = &world->constraints;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    const u32 slots = pool->count;
    const u32 body_slots = world->bodies.count;
    const u32 resources = body_slots + world->joint_params.count;
    col->flags = (u32 *)coloring_grow(col->flags, sizeof(u32) * slots);
    col->colour_of = (u32 *)coloring_grow(col->colour_of, sizeof(u32) * slots);
    col->keys = (PhysColouringKey *)coloring_grow(col->keys, sizeof(PhysColouringKey) * slots);
    col->flags_count = slots;
    memset(col->flags, 0, sizeof(u32) * (slots ? slots : 1));
    Arena *arena = world->frame_arena;
    u64 **layers = nullptr;  // layers[l][r]: resource r's colours 64 l to 64 l + 63
    u32 layer_count = 0, layer_cap = 0;
    u32 *counts = nullptr;
    u32 count_cap = 0, groups = 0, count = 0;
    for (u32 i = 0; i < slots; i++) {
        col->colour_of[i] = PHYS_COLOUR_NONE;
        col->keys[i] = coloring_key(pool, items, i, body_slots);
        if (pool->generations[i] <= 0) continue;
        const PhysConstraint *c = &items[i];
        u32 colour = 0;
        for (u32 l = 0;; l++) {
            if (l == layer_count) {
                if (layer_count == layer_cap) {
                    layer_cap = layer_cap ? 2 * layer_cap : 4;
                    u64 **grown = arena_push_array<u64 *>(arena, layer_cap);
                    if (layer_count) memcpy(grown, layers, sizeof(u64 *) * layer_count);
                    layers = grown;
                }
                layers[layer_count++] = arena_push_array_zero<u64>(arena, resources ? resources : 1);
            }
            u64 used = 0;
            solver_constraint_records(c, body_slots, [&](u32 r) {
                if (r < resources) used |= layers[l][r];
            });
            if (~used) {
                const u32 bit = (u32)__builtin_ctzll(~used);
                solver_constraint_records(c, body_slots, [&](u32 r) {
                    if (r < resources) layers[l][r] |= 1ull << bit;
                });
                colour = 64 * l + bit;
                break;
            }
        }
        if (colour >= count_cap) {
            const u32 cap = count_cap ? 2 * count_cap : 64;
            const u32 want = cap > colour ? cap : colour + 1;
            u32 *grown = arena_push_array_zero<u32>(arena, want);
            if (count_cap) memcpy(grown, counts, sizeof(u32) * count_cap);
            counts = grown;
            count_cap = want;
        }
        counts[colour]++;
        if (colour + 1 > groups) groups = colour + 1;
        col->colour_of[i] = colour;
        col->flags[i] = c->kind == PHYS_CONSTRAINT_DISTANCE;
        count++;
    }
    col->colour_start = (u32 *)coloring_grow(col->colour_start, sizeof(u32) * (groups + 1));
    col->colour_start[0] = 0;
    for (u32 c = 0; c < groups; c++) col->colour_start[c + 1] = col->colour_start[c] + counts[c];
    col->constraints = (PhysHandle *)coloring_grow(col->constraints, sizeof(PhysHandle) * count);
    u32 *fill = arena_push_array<u32>(arena, groups ? groups : 1);
    for (u32 c = 0; c < groups; c++) fill[c] = col->colour_start[c];
    for (u32 i = 0; i < slots; i++)
        if (col->colour_of[i] != PHYS_COLOUR_NONE)
            col->constraints[fill[col->colour_of[i]]++] = handle_make(i, (u32)pool->generations[i]);
    col->count = count;
    col->color_count = groups;
    col->version = world->topology_version + 1;
    col->slot_count = slots;
    col->body_slot_count = body_slots;
    col->param_slot_count = world->joint_params.count;
}

void phys_world_coloring_free(PhysWorld *world) {
    free(world->coloring.flags);
    free(world->coloring.colour_of);
    free(world->coloring.keys);
    free(world->coloring.colour_start);
    free(world->coloring.constraints);
    world->coloring = PhysConstraintColoring{};
}
