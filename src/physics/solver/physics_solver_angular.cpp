// Angular constraints: orientation, hinge, angle and twist limits.
#include "physics/core/physics_rigid.h"
#include "physics/solver/physics_solver_internal.h"

// ---- kinds 5-8: orientation, hinge, angle and twist limits ---------------------

void solver_orientation(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    Quat dq = quat_mul(a->orientation, quat_conjugate(b->orientation));
    Vec3 e = Vec3{2.0f * dq.x, 2.0f * dq.y, 2.0f * dq.z};
    phys_angular_correction(&c->lambda, a, b, c->compliance, alpha_factor, e);
}

void solver_hinge(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    const PhysHingePayload *h = &c->hinge;
    // Joint parameters are looked up before anything moves: a stale one stops the step.
    PhysJointParam *drive = h->drive ? solver_joint_param(world, c, h->drive) : nullptr;
    PhysJointParam *limit = h->limit ? solver_joint_param(world, c, h->limit) : nullptr;
    Vec3 axis_a = quat_rotate(a->orientation, h->axis_a);
    Vec3 axis_b = quat_rotate(b->orientation, h->axis_b);
    // The correction turns A by -e and B by +e (as the orientation error's convention
    // needs), so the rotation that takes B's axis onto A's is b x a, not a x b.
    phys_angular_correction(&c->lambda, a, b, c->compliance, alpha_factor, vec3_cross(axis_b, axis_a));
    if (drive) {
        f32 half = 0.5f * drive->angle_a;
        f32 sh = sinf(half);
        Quat r = Quat{sh * axis_a.x, sh * axis_a.y, sh * axis_a.z, cosf(half)};
        Vec3 target = quat_rotate(r, quat_rotate(a->orientation, h->ref_a));
        Vec3 ref_b = quat_rotate(b->orientation, h->ref_b);
        phys_angular_correction(&drive->lambda, a, b, drive->compliance, alpha_factor,
                                vec3_cross(ref_b, target));
    }
    if (limit) {
        phys_angle_limit(&limit->lambda, a, b, limit->compliance, alpha_factor, axis_a,
                         quat_rotate(a->orientation, h->ref_a), quat_rotate(b->orientation, h->ref_b),
                         limit->angle_a, limit->angle_b);
    }
}

void solver_angle_limit(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    const PhysAngleLimitPayload *p = &c->angle_limit;
    Vec3 va = quat_rotate(a->orientation, p->axis_a);
    Vec3 vb = quat_rotate(b->orientation, p->axis_b);
    // About the unit normal of the two axes, the measured angle is their unsigned angle.
    Vec3 n = vec3_normalize(vec3_cross(va, vb));
    phys_angle_limit(&c->lambda, a, b, c->compliance, alpha_factor, n, va, vb, p->min_angle, p->max_angle);
}

void solver_twist_limit(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    const PhysTwistLimitPayload *p = &c->twist_limit;
    Vec3 axis_a = quat_rotate(a->orientation, p->axis_a);
    Vec3 ref_a = quat_rotate(a->orientation, p->ref_a);
    Vec3 axis_b = quat_rotate(b->orientation, p->axis_b);
    Vec3 ref_b = quat_rotate(b->orientation, p->ref_b);
    f32 denom = vec3_length(axis_a) + vec3_length(axis_b);
    if (!(denom > 0.0f)) return;
    Vec3 sum = vec3_add(axis_a, axis_b);
    Vec3 n = Vec3{sum.x / denom, sum.y / denom, sum.z / denom};
    Vec3 pa = vec3_sub(ref_a, vec3_scale(n, vec3_dot(ref_a, n)));
    Vec3 pb = vec3_sub(ref_b, vec3_scale(n, vec3_dot(ref_b, n)));
    phys_angle_limit(&c->lambda, a, b, c->compliance, alpha_factor, n, pa, pb, p->min_angle, p->max_angle);
}
