// The position solve: the entry points, the slot-order pass and the Gauss-Seidel order.
// The projections live one family per file (physics_solver_*.cpp); the distance kernel
// and the dispatch are inline in physics_solver_internal.h.
//
// One Gauss-Seidel sweep per substep accumulates the multipliers but never reads them (a
// single sweep needs no alpha*lambda term). With more `iterations` either order sweeps
// that often, and its distances read what they gathered in the substep (full XPBD).
#include "physics/core/physics_log.h"
#include "physics/core/physics_profile.h"
#include "physics/solver/physics_solver_internal.h"

// ---- helpers -------------------------------------------------------------------

[[noreturn]] void phys_stale_handle_abort(const char *record_kind, u32 record_slot, PhysHandle handle) {
    phys_log(PHYS_LOG_ERROR,
             "[phys_world_step] %s slot %u refers to a stale body handle (slot %u, generation %u)",
             record_kind, record_slot, handle_index(handle), handle_generation(handle));
    abort();
}

// ---- dispatch ------------------------------------------------------------------

void phys_constraint_project(PhysConstraint *c, PhysWorld *world, f32 alpha_factor) {
    solver_project(c, world, alpha_factor);
}

// ---- slot-order pass -----------------------------------------------------------

void solver_pass_slots(PhysWorld *world, f32 alpha_factor, const u32 *flags, u32 flag_count) {
    Pool *pool = &world->constraints;
    PhysConstraint *items = (PhysConstraint *)pool->items;
    const i32 *gens = pool->generations;
    u32 count = pool->count;
    // Distance constraints dominate: look bodies up directly here with a cheap
    // generation check; everything else goes through the dispatch.
    PhysBody *bodies = (PhysBody *)world->bodies.items;
    const i32 *body_gens = world->bodies.generations;
    u32 body_count = world->bodies.count;
    for (u32 i = 0; i < count; i++) {
        if (gens[i] <= 0) continue;
        if (flags && i < flag_count && flags[i]) continue;
        PhysConstraint *c = &items[i];
        if (c->kind == PHYS_CONSTRAINT_DISTANCE) {
            u32 ia = handle_index(c->body_a), ib = handle_index(c->body_b);
            if (ia >= body_count || body_gens[ia] != (i32)handle_generation(c->body_a) || body_gens[ia] <= 0)
                phys_stale_handle_abort("constraint", i, c->body_a);
            if (ib >= body_count || body_gens[ib] != (i32)handle_generation(c->body_b) || body_gens[ib] <= 0)
                phys_stale_handle_abort("constraint", i, c->body_b);
            PhysBody *a = &bodies[ia];
            PhysBody *b = &bodies[ib];
            solver_distance_bodies(world, c, a, ia, b, ib, alpha_factor);
        } else {
            solver_project(c, world, alpha_factor);
        }
    }
}

// ---- Gauss-Seidel --------------------------------------------------------------

static void solver_gauss_seidel(PhysWorld *world, f32 alpha_factor) {
    f64 t0 = phys_phase_begin(&world->diagnostics.phase_times);
    solver_pass_slots(world, alpha_factor, nullptr, 0);
    phys_residuals_mark_placed(world);
    phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_CONSTRAINTS, t0);
}

void phys_world_solve_constraints(PhysWorld *world, f32 alpha_factor, PhysSolveSchedule *schedule) {
    if (world->settings.solver == PHYS_SOLVER_JACOBI) {
        solver_jacobi(world, alpha_factor);
    } else if (world->settings.iterations > 1) {
        solver_gauss_seidel_iterated(world, alpha_factor, world->settings.iterations);
    } else if (!schedule) {
        solver_gauss_seidel(world, alpha_factor);
    } else {
        f64 t0 = phys_phase_begin(&world->diagnostics.phase_times);
        solver_pass_scheduled(world, alpha_factor, schedule);  // marks where it placed the bodies
        phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_CONSTRAINTS, t0);
    }
}

// ---- multipliers and release ---------------------------------------------------

void phys_world_reset_lambdas(PhysWorld *world) {
    Pool *cp = &world->constraints;
    PhysConstraint *cs = (PhysConstraint *)cp->items;
    for (u32 i = 0; i < cp->count; i++)
        if (cp->generations[i] > 0) cs[i].lambda = 0.0f;
    phys_world_reset_joint_lambdas(world);
}

void phys_world_reset_joint_lambdas(PhysWorld *world) {
    Pool *jp = &world->joint_params;
    PhysJointParam *js = (PhysJointParam *)jp->items;
    for (u32 i = 0; i < jp->count; i++)
        if (jp->generations[i] > 0) js[i].lambda = 0.0f;
}

void phys_bodies_release(PhysWorld *world, const PhysHandle *handles, u32 count) {
    for (u32 i = 0; i < count; i++) {
        if (!phys_body_handle_live(world, handles[i])) continue;
        PhysBody *b = (PhysBody *)pool_at(&world->bodies, handle_index(handles[i]));
        b->held = 0;
    }
}
