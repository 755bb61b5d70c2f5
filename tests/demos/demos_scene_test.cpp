/*
 * Checks the dual gripper demo: the world its builder makes, the choice of a remote mesh to
 * follow, the keyframe timeline, and the per-frame update that moves palms, closes fingers and
 * locks cloth particles. The fixture builds a fresh world before a test and destroys it
 * afterwards, while the scene record is reached through one pointer that the builder fills again.
 * Frames are driven by setting the clock and calling the update without a physics step, so what
 * changes between frames is what the update or the test itself wrote. Log text on stderr is part
 * of the expected behaviour and is captured and compared. The mesh choice and the timeline are
 * tested as plain tables of cases, with no world.
 */
#include "demos/demos_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common_thread.h"
#include "physics/build/physics_build.h"

namespace {

struct SceneTest : ::testing::Test {
    AppState app = {};
    // The handles in here belong to app.world, so they are valid only between SetUp and TearDown
    // of one test.
    GripperScene *scene = gripper_scene();
    std::string build_log;
    static void SetUpTestSuite() {
        // The thread context outlives a test suite, so it is created only if this thread has none
        // yet.
        if (!thread_ctx_get()) thread_ctx_init_current();
    }
    void SetUp() override {
        *app_mesh_bridge() = MeshBridge{};  // no server
        // The builder's output is kept as a string because one test compares the whole of it, not
        // just a part.
        testing::internal::CaptureStderr();
        dual_gripper_rect(&app);
        build_log = testing::internal::GetCapturedStderr();
    }
    void TearDown() override { phys_world_destroy(app.world); }
    PhysBody *body(PhysHandle h) { return phys_body_get(app.world, h); }
    PhysShape *shape(PhysHandle h) { return phys_shape_get(app.world, h); }
    PhysBody *particle(u32 i) { return body(scene->cloth.particles[i]); }
    // Runs one update at clock time t and returns what it logged. The time is set outright, so a
    // test may jump ahead or repeat a time. GoogleTest allows one stderr capture at a time, so
    // this must not be called while another capture is open.
    std::string frame(f32 t) {
        app.sim_time = t;
        testing::internal::CaptureStderr();
        dual_gripper_rect_update(&app);
        return testing::internal::GetCapturedStderr();
    }
    // Without a step the fingers stay where they were built; move them with the palms
    // (from the build pose) as the hinges would.
    void fingers_follow_palms(f32 t) {
        // The shift is measured from the pose at t = 0 and added to where the fingers are now, so
        // a second call in the same test would add it twice. For t = 7 the palms have gone from y
        // = 1.5 to 0.37, and the fingers move by -1.13.
        GripperKeyframe k = dual_gripper_timeline(t), built = dual_gripper_timeline(0.0f);
        const PhysGripper *g[2] = {&scene->gripper1, &scene->gripper2};
        Vec3 palms[2] = {k.palm1, k.palm2}, start[2] = {built.palm1, built.palm2};
        for (u32 i = 0; i < 2; ++i) {
            Vec3 d = vec3_sub(palms[i], start[i]);
            for (PhysHandle f : {g[i]->finger_a, g[i]->finger_b})
                body(f)->position = vec3_add(body(f)->position, d);
        }
    }
    static int count_of(const std::string &s, const char *needle) {
        int n = 0;
        // The search resumes one character after the last hit, so overlapping matches count too.
        for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
        return n;
    }
};

// ---- builder -----------------------------------------------------------------------

TEST_F(SceneTest, WithoutServerReportsNoMeshOnce) {
    EXPECT_EQ(build_log, "[dual_gripper_rect] gRPC: no cloth/shirt mesh found in O3DE\n");
}

TEST_F(SceneTest, WorldSettings) {
    PhysWorld *w = app.world;
    EXPECT_EQ(w->settings.substeps, 32u);
    EXPECT_EQ(w->settings.ground_enabled, 1u);
    EXPECT_EQ(w->settings.record_contacts, 1u);
    EXPECT_EQ(w->settings.ground_height, -0.01f);
    EXPECT_EQ(w->settings.static_friction_combine, 1u);
    EXPECT_EQ(w->settings.dynamic_friction_combine, 1u);
    EXPECT_EQ(w->settings.restitution_combine, 0u);
    EXPECT_EQ(w->settings.gravity_y, -10.0f);
    // 0.01545 is a quarter of 0.0618, the particle spacing checked further down. The cell size and
    // the largest radius below are one whole spacing.
    EXPECT_EQ(w->settings.speed_limit_length, 0.01545f);
    EXPECT_EQ(w->settings.speed_limit_factor, 0.46875f);
    EXPECT_EQ(w->settings.particle_cell_size, 0.0618f);
    EXPECT_EQ(w->settings.particle_radius_max, 0.0618f);
}

// Slot order is solver order: table, cloth particles, gripper 1, gripper 2.
TEST_F(SceneTest, RecordsInSlotOrder) {
    PhysWorld *w = app.world;
    // One table, 66 rows of 34 particles (2244), and a palm and two fingers for each of two
    // grippers. The shape count below is the same 2251, and this check comes first because the
    // index checks mean little if the count is off.
    ASSERT_EQ(w->bodies.count, 1u + 2244u + 6u);
    EXPECT_EQ(handle_index(scene->table_body), 0u);
    for (u32 i = 0; i < 2244; ++i) ASSERT_EQ(handle_index(scene->cloth.particles[i]), 1u + i);
    const PhysGripper *g[2] = {&scene->gripper1, &scene->gripper2};
    for (u32 k = 0; k < 2; ++k) {
        // Three bodies per gripper: 2245 to 2247 for the first, 2248 to 2250 for the second. The
        // constraints go by four per gripper, after the cloth's 12966, with pivot A first and
        // hinge B last.
        EXPECT_EQ(handle_index(g[k]->palm), 2245u + 3 * k);
        EXPECT_EQ(handle_index(g[k]->finger_a), 2246u + 3 * k);
        EXPECT_EQ(handle_index(g[k]->finger_b), 2247u + 3 * k);
        EXPECT_EQ(handle_index(g[k]->pivot_a), 12966u + 4 * k);
        EXPECT_EQ(handle_index(g[k]->hinge_b), 12969u + 4 * k);
    }
    EXPECT_EQ(w->shapes.count, 2251u);
    EXPECT_EQ(w->constraints.count, 12966u + 8u);
    // Eight matches a limit and a drive for each of two hinges on two grippers.
    EXPECT_EQ(w->joint_params.count, 8u);
    EXPECT_EQ(scene->cloth.constraint_count, 12966u);
    EXPECT_EQ(handle_index(scene->cloth.constraints[0]), 0u);

    // Family sizes by compliance run: stretch 2178 + 2210, shear 2 x 2145, bend 2112 + 2176.
    u32 runs[3] = {};
    // The counts follow from the 66 by 34 grid: stretch 66 x 33 = 2178 and 65 x 34 = 2210, shear
    // 65 x 33 = 2145 per diagonal, bend 66 x 32 = 2112 and 64 x 34 = 2176, in total 12966. The
    // three index checks pin the borders of the runs: the last stretch at 4387, the first shear at
    // 4388 and the first bend at 8678.
    for (u32 k = 0; k < 12966; ++k) {
        f32 c = phys_constraint_get(w, scene->cloth.constraints[k])->compliance;
        // Compliances are compared exactly, and a value that is neither 0.05 nor 0.005 falls into
        // the third bucket.
        runs[c == 0.05f ? 0 : c == 0.005f ? 1 : 2] += 1;
        if (k == 2178 + 2210 - 1) {
            EXPECT_EQ(c, 0.05f);
        }
        if (k == 2178 + 2210) {
            EXPECT_EQ(c, 0.005f);
        }
        if (k == 12966 - 2176 - 2112) {
            EXPECT_EQ(c, 1000.0f);
        }
    }
    EXPECT_EQ(runs[0], 2178u + 2210u);
    EXPECT_EQ(runs[1], 2u * 2145u);
    EXPECT_EQ(runs[2], 2112u + 2176u);
}

TEST_F(SceneTest, TableAndClothCoefficients) {
    const PhysBody *t = body(scene->table_body);
    EXPECT_EQ(t->inverse_mass, 0.0f);
    // With a half height of 0.15 the table reaches from y = 0 to 0.3, so the cloth at 0.31545
    // starts 0.01545 above its top.
    EXPECT_EQ(t->position.y, 0.15f);
    const PhysShape *ts = shape(scene->table_shape);
    EXPECT_EQ(ts->static_friction, 2.0f);
    EXPECT_EQ(ts->dynamic_friction, 1.5f);
    EXPECT_EQ(ts->collision_group, 0xFFFFFFFFu);
    EXPECT_EQ(ts->collision_mask, 0xFFFFFFFFu);
    EXPECT_EQ(scene->table_half_extents.x, 6.0f);
    EXPECT_EQ(scene->table_half_extents.y, 0.15f);
    EXPECT_EQ(scene->table_half_extents.z, 3.0f);

    // ASSERT rather than EXPECT in this loop ends the test at the first bad particle instead of
    // printing up to 2244 failures.
    for (u32 i = 0; i < 2244; ++i) {
        const PhysBody *b = particle(i);
        // An inverse mass of 5610 on 2244 particles makes the whole cloth weigh 2244 / 5610 = 0.4.
        ASSERT_NEAR(b->inverse_mass, 5610.0f, 0.01f);
        ASSERT_EQ(b->restitution, 0.8f);
        const PhysShape *s = shape(scene->cloth.shapes[i]);
        ASSERT_EQ(s->static_friction, 0.2f);
        ASSERT_EQ(s->dynamic_friction, 0.2f);
        // Half the 0.0618 spacing, so neighbouring particles at rest just touch.
        ASSERT_EQ(s->radius, 0.0309f);
    }
    // Row i, column k lies at (-2.0394 + 0.0618 i, 0.31545, 0.0618 k) within the jitter.
    Vec3 p = particle(34 * 65 + 33)->position;
    // Row 65, column 33 is the far corner: x = -2.0394 + 65 x 0.0618 = 1.9776 and z = 33 x 0.0618
    // = 2.0394.
    EXPECT_NEAR(p.x, 1.9776f, 0.00035f);
    EXPECT_NEAR(p.y, 0.31545f, 0.00035f);
    EXPECT_NEAR(p.z, 2.0394f, 0.00035f);
    p = particle(0)->position;
    EXPECT_NEAR(p.x, -2.0394f, 0.00035f);
    EXPECT_NEAR(p.z, 0.0f, 0.00035f);
}

TEST_F(SceneTest, GrippersAndTimelineReset) {
    EXPECT_EQ(body(scene->gripper1.palm)->position.x, -2.0f);
    EXPECT_EQ(body(scene->gripper1.palm)->position.y, 1.5f);
    EXPECT_EQ(body(scene->gripper2.palm)->position.z, 2.05f);
    EXPECT_NEAR(body(scene->gripper2.finger_a)->position.z, 2.05f + 0.016180f, 1e-6f);
    // The scene record is shared by the tests, so the builder has to put these back, or a test
    // would start in the state an earlier one left.
    EXPECT_EQ(scene->grip_state, 0);
    EXPECT_EQ(scene->finger_angle, 0.9424779f);
    EXPECT_EQ(scene->finger_angle_target, 0.9424779f);
    // A time before zero makes the half-second spacing already passed at t = 0, so the first frame
    // prints its status line.
    EXPECT_EQ(scene->last_status_time, -1.0f);
    EXPECT_EQ(scene->lock1.count, 0u);
    EXPECT_EQ(scene->lock2.count, 0u);
    EXPECT_GT(app.last_frame_time, 1e9);
}

// ---- remote mesh choice --------------------------------------------------------------

TEST(ScenePickMesh, ShirtBeforeClothAndOnlyFollowingMeshes) {
    struct Case {
        const char *name;
        i32 ids[3];
        i32 modes[3];
        // In these cases type 1 is cloth and type 2 is a shirt.
        i32 types[3];
        u32 n;
        // The answer is a position in the mesh array, not a mesh id: with ids -1 and 5 the cloth
        // is found at 1. No match gives -1.
        i32 expect;
    };
    const Case cases[] = {
        {"none", {}, {}, {}, 0, -1},
        {"first of two shirts", {0, 1, 2}, {1, 1, 1}, {1, 2, 2}, 3, 1},
        {"shirt over earlier cloth", {0, 1, 0}, {1, 1, 0}, {1, 2, 0}, 2, 1},
        {"cloth when no shirt", {0, 1, 0}, {0, 1, 0}, {2, 1, 0}, 2, 1},
        {"motion mode 0 never", {0, 1, 0}, {0, 0, 0}, {2, 1, 0}, 2, -1},
        {"negative shirt id falls to cloth", {-1, 5, 0}, {1, 1, 0}, {2, 1, 0}, 2, 1},
        {"negative id, no cloth", {-1, 5, 0}, {1, 1, 0}, {2, 2, 0}, 2, -1},
        {"other types ignored", {0, 1, 0}, {1, 1, 0}, {0, 3, 0}, 2, -1},
    };
    for (const Case &c : cases) {
        RemoteMesh meshes[3] = {};
        RemoteMeshInfo infos[3] = {};
        for (u32 i = 0; i < 3; ++i) {
            meshes[i].mesh_id = c.ids[i];
            meshes[i].motion_mode = c.modes[i];
            infos[i].mesh_type = c.types[i];
        }
        MeshBridge b = {};
        b.meshes = meshes;
        b.infos = infos;
        b.mesh_count = c.n;
        EXPECT_EQ(dual_gripper_pick_mesh(&b), c.expect) << c.name;
    }
}

// ---- timeline ------------------------------------------------------------------------

TEST(SceneTimeline, EdgeCases) {
    // A time on a border belongs to the later segment, as 5, 7, 33 and 36 show. Times before 0
    // give the same final pose as times past the end. At 9.5, 19.5 and 34.5 a segment is half
    // done, where smoothstep and a straight line agree, so these rows do not tell the two apart.
    struct Case {
        f32 t;
        f32 x, y;
        i32 state;
    };
    const Case cases[] = {
        {-1.0f, 2.0f, 1.5f, 0},  {0.0f, -2.0f, 1.5f, 0},  {4.5f, -2.0f, 0.37f, 0},  {5.0f, -2.0f, 0.37f, 1},
        {6.0f, -2.0f, 0.37f, 1}, {7.0f, -2.0f, 0.37f, 2}, {9.5f, -2.0f, 0.935f, 2}, {19.5f, 0.0f, 1.5f, 2},
        {32.0f, 2.0f, 0.4f, 2},  {33.0f, 2.0f, 0.42f, 3}, {34.5f, 2.0f, 0.96f, 3},  {36.0f, 2.0f, 1.5f, 0},
        {100.0f, 2.0f, 1.5f, 0},
    };
    for (const Case &c : cases) {
        GripperKeyframe k = dual_gripper_timeline(c.t);
        EXPECT_NEAR(k.palm1.x, c.x, 1e-6f) << "t=" << c.t;
        EXPECT_NEAR(k.palm1.y, c.y, 1e-6f) << "t=" << c.t;
        EXPECT_EQ(k.palm1.z, 0.0f) << "t=" << c.t;
        EXPECT_NEAR(k.palm2.x, c.x, 1e-6f) << "t=" << c.t;
        EXPECT_NEAR(k.palm2.y, c.y, 1e-6f) << "t=" << c.t;
        EXPECT_EQ(k.palm2.z, 2.05f) << "t=" << c.t;
        EXPECT_EQ(k.state, c.state) << "t=" << c.t;
    }
    // Smoothstep, not linear: a quarter of the way down the first segment.
    EXPECT_NEAR(dual_gripper_timeline(1.0f).palm1.y, 1.5f + (0.37f - 1.5f) * 0.15625f, 1e-6f);
}

// ---- per-frame update ----------------------------------------------------------------

TEST_F(SceneTest, FirstFramePrintsStatusOnlyAndMovesPalms) {
    std::string out = frame(0.0f);
    EXPECT_EQ(count_of(out, "STATE:"), 0);
    ASSERT_EQ(count_of(out, "t=0.0 st=0 x=["), 1) << out;
    EXPECT_NE(out.find("max_vel=0.0000"), std::string::npos) << out;
    // With three decimals the upper bound prints as 2.04 only from 2.0395 up, slightly past the
    // grid's edge at 2.0394, which the jitter makes possible.
    EXPECT_NE(out.find("z=[0.000,2.04"), std::string::npos) << out;
    frame(2.0f);
    const PhysBody *palm = body(scene->gripper1.palm);
    // The update keeps the palm's old height here and writes the new one to position, which at t =
    // 2 is halfway down, 0.935.
    EXPECT_EQ(palm->previous_position.y, 1.5f);
    EXPECT_NEAR(palm->position.y, dual_gripper_timeline(2.0f).palm1.y, 1e-7f);
    EXPECT_EQ(body(scene->gripper2.palm)->position.z, 2.05f);
}

TEST_F(SceneTest, StatusLinesAtLeastHalfASecondApart) {
    int lines = 0;
    // Dividing the frame number hits 0.5, 1.0 and so on exactly. Adding up 1/60 could land just
    // below a half second and shift the lines that follow.
    for (int i = 0; i <= 120; ++i) lines += count_of(frame((f32)i / 60.0f), " st=");
    EXPECT_EQ(lines, 5);  // t = 0, 0.5, 1.0, 1.5, 2.0
    // Paused: the clock stands still and nothing more is reported.
    EXPECT_EQ(count_of(frame(2.0f), " st="), 0);
    EXPECT_EQ(count_of(frame(2.0f), " st="), 0);
}

TEST_F(SceneTest, ClosingSetsFingerFiltersAndRampsTheAngle) {
    // A frame before the border leaves the state at 0 and the angle at its open value, so the next
    // call shows the first change alone.
    frame(4.99f);
    std::string out = frame(5.0f);
    EXPECT_NE(out.find("STATE: 0 -> 1 (t=5.0)\n"), std::string::npos) << out;
    for (PhysHandle s : {scene->gripper1.finger_a_shape, scene->gripper1.finger_b_shape,
                         scene->gripper2.finger_a_shape, scene->gripper2.finger_b_shape}) {
        EXPECT_EQ(shape(s)->collision_group, 0xFFFFFFFEu);
        EXPECT_EQ(shape(s)->collision_mask, 1u);
    }
    // Only the fingers get new filters on closing; the palm keeps its own.
    EXPECT_EQ(shape(scene->gripper1.palm_shape)->collision_group, 0u);
    // One update takes one full step of the angle, although the clock moved by just 0.01 s since
    // the last call.
    EXPECT_FLOAT_EQ(scene->finger_angle, 0.9424779f - 0.033333335f);
    for (int n = 2; n <= 26; ++n) {
        frame(5.0f + n / 60.0f);
        // The tolerance is wider than for the first step because rounding adds up over 26
        // subtractions.
        ASSERT_NEAR(scene->finger_angle, 0.9424779f - n * 0.033333335f, 2e-6f) << n;
    }
    frame(5.5f);
    // After 26 steps the angle is about 0.0758, and a 27th full step would reach 0.0425, below the
    // target. The ramp stops at the target itself, hence the exact comparison.
    EXPECT_EQ(scene->finger_angle, 0.05f);
    // Hinges follow the angle: finger A negative, finger B mirrored.
    const PhysConstraint *ha = phys_constraint_get(app.world, scene->gripper2.hinge_a);
    const PhysConstraint *hb = phys_constraint_get(app.world, scene->gripper2.hinge_b);
    // Both ends of the limit are set to the same angle, so it leaves the hinge no range, and the
    // drive aims at that angle too.
    EXPECT_EQ(phys_joint_param_get(app.world, ha->hinge.limit)->angle_a, -0.05f);
    EXPECT_EQ(phys_joint_param_get(app.world, ha->hinge.limit)->angle_b, -0.05f);
    EXPECT_EQ(phys_joint_param_get(app.world, ha->hinge.drive)->angle_a, -0.05f);
    EXPECT_EQ(phys_joint_param_get(app.world, hb->hinge.limit)->angle_a, 0.05f);
    EXPECT_EQ(phys_joint_param_get(app.world, hb->hinge.limit)->angle_b, 0.05f);
    EXPECT_EQ(phys_joint_param_get(app.world, hb->hinge.drive)->angle_a, 0.05f);
}

TEST_F(SceneTest, GripCarriesThenReleaseRestoresExactlyTheLockedParticles) {
    frame(5.0f);
    // This has to come before the frame at t = 7, the one that changes to state 2 and picks the
    // particles to lock. Until then the fingers are still at build height, far above the cloth.
    fingers_follow_palms(7.0f);
    std::string out = frame(7.0f);
    EXPECT_NE(out.find("STATE: 1 -> 2 (t=7.0)\n"), std::string::npos) << out;
    ASSERT_GT(scene->lock1.count, 0u) << out;
    ASSERT_GT(scene->lock2.count, 0u) << out;
    EXPECT_EQ(count_of(out, "GRIP1: "), 1);
    EXPECT_EQ(count_of(out, "GRIP2: "), 1);
    // Gripper 1 takes particles near x = -2, z = 0; gripper 2 near z = 2.05.
    u32 first = scene->lock1.indices[0];
    // The index modulo 34 is the column, which runs along z. Columns 0 to 5 reach z = 0.309, and
    // columns from 28 on start at about 1.73.
    EXPECT_LT(first % 34, 6u);
    EXPECT_LT(scene->lock2.indices[0] % 34, 34u);
    EXPECT_GT(scene->lock2.indices[0] % 34, 27u);
    // Zero inverse mass keeps the solver from moving a held particle, so the update alone places
    // it.
    EXPECT_EQ(particle(first)->inverse_mass, 0.0f);
    EXPECT_EQ(particle(first)->held, 1u);

    // Later frames carry without locking again.
    EXPECT_EQ(count_of(frame(9.5f), "GRIP"), 0);
    Vec3 palm = body(scene->gripper1.palm)->position;
    EXPECT_NEAR(palm.y, 0.935f, 1e-6f);
    Vec3 p = particle(first)->position;
    // A carried particle sits at the palm's position plus the offset stored at locking. The same
    // addition is done here, so the results are compared exactly.
    Vec3 want = vec3_add(palm, scene->lock1.offsets[0]);
    EXPECT_EQ(p.x, want.x);
    EXPECT_EQ(p.y, want.y);
    EXPECT_EQ(p.z, want.z);

    // Row 40, column 17 lies at about x = 0.43, z = 1.05, more than a unit from gripper 1 in both
    // directions.
    u32 never = 34 * 40 + 17;  // middle of the cloth, out of reach
    for (u32 k = 0; k < scene->lock1.count; ++k) ASSERT_NE(scene->lock1.indices[k], never);
    // Copied before the release, which sets the counts in the scene to 0; the loop below needs the
    // old ones to find the particles that were let go.
    GripLock lock1 = scene->lock1, lock2 = scene->lock2;
    out = frame(33.0f);
    EXPECT_NE(out.find("STATE: 2 -> 3 (t=33.0)\n"), std::string::npos) << out;
    EXPECT_EQ(scene->lock1.count, 0u);
    EXPECT_EQ(scene->lock2.count, 0u);
    for (const GripLock *l : {&lock1, &lock2}) {
        for (u32 k = 0; k < l->count; ++k) {
            const PhysBody *b = particle(l->indices[k]);
            ASSERT_EQ(b->held, 0u);
            ASSERT_NEAR(b->inverse_mass, 5610.0f, 0.01f);
        }
    }
    // A particle that was not locked must come through the release with its mass as built.
    EXPECT_NEAR(particle(never)->inverse_mass, 5610.0f, 0.01f);
    for (PhysHandle s : {scene->gripper1.finger_a_shape, scene->gripper2.finger_b_shape}) {
        EXPECT_EQ(shape(s)->collision_group, 0u);
        EXPECT_EQ(shape(s)->collision_mask, 0u);
    }
    EXPECT_NE(frame(36.0f).find("STATE: 3 -> 0 (t=36.0)\n"), std::string::npos);
    // The release filters stay when the timeline returns to the open state.
    EXPECT_EQ(shape(scene->gripper1.finger_a_shape)->collision_mask, 0u);
}

TEST_F(SceneTest, RebuildKeepsTheClockDropsQueuedStepsAndReportsTheJump) {
    frame(0.0f);
    app.sim_time = 20.0f;
    app.queued_steps_forward = 5;
    // Takes the builder's own log out of the way, so that the next frame's output holds only what
    // the update prints.
    testing::internal::CaptureStderr();
    app_rebuild_scene(&app);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.queued_steps_forward, 0);
    // The rebuilt scene starts in state 0 with its status time reset, while the timeline at 20 s
    // is in state 2. The first frame therefore reports a single jump from 0 to 2, without passing
    // through 1, and prints a status line at once.
    std::string out = frame(20.0f);
    EXPECT_EQ(app.sim_time, 20.0f);
    EXPECT_NE(out.find("STATE: 0 -> 2 (t=20.0)\n"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, " st=2 "), 1) << out;
}

}  // namespace
