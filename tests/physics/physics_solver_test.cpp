// Constraint projections, the two solver orders and the colouring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "physics/hold/physics_pin.h"
#include "physics_core_test_util.h"
#include "physics_test_util.h"

namespace {

// Fixture for projecting constraints by hand: a test adds bodies and a constraint, calls
// phys_constraint_project directly and reads the outcome, so the numbers come from the projection
// alone and not from integration or gravity. The world is made anew for each test, so handles,
// slot numbers and multipliers do not carry over from one test to the next.
struct SolverTest : ::testing::Test {
    PhysWorld *w = nullptr;
    void SetUp() override {
        physics_test_thread_ctx();
        w = phys_world_create(PhysWorldDesc{});
    }
    void TearDown() override { phys_world_destroy(w); }
    // Gives access to the world's own constraint, not to the local struct passed to
    // phys_constraint_add. Changing a parameter or reading lambda after a projection must go
    // through here, since the local struct does not see the result.
    PhysConstraint *con(PhysHandle h) { return phys_constraint_get(w, h); }
    // Mass 0 makes a box that the constraints cannot move. Equal half extents give equal inertia
    // about all three axes, so two boxes of the same mass share a rotation error evenly whatever
    // the axis.
    PhysHandle add_box(Vec3 p, f32 mass, Quat q = Quat{0, 0, 0, 1}) {
        PhysBoxDesc d{};
        d.mass = mass;
        d.position = p;
        d.orientation = q;
        d.half_extents = Vec3{0.5f, 0.5f, 0.5f};
        d.gravity_disabled = 1;
        return phys_add_box(w, d).body;
    }
};

// Unsigned angle in [0, pi], so it cannot tell a left turn from a right one; tests that need the
// sign use atan2f on a rotated reference vector. The clamp matters for nearly parallel vectors:
// rounding can push the dot product just past 1, where acosf returns NaN.
f32 angle_between(Vec3 a, Vec3 b) {
    f32 c = vec3_dot(vec3_normalize(a), vec3_normalize(b));
    return acosf(c > 1.0f ? 1.0f : (c < -1.0f ? -1.0f : c));
}

}  // namespace

// The last argument of core_add_distance makes the constraint one-sided: it separates particles
// closer than the rest length of 2 and leaves farther ones alone. The cases cover too close, too
// far and exactly at rest.
TEST_F(SolverTest, DistancePushOnly) {
    struct Case {
        f32 start_distance;
        f32 expected_distance;
    } cases[] = {{1.0f, 2.0f}, {3.0f, 3.0f}, {2.0f, 2.0f}};
    for (const Case &k : cases) {
        PhysHandle a = core_add_particle(w, Vec3{0, 0, 0}, 1.0f);
        PhysHandle b = core_add_particle(w, Vec3{k.start_distance, 0, 0}, 1.0f);
        PhysHandle c = core_add_distance(w, a, b, 2.0f, 0.0f, 1);
        phys_constraint_project(con(c), w, 1.0f);
        EXPECT_FLOAT_EQ(core_dist(w, a, b), k.expected_distance);
        // Equal inverse masses split the correction in half. From distance 1 to 2 the first
        // particle moves to (1 - 2) * 0.5 = -0.5; in the two cases where nothing happens the
        // expression is 0.
        EXPECT_FLOAT_EQ(core_body(w, a)->position.x, (k.start_distance - k.expected_distance) * 0.5f);
    }
}

// A direct projection computes its step from the current stretch alone and then adds it to lambda.
// Had it subtracted alpha~ * lambda as well, the start value 5 would give (1 - 50) / 12 and throw
// the particles apart. The Jacobi solver does use that term, as JacobiUsesTheAccumulatedMultiplier
// shows.
TEST_F(SolverTest, DistanceComplianceIgnoresAccumulatedLambda) {
    // alpha~ = 0.001 / 0.01^2 = 10, stretch 1, w = 1 + 1: each particle moves 1/12.
    for (f32 lambda : {0.0f, 5.0f, -100.0f}) {
        PhysHandle a = core_add_particle(w, Vec3{0, 0, 0}, 1.0f);
        PhysHandle b = core_add_particle(w, Vec3{2, 0, 0}, 1.0f);
        PhysHandle c = core_add_distance(w, a, b, 1.0f, 0.001f);
        con(c)->lambda = lambda;
        phys_constraint_project(con(c), w, 1.0f / (0.01f * 0.01f));
        EXPECT_NEAR(core_body(w, a)->position.x, 1.0f / 12.0f, 1e-5);
        EXPECT_NEAR(core_body(w, b)->position.x, 2.0f - 1.0f / 12.0f, 1e-5);
        EXPECT_NEAR(con(c)->lambda, lambda + 1.0f / 12.0f, 1e-4);
    }
}

TEST_F(SolverTest, DegenerateInputDoesNothing) {
    // Coincident particles, zero inverse masses, unknown kinds: no motion, no NaN.
    PhysHandle a = core_add_particle(w, Vec3{1, 1, 1}, 1.0f);
    PhysHandle b = core_add_particle(w, Vec3{1, 1, 1}, 1.0f);
    PhysHandle s0 = core_add_particle(w, Vec3{0, 0, 0}, 0.0f);
    // A negative inverse mass has to count as immovable, like 0. Used as a plain weight it would
    // make the sum of weights -1 and send the particle the wrong way.
    PhysHandle s1 = core_add_particle(w, Vec3{5, 0, 0}, -1.0f);
    // These are copies, so changing the kind or the bodies below leaves the world's own
    // constraints intact. The projections write lambda into the copies, which is where the last
    // loop looks for it.
    PhysConstraint cs[4] = {};
    cs[0] = *con(core_add_distance(w, a, b, 1.0f));
    cs[1] = *con(core_add_distance(w, s0, s1, 1.0f));
    cs[2] = cs[1];
    cs[2].kind = 200;  // no such kind
    cs[3] = cs[1];
    cs[3].kind = PHYS_CONSTRAINT_TET_VOLUME;
    // With one particle in all four corners the edges are zero, and so are the volume and its
    // gradients, while the error against a rest volume of 1 is not. The projection must notice the
    // zero denominator before it divides.
    cs[3].body_a = cs[3].body_b = cs[3].tet_volume.body_c = cs[3].tet_volume.body_d = a;
    cs[3].tet_volume.rest_volume = 1.0f;
    for (PhysConstraint &c : cs) phys_constraint_project(&c, w, 1e6f);
    // Exact comparison also covers NaN, because NaN is unequal to every value, itself included.
    EXPECT_EQ(core_body(w, a)->position.x, 1.0f);
    EXPECT_EQ(core_body(w, b)->position.x, 1.0f);
    EXPECT_EQ(core_body(w, s1)->position.x, 5.0f);
    for (PhysConstraint &c : cs) EXPECT_EQ(c.lambda, 0.0f);
}

// With zero offsets the anchors sit at the particle centres. The distance is 3 and the rest length
// 1, so the gap of 2 is shared and the particles end at 1 and 2.
TEST_F(SolverTest, AnchorPullsAnchorsTogether) {
    PhysHandle a = core_add_particle(w, Vec3{0, 0, 0}, 1.0f);
    PhysHandle b = core_add_particle(w, Vec3{3, 0, 0}, 1.0f);
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_ANCHOR;
    c.body_a = a;
    c.body_b = b;
    c.anchor.rest_length = 1.0f;
    PhysHandle h = phys_constraint_add(w, c);
    phys_constraint_project(con(h), w, 1.0f);
    EXPECT_FLOAT_EQ(core_body(w, a)->position.x, 1.0f);
    EXPECT_FLOAT_EQ(core_body(w, b)->position.x, 2.0f);

    // pull_only: closer than rest_length, nothing happens.
    con(h)->anchor.pull_only = 1;
    // The particles are now 1 apart. A two-sided anchor would push them 4 further to reach a rest
    // length of 5, so an unchanged distance shows that the flag took effect.
    con(h)->anchor.rest_length = 5.0f;
    phys_constraint_project(con(h), w, 1.0f);
    EXPECT_FLOAT_EQ(core_dist(w, a, b), 1.0f);
}

// With use_axis the error is measured along the axis only, and the offset of 5 in y counts for
// nothing. For sign 1 the ends move from 0 and 3 to 1 and 2; for sign -1 from 0 and -3 to -1 and
// -2. The signed separation keeps its side, so the bodies are not pulled through each other.
TEST_F(SolverTest, AnchorAlongAxisMovesOnlyAlongIt) {
    // Whichever anchor is ahead along the axis, the separation along it approaches rest.
    for (f32 sign : {1.0f, -1.0f}) {
        PhysHandle a = core_add_particle(w, Vec3{0, 0, 0}, 1.0f);
        PhysHandle b = core_add_particle(w, Vec3{3 * sign, 5, 0}, 1.0f);
        PhysConstraint c{};
        c.kind = PHYS_CONSTRAINT_ANCHOR;
        c.body_a = a;
        c.body_b = b;
        c.anchor.use_axis = 1;
        c.anchor.axis = Vec3{1, 0, 0};
        c.anchor.rest_length = 1.0f;
        PhysHandle h = phys_constraint_add(w, c);
        phys_constraint_project(con(h), w, 1.0f);
        EXPECT_FLOAT_EQ(core_body(w, b)->position.x - core_body(w, a)->position.x, 1.0f * sign);
        EXPECT_EQ(core_body(w, b)->position.y, 5.0f);
    }
}

// The box's anchor starts at (0.5 - 0.5, -0.2, 0), which is 0.2 below the fixed point. The pull
// acts along y at the end of a lever along x, so it produces torque about z, and the box both
// shifts and turns.
TEST_F(SolverTest, AnchorOnRotatingBodyTurnsIt) {
    PhysHandle fixed = phys_add_static_point(w, Vec3{0, 0, 0});
    PhysHandle box = add_box(Vec3{0.5f, -0.2f, 0}, 1.0f);
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_ANCHOR;
    c.body_a = fixed;
    c.body_b = box;
    c.anchor.anchor_b = Vec3{-0.5f, 0, 0};
    PhysHandle h = phys_constraint_add(w, c);
    // One projection treats the rotation as linear, so turning the box leaves a small error in the
    // anchor position. Repeating it drives that error under the tolerance.
    for (int i = 0; i < 20; i++) phys_constraint_project(con(h), w, 1.0f);
    PhysBody *b = core_body(w, box);
    Vec3 anchor = vec3_add(b->position, quat_rotate(b->orientation, Vec3{-0.5f, 0, 0}));
    EXPECT_LT(vec3_length(anchor), 1e-4f);
    EXPECT_GT(fabsf(b->orientation.z), 1e-3f);  // part of the correction became rotation
    EXPECT_EQ(core_body(w, fixed)->position.x, 0.0f);
}

// The offset from A to B is (2, 0.5, -3) and the range on each axis is -1 to 1. Each axis is
// handled separately: x comes back by 1, y is inside and stays, z comes back by 2. A has no
// inverse mass, so B takes the whole correction.
TEST_F(SolverTest, BoxLimitPullsBodyBackInside) {
    PhysHandle a = core_add_particle(w, Vec3{0, 0, 0}, 0.0f);
    PhysHandle b = core_add_particle(w, Vec3{2, 0.5f, -3}, 1.0f);
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_BOX_LIMIT;
    c.body_a = a;
    c.body_b = b;
    c.box_limit.axis_1 = Vec3{1, 0, 0};
    c.box_limit.axis_2 = Vec3{0, 1, 0};
    c.box_limit.axis_3 = Vec3{0, 0, 1};
    c.box_limit.min_1 = c.box_limit.min_2 = c.box_limit.min_3 = -1.0f;
    c.box_limit.max_1 = c.box_limit.max_2 = c.box_limit.max_3 = 1.0f;
    PhysHandle h = phys_constraint_add(w, c);
    phys_constraint_project(con(h), w, 1.0f);
    PhysBody *pb = core_body(w, b);
    EXPECT_NEAR(pb->position.x, 1.0f, 1e-6);
    EXPECT_NEAR(pb->position.y, 0.5f, 1e-6);
    EXPECT_NEAR(pb->position.z, -1.0f, 1e-6);
    EXPECT_EQ(core_body(w, a)->position.x, 0.0f);
    // Saved so that the second projection can be compared exactly: a satisfied limit must add
    // nothing to the multiplier, not even a rounding remainder.
    f32 lambda = con(h)->lambda;
    phys_constraint_project(con(h), w, 1.0f);  // inside now: no change
    EXPECT_EQ(con(h)->lambda, lambda);
}

// The unit corner tetrahedron has volume 1/6, below the rest volume of 0.25, so the constraint has
// to inflate it.
TEST_F(SolverTest, TetVolumeMovesTowardRest) {
    PhysHandle p[4] = {core_add_particle(w, Vec3{0, 0, 0}, 1.0f), core_add_particle(w, Vec3{1, 0, 0}, 1.0f),
                       core_add_particle(w, Vec3{0, 1, 0}, 1.0f), core_add_particle(w, Vec3{0, 0, 1}, 1.0f)};
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_TET_VOLUME;
    c.body_a = p[0];
    c.body_b = p[1];
    c.tet_volume.body_c = p[2];
    c.tet_volume.body_d = p[3];
    c.tet_volume.rest_volume = 0.25f;
    PhysHandle h = phys_constraint_add(w, c);
    // Recomputes the signed volume from the current positions on each call. The sign depends on
    // the corner order; p[0] to p[3] as laid out here give a positive value, which matches the
    // positive rest volume.
    auto volume = [&] {
        Vec3 x0 = core_body(w, p[0])->position;
        Vec3 e1 = vec3_sub(core_body(w, p[1])->position, x0), e2 = vec3_sub(core_body(w, p[2])->position, x0),
             e3 = vec3_sub(core_body(w, p[3])->position, x0);
        return vec3_dot(vec3_cross(e1, e2), e3) / 6.0f;
    };
    f32 before = fabsf(volume() - 0.25f);
    phys_constraint_project(con(h), w, 1.0f);
    f32 after = fabsf(volume() - 0.25f);
    // The gradients are those of six times the volume, so one projection closes about a
    // sixth of the gap; repeated projections get there.
    EXPECT_LT(after, before);
    // Growing toward the rest volume accumulates a positive multiplier.
    EXPECT_GT(con(h)->lambda, 0.0f);
    // If each pass leaves roughly 5/6 of the gap, 100 passes leave about 1e-8 of it, far inside
    // the tolerance. Cutting the count to around ten would leave a visible error.
    for (int i = 0; i < 100; i++) phys_constraint_project(con(h), w, 1.0f);
    EXPECT_NEAR(volume(), 0.25f, 1e-4);
}

// Pressure scales the rest volume: the target is 1.5 * 1/6, which six_volume reports as 1.5. The
// mesh starts exactly at its rest volume, so any growth is due to the pressure.
TEST_F(SolverTest, MeshVolumeWithPressureInflates) {
    Vec3 pts[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    PhysHandle hs[4];
    for (int i = 0; i < 4; i++) hs[i] = core_add_particle(w, pts[i], 1.0f);
    // Outward-wound surface of the tetrahedron.
    u32 tris[12] = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_MESH_VOLUME;
    c.mesh_volume.pressure = 1.5f;
    c.mesh_volume.rest_volume = 1.0f / 6.0f;
    c.mesh_volume.particles = hs;
    c.mesh_volume.particle_count = 4;
    c.mesh_volume.triangles = tris;
    // This counts indices, three per triangle, and not the four triangles.
    c.mesh_volume.triangle_index_count = 12;
    PhysHandle h = phys_constraint_add(w, c);
    // Each triangle adds the triple product of its corners, and over a closed surface wound
    // outward these sum to six times the enclosed volume. At the start the three faces touching
    // the origin add 0 and the face 1, 2, 3 adds 1. Reversing the winding would flip the sign of
    // the sum.
    auto six_volume = [&] {
        f32 s = 0;
        for (int t = 0; t < 12; t += 3)
            s += vec3_dot(
                vec3_cross(core_body(w, hs[tris[t]])->position, core_body(w, hs[tris[t + 1]])->position),
                core_body(w, hs[tris[t + 2]])->position);
        return s;
    };
    EXPECT_NEAR(six_volume(), 1.0f, 1e-6);
    for (int i = 0; i < 10; i++) phys_constraint_project(con(h), w, 1.0f);
    EXPECT_NEAR(six_volume(), 1.5f, 1e-3);
}

// The only error is the 0.2 radian turn of A about z. The final check on B alone is needed because
// two aligned boxes could also mean that one of them did all the turning.
TEST_F(SolverTest, OrientationConstraintAlignsBodies) {
    PhysHandle a = add_box(Vec3{0, 0, 0}, 1.0f, quat_from_axis_angle(Vec3{0, 0, 1}, 0.2f));
    PhysHandle b = add_box(Vec3{2, 0, 0}, 1.0f);
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_ORIENTATION;
    c.body_a = a;
    c.body_b = b;
    PhysHandle h = phys_constraint_add(w, c);
    for (int i = 0; i < 10; i++) phys_constraint_project(con(h), w, 1.0f);
    Vec3 xa = quat_rotate(core_body(w, a)->orientation, Vec3{1, 0, 0});
    Vec3 xb = quat_rotate(core_body(w, b)->orientation, Vec3{1, 0, 0});
    EXPECT_LT(angle_between(xa, xb), 1e-3f);
    // Equal inertia: both turned, toward each other, by about half the error.
    EXPECT_NEAR(angle_between(xb, Vec3{1, 0, 0}), 0.1f, 0.01f);
}

TEST_F(SolverTest, HingeWithoutDriveOrLimitOnlyAlignsAxes) {
    PhysHandle a = add_box(Vec3{0, 0, 0}, 0.0f);
    // B is tilted away from the z axis and twisted about it.
    Quat twist = quat_from_axis_angle(Vec3{0, 0, 1}, 0.7f);
    Quat tilt = quat_from_axis_angle(Vec3{1, 0, 0}, 0.3f);
    // The product applies the twist first and the tilt second, so B's own z axis ends 0.3 radians
    // away from the world z axis. The hinge has to remove that tilt and leave the 0.7 radian
    // twist, although both are stored in one quaternion.
    PhysHandle b = add_box(Vec3{0, 0, 0}, 1.0f, quat_mul(tilt, twist));
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_HINGE;
    c.body_a = a;
    c.body_b = b;
    c.hinge.axis_a = c.hinge.axis_b = Vec3{0, 0, 1};
    // The reference vectors are perpendicular to the hinge axis and mark the zero of the hinge
    // angle. The drive and limit handles stay zero here, which means that neither exists.
    c.hinge.ref_a = c.hinge.ref_b = Vec3{1, 0, 0};
    PhysHandle h = phys_constraint_add(w, c);
    for (int i = 0; i < 10; i++) phys_constraint_project(con(h), w, 1.0f);
    Quat qb = core_body(w, b)->orientation;
    EXPECT_LT(angle_between(quat_rotate(qb, Vec3{0, 0, 1}), Vec3{0, 0, 1}), 1e-3f);
    Vec3 ref = quat_rotate(qb, Vec3{1, 0, 0});
    EXPECT_NEAR(atan2f(ref.y, ref.x), 0.7f, 0.02f);  // the twist about the hinge is free
    // A was created with mass 0, so B must do all the turning and A's orientation must keep its
    // exact starting value.
    EXPECT_EQ(core_body(w, a)->orientation.w, 1.0f);
}

TEST_F(SolverTest, HingeDriveAndLimit) {
    PhysHandle a = add_box(Vec3{0, 0, 0}, 0.0f);
    PhysHandle b = add_box(Vec3{0, 0, 0}, 1.0f);
    PhysJointParam drive{};
    // A drive takes its target from angle_a. A limit uses angle_a as its lower bound and angle_b
    // as its upper bound, so the target of 0.5 lies outside the range from -0.2 to 0.3 that is
    // attached later.
    drive.angle_a = 0.5f;
    PhysJointParam limit{};
    limit.angle_a = -0.2f;
    limit.angle_b = 0.3f;
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_HINGE;
    c.body_a = a;
    c.body_b = b;
    c.hinge.axis_a = c.hinge.axis_b = Vec3{0, 0, 1};
    c.hinge.ref_a = c.hinge.ref_b = Vec3{1, 0, 0};
    c.hinge.drive = phys_joint_param_add(w, drive);
    PhysHandle h = phys_constraint_add(w, c);
    // Signed angle of B about z. A is fixed with its reference along x, so B's rotated reference
    // vector is enough to give the hinge angle.
    auto hinge_angle = [&] {
        Vec3 ref = quat_rotate(core_body(w, b)->orientation, Vec3{1, 0, 0});
        return atan2f(ref.y, ref.x);
    };
    for (int i = 0; i < 20; i++) phys_constraint_project(con(h), w, 1.0f);
    EXPECT_NEAR(hinge_angle(), 0.5f, 1e-3f);  // the drive turns B to its target
    con(h)->hinge.limit = phys_joint_param_add(w, limit);
    // From here each projection has the drive pulling toward 0.5 and the limit pushing toward 0.3.
    // The two do not agree on one angle, so the check asks only that the result is clearly below
    // the drive's target.
    for (int i = 0; i < 40; i++) phys_constraint_project(con(h), w, 1.0f);
    EXPECT_LT(hinge_angle(), 0.45f);  // the limit, applied after the drive, holds it back
    // The limit's multiplier is kept in its joint parameter, apart from the constraint's own
    // lambda, and is negative when it turns the angle down from the upper bound.
    EXPECT_LT(phys_joint_param_get(w, con(h)->hinge.limit)->lambda, 0.0f);
}

TEST_F(SolverTest, AngleLimitInsideRangeLeavesEverything) {
    PhysHandle a = add_box(Vec3{0, 0, 0}, 1.0f);
    PhysHandle b = add_box(Vec3{0, 0, 0}, 1.0f, quat_from_axis_angle(Vec3{0, 0, 1}, 0.4f));
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_ANGLE_LIMIT;
    c.body_a = a;
    c.body_b = b;
    c.angle_limit.axis_a = c.angle_limit.axis_b = Vec3{1, 0, 0};
    c.angle_limit.min_angle = 0.0f;
    c.angle_limit.max_angle = 0.5f;
    // A non-zero start value makes an accidental reset visible: with 0 here, a projection that
    // cleared lambda would look the same as one that left it alone.
    c.lambda = 3.0f;
    PhysHandle h = phys_constraint_add(w, c);
    Quat before = core_body(w, b)->orientation;
    phys_constraint_project(con(h), w, 1.0f);
    EXPECT_EQ(con(h)->lambda, 3.0f);
    EXPECT_EQ(core_body(w, b)->orientation.z, before.z);
    // The angle of 0.4 was inside 0 to 0.5 and is now 0.3 too large. Both boxes can move, so the
    // check measures the angle between their axes and not against a fixed direction.
    con(h)->angle_limit.max_angle = 0.1f;  // now violated: pulled back toward 0.1
    for (int i = 0; i < 20; i++) phys_constraint_project(con(h), w, 1.0f);
    f32 angle = angle_between(quat_rotate(core_body(w, a)->orientation, Vec3{1, 0, 0}),
                              quat_rotate(core_body(w, b)->orientation, Vec3{1, 0, 0}));
    EXPECT_NEAR(angle, 0.1f, 2e-3f);
}

// B is twisted by 1 radian about the shared y axis and the limit allows 0.25. The axes are already
// aligned, so the projections only have to take back 0.75, and they should stop at the edge of the
// range and not at zero.
TEST_F(SolverTest, TwistLimitHoldsTwist) {
    PhysHandle a = add_box(Vec3{0, 0, 0}, 0.0f);
    PhysHandle b = add_box(Vec3{0, 0, 0}, 1.0f, quat_from_axis_angle(Vec3{0, 1, 0}, 1.0f));
    PhysConstraint c{};
    c.kind = PHYS_CONSTRAINT_TWIST_LIMIT;
    c.body_a = a;
    c.body_b = b;
    c.twist_limit.axis_a = c.twist_limit.axis_b = Vec3{0, 1, 0};
    c.twist_limit.ref_a = c.twist_limit.ref_b = Vec3{1, 0, 0};
    c.twist_limit.min_angle = -0.25f;
    c.twist_limit.max_angle = 0.25f;
    PhysHandle h = phys_constraint_add(w, c);
    for (int i = 0; i < 20; i++) phys_constraint_project(con(h), w, 1.0f);
    Vec3 ref = quat_rotate(core_body(w, b)->orientation, Vec3{1, 0, 0});
    EXPECT_NEAR(angle_between(ref, Vec3{1, 0, 0}), 0.25f, 2e-3f);
}

TEST_F(SolverTest, StaleBodyHandleStopsTheProcess) {
    PhysHandle a = core_add_particle(w, Vec3{0, 0, 0}, 1.0f);
    PhysHandle b = core_add_particle(w, Vec3{1, 0, 0}, 1.0f);
    core_add_particle(w, Vec3{2, 0, 0}, 1.0f);
    core_add_distance(w, a, b, 0.5f);
    phys_body_remove(w, handle_index(b));
    EXPECT_DEATH(phys_world_solve_constraints(w, 1.0f, nullptr),
                 "constraint slot 0 .*stale body handle \\(slot 1");
}

// ---- solver orders ---------------------------------------------------------------

namespace {

// A chain 0 - 1 - 2 stretched to twice its rest length, stepped once with one substep.
struct Chain {
    // The world belongs to whoever called make_chain, and each test must destroy it itself, since
    // these tests do not use the fixture.
    PhysWorld *w;
    PhysHandle p[3];
    PhysHandle c[2];
};

Chain make_chain(u32 solver, u32 iterations) {
    PhysWorldDesc d{};
    d.substeps = 1;
    d.solver = solver;
    d.iterations = iterations;
    Chain ch{};
    ch.w = phys_world_create(d);
    for (int i = 0; i < 3; i++) ch.p[i] = core_add_particle(ch.w, Vec3{2.0f * i, 0, 0}, 1.0f, 1);
    ch.c[0] = core_add_distance(ch.w, ch.p[0], ch.p[1], 1.0f);
    ch.c[1] = core_add_distance(ch.w, ch.p[1], ch.p[2], 1.0f);
    return ch;
}

f32 xpos(const Chain &ch, int i) { return phys_body_get(ch.w, ch.p[i])->position.x; }

}  // namespace

// The first link moves its ends to 0.5 and 1.5. The second then sees a length of 4 - 1.5 = 2.5 and
// moves each end by 0.75, to 2.25 and 3.25. Solving in another order gives other numbers.
TEST(SolverOrder, GaussSeidelSeesEarlierProjections) {
    physics_test_thread_ctx();
    Chain ch = make_chain(0, 1);
    phys_world_step(ch.w, 0.1f);
    EXPECT_FLOAT_EQ(xpos(ch, 0), 0.5f);
    EXPECT_FLOAT_EQ(xpos(ch, 1), 2.25f);
    EXPECT_FLOAT_EQ(xpos(ch, 2), 3.25f);
    phys_world_destroy(ch.w);
}

// Links 0-1 and 2-3 share no body (colour 0), 1-2 comes after them (colour 1): it sees
// both already closed, unlike the slot order, where 2-3 sees 1-2's move.
TEST(SolverOrder, JacobiProjectsColourByColour) {
    physics_test_thread_ctx();
    PhysWorldDesc d{};
    d.substeps = 1;
    d.solver = PHYS_SOLVER_JACOBI;
    PhysWorld *w = phys_world_create(d);
    PhysHandle p[4];
    for (int i = 0; i < 4; i++) p[i] = core_add_particle(w, Vec3{2.0f * i, 0, 0}, 1.0f, 1);
    for (int i = 0; i < 3; i++) core_add_distance(w, p[i], p[i + 1], 1.0f);
    phys_world_step(w, 0.1f);
    const f32 want[4] = {0.5f, 2.5f, 3.5f, 5.5f};
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(phys_body_get(w, p[i])->position.x, want[i]) << i;
    EXPECT_EQ(w->coloring.color_count, 2u);
    phys_world_destroy(w);
}

TEST(SolverOrder, JacobiUsesTheAccumulatedMultiplier) {
    physics_test_thread_ctx();
    // alpha~ = 1: the first sweep closes a third of the gap; the second sees
    // C = alpha~ * lambda and adds nothing.
    PhysWorldDesc d{};
    d.substeps = 1;
    d.solver = PHYS_SOLVER_JACOBI;
    d.iterations = 2;
    PhysWorld *w = phys_world_create(d);
    PhysHandle a = core_add_particle(w, Vec3{0, 0, 0}, 1.0f, 1);
    PhysHandle b = core_add_particle(w, Vec3{2, 0, 0}, 1.0f, 1);
    PhysHandle c = core_add_distance(w, a, b, 1.0f, 0.0625f);
    phys_world_step(w, 0.25f);
    EXPECT_NEAR(core_dist(w, a, b), 4.0f / 3.0f, 1e-5);
    EXPECT_NEAR(phys_constraint_get(w, c)->lambda, 1.0f / 3.0f, 1e-5);
    phys_world_destroy(w);
}

// No colour holds two constraints that write one record, whatever the family: 70
// distances on one hub need 70 colours (no last group that shares it), and a bend, a
// tetrahedron, an anchor and two hinges sharing a joint parameter each take a colour
// none of their bodies or parameters has. A new constraint makes the colours again.
TEST(SolverColouring, NoColourSharesABodyOrParameter) {
    physics_test_thread_ctx();
    PhysWorldDesc d{};
    d.solver = PHYS_SOLVER_JACOBI;
    PhysWorld *w = phys_world_create(d);
    PhysHandle hub = core_add_particle(w, Vec3{0, 0, 0}, 1.0f);
    PhysHandle rim[70];
    for (int i = 0; i < 70; i++) {
        rim[i] = core_add_particle(w, Vec3{1, 0, 0}, 1.0f);
        core_add_distance(w, hub, rim[i], 1.0f);
    }
    PhysConstraint bend{};
    bend.kind = PHYS_CONSTRAINT_BEND;
    bend.body_a = rim[0], bend.body_b = rim[1], bend.bend.body_c = hub, bend.bend.body_d = rim[2];
    phys_constraint_add(w, bend);
    PhysConstraint tet{};
    tet.kind = PHYS_CONSTRAINT_TET_VOLUME;
    tet.body_a = rim[3], tet.body_b = rim[4], tet.tet_volume.body_c = rim[5], tet.tet_volume.body_d = hub;
    phys_constraint_add(w, tet);
    PhysConstraint anchor{};
    anchor.kind = PHYS_CONSTRAINT_ANCHOR;
    anchor.body_a = anchor.body_b = hub;
    phys_constraint_add(w, anchor);
    const PhysHandle limit = phys_joint_param_add(w, PhysJointParam{});
    for (int i = 0; i < 2; i++) {  // on different bodies, one limit between them
        PhysConstraint hinge{};
        hinge.kind = PHYS_CONSTRAINT_HINGE;
        hinge.body_a = rim[10 + 2 * i], hinge.body_b = rim[11 + 2 * i];
        hinge.hinge.limit = limit;
        phys_constraint_add(w, hinge);
    }
    phys_world_build_coloring(w);
    const PhysConstraintColoring &col = w->coloring;
    EXPECT_EQ(col.count, 75u);
    EXPECT_GE(col.color_count, 73u) << "the hub's 73 constraints in 73 colours";
    for (u32 colour = 0; colour < col.color_count; colour++) {
        std::vector<u32> touched;
        for (u32 k = col.colour_start[colour]; k < col.colour_start[colour + 1]; k++) {
            const PhysConstraint *c = phys_constraint_get(w, col.constraints[k]);
            touched.push_back(handle_index(c->body_a));
            touched.push_back(handle_index(c->body_b));
            if (c->kind == PHYS_CONSTRAINT_BEND) touched.push_back(handle_index(c->bend.body_c));
            if (c->kind == PHYS_CONSTRAINT_BEND) touched.push_back(handle_index(c->bend.body_d));
            if (c->kind == PHYS_CONSTRAINT_TET_VOLUME) touched.push_back(handle_index(c->tet_volume.body_c));
            if (c->kind == PHYS_CONSTRAINT_TET_VOLUME) touched.push_back(handle_index(c->tet_volume.body_d));
            if (c->kind == PHYS_CONSTRAINT_HINGE) touched.push_back(1000000u + handle_index(c->hinge.limit));
            if (c->body_a == c->body_b) touched.pop_back();  // one body named twice is one record
        }
        std::sort(touched.begin(), touched.end());
        EXPECT_EQ(std::adjacent_find(touched.begin(), touched.end()), touched.end()) << "colour " << colour;
    }
    EXPECT_TRUE(phys_world_coloring_current(w));
    core_add_distance(w, hub, core_add_particle(w, Vec3{1, 0, 0}, 1.0f), 1.0f);
    EXPECT_FALSE(phys_world_coloring_current(w));
    phys_world_step(w, 1.0f / 60.0f);
    EXPECT_EQ(w->coloring.count, 76u);
    // A record moved to other bodies in place, between steps, is coloured again too.
    ((PhysConstraint *)w->constraints.items)[1].body_a = rim[2];
    EXPECT_FALSE(phys_world_coloring_current(w));
    phys_world_destroy(w);
}

TEST(SolverLambdas, ResetAndRelease) {
    physics_test_thread_ctx();
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    PhysHandle a = core_add_particle(w, Vec3{0, 0, 0}, 1.0f, 1);
    PhysHandle b = core_add_particle(w, Vec3{2, 0, 0}, 1.0f, 1);
    PhysHandle c = core_add_distance(w, a, b, 1.0f, 1.0f);
    PhysJointParam jp{};
    jp.lambda = 4.0f;
    PhysHandle j = phys_joint_param_add(w, jp);
    phys_constraint_get(w, c)->lambda = 7.0f;
    phys_world_reset_lambdas(w);
    EXPECT_EQ(phys_constraint_get(w, c)->lambda, 0.0f);
    EXPECT_EQ(phys_joint_param_get(w, j)->lambda, 0.0f);

    // Every step starts its multipliers at 0.
    phys_constraint_get(w, c)->lambda = 100.0f;
    phys_joint_param_get(w, j)->lambda = 100.0f;
    phys_world_step(w, 1.0f / 60.0f);
    EXPECT_LT(phys_constraint_get(w, c)->lambda, 50.0f);
    EXPECT_EQ(phys_joint_param_get(w, j)->lambda, 0.0f);

    core_body(w, a)->held = 1;
    PhysHandle list[2] = {a, handle_make(40, 1)};  // the invalid one is skipped
    phys_bodies_release(w, list, 2);
    EXPECT_EQ(core_body(w, a)->held, 0u);
    phys_world_destroy(w);
}

// ---- the dependency schedule changes no bit of the result -------------------------

namespace {

// Installing this callback is the only difference between the two scenes compared below. It
// changes nothing in the world, so a differing bit must come from the way the step is carried out.
void noop_substep(PhysWorld *, u32, u32, f32, void *) {}

// A small cloth with all six distance families, an anchor in the middle of the slot
// order (it joins two rows' components: a new phase) and a pinned row, stepped a few frames. Halfway, the
// constraints change between two steps as a caller may change them: a rest length, a removed constraint, a
// new one in its slot, and one moved to another body. Before that, with the constraints as they were, two
// particles change mass between two steps, one held still.
PhysWorld *schedule_scene(bool callbacks, u32 residuals, bool bends) {
    PhysWorldDesc d{};
    d.substeps = 8;
    d.position_residuals = residuals;
    PhysWorld *w = phys_world_create(d);
    w->settings.damping = 0.02f;
    const u32 cols = 9, rows = 6;
    PhysHandle p[cols * rows];
    for (u32 r = 0; r < rows; r++)
        for (u32 c = 0; c < cols; c++)
            p[r * cols + c] =
                core_add_particle(w, Vec3{0.1f * c, 1.0f - 0.02f * r * r, 0.1f * r}, r == 0 ? 0.0f : 1.0f);
    auto link = [&](u32 a, u32 b, f32 compliance) {
        Vec3 pa = core_body(w, p[a])->position, pb = core_body(w, p[b])->position;
        core_add_distance(w, p[a], p[b], 0.95f * vec3_length(vec3_sub(pb, pa)), compliance);
    };
    for (u32 r = 0; r < rows; r++)
        for (u32 c = 0; c + 1 < cols; c++) link(r * cols + c, r * cols + c + 1, 0.0f);
    for (u32 r = 0; r + 1 < rows; r++)
        for (u32 c = 0; c < cols; c++) link(r * cols + c, (r + 1) * cols + c, 0.0f);
    PhysConstraint anchor{};
    anchor.kind = PHYS_CONSTRAINT_ANCHOR;
    anchor.body_a = p[cols * rows - 1];
    anchor.body_b = p[cols];
    anchor.anchor.rest_length = 0.5f;
    phys_constraint_add(w, anchor);
    for (u32 r = 0; r + 1 < rows; r++)
        for (u32 c = 0; c + 1 < cols; c++) {
            link(r * cols + c, (r + 1) * cols + c + 1, 1e-4f);
            link(r * cols + c + 1, (r + 1) * cols + c, 1e-4f);
        }
    for (u32 r = 0; r < rows; r++)
        for (u32 c = 0; c + 2 < cols; c++) link(r * cols + c, r * cols + c + 2, 1e-3f);
    for (u32 r = 0; r + 2 < rows; r++)
        for (u32 c = 0; c < cols; c++) link(r * cols + c, (r + 2) * cols + c, 1e-3f);
    // Bends across each row's middle three particles, when asked: a kind on three bodies,
    // which the pass projects from the records.
    auto bend = [&](u32 a, u32 b, u32 c) {
        PhysConstraint k{};
        k.kind = PHYS_CONSTRAINT_BEND;
        k.compliance = 1e-3f;
        k.body_a = p[a], k.body_b = p[b], k.bend.body_c = p[c];
        k.bend.weights[0] = 1.0f, k.bend.weights[1] = -2.0f, k.bend.weights[2] = 1.0f;
        phys_constraint_add(w, k);
    };
    if (bends)
        for (u32 r = 1; r < rows; r++) bend(r * cols + 3, r * cols + 4, r * cols + 5);
    if (callbacks) phys_set_pre_substep_callback(w, noop_substep, nullptr);
    for (int i = 0; i < 10; i++) {
        // Compared bit for bit without residuals only: with them the two roundings part
        // faster once a particle in the net is held.
        if (i == 5 && !residuals) {
            core_body(w, p[cols + 4])->inverse_mass = 0.0f;
            core_body(w, p[2 * cols + 2])->inverse_mass = 0.5f;
        }
        phys_world_step(w, 1.0f / 60.0f);
    }
    ((PhysConstraint *)w->constraints.items)[3].distance.rest_length *= 0.5f;
    phys_constraint_remove(w, 20);
    link(30, 41, 0.0f);
    ((PhysConstraint *)w->constraints.items)[60].body_b = p[cols * rows - 2];
    for (int i = 0; i < 10; i++) phys_world_step(w, 1.0f / 60.0f);
    return w;
}

}  // namespace

// Without residuals the schedule's passes give the slot order's bits. With them the
// compact pass moves displacements from the bodies' origins where the record pass keeps
// what each move rounds away: the same motion, rounded differently below a float step.
TEST(SolverSchedule, SameBitsAsTheSlotOrder) {
    physics_test_thread_ctx();
    for (u32 residuals : {0u, 1u})
        for (bool bends : {false, true}) {
            SCOPED_TRACE(bends ? "with bends" : "distances and an anchor");
            PhysWorld *fast = schedule_scene(false, residuals, bends);
            PhysWorld *plain = schedule_scene(true, residuals, bends);
            ASSERT_EQ(fast->bodies.count, plain->bodies.count);
            if (!residuals) {
                EXPECT_EQ(
                    memcmp(fast->bodies.items, plain->bodies.items, sizeof(PhysBody) * fast->bodies.count),
                    0);
                EXPECT_EQ(memcmp(fast->constraints.items, plain->constraints.items,
                                 sizeof(PhysConstraint) * fast->constraints.count),
                          0);
            } else {
                // 160 substeps of a swinging net, each of whose moves the two may round a float
                // step apart (1.2e-7 m near 1 m): within a hundred float steps.
                for (u32 i = 0; i < fast->bodies.count; i++)
                    EXPECT_LT(vec3_length(vec3_sub(phys_body_at(fast, i)->position,
                                                   phys_body_at(plain, i)->position)),
                              1e-5f)
                        << "body " << i;
            }
            // And the scene really moved.
            EXPECT_NE(phys_body_at(fast, 53)->position.y, 1.0f - 0.02f * 25.0f);
            phys_world_destroy(fast);
            phys_world_destroy(plain);
        }
}

// ---- the schedule's phases side by side ------------------------------------------

namespace {

// A 130 x 130 cloth of the scene's, hung by one edge and let swing for 12 frames: every
// family's phase holds some 16 000 constraints, so its bundles run side by side, and the
// pull of the hanging cloth keeps every constraint acting. The bodies at the end.
std::vector<PhysBody> hanging_cloth(u32 threads, u32 residuals, bool callbacks, f32 *drop) {
    PhysWorldDesc d = fold_scene_world_desc(PhysWorldDesc{}.seed);
    d.threads = threads;
    d.position_residuals = residuals;
    PhysWorld *w = phys_world_create(d);
    const u32 side = 130;
    const f32 span = 0.0618f * (f32)(side - 1);
    PhysCloth cloth = physics_test_demo_cloth(w, side, side, Vec3{-0.5f * span, 2.0f, -0.5f * span}, 2.0f);
    for (u32 c = 0; c < side; c++) phys_particle_pin(w, cloth.particles[c]);
    if (callbacks) phys_set_pre_substep_callback(w, noop_substep, nullptr);
    for (int frame = 0; frame < 12; frame++) phys_world_step(w, 1.0f / 60.0f);
    *drop = 2.0f - phys_body_get(w, cloth.particles[side * side - 1])->position.y;
    const PhysBody *b = (const PhysBody *)w->bodies.items;
    std::vector<PhysBody> out(b, b + w->bodies.count);
    phys_world_destroy(w);
    return out;
}

bool same_bits(const std::vector<PhysBody> &a, const std::vector<PhysBody> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), sizeof(PhysBody) * a.size()) == 0;
}

}  // namespace

// The schedule's phases on 2, 3 and 8 threads give the bits of one thread, and without
// residuals those of the slot order itself (the pass a world with substep callbacks runs).
TEST(SolverSchedule, PhasesOnThreadsKeepTheSlotOrdersBits) {
    physics_test_thread_ctx();
    for (u32 residuals : {0u, 1u}) {
        SCOPED_TRACE(residuals ? "with residuals" : "without residuals");
        f32 drop = 0.0f;
        const std::vector<PhysBody> one = hanging_cloth(1, residuals, false, &drop);
        // 0.2 s of free fall is 0.2 m; the far edge, held back by the cloth, fell some of it.
        EXPECT_GT(drop, 0.05f) << "the cloth swings down";
        EXPECT_LT(drop, 0.2f + 0.01f);
        if (!residuals) {
            EXPECT_TRUE(same_bits(one, hanging_cloth(1, residuals, true, &drop))) << "slot order";
        }
        for (u32 threads : {2u, 3u, 8u})
            EXPECT_TRUE(same_bits(one, hanging_cloth(threads, residuals, false, &drop)))
                << "threads " << threads;
    }
}
