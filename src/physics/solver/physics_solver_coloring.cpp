// The constraint colours: every live constraint of every kind grouped so that no two of
// one colour share a body or a joint parameter. A colour's projections then touch
// disjoint records, so they may run in any order, or side by side on several threads,
// with the same bits. Made from the constraint pool itself, again whenever the world's
// structure changed.
#include <cstring>

#include "physics/solver/physics_solver_internal.h"

// ---- what a constraint touches -------------------------------------------------

// The records a projection of `c` may write, as colouring resources: body slots first,
// then joint parameter slots after the last body slot. Calls `use(resource)` for each.
// A stale handle is reported by the pass that projects it; here it only must not fault.
template <class F>
static void coloring_resources(const PhysConstraint *c, u32 body_slots, F use) {
    switch (c->kind) {
        case PHYS_CONSTRAINT_MESH_VOLUME:
            for (u32 k = 0; k < c->mesh_volume.particle_count; k++)
                use(handle_index(c->mesh_volume.particles[k]));
            return;
        case PHYS_CONSTRAINT_TET_VOLUME:
            use(handle_index(c->tet_volume.body_c));
            use(handle_index(c->tet_volume.body_d));
            break;
        case PHYS_CONSTRAINT_BEND:
            use(handle_index(c->bend.body_c));
            if (c->bend.body_d) use(handle_index(c->bend.body_d));
            break;
        case PHYS_CONSTRAINT_HINGE:
            if (c->hinge.limit) use(body_slots + handle_index(c->hinge.limit));
            if (c->hinge.drive) use(body_slots + handle_index(c->hinge.drive));
            break;
        default:
            break;
    }
    use(handle_index(c->body_a));
    use(handle_index(c->body_b));
}

// ---- colouring -----------------------------------------------------------------

static void *coloring_grow(void *old, u64 bytes) {
    void *p = realloc(old, bytes ? bytes : 1);
    if (!p) abort();
    return p;
}

static PhysColouringKey coloring_key(const Pool *pool, const PhysConstraint *items, u32 i, u32 body_slots) {
    u64 h = 1469598103934665603ull;
    if (pool->generations[i] > 0)
        coloring_resources(&items[i], body_slots, [&](u32 r) { h = (h ^ r) * 1099511628211ull; });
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

// Kinds keep their slot order towards each other: a constraint's colour comes after every
// colour an earlier constraint of another kind on one of its records took, so tethers and
// pins added after a cloth still act after its distances, and its bends after them, as in
// the slot order. Within one kind only the lowest free colour counts.
#define COLORING_KIND_CLASSES 11u
static inline u32 coloring_kind_class(u32 kind) { return kind < 10 ? kind : 10; }

// Greedy in slot order: each constraint takes the lowest colour none of its resources
// has yet, at or past its kind's floor. A resource's colours are bits of 64-bit masks, one
// array of masks per 64 colours, added as the colours grow, so there is no last group
// whose members share.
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
    // top[k * resources + r]: one past the highest colour of a constraint of kind class k on r.
    u32 *top = arena_push_array_zero<u32>(arena, (u64)COLORING_KIND_CLASSES * (resources ? resources : 1));
    for (u32 i = 0; i < slots; i++) {
        col->colour_of[i] = PHYS_COLOUR_NONE;
        col->keys[i] = coloring_key(pool, items, i, body_slots);
        if (pool->generations[i] <= 0) continue;
        const PhysConstraint *c = &items[i];
        const u32 own = coloring_kind_class(c->kind);
        u32 floor = 0;
        coloring_resources(c, body_slots, [&](u32 r) {
            if (r >= resources) return;
            for (u32 k = 0; k < COLORING_KIND_CLASSES; k++)
                if (k != own && top[(u64)k * resources + r] > floor) floor = top[(u64)k * resources + r];
        });
        u32 colour = 0;
        for (u32 l = floor / 64;; l++) {
            if (l == layer_count) {
                if (layer_count == layer_cap) {
                    layer_cap = layer_cap ? 2 * layer_cap : 4;
                    u64 **grown = arena_push_array<u64 *>(arena, layer_cap);
                    if (layer_count) memcpy(grown, layers, sizeof(u64 *) * layer_count);
                    layers = grown;
                }
                layers[layer_count++] = arena_push_array_zero<u64>(arena, resources ? resources : 1);
            }
            u64 used = l == floor / 64 ? (1ull << (floor % 64)) - 1 : 0;  // below the floor
            coloring_resources(c, body_slots, [&](u32 r) {
                if (r < resources) used |= layers[l][r];
            });
            if (~used) {
                const u32 bit = (u32)__builtin_ctzll(~used);
                coloring_resources(c, body_slots, [&](u32 r) {
                    if (r < resources) layers[l][r] |= 1ull << bit;
                });
                colour = 64 * l + bit;
                coloring_resources(c, body_slots, [&](u32 r) {
                    if (r < resources && top[(u64)own * resources + r] < colour + 1)
                        top[(u64)own * resources + r] = colour + 1;
                });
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
