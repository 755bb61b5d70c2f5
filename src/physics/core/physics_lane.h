// Lanes: the hot kernels (the distance projection, the sphere overlap test) are written
// once as templates over a lane type, and run either one at a time on f32 and bool or
// four at a time on LaneF4 and LaneM4. Every operation is IEEE-exact per lane, so a
// kernel gives the same bits in both forms.
#pragma once

#include <cmath>

#include "common/common_math.h"
#include "common/common_types.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---- one lane: f32 values, bool masks -------------------------------------------

inline f32 lane_sqrt(f32 a) { return sqrtf(a); }
inline bool lane_lt(f32 a, f32 b) { return a < b; }
inline bool lane_gt(f32 a, f32 b) { return a > b; }
inline bool lane_ne(f32 a, f32 b) { return a != b; }
inline bool lane_and(bool a, bool b) { return a & b; }
inline bool lane_or(bool a, bool b) { return a | b; }
inline bool lane_andnot(bool a, bool b) { return !a & b; }  // (not a) and b
inline bool lane_le(f32 a, f32 b) { return a <= b; }
inline bool lane_ge(f32 a, f32 b) { return a >= b; }
inline bool lane_any(bool m) { return m; }
inline bool lane_all(bool) { return true; }  // every lane set; the argument picks the type
inline f32 lane_neg(f32 a) { return -a; }
inline f32 lane_select(bool m, f32 a, f32 b) { return m ? a : b; }
inline u32 lane_select(bool m, u32 a, u32 b) { return m ? a : b; }
// A value in every lane; the first argument only picks the lane type.
inline f32 lane_splat(f32, f32 v) { return v; }
inline u32 lane_splat(u32, u32 v) { return v; }

#if defined(__SSE2__)
// ---- four lanes -------------------------------------------------------------------

struct LaneF4 {
    __m128 v;
};
struct LaneM4 {  // all ones per lane that is set
    __m128 v;
};

inline LaneF4 lane_f4(f32 a) { return LaneF4{_mm_set1_ps(a)}; }
inline LaneF4 operator+(LaneF4 a, LaneF4 b) { return LaneF4{_mm_add_ps(a.v, b.v)}; }
inline LaneF4 operator-(LaneF4 a, LaneF4 b) { return LaneF4{_mm_sub_ps(a.v, b.v)}; }
inline LaneF4 operator*(LaneF4 a, LaneF4 b) { return LaneF4{_mm_mul_ps(a.v, b.v)}; }
inline LaneF4 operator/(LaneF4 a, LaneF4 b) { return LaneF4{_mm_div_ps(a.v, b.v)}; }
inline LaneF4 lane_sqrt(LaneF4 a) { return LaneF4{_mm_sqrt_ps(a.v)}; }
inline LaneM4 lane_lt(LaneF4 a, LaneF4 b) { return LaneM4{_mm_cmplt_ps(a.v, b.v)}; }
inline LaneM4 lane_gt(LaneF4 a, LaneF4 b) { return LaneM4{_mm_cmpgt_ps(a.v, b.v)}; }
inline LaneM4 lane_ne(LaneF4 a, LaneF4 b) { return LaneM4{_mm_cmpneq_ps(a.v, b.v)}; }
inline LaneM4 lane_and(LaneM4 a, LaneM4 b) { return LaneM4{_mm_and_ps(a.v, b.v)}; }
inline LaneM4 lane_or(LaneM4 a, LaneM4 b) { return LaneM4{_mm_or_ps(a.v, b.v)}; }
inline LaneM4 lane_andnot(LaneM4 a, LaneM4 b) { return LaneM4{_mm_andnot_ps(a.v, b.v)}; }
inline LaneM4 lane_le(LaneF4 a, LaneF4 b) { return LaneM4{_mm_cmple_ps(a.v, b.v)}; }
inline LaneM4 lane_ge(LaneF4 a, LaneF4 b) { return LaneM4{_mm_cmpge_ps(a.v, b.v)}; }
inline u32 lane_bits(LaneM4 m) { return (u32)_mm_movemask_ps(m.v); }
inline bool lane_any(LaneM4 m) { return lane_bits(m) != 0; }
inline LaneM4 lane_all(LaneM4) { return LaneM4{_mm_castsi128_ps(_mm_set1_epi32(-1))}; }
// Flips the sign bit, as negation does.
inline LaneF4 lane_neg(LaneF4 a) { return LaneF4{_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }
inline LaneF4 lane_select(LaneM4 m, LaneF4 a, LaneF4 b) {
    return LaneF4{_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v))};
}
inline LaneF4 lane_splat(LaneF4, f32 v) { return lane_f4(v); }
// Four u32 lanes kept in a LaneF4's bits (face indices): selected, never computed with.
struct LaneU4 {
    __m128 v;
};
inline LaneU4 lane_splat(LaneU4, u32 v) { return LaneU4{_mm_castsi128_ps(_mm_set1_epi32((int)v))}; }
inline LaneU4 lane_select(LaneM4 m, LaneU4 a, LaneU4 b) {
    return LaneU4{_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v))};
}
#endif

// ---- one vector: x, y, z in a register -----------------------------------------------
// A body's per-axis arithmetic (its prediction, velocity, residual) on one vector: the
// lanes do each axis's IEEE operations, so the bits are those of the three scalar ones.
// The fourth lane is never read back into a Vec3; what it holds depends on the load.

#if defined(__SSE2__)
struct LaneV3 {
    __m128 v;
};
// Reads exactly the Vec3 (fourth lane 0).
inline LaneV3 lane_v3_load(const Vec3 *p) {
    // x and y through an unaligned 8-byte load: a Vec3 is only 4-byte aligned.
    const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64((const __m128i_u *)p));
    return LaneV3{_mm_movelh_ps(xy, _mm_load_ss(&p->z))};
}
// Reads 16 bytes from p: the four after the Vec3 must be readable (fourth lane: whatever
// they hold).
inline LaneV3 lane_v3_load_over(const Vec3 *p) { return LaneV3{_mm_loadu_ps(&p->x)}; }
// Writes exactly the Vec3.
inline void lane_v3_store(Vec3 *p, LaneV3 a) {
    _mm_storel_epi64((__m128i_u *)p, _mm_castps_si128(a.v));
    _mm_store_ss(&p->z, _mm_movehl_ps(a.v, a.v));
}
// Writes 16 bytes at p: x, y, z and the fourth lane into the four bytes after the Vec3.
inline void lane_v3_store_over(Vec3 *p, LaneV3 a) { _mm_storeu_ps(&p->x, a.v); }
inline LaneV3 lane_v3(f32 x, f32 y, f32 z) { return LaneV3{_mm_setr_ps(x, y, z, 0.0f)}; }
inline LaneV3 lane_v3_splat(f32 a) { return LaneV3{_mm_set1_ps(a)}; }
inline Vec3 lane_v3_vec3(LaneV3 a) {
    Vec3 out;
    lane_v3_store(&out, a);
    return out;
}
inline LaneV3 operator+(LaneV3 a, LaneV3 b) { return LaneV3{_mm_add_ps(a.v, b.v)}; }
inline LaneV3 operator-(LaneV3 a, LaneV3 b) { return LaneV3{_mm_sub_ps(a.v, b.v)}; }
inline LaneV3 operator*(LaneV3 a, LaneV3 b) { return LaneV3{_mm_mul_ps(a.v, b.v)}; }
inline LaneV3 operator/(LaneV3 a, LaneV3 b) { return LaneV3{_mm_div_ps(a.v, b.v)}; }
// x*x + y*y + z*z, summed in that order (as vec3_dot does).
inline f32 lane_v3_length_sq(LaneV3 a) {
    const __m128 sq = _mm_mul_ps(a.v, a.v);
    const __m128 y = _mm_shuffle_ps(sq, sq, _MM_SHUFFLE(1, 1, 1, 1));
    return _mm_cvtss_f32(_mm_add_ss(_mm_add_ss(sq, y), _mm_movehl_ps(sq, sq)));
}
// Whether any of x, y, z differs (a NaN differs from everything).
inline bool lane_v3_differ(LaneV3 a, LaneV3 b) { return (_mm_movemask_ps(_mm_cmpneq_ps(a.v, b.v)) & 7) != 0; }
#else
struct LaneV3 {
    Vec3 v;
};
inline LaneV3 lane_v3_load(const Vec3 *p) { return LaneV3{*p}; }
inline LaneV3 lane_v3_load_over(const Vec3 *p) { return LaneV3{*p}; }
inline void lane_v3_store(Vec3 *p, LaneV3 a) { *p = a.v; }
inline void lane_v3_store_over(Vec3 *p, LaneV3 a) { *p = a.v; }
inline LaneV3 lane_v3(f32 x, f32 y, f32 z) { return LaneV3{Vec3{x, y, z}}; }
inline LaneV3 lane_v3_splat(f32 a) { return LaneV3{Vec3{a, a, a}}; }
inline Vec3 lane_v3_vec3(LaneV3 a) { return a.v; }
inline LaneV3 operator+(LaneV3 a, LaneV3 b) {
    return LaneV3{Vec3{a.v.x + b.v.x, a.v.y + b.v.y, a.v.z + b.v.z}};
}
inline LaneV3 operator-(LaneV3 a, LaneV3 b) {
    return LaneV3{Vec3{a.v.x - b.v.x, a.v.y - b.v.y, a.v.z - b.v.z}};
}
inline LaneV3 operator*(LaneV3 a, LaneV3 b) {
    return LaneV3{Vec3{a.v.x * b.v.x, a.v.y * b.v.y, a.v.z * b.v.z}};
}
inline LaneV3 operator/(LaneV3 a, LaneV3 b) {
    return LaneV3{Vec3{a.v.x / b.v.x, a.v.y / b.v.y, a.v.z / b.v.z}};
}
inline f32 lane_v3_length_sq(LaneV3 a) { return a.v.x * a.v.x + a.v.y * a.v.y + a.v.z * a.v.z; }
inline bool lane_v3_differ(LaneV3 a, LaneV3 b) { return a.v.x != b.v.x || a.v.y != b.v.y || a.v.z != b.v.z; }
#endif

// ---- kernels ------------------------------------------------------------------------

// Squared length, summed x, y, z in that order (as vec3_dot does).
template <class F>
inline F lane_length_sq(F dx, F dy, F dz) {
    return dx * dx + dy * dy + dz * dz;
}

// Two spheres overlap: squared centre distance below the squared radius sum, and not
// coincident. Written so that a NaN distance is no overlap.
template <class F>
inline auto lane_sphere_overlap(F d2, F radius_sum) {
    return lane_and(lane_lt(d2, radius_sum * radius_sum), lane_ne(d2, F{}));
}

// One distance projection between points a and b (inverse masses wa, wb), from their
// difference d = b - a. `active` says whether it acts: some mass, apart, and for a
// push-only constraint closer than rest, otherwise not exactly at rest. Where active, the
// multiplier grows by `dl` and the points move to a + move_a and b - move_b, where
// move_a = wa dl n and move_b = wb dl n, n = d / |d|. The caller applies the moves, so
// four points may stay in their own (x, y, z, w) layout and take the moves as vectors.
template <class F, class M>
struct LaneDistanceStep {
    M active;
    F dl;
    F move_ax, move_ay, move_az;
    F move_bx, move_by, move_bz;
};

template <class F, class M>
inline LaneDistanceStep<F, M> lane_distance_step(F dx, F dy, F dz, F wa, F wb, F rest, M push_only,
                                                 F compliance, F alpha_factor) {
    LaneDistanceStep<F, M> s;
    const F zero = F{};
    const F w = wa + wb;
    const F len = lane_sqrt(lane_length_sq(dx, dy, dz));
    const M length_test =
        lane_or(lane_and(push_only, lane_lt(len, rest)), lane_andnot(push_only, lane_ne(len, rest)));
    s.active = lane_and(lane_and(lane_gt(w, zero), lane_gt(len, zero)), length_test);
    s.dl = (len - rest) / (w + compliance * alpha_factor);
    const F nx = dx / len, ny = dy / len, nz = dz / len;
    const F sa = wa * s.dl, sb = wb * s.dl;
    s.move_ax = sa * nx, s.move_ay = sa * ny, s.move_az = sa * nz;
    s.move_bx = sb * nx, s.move_by = sb * ny, s.move_bz = sb * nz;
    return s;
}

// A particle touching a surface that does not move in this substep (a static body that
// does not rotate), `depth` deep along the unit normal n from the surface towards the
// particle. The normal correction moves the particle out by the depth; static friction
// then undoes the particle's tangential motion in this substep while it stays inside the
// friction cone (tangential motion at most mu_s times the depth, which is |dl_n| w).
// Also gives the normal multiplier dl_n and the speed the contact bounces from: the
// approach speed before the solve (`surface_speed` is the surface's velocity along n),
// for an impact only, as phys_contact_impact_speed decides. A lane with no inverse mass
// does not move and has dl_n = 0.
template <class F>
struct LaneStillContact {
    F x, y, z;
    F dl_n;
    F impact_speed;
};

template <class F, class M>
inline LaneStillContact<F> lane_still_contact(F x, F y, F z, F px, F py, F pz, F vx, F vy, F vz, F w, F nx,
                                              F ny, F nz, F depth, F surface_speed, F static_friction,
                                              F margin) {
    LaneStillContact<F> out;
    const F zero = F{};
    const F approach = zero - ((x - px) * nx + (y - py) * ny + (z - pz) * nz);
    const F speed = surface_speed - (vx * nx + vy * ny + vz * nz);
    out.impact_speed = lane_select(lane_lt(depth - approach, lane_neg(margin)), speed, zero);
    const M moves = lane_gt(w, zero);
    out.dl_n = lane_select(moves, lane_neg(depth) / lane_select(moves, w, lane_splat(F{}, 1.0f)), zero);
    const F x1 = lane_select(moves, x + nx * depth, x);
    const F y1 = lane_select(moves, y + ny * depth, y);
    const F z1 = lane_select(moves, z + nz * depth, z);
    const F mx = x1 - px, my = y1 - py, mz = z1 - pz;
    const F along = mx * nx + my * ny + mz * nz;
    const F tx = mx - nx * along, ty = my - ny * along, tz = mz - nz * along;
    const F hold = static_friction * depth;
    const M held = lane_and(lane_and(moves, lane_gt(static_friction, zero)),
                            lane_le(lane_length_sq(tx, ty, tz), hold * hold));
    out.x = lane_select(held, x1 - tx, x1);
    out.y = lane_select(held, y1 - ty, y1);
    out.z = lane_select(held, z1 - tz, z1);
    return out;
}
