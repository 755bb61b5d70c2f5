// The colouring set: which constraints the fast and Jacobi paths take first, and their
// colours (no two distances of one colour share a body).
#include <cstring>

#include "physics/physics_solver_internal.h"

// ---- colouring -----------------------------------------------------------------

void phys_world_build_coloring(PhysWorld *world, PhysHandle *handles, u32 count) {
    world->coloring.valid = 1;
    // The list is kept by pointer, not copied, so the caller's array must stay in place for as
    // long as the passes use this colouring.
    world->coloring.constraints = handles;
    world->coloring.count = count;

    Pool *pool = &world->constraints;
    u32 slots = pool->count;
    // The flags only ever grow; they need no copy because they are cleared and refilled on every
    // build.
    if (world->coloring.flags_count < slots || !world->coloring.flags) {
        free(world->coloring.flags);
        world->coloring.flags = (u32 *)malloc(sizeof(u32) * (slots ? slots : 1));
        if (!world->coloring.flags) abort();
        world->coloring.flags_count = slots;
    }
    memset(world->coloring.flags, 0, sizeof(u32) * world->coloring.flags_count);
    for (u32 i = 0; i < count; i++) {
        u32 index = handle_index(handles[i]);
        // Flags go by slot index alone, since the slot pass uses them to skip what the colouring
        // set has already solved.
        if (index < slots) world->coloring.flags[index] = 1;
    }

    if (!world->settings.jacobi_color) return;
    u32 body_slots = world->bodies.count;
    u8 *masks = arena_push_array_zero<u8>(world->arena, body_slots ? body_slots : 1);
    u8 *colours = arena_push_array_zero<u8>(world->arena, count ? count : 1);
    world->coloring.colors = colours;
    u32 highest = 0;
    for (u32 i = 0; i < count; i++) {
        if (!phys_pool_handle_live(pool, handles[i])) continue;
        PhysConstraint *c = (PhysConstraint *)pool_at(pool, handle_index(handles[i]));
        if (c->kind != PHYS_CONSTRAINT_DISTANCE) continue;
        u32 ia = handle_index(c->body_a), ib = handle_index(c->body_b);
        u8 m = (u8)((ia < body_slots ? masks[ia] : 0) | (ib < body_slots ? masks[ib] : 0));
        // Greedy choice of the lowest colour free at both bodies: masks 0b011 and 0b100 join to
        // 0b111 and give colour 3. Colour 7 is the overflow when 0 to 6 are all taken, so
        // distances in it may share a body.
        u32 colour = 7;
        for (u32 bit = 0; bit < 7; bit++) {
            if (!(m & (1u << bit))) {
                colour = bit;
                break;
            }
        }
        colours[i] = (u8)colour;
        if (ia < body_slots) masks[ia] |= (u8)(1u << colour);
        if (ib < body_slots) masks[ib] |= (u8)(1u << colour);
        if (colour > highest) highest = colour;
    }
    // One past the highest colour in use, so it is 1 even when the list holds no distance.
    world->coloring.color_count = highest + 1;
}
