// Contact velocity pass: restitution, dynamic friction and the speed clamp, applied to
// this substep's contacts after velocities were derived from positions.
#include <cmath>

#include "physics/collision/physics_collision.h"
#include "physics/collision/physics_collision_inline.h"
#include "physics/core/physics_rigid.h"

[[gnu::always_inline]] static inline void clamp_speed(Vec3 *v, f32 vmax) {
    f32 limit = fabsf(vmax);
    f32 s2 = vec3_dot(*v, *v);
    if (s2 > limit * limit) *v = vec3_scale(*v, limit / sqrtf(s2));
}

struct ContactVelocityParams {
    f32 h;
    f32 rest_threshold;
    bool clamp;
    f32 vmax;
};

// One contact's velocity correction. `normal_only`: a further sweep over contacts that
// were corrected once already, which only stops what still approaches (no friction, no
// pull on what separates), so repeating it never adds friction or energy.
static void contact_velocity(PhysContactNode *c, const ContactVelocityParams &k, bool normal_only) {
    const f32 h = k.h, rest_threshold = k.rest_threshold, vmax = k.vmax;
    const bool clamp = k.clamp;
    PhysBody *a = c->body_a, *b = c->body_b;
    Vec3 n = c->normal;
    // A particle held by a still surface takes none of the contact's impulse, as in
    // the position solve: the surface behind it does.
    PhysBody *held = c->held == 1 ? a : (c->held == 2 ? b : nullptr);
    const f32 held_inverse_mass = held ? held->inverse_mass : 0.0f;
    if (held) held->inverse_mass = 0.0f;
    // A rigid pair's friction node acts on translation only, as if at zero lever arms,
    // so that its friction does not rock the bodies over the points' mean.
    const bool friction_only = c->friction_only != 0;
    const Vec3 zero{0, 0, 0};
    const Vec3 r_a = friction_only ? zero : c->r_a, r_b = friction_only ? zero : c->r_b;
    Vec3 v_rel = vec3_sub(vec3_add(a->velocity, vec3_cross(a->angular_velocity, r_a)),
                          vec3_add(b->velocity, vec3_cross(b->angular_velocity, r_b)));
    f32 vn = vec3_dot(v_rel, n);
    // Restitution acts on the approach speed before the solve. A contact that approached
    // no faster than gravity makes in two substeps is resting: it never bounces.
    f32 target = 0.0f;
    if (fabsf(c->normal_velocity) > rest_threshold) {
        target = -c->restitution * c->normal_velocity;
        if (target > 0.0f) target = 0.0f;
    }
    // A friction-only node leaves the normal to the contact's point nodes.
    if (normal_only && (friction_only || vn >= target)) {
        if (held) held->inverse_mass = held_inverse_mass;
        return;
    }
    const f32 dvn = friction_only ? 0.0f : target - vn;
    Vec3 dv = vec3_scale(n, dvn);
    // Coulomb: the friction impulse is at most mu_d times the normal impulse, so the
    // velocity change is at most that times the inverse mass along the sliding
    // direction, whatever the masses. The normal impulse is the position solve's
    // |normal_force| h together with what this pass adds along the normal (a bounce
    // presses harder; removing a separation left by the correction gives some back).
    if (!normal_only && c->dynamic_friction > 0.0f) {
        Vec3 vt = vec3_sub(v_rel, vec3_scale(n, vn));
        f32 vt_len = vec3_length(vt);
        if (vt_len > 0.0f) {
            f32 w_n = phys_contact_inverse_mass(a, b, r_a, r_b, n);
            f32 normal_impulse = fabsf(c->normal_force) * h - (w_n > 0.0f ? dvn / w_n : 0.0f);
            if (normal_impulse > 0.0f) {
                Vec3 t = phys_vec3_div(vt, vt_len);
                f32 w_t = phys_contact_inverse_mass(a, b, r_a, r_b, t);
                f32 limit = c->dynamic_friction * normal_impulse * w_t;
                f32 amount = limit < vt_len ? limit : vt_len;
                dv = vec3_sub(dv, vec3_scale(t, amount));
            }
        }
    }
    f32 dv2 = vec3_dot(dv, dv);
    if (dv2 > 1e-7f) {
        // The direction matters only to a rotating body's inverse mass.
        f32 w;
        if (a->rotates || b->rotates) {
            f32 dv_len = sqrtf(dv2);
            Vec3 dir = phys_vec3_div(dv, dv_len);
            w = phys_generalized_inverse_mass(a, b, r_a, r_b, dir);
        } else {
            w = a->inverse_mass + b->inverse_mass;
        }
        // Two immovable bodies (w <= 0) take no impulse instead of an infinite one.
        if (w > 0.0f) {
            Vec3 p = phys_vec3_div(dv, w);
            if (a->inverse_mass > 0.0f) a->velocity = vec3_madd(a->velocity, p, a->inverse_mass);
            if (b->inverse_mass > 0.0f) b->velocity = vec3_madd(b->velocity, p, -b->inverse_mass);
            phys_contact_angular_impulse(a, p, r_a);
            phys_contact_angular_impulse(b, vec3_neg(p), r_b);
        }
    }
    if (held) held->inverse_mass = held_inverse_mass;
    if (clamp) {
        clamp_speed(&a->velocity, vmax);
        clamp_speed(&b->velocity, vmax);
    }
}

// Rigid contact points are corrected in several sweeps, as in the position solve: one
// sweep leaves each point's correction to the order they come in.
#define PHYS_RIGID_VELOCITY_SWEEPS 4u

void phys_world_contact_velocities(PhysWorld *world, f32 sdt) {
    ContactVelocityParams k;
    // Thresholds use |sdt| so a backward step (negative sdt) behaves like a forward one.
    k.h = fabsf(sdt);
    k.rest_threshold = 2.0f * fabsf(world->settings.gravity_y) * k.h;
    k.clamp = world->settings.speed_limit_length != 0.0f;
    k.vmax = world->settings.speed_limit_length * world->settings.speed_limit_factor / sdt;
    for (u32 sweep = 0; sweep < PHYS_RIGID_VELOCITY_SWEEPS; sweep++)
        for (PhysContactNode *c = world->step.rigid_contacts; c; c = c->next)
            contact_velocity(c, k, sweep > 0);
    // The next contact's bodies are asked for while this one is corrected: the pairs come in
    // neighbour order, so their records are spread over the whole body pool.
    for (PhysContactNode *c = world->step.contacts; c; c = c->next) {
        if (const PhysContactNode *next = c->next) {
            __builtin_prefetch(next->body_a);
            __builtin_prefetch((const u8 *)next->body_a + 64);
            __builtin_prefetch(next->body_b);
            __builtin_prefetch((const u8 *)next->body_b + 64);
        }
        contact_velocity(c, k, false);
    }
}
