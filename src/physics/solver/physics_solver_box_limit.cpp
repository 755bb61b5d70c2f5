// Box limits: body B's position kept inside a box in body A's frame.
#include "physics/core/physics_rigid.h"
#include "physics/solver/physics_solver_internal.h"

// ---- kind 2: box limit ---------------------------------------------------------

void solver_box_limit(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    f32 wa = solver_w(a), wb = solver_w(b);
    // Written negated so that a NaN sum returns too, as does a pair in which neither body can
    // move.
    if (!(wa + wb > 0.0f)) return;
    const PhysBoxLimitPayload *p = &c->box_limit;
    Vec3 axes[3] = {quat_rotate(a->orientation, p->axis_1), quat_rotate(a->orientation, p->axis_2),
                    quat_rotate(a->orientation, p->axis_3)};
    f32 lo[3] = {p->min_1, p->min_2, p->min_3};
    f32 hi[3] = {p->max_1, p->max_2, p->max_3};
    Vec3 rel = vec3_sub(b->position, a->position);
    Vec3 v = Vec3{0, 0, 0};
    for (u32 i = 0; i < 3; i++) {
        f32 x = vec3_dot(axes[i], rel);
        // An axis with equal bounds is locked: x anywhere else leaves an excess.
        f32 clamped = x < lo[i] ? lo[i] : (x > hi[i] ? hi[i] : x);
        f32 e = x - clamped;
        if (fabsf(e) < 1.1920929e-7f) e = 0.0f;
        // Excesses on several axes add into one vector, so a corner violation is corrected in a
        // single diagonal push.
        v = vec3_madd(v, axes[i], e);
    }
    f32 len = vec3_length(v);
    if (!(len > 0.0f)) return;
    // With x = 5, a maximum of 3, both inverse masses 1 and no compliance, dl is -1: B moves back
    // by 1 and A moves 1 towards it.
    f32 dl = -len / (wa + wb + c->compliance * alpha_factor);
    c->lambda += dl;
    Vec3 n = Vec3{v.x / len, v.y / len, v.z / len};
    a->position = vec3_sub(a->position, vec3_scale(n, wa * dl));
    b->position = vec3_add(b->position, vec3_scale(n, wb * dl));
}
