// The demo's results through the grip are pinned bit for bit, so that work on the step's
// speed cannot change what the scene does.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/common_thread.h"
#include "demos/demos_scene.h"
#include "physics/physics_build.h"

namespace {

// FNV-1a over the raw bytes of every body's pose and motion, in slot order.
u64 world_state_hash(const PhysWorld *w) {
    u64 h = 1469598103934665603ull;
    const PhysBody *bodies = (const PhysBody *)w->bodies.items;
    for (u32 i = 0; i < w->bodies.count; ++i) {
        const PhysBody &b = bodies[i];
        const f32 v[13] = {b.position.x,    b.position.y,    b.position.z,    b.velocity.x,         b.velocity.y,
                           b.velocity.z,    b.orientation.x, b.orientation.y, b.orientation.z,    b.orientation.w,
                           b.angular_velocity.x, b.angular_velocity.y, b.angular_velocity.z};
        const u8 *bytes = (const u8 *)v;
        for (size_t k = 0; k < sizeof v; ++k) h = (h ^ bytes[k]) * 1099511628211ull;
    }
    return h;
}

// From the build through the fingers closing on the cloth (5 s to 7 s), the lock at 7 s and
// the first part of the lift: 440 frames of 1/60 s end at t = 7.33.
TEST(SceneDeterminism, StateThroughTheGripIsPinned) {
    if (!thread_ctx_get()) thread_ctx_init_current();
    AppState app = {};
    app.headless = 1;
    *app_mesh_bridge() = MeshBridge{};  // no server
    testing::internal::CaptureStderr();
    srand(1);  // the cloth's jitter: the program's own unseeded sequence
    dual_gripper_rect(&app);
    for (int i = 0; i < 440; ++i) {
        dual_gripper_rect_update(&app);
        phys_world_step(app.world, APP_FRAME_DT);
        app.sim_time += APP_FRAME_DT;
    }
    std::string log = testing::internal::GetCapturedStderr();
    // The run must really have gripped, or the pin would not cover locking and carrying.
    EXPECT_NE(log.find("GRIP1: "), std::string::npos) << log;
    EXPECT_NE(log.find("GRIP2: "), std::string::npos) << log;
    EXPECT_EQ(log.find(": 0 particles locked"), std::string::npos) << log;
    const u64 h = world_state_hash(app.world);
    phys_world_destroy(app.world);
    EXPECT_EQ(h, 0xe828c052c83fc2d1ull) << std::hex << "state hash 0x" << h;
}

}  // namespace
