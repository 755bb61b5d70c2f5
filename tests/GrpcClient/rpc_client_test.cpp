// The RPC layer against a real mesh service over loopback.
#include "GrpcClient/rpc_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "mesh_service_harness.h"

namespace {

// The extents along x, y and z are 1, 2 and 4, so mixed-up axes show. The centre of the bounding
// box is (0.5, 1, 2), while the average of the vertices would be about (0.33, 0.67, 1.33), so the
// centre checks below also tell those two apart.
const std::vector<f32> kTriangle = {0, 0, 0, 1, 0, 0, 0, 2, 4};

// Owns the handle for one test. The tests declare it after the service or peer it talks to, so it
// is destroyed first, while the other end still exists.
struct Client {
    MeshRpcClient *c;
    explicit Client(const std::string &target) : c(rpc_client_create(target.c_str())) {}
    ~Client() { rpc_client_destroy(c); }
};

}  // namespace

TEST(RpcClient, FetchesCountRestShapeAndDescription) {
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    // Both meshes come from the same file and differ in the fields behind it. For mesh 1 these are
    // mode 1, type 2 and the path /srv/b.vtk, and they come back in the checks below.
    ASSERT_TRUE(s.start(
        {"--mesh", s.file("a.obj") + ":0:1:/srv/a.vtk", "--mesh", s.file("a.obj") + ":1:2:/srv/b.vtk"}));
    Client client(s.target());
    ASSERT_NE(client.c, nullptr);
    EXPECT_EQ(rpc_get_mesh_count(client.c), 2);

    u32 v = 0, floats = 0;
    i32 mode = -1;
    // A null buffer with capacity 0 asks for the sizes alone: 3 vertices and 9 floats.
    ASSERT_EQ(rpc_get_rest_positions(client.c, 1, nullptr, 0, &v, &mode, &floats), 1);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(floats, 9u);

    // One slot more than the mesh needs, filled with a value the mesh doesn't contain, so a write
    // past the ninth float shows.
    f32 buf[10];
    for (f32 &f : buf) f = -7;
    ASSERT_EQ(rpc_get_rest_positions(client.c, 0, buf, 9, &v, nullptr, nullptr), 1);
    EXPECT_EQ(std::vector<f32>(buf, buf + 9), kTriangle);
    EXPECT_EQ(buf[9], -7);
    // The capacity bounds the copy.
    for (f32 &f : buf) f = -7;
    // Capacity counts floats, not vertices: 4 lets through the first vertex and the x of the
    // second. A shortened copy still counts as success.
    ASSERT_EQ(rpc_get_rest_positions(client.c, 0, buf, 4, &v, nullptr, nullptr), 1);
    EXPECT_EQ(buf[3], 1.0f);
    EXPECT_EQ(buf[4], -7);

    char path[8];
    memset(path, 'x', sizeof path);
    i32 type = -1;
    f32 centre[3] = {-1, -1, -1};
    // Size 6 leaves room for the five characters of "/srv/" and the NUL at path[5], so path[6]
    // must keep its x.
    ASSERT_EQ(rpc_get_mesh_info(client.c, 1, path, 6, &type, centre), 1);
    EXPECT_STREQ(path, "/srv/");  // at most size - 1 bytes, then a NUL
    EXPECT_EQ(path[6], 'x');
    EXPECT_EQ(type, 2);
    EXPECT_EQ(centre[0], 0.5f);
    EXPECT_EQ(centre[1], 1.0f);
    EXPECT_EQ(centre[2], 2.0f);
    memset(path, 'x', sizeof path);
    // With size 0 not even the NUL is written, and the type and centre pointers may be null.
    ASSERT_EQ(rpc_get_mesh_info(client.c, 1, path, 0, nullptr, nullptr), 1);
    EXPECT_EQ(path[0], 'x');

    // Index 2 is one past the last mesh. The service is reachable, so this 0 is its refusal, not a
    // lost connection.
    EXPECT_EQ(rpc_get_rest_positions(client.c, 2, nullptr, 0, &v, nullptr, nullptr), 0);
    EXPECT_EQ(rpc_get_mesh_info(client.c, 2, path, 8, &type, centre), 0);
}

TEST(RpcClient, ReplyWithoutDataHasNoVertices) {
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    ASSERT_TRUE(s.start({"--mesh", s.file("a.obj"), "--no-data", "0"}));
    Client client(s.target());
    // Starting at 99 shows that the zeros are really stored by the call and aren't left over.
    u32 v = 99, floats = 99;
    f32 centre[3] = {5, 5, 5};
    ASSERT_EQ(rpc_get_rest_positions(client.c, 0, nullptr, 0, &v, nullptr, &floats), 1);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(floats, 0u);
    ASSERT_EQ(rpc_get_mesh_info(client.c, 0, nullptr, 0, nullptr, centre), 1);
    EXPECT_EQ(centre[0], 5.0f);  // fewer than three floats: left as it was
}

TEST(RpcClient, WithoutServerEveryCallFailsQuietly) {
    Client client("127.0.0.1:" + std::to_string(test_unused_port()));
    ASSERT_NE(client.c, nullptr);  // channels connect lazily
    u32 v = 0;
    // Each call has its own failure value: -1 for the count, where 0 could be a real answer, 0 for
    // the two fetches and false for the update.
    EXPECT_EQ(rpc_get_mesh_count(client.c), -1);
    EXPECT_EQ(rpc_get_rest_positions(client.c, 0, nullptr, 0, &v, nullptr, nullptr), 0);
    EXPECT_EQ(rpc_get_mesh_info(client.c, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_FALSE(rpc_update_mesh(client.c, 0, kTriangle.data(), 3));
    EXPECT_EQ(rpc_get_mesh_count(nullptr), -1);
    EXPECT_FALSE(rpc_update_mesh(nullptr, 0, kTriangle.data(), 3));
}

TEST(RpcClient, UpdateOnTheWireIsPackedPositionsCountAndFlagOnly) {
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    std::string dumps = s.file("dumps");
    ASSERT_EQ(mkdir(dumps.c_str(), 0755), 0);
    ASSERT_TRUE(s.start({"--mesh", s.file("a.obj"), "--mesh", s.file("a.obj"), "--dump-dir", dumps,
                         "--dump-every", "1", "--dump-wire"}));
    Client client(s.target());
    // 1e-3f has no exact binary form and -0.0f equals 0 in a float comparison, so the byte
    // comparison below catches rounding and a lost sign.
    const f32 p[9] = {0.5f, -1.25f, 3, 1e-3f, 7, -0.0f, 2, 2, 2};
    ASSERT_TRUE(rpc_update_mesh(client.c, 1, p, 3));

    // A protobuf tag is the field number times 8 plus the wire type: 0x12 is field 2 with type 2,
    // length-delimited. The 42 bytes of data are 2 + 36 for the positions, 2 for the count and 2
    // for the flag. The whole file is compared, so an additional field would fail the test.
    std::string want;
    want += "\x08\x01";  // mesh_id 1
    want += "\x12\x2a";  // data, 42 bytes
    want += "\x0a\x24";  // positions: one packed field of 36 bytes
    // Protobuf stores floats in little-endian order, so copying the memory as it is gives the
    // right bytes on a little-endian host.
    want.append((const char *)p, sizeof p);
    want += "\x10\x03";  // vertex_count 3
    want += "\x20\x01";  // has_data true
    EXPECT_EQ(test_read_file(dumps + "/mesh1_000001.bin"), want);

    // A count the service does not hold is refused.
    EXPECT_FALSE(rpc_update_mesh(client.c, 1, p, 2));
}

TEST(RpcClient, FetchesMeshesAboveTheLibraryDefaultMessageSize) {
    TestServiceScope s;
    const u32 n = 400000;  // 4.8 MB of positions: past gRPC's 4 MB default
    std::vector<f32> big(3 * n);
    // The comparison at the end is exact, so the values must also survive being written to the
    // text file and parsed again.
    for (u32 i = 0; i < 3 * n; i++) big[i] = (f32)(i % 1000) * 0.001f;
    test_write_obj(s.file("big.obj"), big);
    ASSERT_TRUE(s.start({"--mesh", s.file("big.obj")}));
    Client client(s.target());
    std::vector<f32> got(3 * n);
    u32 v = 0, floats = 0;
    ASSERT_EQ(rpc_get_rest_positions(client.c, 0, got.data(), 3 * n, &v, nullptr, &floats), 1);
    EXPECT_EQ(v, n);
    EXPECT_EQ(floats, 3 * n);
    EXPECT_EQ(got, big);
    // The fetch tested a large reply; this sends a request of the same size, which has to pass the
    // limit in the other direction.
    EXPECT_TRUE(rpc_update_mesh(client.c, 0, big.data(), n));
}

namespace {

// A socket that accepts connections (the kernel's backlog) but never speaks.
struct SilentPeer {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    std::string target;
    SilentPeer() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is still 0, so the kernel picks a free one, and getsockname below finds
        // out which.
        bind(fd, (sockaddr *)&addr, sizeof addr);
        listen(fd, 8);
        socklen_t len = sizeof addr;
        getsockname(fd, (sockaddr *)&addr, &len);
        target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    ~SilentPeer() { close(fd); }
};

f64 seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(RpcClient, DeadlineEndsCallsToAPeerThatNeverAnswers) {
    // A peer that never completes the connection: gRPC gives up on it within its
    // reconnect back-off, whatever the deadline.
    SilentPeer peer;
    // Declared after the peer, so the client is gone before the listening socket closes.
    Client silent(peer.target);
    rpc_client_set_timeout_ms(silent.c, 300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rpc_get_mesh_count(silent.c), -1);
    EXPECT_FALSE(rpc_update_mesh(silent.c, 0, kTriangle.data(), 3));
    EXPECT_LT(seconds_since(start), 3.0);

    // A service that takes the call and never answers it: the deadline ends it.
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    ASSERT_TRUE(s.start({"--mesh", s.file("a.obj"), "--hang-updates", "0:10000"}));
    Client client(s.target());
    rpc_client_set_timeout_ms(client.c, 300);
    // Only updates hang: the count is answered within the same 300 ms, and must not add to the
    // timed-out calls checked at the end.
    EXPECT_EQ(rpc_get_mesh_count(client.c), 1);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rpc_update_mesh(client.c, 0, kTriangle.data(), 3));
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(rpc_client_timed_out_calls(client.c), 1u);
}

TEST(RpcClient, CancelEndsACallInProgressAndEveryLaterCall) {
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    ASSERT_TRUE(s.start({"--mesh", s.file("a.obj"), "--hang-updates", "0:10000"}));
    Client client(s.target());  // no deadline: only the cancel can end the call
    ASSERT_EQ(rpc_get_mesh_count(client.c), 1);
    // Starts as true, so the false checked below must come from the call. It is read only after
    // join, when the other thread can no longer write it.
    bool ok = true;
    std::thread caller([&] { ok = rpc_update_mesh(client.c, 0, kTriangle.data(), 3); });
    // Gives the update time to reach the service, so the cancel meets a call already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    rpc_client_cancel(client.c);
    caller.join();
    EXPECT_FALSE(ok);
    EXPECT_LT(seconds_since(start), 1.0);
    start = std::chrono::steady_clock::now();
    // The service would still answer this one, as it did before the cancel, so the failure shows
    // that the cancel stays in force on the client.
    EXPECT_EQ(rpc_get_mesh_count(client.c), -1);
    EXPECT_LT(seconds_since(start), 1.0);
    // A cancelled call is not counted as one that ran out of time.
    EXPECT_EQ(rpc_client_timed_out_calls(client.c), 0u);
}
