// Rigid-body operations.
#include "physics/core/physics_rigid.h"

#include <gtest/gtest.h>

#include <cmath>

#include "physics_core_test_util.h"

namespace {

PhysBody rigid_box(Vec3 inverse_inertia) {
    PhysBody b{};
    b.orientation = quat_identity();
    b.inverse_mass = 1.0f;
    b.rotates = 1;
    b.inverse_inertia = inverse_inertia;
    return b;
}

}  // namespace

TEST(PhysRigid, IntegrateAndRecoverAngularVelocity) {
    PhysBody b = rigid_box(Vec3{1, 1, 1});
    b.angular_velocity = Vec3{0, MATH_PI, 0};
    b.previous_orientation = b.orientation;
    phys_body_integrate_orientation(&b, 0.01f);
    Vec3 x = quat_rotate(b.orientation, Vec3{1, 0, 0});
    EXPECT_NEAR(atan2f(-x.z, x.x), 0.0314f, 1e-4);  // about +Y
    b.angular_velocity = Vec3{0, 0, 0};
    phys_body_angular_velocity_from_orientation(&b, 0.01f);
    EXPECT_NEAR(b.angular_velocity.y, MATH_PI, 1e-3);
    EXPECT_NEAR(b.angular_velocity.x, 0.0f, 1e-6);
    // A quaternion with negative w describes the same turn: same velocity.
    b.orientation = Quat{-b.orientation.x, -b.orientation.y, -b.orientation.z, -b.orientation.w};
    phys_body_angular_velocity_from_orientation(&b, 0.01f);
    EXPECT_NEAR(b.angular_velocity.y, MATH_PI, 1e-3);
}

TEST(PhysRigid, GyroscopicTerm) {
    // About a principal axis nothing changes; about a skew axis the direction turns.
    PhysBody b = rigid_box(Vec3{1, 2, 4});
    b.angular_velocity = Vec3{0, 3, 0};
    phys_body_gyroscopic(&b, 0.01f);
    EXPECT_EQ(b.angular_velocity.x, 0.0f);
    EXPECT_EQ(b.angular_velocity.y, 3.0f);
    b.angular_velocity = Vec3{3, 3, 0};
    phys_body_gyroscopic(&b, 0.01f);
    EXPECT_GT(fabsf(b.angular_velocity.z), 1e-3f);
    // A missing inertia component would divide by zero: the term is skipped.
    PhysBody flat = rigid_box(Vec3{1, 0, 1});
    flat.angular_velocity = Vec3{3, 3, 3};
    phys_body_gyroscopic(&flat, 0.01f);
    EXPECT_EQ(flat.angular_velocity.z, 3.0f);
}

TEST(PhysRigid, GeneralizedInverseMass) {
    PhysBody a = rigid_box(Vec3{2, 2, 2});
    PhysBody p{};
    p.inverse_mass = 0.5f;
    p.orientation = quat_identity();
    // Lever arm along x, push along y: 1 + 2 * 1^2, plus the particle's 0.5.
    EXPECT_FLOAT_EQ(phys_generalized_inverse_mass(&a, &p, Vec3{1, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}), 3.5f);
    // Along the lever arm: no rotation enters.
    EXPECT_FLOAT_EQ(phys_generalized_inverse_mass(&a, &p, Vec3{1, 0, 0}, Vec3{0, 0, 0}, Vec3{1, 0, 0}), 1.5f);
}

TEST(PhysRigid, PointCorrection) {
    PhysBody a{};
    a.inverse_mass = 1.0f;
    a.orientation = quat_identity();
    PhysBody b = rigid_box(Vec3{1, 1, 1});
    b.inverse_mass = 0.0f;
    phys_point_correction(&a, &b, Vec3{0, 1, 0}, Vec3{1, 0, 0}, Vec3{1, 0, 0}, 0.5f);
    EXPECT_FLOAT_EQ(a.position.x, 0.5f);
    EXPECT_EQ(a.orientation.w, 1.0f);  // not rotating: only the position moves
    EXPECT_EQ(b.position.x, 0.0f);     // no inverse mass: stays
    EXPECT_EQ(b.orientation.z, 0.0f);  // push along the lever arm: no torque
}

TEST(PhysRigid, AngularCorrectionToleratesZeros) {
    PhysBody a = rigid_box(Vec3{1, 1, 1});
    PhysBody b = rigid_box(Vec3{1, 1, 1});
    f32 lambda = 2.0f;
    phys_angular_correction(&lambda, &a, &b, 0.0f, 1.0f, Vec3{0, 0, 0});
    EXPECT_EQ(lambda, 2.0f);
    a.rotates = b.rotates = 0;
    phys_angular_correction(&lambda, &a, &b, 0.0f, 1.0f, Vec3{0, 0, 1});
    EXPECT_EQ(lambda, 2.0f);
    EXPECT_EQ(a.orientation.w, 1.0f);
}

TEST(PhysRigid, AngleOfExactlyPiIsPi) {
    PhysBody a = rigid_box(Vec3{1, 1, 1});
    PhysBody b = rigid_box(Vec3{1, 1, 1});
    f32 lambda = 0.0f;
    // pi sits inside [3.1, 3.2]; measured as -pi it would be outside.
    phys_angle_limit(&lambda, &a, &b, 0.0f, 1.0f, Vec3{0, 0, 1}, Vec3{1, 0, 0}, Vec3{-1, 0, 0}, 3.1f, 3.2f);
    EXPECT_EQ(lambda, 0.0f);
    phys_angle_limit(&lambda, &a, &b, 0.0f, 1.0f, Vec3{0, 0, 1}, Vec3{1, 0, 0}, Vec3{-1, 0, 0}, -3.2f, -3.1f);
    EXPECT_NE(lambda, 0.0f);
    // Zero vectors measure nothing.
    lambda = 0.0f;
    phys_angle_limit(&lambda, &a, &b, 0.0f, 1.0f, Vec3{0, 0, 1}, Vec3{0, 0, 0}, Vec3{1, 0, 0}, 1.0f, 2.0f);
    EXPECT_EQ(lambda, 0.0f);
}

TEST(PhysRigid, AngularImpulse) {
    PhysBody b = rigid_box(Vec3{2, 2, 2});
    phys_body_angular_impulse(&b, Vec3{0, 1, 0}, Vec3{1, 0, 0});
    EXPECT_FLOAT_EQ(b.angular_velocity.z, 2.0f);
    b.rotates = 0;
    phys_body_angular_impulse(&b, Vec3{0, 1, 0}, Vec3{1, 0, 0});
    EXPECT_FLOAT_EQ(b.angular_velocity.z, 2.0f);
}
