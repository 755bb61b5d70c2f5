/*
 * Builds column-major transforms and, in the picking function, runs them backwards from a window
 * position to a world-space ray. The functions share no state: each returns a new value computed
 * from its arguments. A typical path multiplies a pose by the look-at matrix and then by the
 * perspective matrix, while picking takes the inverses of those two camera matrices. Angles are in
 * radians, and the rotation inputs are expected to be of unit length.
 */
#include "common/common_math.h"

// The half angle is needed because quat_rotate applies the quaternion twice over. A quarter turn
// about z gives (0, 0, 0.707, 0.707). A non-unit axis gives a non-unit quaternion, which would
// also scale what it rotates.
Quat quat_from_axis_angle(Vec3 axis, f32 angle) {
    f32 s = sinf(angle * 0.5f);
    f32 c = cosf(angle * 0.5f);
    return Quat{axis.x * s, axis.y * s, axis.z * s, c};
}

Mat4 mat4_identity() {
    Mat4 m{};
    m.e[0] = m.e[5] = m.e[10] = m.e[15] = 1.0f;
    return m;
}

Mat4 mat4_mul(const Mat4 &a, const Mat4 &b) {
    Mat4 r{};
    for (int c = 0; c < 4; c++) {
        for (int row = 0; row < 4; row++) {
            f32 s = 0.0f;
            // Row of a times column of b, so the product applies b to a vector first and a second.
            for (int k = 0; k < 4; k++) s += a.e[4 * k + row] * b.e[4 * c + k];
            r.e[4 * c + row] = s;
        }
    }
    return r;
}

Vec3 mat4_transform_point(const Mat4 &m, Vec3 p) {
    f32 x = m.e[0] * p.x + m.e[4] * p.y + m.e[8] * p.z + m.e[12];
    f32 y = m.e[1] * p.x + m.e[5] * p.y + m.e[9] * p.z + m.e[13];
    f32 z = m.e[2] * p.x + m.e[6] * p.y + m.e[10] * p.z + m.e[14];
    f32 w = m.e[3] * p.x + m.e[7] * p.y + m.e[11] * p.z + m.e[15];
    // For an affine matrix w is 1 and the division changes nothing; it matters for projections and
    // their inverses.
    return Vec3{x / w, y / w, z / w};
}

// Cofactor expansion with 2x2 sub-determinants; no singularity test.
Mat4 mat4_inverse(const Mat4 &mat) {
    const f32 *m = mat.e;
    // Holds the adjugate, the transposed cofactors. Each group of four below (0, 4, 8, 12 and so
    // on) is one row of it, and the determinant needs the whole first group.
    f32 inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // First column of m against the first row of the adjugate.
    f32 det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    f32 inv_det = 1.0f / det;
    Mat4 r;
    for (int i = 0; i < 16; i++) r.e[i] = inv[i] * inv_det;
    return r;
}

Mat4 mat4_perspective(f32 fov_y, f32 aspect, f32 n, f32 f) {
    Mat4 m{};
    f32 t = tanf(fov_y * 0.5f);
    m.e[0] = 1.0f / (aspect * t);
    m.e[5] = 1.0f / t;
    // With n = 1 and f = 3 this is -2 and e[14] is -3. A point at z = -1 gets depth (2 - 3) / 1 =
    // -1, and one at z = -3 gets (6 - 3) / 3 = 1. The planes must differ.
    m.e[10] = -(f + n) / (f - n);
    // Puts -z into w, so the later divide shrinks things by their distance in front of the camera.
    m.e[11] = -1.0f;
    m.e[14] = -(2.0f * f * n) / (f - n);
    return m;
}

Mat4 mat4_look_at(Vec3 eye, Vec3 target) {
    Vec3 F = vec3_normalize(vec3_sub(target, eye));
    // This is F crossed with the up axis (0, 1, 0), written out. Looking down -z gives S = (1, 0,
    // 0) and U = (0, 1, 0). The view direction must not be vertical, as S would then be the zero
    // vector.
    Vec3 S = vec3_normalize(Vec3{-F.z, 0.0f, F.x});
    Vec3 U = vec3_cross(S, F);
    Mat4 m{};
    m.e[0] = S.x;
    m.e[1] = U.x;
    m.e[2] = -F.x;
    m.e[3] = 0.0f;
    m.e[4] = S.y;
    m.e[5] = U.y;
    m.e[6] = -F.y;
    m.e[7] = 0.0f;
    m.e[8] = S.z;
    m.e[9] = U.z;
    m.e[10] = -F.z;
    m.e[11] = 0.0f;
    // The translation moves the eye to the origin; the third term is positive because the third
    // row holds -F.
    m.e[12] = -vec3_dot(S, eye);
    m.e[13] = -vec3_dot(U, eye);
    m.e[14] = vec3_dot(F, eye);
    m.e[15] = 1.0f;
    return m;
}

Mat4 mat4_from_pose(Vec3 p, Quat q, Vec3 s) {
    Vec3 ax = quat_rotate(q, Vec3{1, 0, 0});
    Vec3 ay = quat_rotate(q, Vec3{0, 1, 0});
    Vec3 az = quat_rotate(q, Vec3{0, 0, 1});
    Mat4 m{};
    // Each column is a rotated axis times its own scale, so a point is scaled in local space
    // first, then rotated, then moved.
    m.e[0] = ax.x * s.x;
    m.e[1] = ax.y * s.x;
    m.e[2] = ax.z * s.x;
    m.e[4] = ay.x * s.y;
    m.e[5] = ay.y * s.y;
    m.e[6] = ay.z * s.y;
    m.e[8] = az.x * s.z;
    m.e[9] = az.y * s.z;
    m.e[10] = az.z * s.z;
    m.e[12] = p.x;
    m.e[13] = p.y;
    m.e[14] = p.z;
    m.e[15] = 1.0f;
    return m;
}

Vec3 unproject_ray(const Mat4 &inverse_projection, const Mat4 &inverse_view, Vec3 eye, f32 mouse_x,
                   f32 mouse_y, f32 window_w, f32 window_h) {
    // Window y grows downwards and clip y upwards, hence the flip. In an 800x600 window (400, 300)
    // maps to (0, 0) and (0, 0) to (-1, 1). The depth 0.5 is arbitrary: with a perspective camera
    // at eye, every depth under the pixel lies on the same ray.
    Vec3 ndc = Vec3{2.0f * mouse_x / window_w - 1.0f, 1.0f - 2.0f * mouse_y / window_h, 0.5f};
    Vec3 view_point = mat4_transform_point(inverse_projection, ndc);
    Vec3 world_point = mat4_transform_point(inverse_view, view_point);
    return vec3_normalize(vec3_sub(world_point, eye));
}
