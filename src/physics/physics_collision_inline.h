// Inline forms of the rigid-body operations for the contact hot paths. For bodies that do
// not rotate they do exactly what the out-of-line operations do (same operations in the
// same order, so the same bits) without the calls; rotating bodies take the real ones.
#pragma once

#include "physics/physics_collision.h"
#include "physics/physics_rigid.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Each component divided by s. Division is exact per component, so one packed division
// gives the bits of three scalar ones, at a third of the divider's time.
inline Vec3 phys_vec3_div(Vec3 v, f32 s) {
#if defined(__SSE2__)
    alignas(16) f32 out[4];
    _mm_store_ps(out, _mm_div_ps(_mm_setr_ps(v.x, v.y, v.z, 0.0f), _mm_set1_ps(s)));
    return Vec3{out[0], out[1], out[2]};
#else
    return Vec3{v.x / s, v.y / s, v.z / s};
#endif
}

inline f32 phys_contact_inverse_mass(const PhysBody *a, const PhysBody *b, Vec3 r_a, Vec3 r_b, Vec3 n) {
    if (!a->rotates && !b->rotates) return a->inverse_mass + b->inverse_mass;
    return phys_generalized_inverse_mass(a, b, r_a, r_b, n);
}

inline void phys_contact_point_correction(PhysBody *a, PhysBody *b, Vec3 r_a, Vec3 r_b, Vec3 n, f32 delta_lambda) {
    if (a->rotates || b->rotates) {
        phys_point_correction(a, b, r_a, r_b, n, delta_lambda);
        return;
    }
    Vec3 p = vec3_scale(n, delta_lambda);
    if (a->inverse_mass > 0.0f) a->position = vec3_madd(a->position, p, a->inverse_mass);
    if (b->inverse_mass > 0.0f) b->position = vec3_madd(b->position, p, -b->inverse_mass);
}

inline void phys_contact_angular_impulse(PhysBody *body, Vec3 impulse, Vec3 r) {
    if (body->rotates) phys_body_angular_impulse(body, impulse, r);
}
