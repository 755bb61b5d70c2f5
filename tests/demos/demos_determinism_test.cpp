// The demo's results are pinned bit for bit at two moments, so that work on the step's
// speed cannot change what the scene does. Beside each pin, physical checks of the same
// state say what broke when a pin fails: a changed hash with the checks passing is a
// change of rounding; failing checks name the behaviour that went wrong. When a change of
// behaviour is intended, print the new values and update them here.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/common_thread.h"
#include "demos/demos_scene.h"
#include "physics/build/physics_build.h"

namespace {

constexpr f32 kTableTop = 0.3f;
constexpr f32 kRadius = 0.0309f;
constexpr f32 kFlatLength = 65 * 0.0618f;  // the cloth's extent along x when flat

// FNV-1a over the raw bytes of every body's pose and motion, in slot order.
u64 world_state_hash(const PhysWorld *w) {
    u64 h = 1469598103934665603ull;
    const PhysBody *bodies = (const PhysBody *)w->bodies.items;
    for (u32 i = 0; i < w->bodies.count; ++i) {
        const PhysBody &b = bodies[i];
        const f32 v[13] = {b.position.x,        b.position.y,    b.position.z,         b.velocity.x,
                           b.velocity.y,        b.velocity.z,    b.orientation.x,      b.orientation.y,
                           b.orientation.z,     b.orientation.w, b.angular_velocity.x, b.angular_velocity.y,
                           b.angular_velocity.z};
        const u8 *bytes = (const u8 *)v;
        for (size_t k = 0; k < sizeof v; ++k) h = (h ^ bytes[k]) * 1099511628211ull;
    }
    return h;
}

// The cloth's particles at the end of a run.
struct ClothState {
    Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    f32 top_speed = 0.0f;
    u32 held = 0;
};

// Builds the scene and runs `frames` frames the way the program does; returns the log.
struct PinnedRun {
    AppState app = {};
    std::string log;
    u64 hash = 0;
    ClothState cloth;

    explicit PinnedRun(int frames, u32 threads = 0) {
        if (!thread_ctx_get()) thread_ctx_init_current();
        app.headless = 1;
        app.threads = threads;
        *app_mesh_bridge() = MeshBridge{};  // no server
        testing::internal::CaptureStderr();
        dual_gripper_rect(&app);
        for (int i = 0; i < frames; ++i) {
            dual_gripper_rect_update(&app);
            phys_world_step(app.world, APP_FRAME_DT);
            app.sim_time += APP_FRAME_DT;
        }
        log = testing::internal::GetCapturedStderr();
        hash = world_state_hash(app.world);
        const GripperScene *scene = gripper_scene();
        for (u32 k = 0; k < scene->cloth.particle_count; ++k) {
            const PhysBody *b = phys_body_get(app.world, scene->cloth.particles[k]);
            cloth.lo = vec3_min(cloth.lo, b->position);
            cloth.hi = vec3_max(cloth.hi, b->position);
            cloth.top_speed = fmaxf(cloth.top_speed, vec3_length(b->velocity));
            cloth.held += b->held;
        }
    }
    ~PinnedRun() { phys_world_destroy(app.world); }
};

// 200 frames: the cloth has settled flat on the table and the palms are descending.
TEST(SceneDeterminism, StateAfter200FramesIsPinned) {
    PinnedRun run(200);
    EXPECT_NEAR(run.cloth.lo.y, kTableTop + kRadius, 0.003f) << "resting on the table top";
    EXPECT_LT(run.cloth.hi.y, kTableTop + kRadius + 0.003f) << "lying flat";
    EXPECT_NEAR(run.cloth.hi.x - run.cloth.lo.x, kFlatLength, 0.01f) << "neither stretched nor bunched";
    EXPECT_LT(run.cloth.top_speed, 0.01f) << "at rest";
    EXPECT_EQ(run.cloth.held, 0u);
    EXPECT_EQ(run.hash, 0xe76b16bdcdb0c1fcull) << std::hex << "state hash 0x" << run.hash;
}

// 440 frames (t = 7.33): through the fingers closing on the cloth (5 s to 7 s), the lock at
// 7 s and the first part of the lift.
TEST(SceneDeterminism, StateThroughTheGripIsPinned) {
    PinnedRun run(440);
    // The run must really have gripped, or the pin would not cover locking and carrying.
    EXPECT_NE(run.log.find("GRIP1: "), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("GRIP2: "), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(": 0 particles locked"), std::string::npos) << run.log;
    EXPECT_GT(run.cloth.held, 20u) << "particles in both hands";
    EXPECT_GT(run.cloth.hi.y, kTableTop + 0.05f) << "the gripped edge is being lifted";
    EXPECT_NEAR(run.cloth.lo.y, kTableTop + kRadius, 0.003f) << "the rest still lies on the table";
    EXPECT_LT(run.cloth.top_speed, 3.0f) << "nothing thrown";
    EXPECT_EQ(run.hash, 0x47d67f63a2286aadull) << std::hex << "state hash 0x" << run.hash;
}

// The same pin on 1, 2, 3 and 8 threads (more than a small machine's cores): the step's
// results do not depend on how many threads share it.
TEST(SceneDeterminism, StateThroughTheGripIsTheSameOnEveryThreadCount) {
    for (u32 threads : {1u, 2u, 3u, 8u}) {
        PinnedRun run(440, threads);
        EXPECT_EQ(phys_world_threads(run.app.world), threads);
        EXPECT_GT(run.cloth.held, 20u) << "particles in both hands";
        EXPECT_EQ(run.hash, 0x47d67f63a2286aadull)
            << std::hex << "threads " << threads << ": state hash 0x" << run.hash;
    }
}

}  // namespace
