// Position-level solve of one substep: projection of the nine constraint kinds, the
// Gauss-Seidel and Jacobi orders, the constraint colouring and multiplier handling.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "physics/physics_world.h"

// Projects one constraint with the current positions and orientations.
// `alpha_factor` is 1/sdt^2; each record's compliance is multiplied by it.
void phys_constraint_project(PhysConstraint *c, PhysWorld *world, f32 alpha_factor);
// The whole position solve of one substep, in the world's solver order.
void phys_world_solve_positions(PhysWorld *world, f32 alpha_factor);
// Marks `handles` as the colouring set (the world keeps the pointer: it must outlive
// `coloring_valid`) and, with `jacobi_color`, colours its distance constraints.
void phys_world_build_coloring(PhysWorld *world, PhysHandle *handles, u32 count);
void phys_world_reset_lambdas(PhysWorld *world);
// Clears `held` and `asleep` of every valid body in the list.
void phys_bodies_release(PhysWorld *world, const PhysHandle *handles, u32 count);

// ---- stale handles -------------------------------------------------------------

// A record that names a body no longer in its slot is a caller error: say which record
// and stop, rather than read through the handle.
[[noreturn]] void phys_stale_handle_abort(const char *record_kind, u32 record_slot, PhysHandle handle);

inline bool phys_body_handle_live(const PhysWorld *world, PhysHandle h) {
    u32 index = handle_index(h);
    return index < world->bodies.count && world->bodies.generations[index] == (i32)handle_generation(h) &&
           world->bodies.generations[index] > 0;
}

inline PhysBody *phys_body_require(PhysWorld *world, PhysHandle h, const char *record_kind, u32 record_slot) {
    if (!phys_body_handle_live(world, h)) phys_stale_handle_abort(record_kind, record_slot, h);
    return (PhysBody *)pool_at(&world->bodies, handle_index(h));
}

inline bool phys_pool_handle_live(const Pool *pool, PhysHandle h) {
    u32 index = handle_index(h);
    return index < pool->count && pool->generations[index] == (i32)handle_generation(h) && pool->generations[index] > 0;
}
