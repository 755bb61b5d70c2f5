// Anchor constraints: a point of each body held at a distance, or along an axis.
#include "physics/physics_collision.h"
#include "physics/physics_rigid.h"
#include "physics/physics_solver_internal.h"

// ---- kind 1: anchor ------------------------------------------------------------

void solver_anchor(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    const PhysAnchorPayload *p = &c->anchor;
    Vec3 r_a = quat_rotate(a->orientation, p->anchor_a);
    Vec3 r_b = quat_rotate(b->orientation, p->anchor_b);
    Vec3 pa = vec3_add(a->position, r_a);
    Vec3 pb = vec3_add(b->position, r_b);
    // u points from B's anchor towards A's; C > 0 means too far apart.
    Vec3 u;
    f32 cval;
    if (p->use_axis) {
        Vec3 n = quat_rotate(a->orientation, p->axis);
        f32 s = vec3_dot(n, pa) - vec3_dot(n, pb);
        u = s >= 0.0f ? n : vec3_neg(n);
        cval = fabsf(s) - p->rest_length;
    } else {
        Vec3 d = vec3_sub(pa, pb);
        f32 len = vec3_length(d);
        u = len > 0.0f ? Vec3{d.x / len, d.y / len, d.z / len} : Vec3{1, 0, 0};
        cval = len - p->rest_length;
    }
    if (p->pull_only) {
        // A tether from something immovable holds its particle against a body pressing on
        // it once the press takes up its slack: the body meets the held end through it.
        if (world->step.particle_tethers && b->is_particle && !(a->inverse_mass > 0.0f))
            phys_particle_tether_mark(world, b, u, cval < 0.0f ? -cval : 0.0f);
        if (!(cval > 0.0f)) return;
    } else if (cval == 0.0f) {
        return;
    }
    f32 w = phys_generalized_inverse_mass(a, b, r_a, r_b, u);
    if (!(w > 0.0f)) return;
    f32 dl = -cval / (w + c->compliance * alpha_factor);
    c->lambda += dl;
    phys_point_correction(a, b, r_a, r_b, u, dl);
}
