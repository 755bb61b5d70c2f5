// The world step: integration, damping, speed clamp, callbacks, tracing,
// profiling, and physical behaviour seen from outside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "physics/core/physics_profile.h"
#include "physics/core/physics_rigid.h"
#include "physics_core_test_util.h"

namespace {

// Makes a world from a value-initialised description in which only the substep count and vertical
// gravity are set. The thread context is set up first, so tests can run in any order. Settings
// such as damping are changed on the returned world before its first step, and the caller must
// destroy it.
PhysWorld *make_world(u64 substeps, f32 gravity = -10.0f) {
    physics_test_thread_ctx();
    PhysWorldDesc d{};
    d.substeps = substeps;
    d.gravity_y = gravity;
    return phys_world_create(d);
}

}  // namespace

// Covers bodies with zero inverse mass that are still integrated. The third argument of
// core_add_particle is the inverse mass and the optional fourth turns gravity off, so one particle
// falls and the other coasts at a constant 1 m/s.
TEST(PhysStep, ParticlesWithoutMassStillFallButIgnoreConstraints) {
    PhysWorld *w = make_world(4);
    PhysHandle free_fall = core_add_particle(w, Vec3{0, 0, 0}, 0.0f);
    PhysHandle coasting = core_add_particle(w, Vec3{0, 0, 0}, 0.0f, 1);
    core_body(w, coasting)->velocity = Vec3{1, 0, 0};
    PhysHandle anchor = phys_add_static_point(w, Vec3{0, 0, 0});
    // A rest length of 0 would hold the particle at the origin if it could be moved. Both ends
    // have zero inverse mass, so the link has nothing to correct and the fall below must come out
    // as if it were absent.
    core_add_distance(w, anchor, free_fall, 0.0f);
    phys_world_step(w, 0.4f);
    // Four substeps of 0.1 s: y = -10 * 0.01 * (1 + 2 + 3 + 4).
    EXPECT_NEAR(core_body(w, free_fall)->position.y, -1.0f, 1e-5);
    EXPECT_NEAR(core_body(w, free_fall)->velocity.y, -4.0f, 1e-5);  // kept, not recomputed
    EXPECT_NEAR(core_body(w, coasting)->position.x, 0.4f, 1e-6);
    EXPECT_EQ(core_body(w, coasting)->position.y, 0.0f);
    phys_world_destroy(w);
}

// The box is given no mass, which makes it static. The nonzero velocities are there to show that a
// step does not integrate them.
TEST(PhysStep, StaticRigidBodyKeepsItsPose) {
    PhysWorld *w = make_world(8);
    PhysBoxDesc d{};
    d.position = Vec3{1, 2, 3};
    d.orientation = quat_from_axis_angle(Vec3{0, 1, 0}, 0.3f);
    d.velocity = Vec3{5, 5, 5};
    d.angular_velocity = Vec3{1, 2, 3};
    d.half_extents = Vec3{0.5f, 0.5f, 0.5f};
    // Copied by value: a pointer into the world would show the pose after the step, and the
    // comparison would be of the body with itself.
    PhysBody before = *core_body(w, phys_add_box(w, d).body);
    phys_world_step(w, 1.0f / 60.0f);
    PhysBody *after = phys_body_at(w, 0);
    // Bytes are compared rather than values within a tolerance, so even a renormalised quaternion
    // that differs in its last bit fails.
    EXPECT_EQ(memcmp(&after->position, &before.position, sizeof(Vec3)), 0);
    EXPECT_EQ(memcmp(&after->orientation, &before.orientation, sizeof(Quat)), 0);
    phys_world_destroy(w);
}

// With one substep the order of integration shows in the numbers: velocity first, -9 * 0.5 = -4.5,
// then position with the new velocity, -4.5 * 0.5 = -2.25. Moving before accelerating would leave
// y at 0.
TEST(PhysStep, GravityActsOnYOnly) {
    PhysWorld *w = make_world(1, -9.0f);
    PhysHandle p = core_add_particle(w, Vec3{0, 0, 0}, 1.0f);
    core_body(w, p)->velocity = Vec3{1, 0, 2};
    phys_world_step(w, 0.5f);
    PhysBody *b = core_body(w, p);
    EXPECT_FLOAT_EQ(b->velocity.x, 1.0f);
    EXPECT_FLOAT_EQ(b->velocity.y, -4.5f);
    EXPECT_FLOAT_EQ(b->velocity.z, 2.0f);
    EXPECT_FLOAT_EQ(b->position.y, -2.25f);
    phys_world_destroy(w);
}

// The link is 3 m long with a rest length of 1 m, so any solving would pull the ends together.
// Velocities taken as position change over substep time would be 0 / 0 here, which the NaN check
// guards against.
TEST(PhysStep, ZeroFrameTimeMovesNothing) {
    PhysWorld *w = make_world(4);
    PhysHandle p = core_add_particle(w, Vec3{0, 1, 0}, 1.0f);
    PhysHandle q = core_add_particle(w, Vec3{3, 1, 0}, 1.0f);
    core_add_distance(w, p, q, 1.0f);
    phys_world_step(w, 0.0f);
    EXPECT_EQ(core_body(w, p)->position.x, 0.0f);
    EXPECT_EQ(core_body(w, p)->velocity.y, 0.0f);
    EXPECT_FALSE(std::isnan(core_body(w, q)->velocity.x));
    phys_world_destroy(w);
}

// At 0.5 the horizontal components drop from 1 to 0.5 while y loses 0.15, three tenths as much.
// The values 0 and 1 both leave the velocity alone, so 1 does not mean a full stop.
TEST(PhysStep, DampingSparesTheVerticalComponent) {
    struct Case {
        f32 damping;
        Vec3 expected;
    } cases[] = {{0.5f, {0.5f, 0.85f, 0.5f}}, {0.0f, {1, 1, 1}}, {1.0f, {1, 1, 1}}};
    for (const Case &c : cases) {
        PhysWorld *w = make_world(1);
        w->settings.damping = c.damping;
        // Gravity is off for this particle, so a change in y can come from damping alone.
        PhysHandle p = core_add_particle(w, Vec3{0, 0, 0}, 1.0f, 1);
        core_body(w, p)->velocity = Vec3{1, 1, 1};
        phys_world_step(w, 0.25f);
        Vec3 v = core_body(w, p)->velocity;
        EXPECT_FLOAT_EQ(v.x, c.expected.x) << c.damping;
        EXPECT_FLOAT_EQ(v.y, c.expected.y) << c.damping;
        EXPECT_FLOAT_EQ(v.z, c.expected.z) << c.damping;
        phys_world_destroy(w);
    }
}

// The limit is a length per substep, not a speed, so the allowed speed depends on the substep
// time. A limit of 0 turns the clamp off.
TEST(PhysStep, SpeedClamp) {
    for (f32 limit : {0.001f, 0.0f}) {
        PhysWorld *w = make_world(1);
        w->settings.speed_limit_length = limit;
        PhysHandle p = core_add_particle(w, Vec3{0, 0, 0}, 1.0f, 1);
        // Length 50 with direction (0.6, 0, 0.8). The clamp must keep that direction: at 0.1 m/s
        // for 0.01 s, x moves 0.6 * 0.001 = 0.0006.
        core_body(w, p)->velocity = Vec3{30, 0, 40};
        phys_world_step(w, 0.01f);  // vmax = 0.001 / 0.01 = 0.1 m/s
        f32 speed = vec3_length(core_body(w, p)->velocity);
        if (limit != 0.0f) {
            EXPECT_NEAR(speed, 0.1f, 1e-5);
            EXPECT_NEAR(core_body(w, p)->position.x, 0.0006f, 1e-7);
        } else {
            EXPECT_NEAR(speed, 50.0f, 1e-3);
        }
        phys_world_destroy(w);
    }
}

namespace {

// One callback invocation as it was received, with pre telling the two callbacks apart. Both
// append to the same list, so their relative order is kept as well.
struct CallRecord {
    bool pre;
    u32 index, count;
    f32 sdt;
    void *user;
    PhysWorld *world;
};

// The user pointer carries the list, since the callback is a plain function and cannot capture it.
// The list must outlive every step taken while the callback is set.
void record_pre(PhysWorld *w, u32 k, u32 n, f32 sdt, void *user) {
    ((std::vector<CallRecord> *)user)->push_back({true, k, n, sdt, user, w});
}
void record_post(PhysWorld *w, u32 k, u32 n, f32 sdt, void *user) {
    ((std::vector<CallRecord> *)user)->push_back({false, k, n, sdt, user, w});
}

}  // namespace

TEST(PhysStep, SubstepCallbacksSeeEverySubstep) {
    PhysWorld *w = make_world(3);
    std::vector<CallRecord> calls;
    phys_set_pre_substep_callback(w, record_pre, &calls);
    phys_set_post_substep_callback(w, record_post, &calls);
    phys_world_step(w, 0.3f);
    ASSERT_EQ(calls.size(), 6u);
    // Calls must alternate before and after within a substep: entry 3, for example, is the post
    // call of substep 1. Indices start at 0, and the count is the same in each call.
    for (u32 i = 0; i < 6; i++) {
        EXPECT_EQ(calls[i].pre, i % 2 == 0);
        EXPECT_EQ(calls[i].index, i / 2);
        EXPECT_EQ(calls[i].count, 3u);
        EXPECT_FLOAT_EQ(calls[i].sdt, 0.1f);
        EXPECT_EQ(calls[i].user, &calls);
        EXPECT_EQ(calls[i].world, w);
    }
    // Clearing must drop the user pointer too, not just the function. The further step then leaves
    // the list at 6 entries.
    phys_clear_pre_substep_callback(w);
    phys_clear_post_substep_callback(w);
    EXPECT_EQ(w->pre_substep_user, nullptr);
    phys_world_step(w, 0.3f);
    EXPECT_EQ(calls.size(), 6u);
    phys_world_destroy(w);
}

TEST(PhysStep, SubstepTraceLines) {
    // The switch is read when the world is created.
    setenv("TORV_PHYS_SUBSTEP_TRACE", "1", 1);
    // The substep time printed is 1/60/32 = 0.000521 s. Lines appear for the first substep, each
    // eighth one after it and the last, so 32 substeps give 1, 9, 17, 25 and 32.
    PhysWorld *w = make_world(32);
    testing::internal::CaptureStderr();
    phys_world_step(w, 1.0f / 60.0f);
    std::string out = testing::internal::GetCapturedStderr();
    unsetenv("TORV_PHYS_SUBSTEP_TRACE");
    EXPECT_EQ(out,
              "[phys_world_step] substep 1/32 sdt=0.000521\n"
              "[phys_world_step] substep 9/32 sdt=0.000521\n"
              "[phys_world_step] substep 17/32 sdt=0.000521\n"
              "[phys_world_step] substep 25/32 sdt=0.000521\n"
              "[phys_world_step] substep 32/32 sdt=0.000521\n");
    // Unset after creation: the world keeps tracing.
    testing::internal::CaptureStderr();
    phys_world_step(w, 1.0f / 60.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), out);
    phys_world_destroy(w);
    setenv("TORV_PHYS_SUBSTEP_TRACE", "0", 1);
    // The opposite case: created while the switch is "0", then switched on before the step. The
    // world must stay silent, because the value at creation counts.
    w = make_world(32);
    setenv("TORV_PHYS_SUBSTEP_TRACE", "1", 1);
    testing::internal::CaptureStderr();
    phys_world_step(w, 1.0f / 60.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    unsetenv("TORV_PHYS_SUBSTEP_TRACE");
    phys_world_destroy(w);
}

TEST(PhysStep, ProfilingAccumulators) {
    phys_profile_reset();
    // A null entry stands for the variable being unset. The cast gives the list one element type,
    // which a bare nullptr beside string literals would not allow.
    for (const char *off : {(const char *)nullptr, "0", ""}) {
        if (off)
            setenv("TORV_PROFILE_PHYS_STEP", off, 1);
        else
            unsetenv("TORV_PROFILE_PHYS_STEP");
        PhysWorld *quiet = make_world(4);
        // Turned on only after the world exists, so a step that read the environment itself would
        // be counted and fail the check below.
        setenv("TORV_PROFILE_PHYS_STEP", "yes", 1);
        phys_world_step(quiet, 0.1f);
        EXPECT_EQ(phys_profile_get().profile_calls, 0u);
        phys_world_destroy(quiet);
    }
    unsetenv("TORV_PROFILE_PHYS_STEP");
    testing::internal::CaptureStderr();
    // With no profiled call recorded, the report prints nothing at all, not a line of zeros.
    phys_profile_report("none");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    setenv("TORV_PROFILE_PHYS_STEP", "yes", 1);
    PhysWorld *w = make_world(4);
    unsetenv("TORV_PROFILE_PHYS_STEP");
    phys_world_step(w, 0.1f);
    phys_world_step(w, 0.25f);
    PhysProfile p = phys_profile_get();
    EXPECT_EQ(p.profile_calls, 2u);
    EXPECT_NEAR(p.profile_sum_dt, 0.35, 1e-6);
    EXPECT_EQ(p.profile_last_dt, 0.25f);
    EXPECT_EQ(p.profile_last_substeps, 4u);
    EXPECT_GT(p.profile_sum_seconds, 0.0);
    // Timings vary from run to run, so only their relations are checked. For two calls the sum
    // lies between the larger one and twice the larger one.
    EXPECT_GE(p.profile_sum_seconds, p.profile_max_seconds);
    EXPECT_GE(p.profile_max_seconds * 2.0, p.profile_sum_seconds);

    testing::internal::CaptureStderr();
    phys_profile_report(nullptr);
    std::string line = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It stops before the measured milliseconds, and the null tag is printed as a question mark.
    EXPECT_EQ(line.rfind("[phys_world_step profile] tag=? calls=2 sum_ms=", 0), 0u) << line;
    EXPECT_NE(line.find(" sum_dt=0.3500 last_dt=0.250000 last_substeps=4\n"), std::string::npos) << line;
    phys_profile_reset();
    EXPECT_EQ(phys_profile_get().profile_calls, 0u);
    EXPECT_EQ(phys_profile_get().profile_sum_seconds, 0.0);
    phys_world_destroy(w);
}

// Worlds stepped on two threads at once add every profiled step to the shared totals.
TEST(PhysStep, ProfileTotalsAddUpOverWorldsSteppedOnTwoThreads) {
    constexpr u32 kSteps = 100000;  // long enough for the two to overlap
    // Set before the threads start and unset after both are joined: each thread reads the
    // environment when it creates its world, and changing it meanwhile would be a data race.
    setenv("TORV_PROFILE_PHYS_STEP", "1", 1);
    phys_profile_reset();
    auto run = [] {
        PhysWorldDesc d{};
        d.substeps = 1;
        PhysWorld *w = phys_world_create(d);
        for (u32 i = 0; i < kSteps; i++) phys_world_step(w, 0.5f);
        phys_world_destroy(w);
    };
    std::thread first(run), second(run);
    first.join();
    second.join();
    unsetenv("TORV_PROFILE_PHYS_STEP");
    PhysProfile p = phys_profile_get();
    EXPECT_EQ(p.profile_calls, 2u * kSteps);
    // Every partial sum is a multiple of 0.5 far below the precision limit of a double, so the
    // order in which the threads add does not matter and a single lost update shows.
    EXPECT_EQ(p.profile_sum_dt, 0.5 * 2 * kSteps);  // halves add up exactly
    phys_profile_reset();
}

TEST(PhysStep, StaleShapeBodyStopsTheProcess) {
    PhysWorld *w = make_world(1);
    PhysSphereDesc d{};
    d.mass = 1.0f;
    d.radius = 0.005f;
    d.is_particle = 1;
    PhysBodyShape s = phys_add_sphere(w, d);
    phys_add_sphere(w, d);
    // Removes the body but leaves its shape behind, so shape slot 0 holds a handle to a body that
    // is gone. The second sphere keeps a live body in the world.
    phys_body_remove(w, handle_index(s.body));
    // The death test runs the step in a child process, so this process's world is untouched and
    // can still be destroyed below.
    EXPECT_DEATH(phys_world_step(w, 0.1f), "shape slot 0 refers to a stale body handle");
    phys_world_destroy(w);
}

// ---- behaviour -----------------------------------------------------------------

TEST(PhysBehaviour, CompliantHangingParticleSettlesAtXpbdStretch) {
    // Hooke's law through XPBD: stretch = m g alpha for compliance alpha. Few substeps keep
    // the correction per unit stretch well above single-precision resolution, so the
    // particle cannot stick short of the rest point.
    for (f32 compliance : {0.0f, 2e-3f, 5e-3f}) {
        PhysWorld *w = make_world(4);
        w->settings.damping = 0.05f;
        PhysHandle top = phys_add_static_point(w, Vec3{0, 0, 0});
        PhysHandle bob = core_add_particle(w, Vec3{0, -1, 0}, 0.5f);  // 2 kg
        core_add_distance(w, top, bob, 1.0f, compliance);
        for (int i = 0; i < 600; i++) phys_world_step(w, 1.0f / 60.0f);
        // For 2 kg and a compliance of 5e-3 the expected stretch is 2 * 10 * 0.005 = 0.1 m; with
        // zero compliance the link must keep its rest length.
        EXPECT_NEAR(core_dist(w, top, bob) - 1.0f, 2.0f * 10.0f * compliance, 3e-4) << compliance;
        EXPECT_LT(vec3_length(core_body(w, bob)->velocity), 1e-3f);
        phys_world_destroy(w);
    }
}

namespace {

// Kinetic plus potential energy, with g signed as the world's gravity is: g = -10 gives +10 * m *
// y. Bodies without mass return 0 before the division by inverse mass.
f32 body_energy(const PhysBody *b, f32 g) {
    if (!(b->inverse_mass > 0.0f)) return 0.0f;
    f32 m = 1.0f / b->inverse_mass;
    f32 e = 0.5f * m * vec3_length_sq(b->velocity) - m * g * b->position.y;
    if (b->rotates) {
        // The inverse inertia is a diagonal in the body's own frame, so the world-space angular
        // velocity is turned into that frame first. Dividing by it yields inertia times speed
        // squared, so a rotating body needs three nonzero components.
        Vec3 wl = quat_rotate(quat_conjugate(b->orientation), b->angular_velocity);
        e += 0.5f * (wl.x * wl.x / b->inverse_inertia.x + wl.y * wl.y / b->inverse_inertia.y +
                     wl.z * wl.z / b->inverse_inertia.z);
    }
    return e;
}

}  // namespace

TEST(PhysBehaviour, PendulumNeverGainsEnergy) {
    for (u32 residuals : {0u, 1u}) {
        PhysWorld *w = make_world(32);
        w->settings.position_residuals = residuals;
        PhysHandle top = phys_add_static_point(w, Vec3{0, 0, 0});
        PhysHandle bob = core_add_particle(w, Vec3{1, 0, 0}, 1.0f);
        core_add_distance(w, top, bob, 1.0f);
        // The bob starts level with the pivot and at rest, so this is 0. Only a gain is bounded
        // later; losing energy is allowed.
        f32 e0 = body_energy(core_body(w, bob), -10.0f);
        f32 lowest = 0.0f;
        // The velocity is the last substep's average, so kinetic and potential energy are
        // measured half a substep apart: allow a few hundredths of the 10 J swing.
        for (int i = 0; i < 240; i++) {
            phys_world_step(w, 1.0f / 60.0f);
            EXPECT_LE(body_energy(core_body(w, bob), -10.0f), e0 + 0.03f) << i << " residuals " << residuals;
            EXPECT_NEAR(core_dist(w, top, bob), 1.0f, 1e-4);
            lowest = fminf(lowest, core_body(w, bob)->position.y);
        }
        EXPECT_LT(lowest, -0.99f);  // it really swung through the bottom
        phys_world_destroy(w);
    }
}

// A box hinged to a fixed one swings down and through without its pivot coming apart
// (at most a millimetre at the default substep count), without its axis tilting, and
// without gaining energy.
TEST(PhysBehaviour, HingedBoxSwingsAndStaysAttached) {
    for (u32 residuals : {0u, 1u})
        for (u64 substeps : {0ull, 32ull}) {  // 0: the default
            PhysWorld *w = make_world(substeps);
            w->settings.position_residuals = residuals;
            PhysBoxDesc base{};
            base.half_extents = Vec3{0.1f, 0.1f, 0.1f};      // static
            base.collision_group = base.collision_mask = 1;  // the two boxes overlap at the pivot
            PhysHandle fixed = phys_add_box(w, base).body;
            PhysBoxDesc arm{};
            arm.mass = 1.0f;
            arm.position = Vec3{0.5f, 0, 0};
            arm.half_extents = Vec3{0.4f, 0.05f, 0.05f};
            // Groups 1 and 2 share no bit, so no contact pushes the overlapping boxes apart and
            // the constraints alone hold the arm.
            arm.collision_group = arm.collision_mask = 2;
            PhysHandle box = phys_add_box(w, arm).body;

            PhysConstraint anchor{};
            anchor.kind = PHYS_CONSTRAINT_ANCHOR;
            anchor.body_a = fixed;
            anchor.body_b = box;
            // The other anchor point stays at zero, the fixed box's centre. The arm's point starts
            // there too: 0.5 - 0.5 = 0, so the joint begins without error.
            anchor.anchor.anchor_b = Vec3{-0.5f, 0, 0};
            phys_constraint_add(w, anchor);
            PhysConstraint hinge{};
            hinge.kind = PHYS_CONSTRAINT_HINGE;
            hinge.body_a = fixed;
            hinge.body_b = box;
            hinge.hinge.axis_a = hinge.hinge.axis_b = Vec3{0, 0, 1};
            hinge.hinge.ref_a = hinge.hinge.ref_b = Vec3{1, 0, 0};
            // The two constraints share the work: the anchor keeps the points together and the
            // hinge keeps the z axes aligned. The pivot distance and the axis check in the loop
            // watch one each.
            phys_constraint_add(w, hinge);

            f32 e0 = body_energy(core_body(w, box), -10.0f);
            f32 lowest = 0.0f, widest = 0.0f;
            for (int i = 0; i < 180; i++) {
                phys_world_step(w, 1.0f / 60.0f);
                PhysBody *b = core_body(w, box);
                // The arm's pivot point in world space. The fixed pivot is the origin, so the
                // length of this vector is the gap in the joint.
                Vec3 pivot = vec3_add(b->position, quat_rotate(b->orientation, Vec3{-0.5f, 0, 0}));
                widest = fmaxf(widest, vec3_length(pivot));
                Vec3 axis = quat_rotate(b->orientation, Vec3{0, 0, 1});
                // A z component of 0.9999 allows a tilt of about 0.8 degrees.
                EXPECT_GT(axis.z, 0.9999f) << i;
                EXPECT_LE(body_energy(b, -10.0f), e0 + 0.03f) << i;
                lowest = fminf(lowest, b->position.y);
            }
            EXPECT_LE(widest, 1e-3f) << substeps << " substeps, residuals " << residuals;
            // The arm's centre is 0.5 m from the pivot, so it reaches about -0.5 at the bottom;
            // passing -0.45 proves that it swung and did not stick.
            EXPECT_LT(lowest, -0.45f);
            EXPECT_EQ(core_body(w, fixed)->position.x, 0.0f);
            phys_world_destroy(w);
        }
}

// The three half extents differ, so the three moments of inertia do too. Spin about z alone is
// steady, while spin shared between x and y turns its own axis even without torque. Both cases
// start at 5 rad/s.
TEST(PhysBehaviour, SpinningBoxKeepsPrincipalAxisAndPrecessesOtherwise) {
    struct Case {
        Vec3 omega;
        bool keeps;
    } cases[] = {{{0, 0, 5}, true}, {{3, 4, 0}, false}};
    for (const Case &c : cases) {
        PhysWorld *w = make_world(32);
        PhysBoxDesc d{};
        d.mass = 1.0f;
        d.half_extents = Vec3{0.3f, 0.2f, 0.1f};
        d.gravity_disabled = 1;
        d.angular_velocity = c.omega;
        PhysHandle h = phys_add_box(w, d).body;
        f32 e0 = body_energy(core_body(w, h), 0.0f);
        for (int i = 0; i < 60; i++) phys_world_step(w, 1.0f / 60.0f);
        Vec3 omega = core_body(w, h)->angular_velocity;
        // Rounding can push the dot product of two unit vectors slightly above 1, where acosf
        // returns NaN, hence the cap.
        f32 turn = acosf(fminf(1.0f, vec3_dot(vec3_normalize(omega), vec3_normalize(c.omega))));
        if (c.keeps) {
            EXPECT_NEAR(omega.z, 5.0f, 0.025f);  // the normalised update loses a little
            EXPECT_LT(turn, 1e-3f);
        } else {
            EXPECT_GT(turn, 0.05f);
        }
        EXPECT_LE(body_energy(core_body(w, h), 0.0f), e0 * 1.01f);
        EXPECT_EQ(core_body(w, h)->position.x, 0.0f);
        phys_world_destroy(w);
    }
}

// A bob of mass m hanging by one compliant link from a fixed point settles where the
// link's force balances its weight: stretched alpha m g, whatever the substeps, and at
// rest. Rounding must not decide where it stops (a float32 position a metre or two from
// the origin has steps of 1-2e-7 m, far coarser than a substep's correction of a soft
// link) nor keep it drifting. Both constraint passes: the compact one, and the one on
// the body records that runs while a substep callback may edit them.
TEST(PhysBehaviour, CompliantLinkSettlesAtItsStretch) {
    const f32 g = 10.0f, m = 1.0f, rest = 1.0f, top_y = 3.0f;
    struct Settled {
        f64 stretch, speed;
    };
    // Runs 4 s to settle, then one more second in which the highest speed is kept, so a slow
    // oscillation cannot slip past a single sample.
    auto settle = [&](f32 alpha, u64 substeps, bool callback) {
        PhysWorld *w = make_world(substeps, -g);  // the default settings: residuals kept
        // Damping per substep, so the same physical damping at any substep count.
        w->settings.damping = 0.64f / (f32)substeps;
        // The callback does nothing; its mere presence selects the pass that works on the body
        // records.
        if (callback) w->pre_substep = [](PhysWorld *, u32, u32, f32, void *) {};
        PhysHandle top = phys_add_static_point(w, Vec3{0, top_y, 0});
        PhysHandle bob = core_add_particle(w, Vec3{0, top_y - rest, 0}, 1.0f / m);
        core_add_distance(w, top, bob, rest, alpha);
        for (int i = 0; i < 240; i++) phys_world_step(w, 1.0f / 60.0f);
        Settled s{0.0, 0.0};
        for (int i = 0; i < 60; i++) {
            phys_world_step(w, 1.0f / 60.0f);
            s.speed = fmax(s.speed, (f64)vec3_length(core_body(w, bob)->velocity));
        }
        // Subtracted in double precision, so the measurement adds no rounding of its own to that
        // of the stored position.
        s.stretch = (f64)top_y - (f64)core_body(w, bob)->position.y - (f64)rest;
        phys_world_destroy(w);
        return s;
    };
    for (bool callback : {false, true}) {
        for (f32 alpha : {1e-2f, 1e-3f, 1e-4f}) {
            // From 0.1 m for the softest link down to 1 mm for the stiffest, where the 1 %
            // tolerance is 10 micrometres.
            const f64 expected = (f64)alpha * m * g;
            const Settled coarse = settle(alpha, 8, callback), fine = settle(alpha, 32, callback);
            for (const Settled &s : {coarse, fine}) {
                EXPECT_NEAR(s.stretch, expected, 0.01 * expected)
                    << "alpha " << alpha << " callback " << callback;
                EXPECT_LT(s.speed, 1e-4) << "alpha " << alpha << " callback " << callback;
            }
            // Compared directly as well, because two results each within 1 % of the expected
            // stretch could still lie 2 % apart.
            EXPECT_LE(fabs(coarse.stretch - fine.stretch), 0.01 * expected)
                << "alpha " << alpha << " callback " << callback;
        }
    }
}
