// What float32 rounding leaves out of the bodies' positions while a step runs.
//
// A compliant constraint corrects w / (w + alpha/h^2) of its error in a substep. Where the
// compliance term outweighs the inverse masses that share is small, and with positions
// rounded to float steps after every move, any position within about (w + alpha/h^2) / w
// steps of where the constraint balances its load stays put: a compliant link stops short
// of its stretch and, with velocities taken from rounded positions, drifts at speeds of a
// step per substep. So inside a step every body carries the part of its motion that its
// position's float step drops (it is at position + residual): the prediction, the distance
// projections and the velocities use the whole motion, and the step's end rounds the
// residual into the position. The residuals live in a step buffer beside the solver's
// points, not in the body records; between steps the positions are all there is.
// PhysWorldSettings::position_residuals turns them on.
//
// The compact constraint pass works on displacements from where each body began the step
// (its origin) instead: a displacement is small, so its float steps are fine enough that
// the projections need not keep what they round away, and a constraint's two origins
// differ by a constant of the step (PhysScheduleOffsets4). The pass turns position and
// residual into the displacement before it and back after.
#pragma once

#include "physics/physics_world.h"

// One body's residual, and its position when the step began (set when the step's
// residuals begin or cover it).
struct PhysResidual {
    Vec3 r;
    Vec3 origin;
};

// What a body's velocity needs besides its residual: the residual when the substep began
// and where the constraint pass left the position (a contact that moves the body after
// the pass places it, and what the residual gathered in this substep goes with it).
struct PhysResidualMark {
    Vec3 at_start;
    Vec3 placed;
};

// x + move, rounded, with what the rounding dropped added to *kept. Exact while |x| is at
// least |move| (Fast2Sum); otherwise off by less than a step of the move, which is then
// the coarser one.
inline f32 phys_add_kept(f32 x, f32 move, f32 *kept) {
    const f32 s = x + move;
    *kept += move - (s - x);
    return s;
}

inline Vec3 phys_add_kept(Vec3 x, Vec3 move, Vec3 *kept) {
    return Vec3{phys_add_kept(x.x, move.x, &kept->x), phys_add_kept(x.y, move.y, &kept->y),
                phys_add_kept(x.z, move.z, &kept->z)};
}

// x - move, the same way (and the same operations as the four-lane pass's).
inline f32 phys_sub_kept(f32 x, f32 move, f32 *kept) {
    const f32 s = x - move;
    *kept += (x - s) - move;
    return s;
}

inline Vec3 phys_sub_kept(Vec3 x, Vec3 move, Vec3 *kept) {
    return Vec3{phys_sub_kept(x.x, move.x, &kept->x), phys_sub_kept(x.y, move.y, &kept->y),
                phys_sub_kept(x.z, move.z, &kept->z)};
}

// a + b rounded, and in *dropped exactly what the rounding dropped, whatever the sizes of a
// and b (the two-sum).
inline f32 phys_sum_exact(f32 a, f32 b, f32 *dropped) {
    const f32 s = a + b;
    const f32 bb = s - a;
    *dropped = (a - (s - bb)) + (b - bb);
    return s;
}

// A body's displacement from its origin, residual included: what the compact pass moves.
inline Vec3 phys_residual_displacement(const PhysResidual &res, Vec3 position) {
    return Vec3{(position.x - res.origin.x) + res.r.x, (position.y - res.origin.y) + res.r.y,
                (position.z - res.origin.z) + res.r.z};
}

// The position at displacement u from the body's origin, rounded; the residual becomes
// what the rounding dropped.
inline Vec3 phys_residual_place(PhysResidual *res, Vec3 u) {
    return Vec3{phys_sum_exact(res->origin.x, u.x, &res->r.x), phys_sum_exact(res->origin.y, u.y, &res->r.y),
                phys_sum_exact(res->origin.z, u.z, &res->r.z)};
}

// A body's residual in this step, or null (outside a step, or without residuals).
inline Vec3 *phys_residual_of(PhysWorld *world, u32 body_index) {
    return body_index < world->step.residual_count ? &world->step.residuals[body_index].r : nullptr;
}

// Zero residuals for every body slot, each origin where its body is, for the step that
// begins.
void phys_residuals_begin(PhysWorld *world);
// Residuals for body slots added since (by substep callbacks), zero, origins where they are.
void phys_residuals_cover(PhysWorld *world);
// Marks where the constraint pass left every body (see PhysResidualMark::placed).
void phys_residuals_mark_placed(PhysWorld *world);
// Rounds every residual into its position and ends the step's residuals.
void phys_residuals_end(PhysWorld *world);
