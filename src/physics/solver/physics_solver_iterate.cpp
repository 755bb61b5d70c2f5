// The Gauss-Seidel order swept more than once per substep: every sweep projects the
// constraints in slot order, and each distance carries the multiplier it gathered in this
// substep's earlier sweeps (full XPBD: dl = (C - alpha~ lambda) / (w + alpha~)). Without
// that term a second sweep would act as a second spring in parallel, and the cloth would
// stiffen with the sweep count; with it the sweeps converge to the compliance.
#include "physics/core/physics_profile.h"
#include "physics/solver/physics_solver_internal.h"

// ---- iterated Gauss-Seidel -------------------------------------------------------

void solver_gauss_seidel_iterated(PhysWorld *world, f32 alpha_factor, u32 sweeps) {
    f64 t0 = phys_phase_begin(&world->diagnostics.phase_times);
    Pool *pool = &world->constraints;
    PhysConstraint *items = (PhysConstraint *)pool->items;
    const i32 *gens = pool->generations;
    const u32 count = pool->count;
    f32 *substep_lambda = arena_push_array_zero<f32>(world->substep_arena, count ? count : 1);
    for (u32 sweep = 0; sweep < sweeps; sweep++) {
        for (u32 i = 0; i < count; i++) {
            if (gens[i] <= 0) continue;
            PhysConstraint *c = &items[i];
            if (c->kind == PHYS_CONSTRAINT_DISTANCE) {
                PhysBody *a = solver_body(world, c, c->body_a);
                PhysBody *b = solver_body(world, c, c->body_b);
                solver_distance_carrying(world, c, a, handle_index(c->body_a), b, handle_index(c->body_b),
                                         alpha_factor, &substep_lambda[i]);
            } else if (sweep == 0 || c->compliance == 0.0f) {
                // The other kinds have no multiplier term: a rigid one converges by repeating
                // (alpha~ lambda is zero), a compliant one acts once, as in the single pass,
                // rather than stiffening with the sweeps.
                solver_project(c, world, alpha_factor);
            }
        }
    }
    phys_residuals_mark_placed(world);
    phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_CONSTRAINTS, t0);
}
