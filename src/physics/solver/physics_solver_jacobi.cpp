// The Jacobi order: the world's distance constraints colour by colour (no two of a colour
// share a body, so a colour's projections are independent of one another: each reads only
// what earlier colours left, and a colour may be split across threads with the same bits),
// then every other constraint in slot order. Deterministic: the colours and their order
// follow the constraint slots alone.
#include "physics/core/physics_profile.h"
#include "physics/solver/physics_solver_internal.h"

// ---- Jacobi --------------------------------------------------------------------

void solver_jacobi(PhysWorld *world, f32 alpha_factor) {
    f64 t0 = phys_phase_begin(&world->diagnostics.phase_times);
    if (!phys_world_coloring_current(world)) phys_world_build_coloring(world);
    const PhysConstraintColoring *col = &world->coloring;
    Pool *pool = &world->constraints;
    f32 *substep_lambda = arena_push_array_zero<f32>(world->substep_arena, col->count ? col->count : 1);
    const u32 sweeps = world->settings.iterations ? world->settings.iterations : 1;
    for (u32 sweep = 0; sweep < sweeps; sweep++) {
        for (u32 colour = 0; colour < col->color_count; colour++) {
            for (u32 i = col->colour_start[colour]; i < col->colour_start[colour + 1]; i++) {
                const PhysHandle h = col->constraints[i];
                if (!phys_pool_handle_live(pool, h)) continue;
                PhysConstraint *c = (PhysConstraint *)pool_at(pool, handle_index(h));
                if (c->kind == PHYS_CONSTRAINT_DISTANCE)
                    solver_distance_carrying(world, c, solver_body(world, c, c->body_a),
                                             handle_index(c->body_a), solver_body(world, c, c->body_b),
                                             handle_index(c->body_b), alpha_factor, &substep_lambda[i]);
            }
        }
    }
    // Everything outside the colours, in slot order.
    solver_pass_slots(world, alpha_factor, col->flags, col->flags_count);
    phys_residuals_mark_placed(world);
    phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_CONSTRAINTS, t0);
}
