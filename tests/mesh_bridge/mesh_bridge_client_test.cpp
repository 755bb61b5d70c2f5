// The mesh bridge against a real mesh service over loopback: fetching, binding,
// publishing, and riding out a server that stops answering or goes away and comes back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/common_thread.h"
#include "mesh_bridge/mesh_bridge.h"
#include "mesh_bridge/mesh_bridge_shape_transfer.h"
#include "mesh_service_harness.h"
#include "physics/core/physics_world.h"

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

const std::vector<f32> kTriangle = {0, 0, 0, 1, 0, 0, 0, 2, 4};

std::string dump_name(const std::string &dir, int mesh, int update) {
    char name[64];
    snprintf(name, sizeof name, "/mesh%d_%06d.obj", mesh, update);
    return dir + name;
}

struct BridgeTest : ::testing::Test {
    Arena *arena = nullptr;
    MeshBridge bridge{};
    PhysWorld *world = nullptr;
    std::vector<PhysHandle> handles;
    TestServiceScope server;
    std::string dumps;

    void SetUp() override {
        static bool ctx = false;
        if (!ctx) thread_ctx_init_current();
        ctx = true;
        arena = arena_create(1 << 16, __FILE__, __LINE__);
        world = (PhysWorld *)calloc(1, sizeof(PhysWorld));
        // The pool owns its arena and destroys it on release.
        pool_init(&world->bodies, 16, 2, sizeof(PhysBody), arena_create(4096, __FILE__, __LINE__));
        dumps = server.file("dumps");
        mkdir(dumps.c_str(), 0755);
    }
    void TearDown() override {
        mesh_bridge_destroy(&bridge);
        pool_release(&world->bodies);
        free(world);
        arena_destroy(arena);
    }

    // Particles at the given simulator positions (x, y, z).
    void add_particles(const std::vector<f32> &xyz) {
        for (size_t i = 0; i + 2 < xyz.size(); i += 3) {
            PhysHandle h = pool_add(&world->bodies);
            PhysBody *b = (PhysBody *)pool_get(&world->bodies, h);
            memset((void *)b, 0, sizeof *b);
            b->position = Vec3{xyz[i], xyz[i + 1], xyz[i + 2]};
            handles.push_back(h);
        }
    }
    PhysBody *body(size_t j) { return (PhysBody *)pool_get(&world->bodies, handles[j]); }

    bool serve(const std::vector<std::string> &meshes, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--dump-dir", dumps, "--dump-every", "1"};
        for (const std::string &m : meshes) {
            args.push_back("--mesh");
            args.push_back(m);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return server.start(args);
    }
    std::string obj(const std::string &name, const std::vector<f32> &p) {
        test_write_obj(server.file(name), p);
        return server.file(name);
    }
    std::string connect(const std::string &target, i32 connect_timeout_ms = MESH_BRIDGE_CONNECT_TIMEOUT_MS) {
        MeshBridgeSettings s{target.c_str(), MESH_BRIDGE_DEFAULT_REMAP_FROM, MESH_BRIDGE_DEFAULT_REMAP_TO,
                             connect_timeout_ms, MESH_BRIDGE_UPDATE_TIMEOUT_MS};
        CaptureStderr();
        mesh_bridge_connect_with(&bridge, arena, s);
        return GetCapturedStderr();
    }
    // Publishes and waits for each frame to be sent, so that the sender's state seen by
    // the next frame (and its log lines) does not depend on thread timing.
    std::string publish(int times = 1) {
        CaptureStderr();
        for (int i = 0; i < times; i++) {
            mesh_bridge_publish(&bridge, world);
            EXPECT_TRUE(mesh_bridge_flush(&bridge, 5000));
        }
        return GetCapturedStderr();
    }
    // The service's summary after it stops: "mesh 0: N updates, ...".
    u64 updates_seen_by_service(int mesh) {
        server.stop();
        std::string out = test_service_output(&server.service);
        std::string key = "mesh " + std::to_string(mesh) + ": ";
        size_t at = out.rfind(key);
        return at == std::string::npos ? 0 : strtoull(out.c_str() + at + key.size(), nullptr, 10);
    }
};

}  // namespace

TEST_F(BridgeTest, ConnectFetchesWaveClothAndShirtMeshes) {
    std::string a = obj("a.obj", kTriangle);
    ASSERT_TRUE(serve({a + ":0:0:/opt/Velmora/Development/Shirt/wave.vtk", a + ":1:1:/srv/cloth.vtk",
                       a + ":1:2:/srv/shirt.vtk"}));
    std::string log = connect(server.target());
    EXPECT_EQ(log,
              "[gRPC] Connecting to " + server.target() + "\n" +
                  "[Path] Remapped: /opt/Velmora/Development/ -> "
                  "/home/kalden/Software/2-Install-Velmora/Development/Shirt/wave.vtk\n"
                  "[gRPC] mesh_id=0 motion_mode=0 mesh_type=0 vtk_path="
                  "/home/kalden/Software/2-Install-Velmora/Development/Shirt/wave.vtk: 3 rest positions\n"
                  "[gRPC] mesh_id=1 motion_mode=1 mesh_type=1 vtk_path=/srv/cloth.vtk: 3 rest positions\n"
                  "[gRPC] mesh_id=2 motion_mode=1 mesh_type=2 vtk_path=/srv/shirt.vtk: 3 rest positions\n"
                  "[gRPC] Connected to 3 meshes\n");
    ASSERT_EQ(bridge.mesh_count, 3u);
    EXPECT_EQ(bridge.server_count, 3u);
    for (u32 i = 0; i < 3; i++) {
        const RemoteMesh &m = bridge.meshes[i];
        EXPECT_EQ(m.mesh_id, (i32)i);
        EXPECT_EQ(m.motion_mode, i == 0 ? 0 : 1);
        EXPECT_EQ(bridge.infos[i].mesh_type, (i32)i);
        EXPECT_EQ(m.vertex_count, 3u);
        EXPECT_EQ((uintptr_t)m.rest_positions % 16, 0u);
        EXPECT_EQ(std::vector<f32>(m.rest_positions, m.rest_positions + 9), kTriangle);
        EXPECT_EQ(bridge.infos[i].aabb_centre[2], 2.0f);
        EXPECT_EQ(m.baked, 0u);
        EXPECT_EQ(m.bake_map, nullptr);
    }
}

TEST_F(BridgeTest, MeshWhoseSecondCallFailsIsSkippedAndLaterMeshesPackDown) {
    std::string a = obj("a.obj", kTriangle);
    ASSERT_TRUE(serve({a + ":1:2:/m0", a + ":1:2:/m1", a + ":1:2:/m2"}, {"--fail-rest", "1:2"}));
    std::string log = connect(server.target());
    ASSERT_EQ(bridge.mesh_count, 2u);
    EXPECT_EQ(bridge.server_count, 3u);
    EXPECT_EQ(bridge.meshes[0].mesh_id, 0);
    EXPECT_EQ(bridge.meshes[1].mesh_id, 2);
    EXPECT_STREQ(bridge.infos[1].path, "/m2");
    EXPECT_EQ(bridge.meshes[2].rest_positions, nullptr);
    EXPECT_EQ(log.find("mesh_id=1"), std::string::npos) << log;  // skipped without a message
    EXPECT_NE(log.find("[gRPC] Connected to 2 meshes\n"), std::string::npos);
}

TEST_F(BridgeTest, NoServerConnectsToNothingAndPublishOnlyCounts) {
    std::string target = "127.0.0.1:" + std::to_string(test_unused_port());
    EXPECT_EQ(connect(target),
              "[gRPC] Connecting to " + target + "\n[gRPC] No active mesh found on server (count=-1)\n");
    EXPECT_EQ(bridge.mesh_count, 0u);
    EXPECT_EQ(publish(120), "");
    EXPECT_EQ(bridge.publish_calls, 120u);
    EXPECT_EQ(bridge.publish_clock, 0.0);

    std::string a = obj("a.obj", kTriangle);
    ASSERT_TRUE(serve({a}, {"--count-zero"}));
    EXPECT_EQ(connect(server.target()), "[gRPC] Connecting to " + server.target() +
                                            "\n[gRPC] No active mesh found on server (count=0)\n");
}

TEST_F(BridgeTest, RepliesThatLieAboutTheirSizeAreSkippedWithAReason) {
    std::string a = obj("a.obj", kTriangle);
    u64 position = arena_position(arena);
    std::string nan = obj("nan.obj", {0, 0, 0, 1, NAN, 0, 0, 2, 4});
    std::string inf = obj("inf.obj", {0, 0, 0, 1, 0, 0, 0, 2, -INFINITY});
    ASSERT_TRUE(serve({a, a, a, a, nan, inf},
                      {"--claim-vertices", "0:5", "--claim-vertices", "1:20000000", "--no-data", "2"}));
    std::string log = connect(server.target());
    EXPECT_NE(log.find("[gRPC] mesh_id=4 skipped: rest position of vertex 1 is not a finite number\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[gRPC] mesh_id=5 skipped: rest position of vertex 2 is not a finite number\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[gRPC] mesh_id=0 skipped: reply carries 9 floats for 5 vertices\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[gRPC] mesh_id=1 skipped: vertex_count 20000000 is above the limit of 16777216\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("mesh_id=2"), std::string::npos) << log;  // no data: 0 vertices, silent
    ASSERT_EQ(bridge.mesh_count, 1u);
    EXPECT_EQ(bridge.meshes[0].mesh_id, 3);
    EXPECT_EQ(std::vector<f32>(bridge.meshes[0].rest_positions, bridge.meshes[0].rest_positions + 9),
              kTriangle);
    // The skipped mesh's storage went back to the arena: only mesh 3's 36 bytes remain.
    EXPECT_LE(arena_position(arena) - position, 36u + 16u);
}

TEST_F(BridgeTest, AbsurdMeshCountIsCappedWithALine) {
    ASSERT_TRUE(serve({obj("a.obj", kTriangle)}, {"--claim-count", "2147483647"}));
    auto start = std::chrono::steady_clock::now();
    std::string log = connect(server.target());
    f64 seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(log.find("[gRPC] Mesh count 2147483647 is above the limit of 256; using the first 256\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(bridge.server_count, 256u);
    EXPECT_EQ(bridge.mesh_count, 1u);  // the others answer success = false
    EXPECT_LT(seconds, 10.0);
}

TEST_F(BridgeTest, ServiceThatStopsAnsweringAtStartUpEndsTheFetching) {
    // Mesh 1's rest-shape call is never answered: its deadline ends it, and the meshes
    // after it are not asked for, each of which would cost a deadline too.
    std::string a = obj("a.obj", kTriangle);
    ASSERT_TRUE(serve({a, a, a, a}, {"--hang-rest", "1"}));
    auto start = std::chrono::steady_clock::now();
    std::string log = connect(server.target(), 300);
    f64 seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(log.find("[gRPC] mesh_id=1: no answer within 300 ms; fetching no further meshes\n"
                       "[gRPC] Connected to 1 meshes\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(bridge.mesh_count, 1u);
    EXPECT_EQ(bridge.meshes[0].mesh_id, 0);
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(publish(), "");  // the fetched mesh is served as usual
}

TEST_F(BridgeTest, BoundMeshWithEqualCountsReceivesItsRestPlusTheDisplacement) {
    // Identity axis, remote rest = the particles' stored (x, z, y) rest shape.
    std::vector<f32> sim = {0, 0.3f, 0, 1, 0.3f, 0, 0, 0.3f, 1, 1, 0.5f, 1};
    std::vector<f32> remote;
    for (size_t i = 0; i < sim.size(); i += 3) remote.insert(remote.end(), {sim[i], sim[i + 2], sim[i + 1]});
    ASSERT_TRUE(serve({obj("r.obj", remote) + ":1:2"}));
    bridge.hook = sbt_axis_identity;
    connect(server.target());
    add_particles(sim);
    CaptureStderr();
    mesh_bridge_register_particles(&bridge, world, 0, handles.data(), 4);
    EXPECT_EQ(GetCapturedStderr(), "[XPBD] Registered mesh_id=0: 4 vertices\n");

    body(1)->position.y += 0.25f;
    body(3)->position.z -= 0.5f;
    std::string log = publish();
    EXPECT_EQ(log,
              "[SBT] Scale factor: 1.0000\n[SBT] Building bake map: xpbd=4 o3de=4\n"
              "[SBT] Bake map built: 4 O3DE -> 4 XPBD\n");
    std::vector<f32> want = remote;
    want[3 * 1 + 2] += 0.25f;  // simulator y is the third stored component
    want[3 * 3 + 1] -= 0.5f;   // simulator z is the second
    EXPECT_EQ(test_read_obj_positions(dump_name(dumps, 0, 1)), want);
}

TEST_F(BridgeTest, BoundMeshTwiceTheSizeGetsTheScaledDisplacementOfItsNearestParticle) {
    // A 3 x 2 patch of cloth in the simulator's XZ plane, bound through swap_xy: simulator
    // z -> remote x, x -> remote y, y -> remote z. The remote shape spans twice as much
    // and has other vertices; vertex 2 sits halfway between particles 0 and 1 (a tie).
    std::vector<f32> sim = {0, 0.3f, 0,    0.5f, 0.3f, 0,    1, 0.3f, 0,
                            0, 0.3f, 0.5f, 0.5f, 0.3f, 0.5f, 1, 0.3f, 0.5f};
    std::vector<f32> remote = {10, 20, 5, 11, 22, 5, 10, 20.5f, 5, 10.8f, 21, 5, 11, 20, 5};
    ASSERT_TRUE(serve({obj("r.obj", remote) + ":1:2"}));
    bridge.hook = sbt_axis_swap_xy;
    connect(server.target());
    add_particles(sim);
    CaptureStderr();
    mesh_bridge_register_particles(&bridge, world, 0, handles.data(), 6);
    GetCapturedStderr();
    const RemoteMesh *rec = &bridge.meshes[0];

    body(0)->position = Vec3{0.0f, 0.5f, 0.0f};   // lifted 0.2
    body(1)->position = Vec3{0.5f, 0.3f, -0.1f};  // pulled back 0.1 along z
    body(5)->position = Vec3{1.25f, 0.3f, 0.5f};  // pushed 0.25 along x
    publish();
    EXPECT_EQ(rec->scale, 2.0f);
    ASSERT_NE(rec->bake_map, nullptr);
    std::vector<u32> map(rec->bake_map, rec->bake_map + 5);
    EXPECT_EQ(map, (std::vector<u32>{0, 5, 0, 4, 3}));
    std::vector<f32> got = test_read_obj_positions(dump_name(dumps, 0, 1));

    // What the shape transfer computes from the same inputs...
    std::vector<f32> cur(18), want(15);
    for (u32 j = 0; j < 6; j++) {
        Vec3 p = body(j)->position;
        cur[3 * j] = p.x, cur[3 * j + 1] = p.z, cur[3 * j + 2] = p.y;
    }
    sbt_transfer(rec, cur.data(), rec->particle_rest, 6, remote.data(), want.data(), 5);
    EXPECT_EQ(got, want);
    // ... and by hand: vertex 0 rises 2 x 0.2, vertex 1 moves 2 x 0.25 along remote y,
    // vertex 2 (the tie) follows particle 0, not particle 1.
    EXPECT_FLOAT_EQ(got[2], 5 + 0.4f);
    EXPECT_FLOAT_EQ(got[4], 22 + 0.5f);
    EXPECT_FLOAT_EQ(got[8], 5 + 0.4f);
    EXPECT_FLOAT_EQ(got[6], 10.0f);

    // A rebuilt scene binds again; the bake stays.
    std::vector<PhysHandle> first = handles;
    add_particles(sim);
    CaptureStderr();
    mesh_bridge_register_particles(&bridge, world, 0, handles.data() + 6, 6);
    GetCapturedStderr();
    EXPECT_EQ(publish(), "");  // no new bake
    EXPECT_EQ(test_read_obj_positions(dump_name(dumps, 0, 2)), remote);
}

TEST_F(BridgeTest, WaveForModeZeroAndRestShapeForAnUnboundModeOneMesh) {
    std::vector<f32> rest = {0.1f, 0.2f, 0.3f, -1, 0.5f, 2, 0.75f, 0.25f, 0};
    ASSERT_TRUE(serve({obj("w.obj", rest) + ":0:2", obj("c.obj", rest) + ":1:1"}));
    connect(server.target());
    add_particles({0, 0, 0, 1, 1, 1, 2, 2, 2});
    CaptureStderr();
    mesh_bridge_register_particles(&bridge, world, 0, handles.data(), 3);  // bound or not: the wave
    GetCapturedStderr();
    std::string log = publish(120);
    EXPECT_EQ(bridge.publish_calls, 120u);
    // The periodic line, once per mesh on calls 60 and 120: the newest update completed
    // by then, the previous frame's.
    EXPECT_EQ(log,
              "[gRPC] UpdateMesh mesh_id=0 t=0.98 ok=1\n[gRPC] UpdateMesh mesh_id=1 t=0.98 ok=1\n"
              "[gRPC] UpdateMesh mesh_id=0 t=1.98 ok=1\n[gRPC] UpdateMesh mesh_id=1 t=1.98 ok=1\n");

    // The bridge clock advances 1/60 s per publishing frame; frames 1 and 120 checked.
    f64 clock = 0;
    for (int k = 1; k <= 120; k++) {
        clock += 0.016666666666666666;
        if (k != 1 && k != 120) continue;
        std::vector<f32> want(9);
        sbt_wave(rest.data(), want.data(), 3, (f32)clock);
        EXPECT_EQ(test_read_obj_positions(dump_name(dumps, 0, k)), want) << k;
        EXPECT_EQ(test_read_obj_positions(dump_name(dumps, 1, k)), rest) << k;
    }
    EXPECT_EQ(bridge.publish_clock, clock);
}

TEST_F(BridgeTest, EveryFrameArrivesInOrderWhileTheServiceKeepsUp) {
    // Frames as fast as a headless run makes them (1 ms apart), nothing waited for.
    std::vector<f32> rest = {0.1f, 0.2f, 0.3f, -1, 0.5f, 2, 0.75f, 0.25f, 0};
    ASSERT_TRUE(serve({obj("w.obj", rest) + ":0:2"}));
    connect(server.target());
    const int frames = 300;
    CaptureStderr();
    for (int k = 0; k < frames; k++) {
        mesh_bridge_publish(&bridge, world);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(mesh_bridge_flush(&bridge, 5000));
    GetCapturedStderr();
    // Update k of the service is frame k's wave: none lost, none out of order.
    f64 clock = 0;
    int wrong = 0;
    for (int k = 1; k <= frames; k++) {
        clock += 0.016666666666666666;
        std::vector<f32> want(9);
        sbt_wave(rest.data(), want.data(), 3, (f32)clock);
        if (test_read_obj_positions(dump_name(dumps, 0, k)) != want && wrong++ < 3)
            ADD_FAILURE() << "update " << k;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(updates_seen_by_service(0), (u64)frames);
}

TEST_F(BridgeTest, ServiceThatStopsAnsweringNeverSlowsTheFramesAndIsSentToAgainWhenItAnswers) {
    // After 30 updates the service leaves every update unanswered for 2.5 s; updates
    // have their default deadline of 1 s.
    std::string a = obj("a.obj", kTriangle);
    ASSERT_TRUE(serve({a}, {"--hang-updates", "30:2500"}));
    connect(server.target());
    ASSERT_EQ(bridge.mesh_count, 1u);
    std::vector<f64> publish_ms;
    auto start = std::chrono::steady_clock::now();
    CaptureStderr();
    // 60 frames a second for 4.5 s, the frame's own work being the publish.
    for (int k = 0; k < 270; k++) {
        auto t0 = std::chrono::steady_clock::now();
        mesh_bridge_publish(&bridge, world);
        publish_ms.push_back(
            std::chrono::duration<f64, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * (k + 1)));
    }
    ASSERT_TRUE(mesh_bridge_flush(&bridge, 3000));
    std::string log = GetCapturedStderr();
    std::sort(publish_ms.begin(), publish_ms.end());
    f64 median = publish_ms[publish_ms.size() / 2], longest = publish_ms.back();
    printf("publish while the service hangs: median %.3f ms, longest %.3f ms\n", median, longest);
    RecordProperty("publish_longest_ms", std::to_string(longest));
    // One frame may wait the keep-up allowance when the service goes quiet; no frame waits
    // on a call.
    EXPECT_LT(longest, 100.0);
    EXPECT_LT(median, 5.0);

    const std::string silent =
        "[gRPC] Mesh service not answering for 1.0 s; the simulation goes on and sends its "
        "newest shape when the service answers\n";
    size_t at = log.find(silent);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(silent, at + 1), std::string::npos) << "said once: " << log;
    size_t back = log.find("[gRPC] Mesh service answering again after ");
    ASSERT_NE(back, std::string::npos) << log;
    EXPECT_GT(back, at);
    // Updates resumed: the service holds the shape of the last frame.
    u64 updates = updates_seen_by_service(0);
    EXPECT_GT(updates, 60u);
    EXPECT_LT(updates, 270u);  // frames made while it was silent were replaced, not queued
}

TEST_F(BridgeTest, ServiceThatGoesAwayIsReportedAndFoundAgainWhenItReturns) {
    std::string a = obj("a.obj", kTriangle);
    ASSERT_TRUE(serve({a}));
    int port = server.service.port;
    connect(server.target());
    ASSERT_EQ(bridge.mesh_count, 1u);
    EXPECT_EQ(publish(61), "[gRPC] UpdateMesh mesh_id=0 t=0.98 ok=1\n");

    // Frames at about 60 Hz without a server, until the bridge says it is not answering.
    server.stop();
    auto gone = std::chrono::steady_clock::now();
    CaptureStderr();
    const std::string silent = "[gRPC] Mesh service not answering for 1.0 s";
    std::string log;
    for (int i = 0; i < 60 * 5 && log.find(silent) == std::string::npos; i++) {
        mesh_bridge_publish(&bridge, world);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        if (i % 10 == 9) {
            log += GetCapturedStderr();
            CaptureStderr();
        }
    }
    log += GetCapturedStderr();
    f64 noticed = std::chrono::duration<f64>(std::chrono::steady_clock::now() - gone).count();
    ASSERT_NE(log.find(silent), std::string::npos) << log;
    EXPECT_GT(noticed, 1.0);
    EXPECT_NE(log.find("ok=0"), std::string::npos) << log;

    // Back on the same port, without touching the bridge: publish at about 60 Hz until
    // an update lands again.
    ASSERT_TRUE(server.start({"--mesh", a, "--dump-dir", dumps, "--dump-every", "1"}, port));
    std::filesystem::remove(dump_name(dumps, 0, 1));
    auto start = std::chrono::steady_clock::now();
    f64 seconds = -1;
    CaptureStderr();
    for (int frame = 0; frame < 60 * 20; frame++) {
        mesh_bridge_publish(&bridge, world);
        if (std::filesystem::exists(dump_name(dumps, 0, 1))) {
            seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    log = GetCapturedStderr();
    ASSERT_GE(seconds, 0.0) << "no update reached the returned server within 20 s";
    RecordProperty("recovery_seconds", std::to_string(seconds));
    printf("updates reached the returned server after %.2f s\n", seconds);
    // gRPC's own reconnect and re-resolution timing needs about 8 s here.
    EXPECT_LT(seconds, 3.0);
    // And they keep succeeding: the next frame says the service is back, the next
    // periodic line says ok=1.
    log += publish(60 - bridge.publish_calls % 60 + 1);
    EXPECT_NE(log.find("[gRPC] Mesh service answering again after "), std::string::npos) << log;
    EXPECT_NE(log.find("ok=1"), std::string::npos) << log;
}
