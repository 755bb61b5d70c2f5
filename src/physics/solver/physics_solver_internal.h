// Shared by the solver's files: body and parameter look-ups, the distance kernel (the
// hot path of cloth, kept inline so the passes stay tight), one entry per constraint
// family and the dispatch over them.
#pragma once

#include "physics/core/physics_lane.h"
#include "physics/core/physics_log.h"
#include "physics/solver/physics_residual.h"
#include "physics/solver/physics_solver.h"

// ---- helpers -------------------------------------------------------------------

inline f32 solver_w(const PhysBody *b) { return phys_solver_point(b).w; }

inline u32 solver_constraint_slot(const PhysWorld *world, const PhysConstraint *c) {
    return (u32)(((const u8 *)c - world->constraints.items) / sizeof(PhysConstraint));
}

inline PhysBody *solver_body(PhysWorld *world, const PhysConstraint *c, PhysHandle h) {
    if (!phys_body_handle_live(world, h))
        phys_stale_handle_abort("constraint", solver_constraint_slot(world, c), h);
    return (PhysBody *)pool_at(&world->bodies, handle_index(h));
}

inline PhysJointParam *solver_joint_param(PhysWorld *world, const PhysConstraint *c, PhysHandle h) {
    if (!phys_pool_handle_live(&world->joint_params, h)) {
        phys_log(
            PHYS_LOG_ERROR,
            "[phys_world_step] constraint slot %u refers to a stale joint parameter (slot %u, generation %u)",
            solver_constraint_slot(world, c), handle_index(h), handle_generation(h));
        abort();
    }
    return (PhysJointParam *)pool_at(&world->joint_params, handle_index(h));
}

// ---- kind 0: distance ----------------------------------------------------------

// The hot path of cloth: kept inline so the passes stay tight. The slot loop, the
// scheduled pass (on a copy of the constraint's fields) project through
// solver_distance_points, the compact copy of the bodies through solver_distance_displaced;
// the four-lane group runs the same kernel, lane_distance_step, on four constraints at once.

// One projection between two positions with inverse masses wa, wb (solver_w of their
// bodies); false when it does not act. With residuals (ra, rb; null outside a step) the
// positions take the moves rounded and the residuals what rounding dropped.
inline bool solver_distance_points(Vec3 *pa, f32 wa, Vec3 *pb, f32 wb, f32 rest, u32 push_only,
                                   f32 compliance, f32 *lambda, f32 alpha_factor, Vec3 *ra, Vec3 *rb) {
    const LaneDistanceStep<f32, bool> s = lane_distance_step<f32, bool>(
        pb->x - pa->x, pb->y - pa->y, pb->z - pa->z, wa, wb, rest, push_only != 0, compliance, alpha_factor);
    if (!s.active) return false;
    *lambda += s.dl;
    const Vec3 ma{s.move_ax, s.move_ay, s.move_az}, mb{s.move_bx, s.move_by, s.move_bz};
    if (ra) {
        *pa = phys_add_kept(*pa, ma, ra);
        *pb = phys_sub_kept(*pb, mb, rb);
        return true;
    }
    *pa = vec3_add(*pa, ma);
    *pb = vec3_sub(*pb, mb);
    return true;
}

// The compact pass's projection: the same, on points whose difference lacks `offset` (their
// bodies' origin offset, see physics_residual.h; null: none), with the four-lane group's
// operations.
inline void solver_distance_displaced(Vec3 *pa, f32 wa, Vec3 *pb, f32 wb, const Vec3 *offset, f32 rest,
                                      u32 push_only, f32 compliance, f32 *lambda, f32 alpha_factor) {
    f32 dx = pb->x - pa->x, dy = pb->y - pa->y, dz = pb->z - pa->z;
    if (offset) dx = offset->x + dx, dy = offset->y + dy, dz = offset->z + dz;
    const LaneDistanceStep<f32, bool> s =
        lane_distance_step<f32, bool>(dx, dy, dz, wa, wb, rest, push_only != 0, compliance, alpha_factor);
    if (!s.active) return;
    *lambda += s.dl;
    *pa = vec3_add(*pa, Vec3{s.move_ax, s.move_ay, s.move_az});
    *pb = vec3_sub(*pb, Vec3{s.move_bx, s.move_by, s.move_bz});
}

inline void solver_distance_project(f32 rest, u32 push_only, f32 compliance, f32 *lambda, PhysBody *a,
                                    PhysBody *b, f32 alpha_factor, Vec3 *ra, Vec3 *rb) {
    solver_distance_points(&a->position, solver_w(a), &b->position, solver_w(b), rest, push_only, compliance,
                           lambda, alpha_factor, ra, rb);
}

// The distance constraint c between bodies a and b, which are at slots ia and ib.
inline void solver_distance_bodies(PhysWorld *world, PhysConstraint *c, PhysBody *a, u32 ia, PhysBody *b,
                                   u32 ib, f32 alpha_factor) {
    solver_distance_project(c->distance.rest_length, c->distance.push_only, c->compliance, &c->lambda, a, b,
                            alpha_factor, phys_residual_of(world, ia), phys_residual_of(world, ib));
}

// The distance constraint c in a sweep that repeats within the substep, carrying the
// substep's multiplier. The shared projection has no lambda term, so the term enters as a
// longer rest length: the first sweep is exactly the single pass's projection. Push-only
// distances are inequalities, projected afresh in every sweep.
inline void solver_distance_carrying(PhysWorld *world, PhysConstraint *c, PhysBody *a, u32 ia, PhysBody *b,
                                     u32 ib, f32 alpha_factor, f32 *substep_lambda) {
    const f32 shift = c->distance.push_only ? 0.0f : c->compliance * alpha_factor * *substep_lambda;
    f32 dl = 0.0f;
    solver_distance_points(&a->position, solver_w(a), &b->position, solver_w(b),
                           c->distance.rest_length + shift, c->distance.push_only, c->compliance, &dl,
                           alpha_factor, phys_residual_of(world, ia), phys_residual_of(world, ib));
    *substep_lambda += dl;
    c->lambda += dl;
}

// Looks both bodies up, stopping on a stale handle.
inline void solver_distance(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    solver_distance_bodies(world, c, a, handle_index(c->body_a), b, handle_index(c->body_b), alpha_factor);
}

// ---- the other families, one file each ------------------------------------------

void solver_anchor(PhysWorld *world, PhysConstraint *c, f32 alpha_factor);     // physics_solver_anchor.cpp
void solver_box_limit(PhysWorld *world, PhysConstraint *c, f32 alpha_factor);  // physics_solver_box_limit.cpp
void solver_tet_volume(PhysWorld *world, PhysConstraint *c, f32 alpha_factor);  // physics_solver_volume.cpp
void solver_mesh_volume(PhysWorld *world, PhysConstraint *c, f32 alpha_factor);
void solver_orientation(PhysWorld *world, PhysConstraint *c, f32 alpha_factor);  // physics_solver_angular.cpp
void solver_hinge(PhysWorld *world, PhysConstraint *c, f32 alpha_factor);
void solver_angle_limit(PhysWorld *world, PhysConstraint *c, f32 alpha_factor);
void solver_twist_limit(PhysWorld *world, PhysConstraint *c, f32 alpha_factor);
void solver_bend(PhysWorld *world, PhysConstraint *c, f32 alpha_factor);  // physics_solver_bend.cpp

// ---- what a constraint touches -------------------------------------------------

// The records a projection of `c` may write, as resources of the colouring and the
// schedule: body slots first, then joint parameter slots after the last body slot. Calls
// `use(resource)` for each (a body named twice, twice).
// A stale handle is reported by the pass that projects it; here it only must not fault.
template <class F>
inline void solver_constraint_records(const PhysConstraint *c, u32 body_slots, F use) {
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

// ---- ranges ----------------------------------------------------------------------

// A pass's work split into ranges [begin, end) of `count` items that touch disjoint
// records, so the ranges may run in any order or side by side (on the world's threads, in
// chunks of `grain`) with the same bits.
typedef PhysParallelFn SolverRangeFn;
inline void solver_for(PhysWorld *world, u32 count, u32 grain, SolverRangeFn fn, void *ctx) {
    if (count) phys_parallel_for(world->threads, count, grain, fn, ctx);
}

// Bodies a chunk of the passes over every body takes (the prediction, the velocities, the
// compact copy's fill and write-back). One grain for all of them, so that with the pool's
// blocks of chunks a thread takes the same bodies in each of these passes and finds them
// in its own cache; a different grain in one pass would move the split and every body
// record near it between cores. Large enough that a world of a few thousand bodies stays
// on the stepping thread, where handing the pass out costs more than it saves.
#define SOLVER_BODIES_PER_CHUNK 8192u

// ---- dispatch and passes ---------------------------------------------------------

inline void solver_project(PhysConstraint *c, PhysWorld *world, f32 alpha_factor) {
    switch (c->kind) {
        case PHYS_CONSTRAINT_DISTANCE:
            solver_distance(world, c, alpha_factor);
            break;
        case PHYS_CONSTRAINT_ANCHOR:
            solver_anchor(world, c, alpha_factor);
            break;
        case PHYS_CONSTRAINT_BOX_LIMIT:
            solver_box_limit(world, c, alpha_factor);
            break;
        case PHYS_CONSTRAINT_TET_VOLUME:
            solver_tet_volume(world, c, alpha_factor);
            break;
        case PHYS_CONSTRAINT_MESH_VOLUME:
            solver_mesh_volume(world, c, alpha_factor);
            break;
        case PHYS_CONSTRAINT_ORIENTATION:
            solver_orientation(world, c, alpha_factor);
            break;
        case PHYS_CONSTRAINT_HINGE:
            solver_hinge(world, c, alpha_factor);
            break;
        case PHYS_CONSTRAINT_ANGLE_LIMIT:
            solver_angle_limit(world, c, alpha_factor);
            break;
        case PHYS_CONSTRAINT_TWIST_LIMIT:
            solver_twist_limit(world, c, alpha_factor);
            break;
        case PHYS_CONSTRAINT_BEND:
            solver_bend(world, c, alpha_factor);
            break;
        default:
            break;  // unknown kinds are ignored
    }
}

// Every live constraint in slot order, skipping flagged slots when `flags` is given.
void solver_pass_slots(PhysWorld *world, f32 alpha_factor, const u32 *flags,
                       u32 flag_count);                  // physics_solver.cpp
void solver_jacobi(PhysWorld *world, f32 alpha_factor);  // physics_solver_jacobi.cpp
void solver_gauss_seidel_iterated(PhysWorld *world, f32 alpha_factor,
                                  u32 sweeps);  // physics_solver_iterate.cpp
void solver_pass_scheduled(PhysWorld *world, f32 alpha_factor,
                           PhysSolveSchedule *sched);  // physics_solver_schedule.cpp
