// Anchor constraints: a point of each body held at a distance, or along an axis.
#include "physics/collision/physics_collision.h"
#include "physics/core/physics_rigid.h"
#include "physics/solver/physics_solver_internal.h"

// ---- kind 1: anchor ------------------------------------------------------------

void solver_anchor(PhysWorld *world, PhysConstraint *c, f32 alpha_factor) {
    PhysBody *a = solver_body(world, c, c->body_a);
    PhysBody *b = solver_body(world, c, c->body_b);
    const PhysAnchorPayload *p = &c->anchor;
    Vec3 r_a = quat_rotate(a->orientation, p->anchor_a);
    Vec3 r_b = quat_rotate(b->orientation, p->anchor_b);
    Vec3 pa = vec3_add(a->position, r_a);
    Vec3 pb = vec3_add(b->position, r_b);
    // Within a step the bodies are at position + residual (physics_residual.h): a tether
    // holding a particle where its load stretches the cloth would otherwise round it to
    // the position's float steps, and its velocity to steps of a float step per substep.
    Vec3 *kept_a = phys_residual_of(world, handle_index(c->body_a));
    Vec3 *kept_b = phys_residual_of(world, handle_index(c->body_b));
    const Vec3 kept = kept_a ? vec3_sub(*kept_a, *kept_b) : Vec3{0, 0, 0};
    // u points from B's anchor towards A's; C > 0 means too far apart.
    Vec3 u;
    f32 cval;
    if (p->use_axis) {
        Vec3 n = quat_rotate(a->orientation, p->axis);
        f32 s = vec3_dot(n, pa) - vec3_dot(n, pb);
        if (kept_a) s += vec3_dot(n, kept);
        u = s >= 0.0f ? n : vec3_neg(n);
        cval = fabsf(s) - p->rest_length;
    } else {
        Vec3 d = vec3_sub(pa, pb);
        if (kept_a) d = vec3_add(d, kept);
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
    if (!kept_a) {
        phys_point_correction(a, b, r_a, r_b, u, dl);
        return;
    }
    // phys_point_correction's moves, with what rounding drops kept.
    const Vec3 impulse = vec3_scale(u, dl);
    if (a->inverse_mass > 0.0f)
        a->position = phys_add_kept(a->position, vec3_scale(impulse, a->inverse_mass), kept_a);
    if (b->inverse_mass > 0.0f)
        b->position = phys_sub_kept(b->position, vec3_scale(impulse, b->inverse_mass), kept_b);
    phys_body_apply_rotation(a, vec3_cross(r_a, impulse));
    phys_body_apply_rotation(b, vec3_neg(vec3_cross(r_b, impulse)));
}
