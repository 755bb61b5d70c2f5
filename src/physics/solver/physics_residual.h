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

#include "physics/core/physics_lane.h"
#include "physics/core/physics_world.h"

// One body's residual, and its position when the step began (set when the step's
// residuals begin or cover it). Each vector is padded to 16 bytes, so that the per-body
// passes load and store it whole (physics_lane.h's LaneV3); the pads hold nothing.
struct PhysResidual {
    Vec3 r;
    f32 r_pad;
    Vec3 origin;
    f32 origin_pad;
};
static_assert(sizeof(PhysResidual) == 32, "residual layout");

// What a body's velocity needs besides its residual: the residual when the substep began
// and where the constraint pass left the position (a contact that moves the body after
// the pass places it, and what the residual gathered in this substep goes with it).
struct PhysResidualMark {
    Vec3 at_start;
    f32 at_start_pad;
    Vec3 placed;
    f32 placed_pad;
};
static_assert(sizeof(PhysResidualMark) == 32, "residual mark layout");

// x + move, rounded, with what the rounding dropped added to *kept. Exact while |x| is at
// least |move| (Fast2Sum); otherwise off by less than a step of the move, which is then
// the coarser one.
inline LaneV3 phys_add_kept(LaneV3 x, LaneV3 move, LaneV3 *kept) {
    const LaneV3 s = x + move;
    *kept = *kept + (move - (s - x));
    return s;
}

// x - move, the same way (and the same operations as the four-lane pass's).
inline LaneV3 phys_sub_kept(LaneV3 x, LaneV3 move, LaneV3 *kept) {
    const LaneV3 s = x - move;
    *kept = *kept + ((x - s) - move);
    return s;
}

inline Vec3 phys_add_kept(Vec3 x, Vec3 move, Vec3 *kept) {
    LaneV3 k = lane_v3_load(kept);
    const LaneV3 s = phys_add_kept(lane_v3_load(&x), lane_v3_load(&move), &k);
    lane_v3_store(kept, k);
    return lane_v3_vec3(s);
}

inline Vec3 phys_sub_kept(Vec3 x, Vec3 move, Vec3 *kept) {
    LaneV3 k = lane_v3_load(kept);
    const LaneV3 s = phys_sub_kept(lane_v3_load(&x), lane_v3_load(&move), &k);
    lane_v3_store(kept, k);
    return lane_v3_vec3(s);
}

// A body's displacement from its origin, residual included: what the compact pass moves.
inline LaneV3 phys_residual_displacement(const PhysResidual &res, LaneV3 position) {
    return (position - lane_v3_load_over(&res.origin)) + lane_v3_load_over(&res.r);
}

inline Vec3 phys_residual_displacement(const PhysResidual &res, Vec3 position) {
    return lane_v3_vec3(phys_residual_displacement(res, lane_v3_load(&position)));
}

// The position at displacement u from the body's origin, rounded; the residual becomes
// exactly what the rounding dropped, whatever the sizes of origin and u (the two-sum).
inline LaneV3 phys_residual_place(PhysResidual *res, LaneV3 u) {
    const LaneV3 o = lane_v3_load_over(&res->origin);
    const LaneV3 s = o + u;
    const LaneV3 bb = s - o;
    lane_v3_store_over(&res->r, (o - (s - bb)) + (u - bb));
    return s;
}

inline Vec3 phys_residual_place(PhysResidual *res, Vec3 u) {
    return lane_v3_vec3(phys_residual_place(res, lane_v3_load(&u)));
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
