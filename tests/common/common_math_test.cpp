/*
 * Checks the quaternion and matrix helpers against worked values and against each other, for
 * instance that an inverse times its matrix gives the identity. The expected numbers also pin the
 * conventions: x, y, z, w quaternions, column-major matrices and a camera that looks down negative
 * z.
 */
#include "common/common_math.h"

#include <gtest/gtest.h>

namespace {

void expect_vec3_near(Vec3 a, Vec3 b, f32 eps = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

TEST(Math, QuatRotate) {
    struct Case {
        Quat q;
        Vec3 v, expected;
    };
    // 0.7071 is both the sine and cosine of 45 degrees, so these are quarter turns: about y, +x
    // goes to -z; about x, +y goes to +z.
    const Case cases[] = {
        {quat_identity(), {1, 2, 3}, {1, 2, 3}},
        {{0, 0.70710677f, 0, 0.70710677f}, {1, 0, 0}, {0, 0, -1}},
        {{0.70710677f, 0, 0, 0.70710677f}, {0, 1, 0}, {0, 0, 1}},
    };
    for (const Case &c : cases) expect_vec3_near(quat_rotate(c.q, c.v), c.expected);
}

TEST(Math, QuatFromAxisAngleAndProduct) {
    Quat a = quat_from_axis_angle({0, 0, 1}, MATH_PI / 2);
    expect_vec3_near(quat_rotate(a, {1, 0, 0}), {0, 1, 0});
    Quat twice = quat_mul(a, a);
    expect_vec3_near(quat_rotate(twice, {1, 0, 0}), {-1, 0, 0});
    expect_vec3_near(quat_rotate_inverse(a, quat_rotate(a, {0.3f, -2, 5})), {0.3f, -2, 5});
}

TEST(Math, PerspectiveElements) {
    Mat4 p = mat4_perspective(0.7853982f, 2.0f, 0.1f, 100.0f);
    // The angle is 45 degrees, and 1 / tan(22.5 degrees) = 2.4142; x is further divided by the
    // aspect of 2.
    EXPECT_FLOAT_EQ(p.e[5], 2.4142134f);
    EXPECT_FLOAT_EQ(p.e[0], 2.4142134f / 2.0f);
    // Depth maps to -1..1: -(100 + 0.1) / (100 - 0.1) = -1.002002, and element 14 is -2 * 100 *
    // 0.1 / 99.9.
    EXPECT_FLOAT_EQ(p.e[10], -1.002002f);
    EXPECT_FLOAT_EQ(p.e[14], -0.2002002f);
    EXPECT_EQ(p.e[11], -1.0f);
    EXPECT_EQ(p.e[15], 0.0f);
}

TEST(Math, InverseOfPerspectiveAndLookAt) {
    Mat4 mats[] = {mat4_perspective(0.7853982f, 2.0f, 0.1f, 100.0f), mat4_look_at({0, 4, 7}, {0, 0.3f, 0}),
                   mat4_from_pose({1, 2, 3}, quat_from_axis_angle({0, 1, 0}, 0.4f), {2, 1, 0.5f})};
    for (const Mat4 &m : mats) {
        Mat4 r = mat4_mul(mat4_inverse(m), m);
        // Every fifth element, 0, 5, 10 and 15, is on the diagonal.
        for (int i = 0; i < 16; i++) EXPECT_NEAR(r.e[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-4f) << i;
    }
}

TEST(Math, LookAtPutsTargetOnNegativeZ) {
    Vec3 eye{0, 4, 7}, target{0, 0.3f, 0};
    Vec3 v = mat4_transform_point(mat4_look_at(eye, target), target);
    EXPECT_NEAR(v.x, 0.0f, 1e-5f);
    EXPECT_NEAR(v.y, 0.0f, 1e-5f);
    EXPECT_NEAR(v.z, -vec3_length(vec3_sub(target, eye)), 1e-4f);
}

TEST(Math, UnprojectCentreLooksAtTarget) {
    Vec3 eye{0, 4, 7}, target{0, 0.3f, 0};
    Mat4 proj = mat4_perspective(0.7853982f, 2.0f, 0.1f, 100.0f);
    Mat4 view = mat4_look_at(eye, target);
    // Pixel (400, 200) is the middle of the 800 by 400 picture.
    Vec3 d = unproject_ray(mat4_inverse(proj), mat4_inverse(view), eye, 400, 200, 800, 400);
    expect_vec3_near(d, vec3_normalize(vec3_sub(target, eye)), 1e-4f);
    Vec3 right = unproject_ray(mat4_inverse(proj), mat4_inverse(view), eye, 800, 200, 800, 400);
    EXPECT_GT(right.x, 0.1f) << "pixels to the right of centre look to +x";
}

}  // namespace
