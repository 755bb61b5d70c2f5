// The Jacobi order: the world's distance constraints colour by colour (no two of a colour
// share a body, so a colour's projections are independent of one another: each reads only
// what earlier colours left, and a colour may be split across threads with the same bits),
// then every other constraint in slot order. Deterministic: the colours and their order
// follow the constraint slots alone.
#include "physics/physics_profile.h"
#include "physics/physics_solver_internal.h"

// ---- Jacobi --------------------------------------------------------------------

// One distance with the multiplier `substep_lambda` it gathered in this substep's earlier
// sweeps (full XPBD: dl = (C - alpha~ lambda) / (w + alpha~)). The shared kernel has no
// lambda term, so the term enters as a longer rest length, which leaves the first sweep
// exactly the Gauss-Seidel projection. Push-only distances are inequalities and are
// projected afresh in every sweep.
static inline void jacobi_distance(PhysWorld *world, PhysConstraint *c, f32 alpha_factor,
                                   f32 *substep_lambda) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    const u32 ia = handle_index(c->body_a), ib = handle_index(c->body_b);
    const f32 shift = c->distance.push_only ? 0.0f : c->compliance * alpha_factor * *substep_lambda;
    f32 dl = 0.0f;
    solver_distance_points(&a->position, solver_w(a), &b->position, solver_w(b),
                           c->distance.rest_length + shift, c->distance.push_only, c->compliance, &dl,
                           alpha_factor, phys_residual_of(world, ia), phys_residual_of(world, ib));
    *substep_lambda += dl;
    c->lambda += dl;
}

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
                    jacobi_distance(world, c, alpha_factor, &substep_lambda[i]);
            }
        }
    }
    // Everything outside the colours, in slot order.
    solver_pass_slots(world, alpha_factor, col->flags, col->flags_count);
    phys_residuals_mark_placed(world);
    phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_CONSTRAINTS, t0);
}
