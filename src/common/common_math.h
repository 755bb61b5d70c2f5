// Vectors, quaternions and 4x4 matrices in single precision.
//
// Mat4 is column-major (element (r, c) at 4c + r) and multiplies column vectors.
// Spaces follow OpenGL: right-handed, y up, camera looking down -z, clip depth -1..1.
#pragma once

#include <cmath>

#include "common/common_types.h"

#define MATH_PI 3.1415927f

struct Vec3 {
    f32 x, y, z;
};
static_assert(sizeof(Vec3) == 12, "Vec3 is stored unpadded");

struct Quat {
    f32 x, y, z, w;  // vector part first, scalar last; identity (0, 0, 0, 1)
};

struct Mat4 {
    f32 e[16];
};

// ---- Vec3 ----------------------------------------------------------------------

inline Vec3 vec3(f32 x, f32 y, f32 z) { return Vec3{x, y, z}; }
inline Vec3 vec3_add(Vec3 a, Vec3 b) { return Vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 vec3_sub(Vec3 a, Vec3 b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 vec3_scale(Vec3 a, f32 s) { return Vec3{a.x * s, a.y * s, a.z * s}; }
inline Vec3 vec3_mul(Vec3 a, Vec3 b) { return Vec3{a.x * b.x, a.y * b.y, a.z * b.z}; }
inline Vec3 vec3_neg(Vec3 a) { return Vec3{-a.x, -a.y, -a.z}; }
// a + b * s
inline Vec3 vec3_madd(Vec3 a, Vec3 b, f32 s) { return Vec3{a.x + b.x * s, a.y + b.y * s, a.z + b.z * s}; }
inline f32 vec3_dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 vec3_cross(Vec3 a, Vec3 b) {
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline f32 vec3_length_sq(Vec3 a) { return vec3_dot(a, a); }
inline f32 vec3_length(Vec3 a) { return sqrtf(vec3_dot(a, a)); }
// Zero-length input gives the zero vector instead of NaN.
inline Vec3 vec3_normalize(Vec3 a) {
    f32 len = vec3_length(a);
    return len > 0.0f ? vec3_scale(a, 1.0f / len) : Vec3{0, 0, 0};
}
inline Vec3 vec3_min(Vec3 a, Vec3 b) { return Vec3{fminf(a.x, b.x), fminf(a.y, b.y), fminf(a.z, b.z)}; }
inline Vec3 vec3_max(Vec3 a, Vec3 b) { return Vec3{fmaxf(a.x, b.x), fmaxf(a.y, b.y), fmaxf(a.z, b.z)}; }
inline Vec3 vec3_lerp(Vec3 a, Vec3 b, f32 t) { return vec3_madd(a, vec3_sub(b, a), t); }
inline f32 vec3_get(Vec3 a, int axis) { return axis == 0 ? a.x : (axis == 1 ? a.y : a.z); }

// ---- Quat ----------------------------------------------------------------------

inline Quat quat_identity() { return Quat{0, 0, 0, 1}; }
inline Quat quat_mul(Quat a, Quat b) {
    return Quat{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
inline Quat quat_conjugate(Quat q) { return Quat{-q.x, -q.y, -q.z, q.w}; }
inline f32 quat_length_sq(Quat q) { return q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w; }
inline f32 quat_length(Quat q) { return sqrtf(quat_length_sq(q)); }
// The one rule for a quaternion too short to name a rotation (all zero, or not a number):
// it stands for the identity wherever one is read, and the Python module refuses it as an
// argument. Below a float step of squared length, normalising would turn rounding into
// the rotation.
inline bool quat_is_degenerate(Quat q) { return !(quat_length_sq(q) >= 1.1920929e-7f); }
inline Quat quat_normalize(Quat q) {
    if (quat_is_degenerate(q)) return quat_identity();
    f32 len = quat_length(q);
    f32 s = 1.0f / len;
    return Quat{q.x * s, q.y * s, q.z * s, q.w * s};
}
// v' = 2 (u.v) u + (w^2 - u.u) v + 2 w (u x v)
inline Vec3 quat_rotate(Quat q, Vec3 v) {
    Vec3 u = Vec3{q.x, q.y, q.z};
    f32 uv = vec3_dot(u, v);
    f32 uu = vec3_dot(u, u);
    Vec3 c = vec3_cross(u, v);
    f32 k = q.w * q.w - uu;
    return Vec3{2.0f * uv * u.x + k * v.x + 2.0f * q.w * c.x, 2.0f * uv * u.y + k * v.y + 2.0f * q.w * c.y,
                2.0f * uv * u.z + k * v.z + 2.0f * q.w * c.z};
}
inline Vec3 quat_rotate_inverse(Quat q, Vec3 v) { return quat_rotate(quat_conjugate(q), v); }
Quat quat_from_axis_angle(Vec3 axis, f32 angle);

// ---- Mat4 ----------------------------------------------------------------------

Mat4 mat4_identity();
Mat4 mat4_mul(const Mat4 &a, const Mat4 &b);
Vec3 mat4_transform_point(const Mat4 &m, Vec3 p);  // divides by w
Mat4 mat4_inverse(const Mat4 &m);
Mat4 mat4_perspective(f32 fov_y, f32 aspect, f32 near_plane, f32 far_plane);
Mat4 mat4_look_at(Vec3 eye, Vec3 target);
// Rotation, translation and scale of a rigid transform with non-uniform scale.
Mat4 mat4_from_pose(Vec3 position, Quat orientation, Vec3 scale);

// Direction of the ray from `eye` through the pixel (mouse_x, mouse_y), counted from the
// window's top-left corner.
Vec3 unproject_ray(const Mat4 &inverse_projection, const Mat4 &inverse_view, Vec3 eye, f32 mouse_x,
                   f32 mouse_y, f32 window_w, f32 window_h);
