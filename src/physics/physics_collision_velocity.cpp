// Contact velocity pass: restitution, dynamic friction and the speed clamp, applied to
// this substep's contacts after velocities were derived from positions.
#include <cmath>

#include "physics/physics_collision.h"
#include "physics/physics_collision_inline.h"
#include "physics/physics_rigid.h"

[[gnu::always_inline]] static inline void clamp_speed(Vec3 *v, f32 vmax) {
    f32 limit = fabsf(vmax);
    f32 s2 = vec3_dot(*v, *v);
    if (s2 > limit * limit) *v = vec3_scale(*v, limit / sqrtf(s2));
}

void phys_clamp_speed(Vec3 *v, f32 vmax) { clamp_speed(v, vmax); }

void phys_world_contact_velocities(PhysWorld *world, f32 sdt) {
    // Thresholds use |sdt| so a backward step (negative sdt) behaves like a forward one.
    const f32 rest_threshold = 2.0f * fabsf(world->gravity_y) * fabsf(sdt);
    const bool clamp = world->speed_limit_length != 0.0f;
    const f32 vmax = world->speed_limit_length * world->speed_limit_factor / sdt;
    for (PhysContactNode *c = world->contacts; c; c = c->next) {
        PhysBody *a = c->body_a, *b = c->body_b;
        f32 e = phys_combine(world->restitution_combine, a->restitution, b->restitution);
        Vec3 n = c->normal;
        Vec3 v_rel = vec3_sub(vec3_add(a->velocity, vec3_cross(a->angular_velocity, c->r_a)),
                              vec3_add(b->velocity, vec3_cross(b->angular_velocity, c->r_b)));
        f32 vn = vec3_dot(v_rel, n);
        // Slow contacts never bounce: gravity alone makes that much speed in two substeps.
        f32 dvn;
        if (fabsf(vn) <= rest_threshold) {
            dvn = -vn;
        } else {
            f32 target = -e * c->normal_velocity;
            dvn = (target < 0.0f ? target : 0.0f) - vn;
        }
        Vec3 dv = vec3_scale(n, dvn);
        if (c->dynamic_friction > 0.0f) {
            Vec3 vt = vec3_sub(v_rel, vec3_scale(n, vn));
            f32 vt_len = vec3_length(vt);
            if (vt_len > 0.0f) {
                f32 limit = fabsf(c->normal_force) * c->dynamic_friction * fabsf(sdt);
                f32 amount = limit < vt_len ? limit : vt_len;
                dv = vec3_sub(dv, vec3_scale(phys_vec3_div(vt, vt_len), amount));
            }
        }
        f32 dv2 = vec3_dot(dv, dv);
        if (dv2 > 1e-7f) {
            // The direction matters only to a rotating body's inverse mass.
            f32 w;
            if (a->rotates || b->rotates) {
                f32 dv_len = sqrtf(dv2);
                Vec3 dir = phys_vec3_div(dv, dv_len);
                w = phys_generalized_inverse_mass(a, b, c->r_a, c->r_b, dir);
            } else {
                w = a->inverse_mass + b->inverse_mass;
            }
            // Two immovable bodies (w <= 0) take no impulse instead of an infinite one.
            if (w > 0.0f) {
                Vec3 p = phys_vec3_div(dv, w);
                if (a->inverse_mass > 0.0f) a->velocity = vec3_madd(a->velocity, p, a->inverse_mass);
                if (b->inverse_mass > 0.0f) b->velocity = vec3_madd(b->velocity, p, -b->inverse_mass);
                phys_contact_angular_impulse(a, p, c->r_a);
                phys_contact_angular_impulse(b, vec3_neg(p), c->r_b);
            }
        }
        if (clamp) {
            clamp_speed(&a->velocity, vmax);
            clamp_speed(&b->velocity, vmax);
        }
    }
}
