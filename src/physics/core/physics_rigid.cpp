// Rigid-body operations: inertia products in the body frame, orientation updates and
// the positional / angular corrections shared by joints and contacts.
//
// Inertia is diagonal in the body frame, so applying it to a world vector is two
// quaternion rotations and three multiplications.
#include "physics/core/physics_rigid.h"

#include "physics/debug/physics_debug.h"

// ---- helpers -------------------------------------------------------------------

// I^-1 applied to a world-frame vector.
static inline Vec3 rigid_inverse_inertia_world(const PhysBody *body, Vec3 v) {
    Vec3 local = quat_rotate(quat_conjugate(body->orientation), v);
    return quat_rotate(body->orientation, vec3_mul(body->inverse_inertia, local));
}

// q + s * (v, 0) (x) q, normalised.
static inline Quat rigid_quat_add_rotation(Quat q, Vec3 v, f32 s) {
    Quat d = quat_mul(Quat{v.x, v.y, v.z, 0.0f}, q);
    q.x += s * d.x;
    q.y += s * d.y;
    q.z += s * d.z;
    q.w += s * d.w;
    return quat_normalize(q);
}

// Sum over the body axes of u_k^2 * I^-1_k with u = n in the body frame.
static inline f32 rigid_angular_weight(const PhysBody *body, Vec3 n) {
    Vec3 u = quat_rotate(quat_conjugate(body->orientation), n);
    return u.x * u.x * body->inverse_inertia.x + u.y * u.y * body->inverse_inertia.y +
           u.z * u.z * body->inverse_inertia.z;
}

// ---- predict and velocity phases -----------------------------------------------

void phys_body_gyroscopic(PhysBody *body, f32 sdt) {
    Vec3 ii = body->inverse_inertia;
    // The term divides by each inverse inertia; a body without a full tensor skips it
    // rather than turning its angular velocity into NaN.
    if (!(ii.x > 0.0f && ii.y > 0.0f && ii.z > 0.0f)) return;
    Quat q = body->orientation;
    Vec3 wl = quat_rotate(quat_conjugate(q), body->angular_velocity);
    Vec3 l = Vec3{wl.x / ii.x, wl.y / ii.y, wl.z / ii.z};
    Vec3 torque = vec3_scale(vec3_neg(quat_rotate(q, vec3_cross(wl, l))), sdt);
    Vec3 dw = quat_rotate(q, vec3_mul(ii, quat_rotate(quat_conjugate(q), torque)));
    body->angular_velocity = vec3_add(body->angular_velocity, dw);
}

void phys_body_integrate_orientation(PhysBody *body, f32 sdt) {
    body->orientation = rigid_quat_add_rotation(body->orientation, body->angular_velocity, 0.5f * sdt);
}

void phys_body_angular_velocity_from_orientation(PhysBody *body, f32 sdt) {
    if (sdt == 0.0f) return;
    Quat dq = quat_mul(body->orientation, quat_conjugate(body->previous_orientation));
    f32 k = 2.0f / sdt;
    Vec3 w = Vec3{dq.x * k, dq.y * k, dq.z * k};
    body->angular_velocity = dq.w < 0.0f ? vec3_neg(w) : w;
}

// ---- corrections ---------------------------------------------------------------

f32 phys_generalized_inverse_mass(const PhysBody *a, const PhysBody *b, Vec3 r_a, Vec3 r_b, Vec3 n) {
    f32 wa = a->inverse_mass;
    if (a->rotates) wa += rigid_angular_weight(a, vec3_cross(r_a, n));
    f32 wb = b->inverse_mass;
    if (b->rotates) wb += rigid_angular_weight(b, vec3_cross(r_b, n));
    return wa + wb;
}

void phys_body_apply_rotation(PhysBody *body, Vec3 v) {
    if (!body->rotates) return;
    Vec3 d = rigid_inverse_inertia_world(body, v);
    body->orientation = rigid_quat_add_rotation(body->orientation, d, 0.5f);
}

void phys_point_correction(PhysBody *a, PhysBody *b, Vec3 r_a, Vec3 r_b, Vec3 n, f32 delta_lambda) {
    Vec3 p = vec3_scale(n, delta_lambda);
    if (a->inverse_mass > 0.0f) a->position = vec3_madd(a->position, p, a->inverse_mass);
    if (b->inverse_mass > 0.0f) b->position = vec3_madd(b->position, p, -b->inverse_mass);
    phys_body_apply_rotation(a, vec3_cross(r_a, p));
    phys_body_apply_rotation(b, vec3_neg(vec3_cross(r_b, p)));
}

void phys_angular_correction(f32 *lambda, PhysBody *a, PhysBody *b, f32 compliance, f32 alpha_factor,
                             Vec3 e) {
    f32 len = vec3_length(e);
    if (!(len > 0.0f)) return;
    if (!a->rotates && !b->rotates) return;
    Vec3 n = vec3_scale(e, 1.0f / len);
    f32 wa = a->rotates ? rigid_angular_weight(a, n) : 0.0f;
    f32 wb = b->rotates ? rigid_angular_weight(b, n) : 0.0f;
    if (!(wa + wb > 0.0f)) return;
    f32 dl = -len / (wa + wb + compliance * alpha_factor);
    *lambda += dl;
    phys_body_apply_rotation(a, vec3_scale(n, dl));
    phys_body_apply_rotation(b, vec3_scale(n, -dl));
}

// ---- angle limit ---------------------------------------------------------------

static void rigid_draw_limit(PhysDebugState *dbg, const PhysBody *a, Vec3 n, Vec3 ua, Vec3 ub, f32 min_angle,
                             f32 max_angle) {
    enum { ARC_SEGMENTS = 16 };
    Vec3 pos[4 + 2 * ARC_SEGMENTS];
    Vec3 col[4 + 2 * ARC_SEGMENTS];
    PhysDebugColour c =
        dbg->colour_mode == 1 ? dbg->colour_table[PHYS_CONSTRAINT_ANGLE_LIMIT] : dbg->default_colour;
    Vec3 cv = Vec3{c.r, c.g, c.b};
    f32 len = dbg->normal_length;
    Vec3 o = a->position;
    u32 k = 0;
    pos[k++] = o;
    pos[k++] = vec3_madd(o, ua, len);
    pos[k++] = o;
    pos[k++] = vec3_madd(o, ub, len);
    // The allowed range as an arc swept from `ua` about n.
    f32 lo = min_angle < -MATH_PI ? -MATH_PI : min_angle;
    f32 hi = max_angle > MATH_PI ? MATH_PI : max_angle;
    if (hi >= lo) {
        Vec3 prev = ua;
        for (u32 i = 0; i <= ARC_SEGMENTS; i++) {
            f32 t = lo + (hi - lo) * ((f32)i / (f32)ARC_SEGMENTS);
            Vec3 cur = quat_rotate(
                Quat{n.x * sinf(0.5f * t), n.y * sinf(0.5f * t), n.z * sinf(0.5f * t), cosf(0.5f * t)}, ua);
            if (i > 0) {
                pos[k++] = vec3_madd(o, prev, 0.5f * len);
                pos[k++] = vec3_madd(o, cur, 0.5f * len);
            }
            prev = cur;
        }
    }
    for (u32 i = 0; i < k; i++) col[i] = cv;
    dbg->line_fn(pos, col, k);
}

void phys_angle_limit(f32 *lambda, PhysBody *a, PhysBody *b, f32 compliance, f32 alpha_factor, Vec3 n,
                      Vec3 va, Vec3 vb, f32 min_angle, f32 max_angle) {
    const f32 pi = 3.1415927f;
    const f32 two_pi = 6.2831855f;
    f32 la = vec3_length(va);
    f32 lb = vec3_length(vb);
    if (!(la > 0.0f) || !(lb > 0.0f)) return;  // no direction to measure from
    Vec3 ua = vec3_scale(va, 1.0f / la);
    Vec3 ub = vec3_scale(vb, 1.0f / lb);

    PhysDebugState *dbg = phys_debug_state();
    if (dbg && dbg->draw_angle_limits && dbg->line_fn)
        rigid_draw_limit(dbg, a, n, ua, ub, min_angle, max_angle);

    f32 s = vec3_dot(n, vec3_cross(ua, ub));
    s = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
    f32 theta = asinf(s);
    if (vec3_dot(ua, ub) < 0.0f) theta = pi - theta;
    if (theta > pi) theta -= two_pi;
    if (theta < -pi) theta += two_pi;
    if (min_angle <= theta && theta <= max_angle) return;

    f32 target = theta < min_angle ? min_angle : max_angle;
    f32 sh = sinf(0.5f * target);
    Quat r = Quat{sh * n.x, sh * n.y, sh * n.z, cosf(0.5f * target)};
    Vec3 t = quat_rotate(r, ua);
    // b x t: the rotation taking B's vector back to the bound (see the hinge's axes).
    phys_angular_correction(lambda, a, b, compliance, alpha_factor, vec3_cross(ub, t));
}

// ---- velocity impulse ----------------------------------------------------------

void phys_body_angular_impulse(PhysBody *body, Vec3 impulse, Vec3 r) {
    if (!body->rotates) return;
    body->angular_velocity =
        vec3_add(body->angular_velocity, rigid_inverse_inertia_world(body, vec3_cross(r, impulse)));
}
