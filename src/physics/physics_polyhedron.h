// Convex polyhedron collision: separating-axis tests and the single averaged contact
// point built from the two touching faces.
#pragma once

#include <cfloat>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "physics/physics_collision.h"

// A face polygon holds at most this many vertices; larger faces are a content error.
#define PHYS_FACE_MAX_VERTICES 10u

// The three tests of the dispatch table. Each returns 1 when no axis separates the
// shapes, with `contact` holding the axis of least penetration (from A towards B), its
// depth and the supporting faces (offsets into `face_indices`; for a sphere, 1 means the
// point on the side facing along the normal and 0 the opposite side).
u32 phys_sat_sphere_polyhedron(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                               PhysShape *shape_b);
u32 phys_sat_polyhedron_sphere(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                               PhysShape *shape_b);
u32 phys_sat_polyhedron_polyhedron(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                                   PhysShape *shape_b);

// Face axes of one polyhedron with its projections on them, reused across the pairs of
// one pass while the polyhedron's pose stays bit-for-bit the same. Same result as
// phys_sat_polyhedron_sphere; polyhedra with more faces than the cache holds take that path.
#define PHYS_POLY_AXIS_CACHE_FACES 32u
struct PhysPolyAxisCache;
PhysPolyAxisCache *phys_poly_axis_cache_create(Arena *arena);
u32 phys_sat_polyhedron_sphere_cached(PhysPolyAxisCache *cache, PhysContact *contact, PhysBody *body_a,
                                      PhysBody *body_b, PhysShape *shape_a, PhysShape *shape_b);

// Face axes of a polyhedron that cannot move during a pass (static, not rotating), with
// its projections on them, computed once for the pass: the sphere test below then gives
// the bits of phys_sat_polyhedron_sphere without re-checking the pose per pair.
struct PhysPolyFaces {
    u32 count;
    Vec3 axes[PHYS_POLY_AXIS_CACHE_FACES];
    f32 min[PHYS_POLY_AXIS_CACHE_FACES], max[PHYS_POLY_AXIS_CACHE_FACES];
    u32 min_face[PHYS_POLY_AXIS_CACHE_FACES], max_face[PHYS_POLY_AXIS_CACHE_FACES];
};
// False when the polyhedron has more faces than the record holds.
bool phys_poly_faces_prepare(PhysPolyFaces *faces, const PhysBody *body, const PhysShape *shape);

// phys_sat_polyhedron_sphere with the polyhedron as A, for a sphere at `centre`.
inline u32 phys_sat_poly_faces_sphere(const PhysPolyFaces *faces, PhysContact *contact, Vec3 centre, f32 radius) {
    f32 best_depth = FLT_MAX;
    Vec3 best_normal{0, 0, 0};
    u32 best_face = 0;
    for (u32 f = 0; f < faces->count; f++) {
        Vec3 axis = faces->axes[f];
        f32 c = vec3_dot(centre, axis);
        f32 lo = -radius + c, hi = radius + c;
        // Written so that NaN projections count as separated.
        if (!(faces->max[f] >= lo && hi >= faces->min[f])) return 0;
        f32 d_forward = faces->max[f] - lo;
        f32 d_backward = hi - faces->min[f];
        bool forward = d_forward <= d_backward;
        f32 depth = forward ? d_forward : d_backward;
        if (depth < best_depth) {
            best_depth = depth;
            best_normal = forward ? axis : vec3_neg(axis);
            best_face = forward ? faces->max_face[f] : faces->min_face[f];
        }
    }
    if (best_depth == FLT_MAX) return 0;
    contact->normal = best_normal;
    contact->depth = best_depth;
    contact->face_a = best_face;
    contact->face_b = 0;
    return 1;
}

#if defined(__SSE2__)
// phys_sat_poly_faces_sphere for four spheres, one per lane, with the same operations in
// each lane (so the same bits). Bit i of the result is set when sphere i touches, and
// contact[i] then holds its result; other lanes' records are left alone.
inline u32 phys_sat_poly_faces_sphere4(const PhysPolyFaces *faces, PhysContact *contact, const Vec3 *centre,
                                       const f32 *radius) {
    const __m128 cx = _mm_setr_ps(centre[0].x, centre[1].x, centre[2].x, centre[3].x);
    const __m128 cy = _mm_setr_ps(centre[0].y, centre[1].y, centre[2].y, centre[3].y);
    const __m128 cz = _mm_setr_ps(centre[0].z, centre[1].z, centre[2].z, centre[3].z);
    const __m128 r = _mm_loadu_ps(radius);
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 nr = _mm_xor_ps(r, sign);
    __m128 alive = _mm_castsi128_ps(_mm_set1_epi32(-1));
    __m128 best = _mm_set1_ps(FLT_MAX);
    __m128 bx = _mm_setzero_ps(), by = _mm_setzero_ps(), bz = _mm_setzero_ps();
    __m128 bface = _mm_setzero_ps();
    for (u32 f = 0; f < faces->count; f++) {
        const Vec3 a = faces->axes[f];
        const __m128 ax = _mm_set1_ps(a.x), ay = _mm_set1_ps(a.y), az = _mm_set1_ps(a.z);
        __m128 c = _mm_add_ps(_mm_add_ps(_mm_mul_ps(cx, ax), _mm_mul_ps(cy, ay)), _mm_mul_ps(cz, az));
        __m128 lo = _mm_add_ps(nr, c), hi = _mm_add_ps(r, c);
        const __m128 mx = _mm_set1_ps(faces->max[f]), mn = _mm_set1_ps(faces->min[f]);
        // Ordered compares: NaN projections count as separated.
        alive = _mm_and_ps(alive, _mm_and_ps(_mm_cmpge_ps(mx, lo), _mm_cmpge_ps(hi, mn)));
        if (_mm_movemask_ps(alive) == 0) return 0;
        __m128 d_forward = _mm_sub_ps(mx, lo), d_backward = _mm_sub_ps(hi, mn);
        __m128 forward = _mm_cmple_ps(d_forward, d_backward);
        __m128 depth = _mm_or_ps(_mm_and_ps(forward, d_forward), _mm_andnot_ps(forward, d_backward));
        __m128 take = _mm_cmplt_ps(depth, best);
        best = _mm_or_ps(_mm_and_ps(take, depth), _mm_andnot_ps(take, best));
        __m128 flip = _mm_andnot_ps(forward, sign);
        bx = _mm_or_ps(_mm_and_ps(take, _mm_xor_ps(ax, flip)), _mm_andnot_ps(take, bx));
        by = _mm_or_ps(_mm_and_ps(take, _mm_xor_ps(ay, flip)), _mm_andnot_ps(take, by));
        bz = _mm_or_ps(_mm_and_ps(take, _mm_xor_ps(az, flip)), _mm_andnot_ps(take, bz));
        __m128 fmax = _mm_castsi128_ps(_mm_set1_epi32((int)faces->max_face[f]));
        __m128 fmin = _mm_castsi128_ps(_mm_set1_epi32((int)faces->min_face[f]));
        __m128 face = _mm_or_ps(_mm_and_ps(forward, fmax), _mm_andnot_ps(forward, fmin));
        bface = _mm_or_ps(_mm_and_ps(take, face), _mm_andnot_ps(take, bface));
    }
    alive = _mm_and_ps(alive, _mm_cmpneq_ps(best, _mm_set1_ps(FLT_MAX)));
    u32 mask = (u32)_mm_movemask_ps(alive);
    if (!mask) return 0;
    alignas(16) f32 d[4], x[4], y[4], z[4];
    alignas(16) u32 fa[4];
    _mm_store_ps(d, best);
    _mm_store_ps(x, bx);
    _mm_store_ps(y, by);
    _mm_store_ps(z, bz);
    _mm_store_ps((f32 *)fa, bface);
    for (u32 i = 0; i < 4; i++) {
        if (!(mask >> i & 1)) continue;
        contact[i].normal = Vec3{x[i], y[i], z[i]};
        contact[i].depth = d[i];
        contact[i].face_a = fa[i];
        contact[i].face_b = 0;
    }
    return mask;
}
#endif

// Exchanges the roles of A and B in a test result: the normal turns round, the faces
// swap, and sphere side selectors flip so they still name the touching side.
void phys_contact_swap(PhysContact *contact, const PhysShape *new_a, const PhysShape *new_b);

// Builds the averaged contact point of a test result and resolves it as a point contact.
// Pushes nothing when no point survives clipping.
void phys_polyhedron_contact(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                             PhysShape *shape_b, PhysWorld *world, f32 alpha_factor, f32 static_friction,
                             f32 dynamic_friction);
