// The mesh service over loopback: its answers, its checks of updates, its dumps, its
// fault options and its shutdown.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "ExchangeData.grpc.pb.h"
#include "mesh_service_harness.h"

using namespace ZUVUvavir;

namespace {

std::unique_ptr<PBDMeshService::Stub> stub_for(const TestServiceScope &s) {
    return PBDMeshService::NewStub(grpc::CreateChannel(s.target(), grpc::InsecureChannelCredentials()));
}

// The result tells only whether the call itself went through. An unknown mesh id still gives true,
// with success() false in the reply; a call broken by --fail-rest ends in an error status and
// gives false.
bool rest(PBDMeshService::Stub *stub, i32 id, RestPositionsResponse *reply) {
    grpc::ClientContext ctx;
    RestPositionsRequest req;
    req.set_mesh_id(id);
    return stub->GetRestPositions(&ctx, req, reply).ok();
}

// A failed call gives -1, so it stays distinct from the genuine 0 that --count-zero answers.
i32 count(PBDMeshService::Stub *stub) {
    grpc::ClientContext ctx;
    MeshCountResponse reply;
    if (!stub->GetMeshCount(&ctx, MeshCountRequest(), &reply).ok()) return -1;
    return reply.count();
}

// The vertex count is passed apart from the positions so that a test can make the two disagree.
// Updates that do not fit the mesh are still answered with an OK status and success() false, hence
// the check here; non-finite positions end in an error status, so the test for those builds its
// own request.
MeshUpdateResponse update(PBDMeshService::Stub *stub, i32 id, const std::vector<f32> &p, u32 n) {
    grpc::ClientContext ctx;
    MeshUpdateRequest req;
    req.set_mesh_id(id);
    req.mutable_data()->mutable_positions()->Add(p.begin(), p.end());
    req.mutable_data()->set_vertex_count(n);
    req.mutable_data()->set_has_data(true);
    MeshUpdateResponse reply;
    EXPECT_TRUE(stub->UpdateMesh(&ctx, req, &reply).ok());
    return reply;
}

// Sends any bytes as the request of `method`; the reply's bytes go to *out.
grpc::Status call_raw(const TestServiceScope &s, const std::string &method, const grpc::Slice &bytes,
                      std::string *out = nullptr) {
    auto channel = grpc::CreateChannel(s.target(), grpc::InsecureChannelCredentials());
    grpc::GenericStub generic(channel);
    grpc::ClientContext ctx;
    grpc::CompletionQueue cq;
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1), response;
    auto call = generic.PrepareUnaryCall(&ctx, "/ZUVUvavir.PBDMeshService/" + method, request, &cq);
    call->StartCall();
    grpc::Status status;
    // The unary call has a single completion, so one Next is enough and the tag's value does not
    // matter. Next blocks until Finish has filled response and status; neither may be read, nor go
    // out of scope, before that.
    call->Finish(&response, &status, (void *)1);
    void *tag;
    bool ok;
    cq.Next(&tag, &ok);
    std::vector<grpc::Slice> slices;
    if (out && status.ok() && response.Dump(&slices).ok()) {
        for (auto &sl : slices) out->append((const char *)sl.begin(), sl.size());
    }
    return status;
}

// Peak resident memory of a process, from /proc.
u64 peak_resident_kib(pid_t pid) {
    // VmHWM is a high-water mark that does not fall when memory is freed, so a reading taken after
    // a burst still shows its height. The number follows the six characters of the label, strtoull
    // skips the blanks before it, and a missing line gives 0.
    std::string status = test_read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 6, nullptr, 10);
}

const std::vector<f32> kTriangle = {0, 0, 0, 1, 0, 0, 0, 2, 4};

}  // namespace

TEST(MeshService, ServesEachMeshWithItsModeTypePathAndCentre) {
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    test_write_obj(s.file("b.obj"), {0.5f, -1, 2, 1.5f, 1, 2});
    // The first argument sets mode 0 and type 1, both unlike the defaults, and a path with a colon
    // of its own, which must come through whole. The second gives only the file and so shows the
    // defaults.
    ASSERT_TRUE(s.start({"--mesh", s.file("a.obj") + ":0:1:/opt/x:y.vtk", "--mesh", s.file("b.obj")}));
    auto stub = stub_for(s);
    EXPECT_EQ(count(stub.get()), 2);

    RestPositionsResponse a, b, none;
    ASSERT_TRUE(rest(stub.get(), 0, &a));
    EXPECT_TRUE(a.success());
    EXPECT_EQ(a.data().vertex_count(), 3u);
    EXPECT_EQ(std::vector<f32>(a.data().positions().begin(), a.data().positions().end()), kTriangle);
    EXPECT_EQ(a.motion_mode(), 0);
    EXPECT_EQ(a.mesh_type(), 1);
    EXPECT_EQ(a.vtk_path(), "/opt/x:y.vtk");
    ASSERT_EQ(a.data().o3de_world_aabb_center_size(), 3);
    // The centre is halfway between the extremes: z spans 0 to 4, giving 2. For b.obj below, x
    // spans 0.5 to 1.5, giving 1.
    EXPECT_FLOAT_EQ(a.data().o3de_world_aabb_center(2), 2.0f);

    ASSERT_TRUE(rest(stub.get(), 1, &b));
    EXPECT_EQ(b.motion_mode(), 1);  // defaults: mode 1, type 2, the file's absolute path
    EXPECT_EQ(b.mesh_type(), 2);
    EXPECT_EQ(b.vtk_path(), std::filesystem::canonical(s.file("b.obj")).string());
    EXPECT_FLOAT_EQ(b.data().o3de_world_aabb_center(0), 1.0f);

    ASSERT_TRUE(rest(stub.get(), 2, &none));
    EXPECT_FALSE(none.success());
}

TEST(MeshService, RejectsMalformedUpdatesAndGoesOnServing) {
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    ASSERT_TRUE(s.start({"--mesh", s.file("a.obj")}));
    auto stub = stub_for(s);

    EXPECT_TRUE(update(stub.get(), 0, kTriangle, 3).success());
    // In the third row 2 vertices and 6 floats agree with each other but not with the mesh's 3
    // vertices; the fourth claims the right 3 but brings 6 floats instead of 9.
    struct Case {
        const char *what;
        i32 id;
        std::vector<f32> positions;
        u32 n;
    } cases[] = {
        {"unknown mesh", 5, kTriangle, 3},
        {"negative mesh id", -1, kTriangle, 3},
        {"vertex count not the mesh's", 0, {0, 0, 0, 1, 1, 1}, 2},
        {"floats not three per vertex", 0, {0, 0, 0, 1, 1, 1}, 3},
        {"no positions", 0, {}, 3},
    };
    for (const Case &c : cases) {
        MeshUpdateResponse r = update(stub.get(), c.id, c.positions, c.n);
        EXPECT_FALSE(r.success()) << c.what;
        EXPECT_FALSE(r.message().empty()) << c.what;
    }
    // Positions that are not finite numbers are refused outright.
    struct Refusal {
        std::vector<f32> positions;
        const char *message;
    } refusals[] = {
        {{0, 0, 0, 1, NAN, 0, 0, 2, 4},
         "UpdateMesh mesh_id 0: position of vertex 1 is not a finite number (nan)"},
        {{0, 0, 0, 1, 0, 0, 0, 2, INFINITY},
         "UpdateMesh mesh_id 0: position of vertex 2 is not a finite number (inf)"},
        {{-INFINITY, 0, 0, 1, 0, 0, 0, 2, 4},
         "UpdateMesh mesh_id 0: position of vertex 0 is not a finite number (-inf)"},
    };
    for (const Refusal &r : refusals) {
        grpc::ClientContext ctx;
        MeshUpdateRequest req;
        req.set_mesh_id(0);
        req.mutable_data()->mutable_positions()->Add(r.positions.begin(), r.positions.end());
        req.mutable_data()->set_vertex_count(3);
        MeshUpdateResponse reply;
        grpc::Status status = stub->UpdateMesh(&ctx, req, &reply);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << r.message;
        EXPECT_EQ(status.error_message(), r.message);
    }

    // Still serving, and the bad updates did not replace the shape.
    EXPECT_EQ(count(stub.get()), 1);
    EXPECT_TRUE(update(stub.get(), 0, {1, 1, 1, 2, 2, 2, 3, 3, 3}, 3).success());
    // Stopping makes the service print its final totals. Two updates were accepted, the first and
    // the last. Mesh 0 was charged with the three rows that name it and the three non-finite
    // updates, six in all; ids 5 and -1 belong to no mesh and are counted as unknown.
    EXPECT_EQ(s.stop(), 0);
    std::string out = test_service_output(&s.service);
    EXPECT_NE(out.find("mesh 0: 2 updates, 6 rejected"), std::string::npos) << out;
    EXPECT_NE(out.find("unknown mesh 2"), std::string::npos) << out;
}

TEST(MeshService, RequestsThatCannotBeReadAreInvalidArgumentsWithAMessage) {
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    ASSERT_TRUE(s.start({"--mesh", s.file("a.obj")}));
    struct Case {
        const char *method;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"UpdateMesh", std::string("\x12\xff\xff\xff", 4),
         "UpdateMesh: the request (4 bytes) could not be read as MeshUpdateRequest"},
        {"UpdateMesh", std::string("\x12\x05\x0a\x08", 4),
         "UpdateMesh: the request (4 bytes) could not be read as MeshUpdateRequest"},
        {"GetRestPositions", std::string("\x08", 1),
         "GetRestPositions: the request (1 bytes) could not be read as RestPositionsRequest"},
        {"GetMeshCount", std::string("\x0f", 1),
         "GetMeshCount: the request (1 bytes) could not be read as MeshCountRequest"},
    };
    for (const Case &c : cases) {
        grpc::Status status = call_raw(s, c.method, grpc::Slice(c.bytes));
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.message;
        EXPECT_EQ(status.error_message(), c.message);
    }
    // Still serving.
    auto stub = stub_for(s);
    EXPECT_EQ(count(stub.get()), 1);
    EXPECT_TRUE(update(stub.get(), 0, kTriangle, 3).success());
    EXPECT_EQ(s.stop(), 0);
    // Only UpdateMesh counts unreadable requests, so the four bad requests leave a count of two.
    EXPECT_NE(test_service_output(&s.service).find("malformed 2"), std::string::npos);
}

TEST(MeshService, ConcurrentOversizedRequestsAreRefusedUnreadWithMemoryBounded) {
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    ASSERT_TRUE(s.start({"--mesh", s.file("a.obj")}));
    // One triangle is nine floats: 4 * 9 bytes plus the fixed 4096 gives 4132.
    EXPECT_NE(test_service_output(&s.service).find("requests above 4132 bytes are refused"),
              std::string::npos);
    u64 before_kib = peak_resident_kib(s.service.pid);

    // Six clients at once, each sending 200 MB. The bytes are never-written pages of one
    // anonymous mapping, so the test itself stays small.
    const size_t size = 200u << 20;
    void *zeros = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    grpc::StatusCode codes[6];
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; i++) {
        clients.emplace_back([&, i] {
            // STATIC_SLICE makes the slice point at the mapping without copying or owning it, so
            // the six requests share one 200 MB range and the mapping has to outlast the threads:
            // it is unmapped after the joins.
            grpc::Slice big(zeros, size, grpc::Slice::STATIC_SLICE);
            codes[i] = call_raw(s, "UpdateMesh", big).error_code();
        });
    }
    for (std::thread &t : clients) t.join();
    munmap(zeros, size);
    for (grpc::StatusCode code : codes) EXPECT_EQ(code, grpc::StatusCode::RESOURCE_EXHAUSTED);

    u64 peak_kib = peak_resident_kib(s.service.pid);
    printf("service peak resident memory: %llu KiB before, %llu KiB after 6 x 200 MB requests\n",
           (unsigned long long)before_kib, (unsigned long long)peak_kib);
    RecordProperty("service_peak_kib", std::to_string(peak_kib));
    // Six bodies held in full would be about 1200 MB; with 64 MB of room, keeping even one of them
    // whole would break the limit.
    EXPECT_LT(peak_kib, before_kib + (64u << 10));  // less than 64 MB more than at start
    auto stub = stub_for(s);
    EXPECT_TRUE(update(stub.get(), 0, kTriangle, 3).success());
}

TEST(MeshService, DumpsEveryNthAcceptedShapeAsObj) {
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    std::string dumps = s.file("dumps");
    std::filesystem::create_directory(dumps);
    ASSERT_TRUE(s.start({"--mesh", s.file("a.obj"), "--dump-dir", dumps, "--dump-every", "2"}));
    auto stub = stub_for(s);
    // Accepted updates are numbered from 1, so with --dump-every 2 the second and fourth are
    // written. Each k gives the first coordinate its own value, 1.1 to 4.1, to tell which shape a
    // file holds.
    for (int k = 1; k <= 4; k++) {
        std::vector<f32> p = kTriangle;
        p[0] = (f32)k + 0.1f;
        EXPECT_TRUE(update(stub.get(), 0, p, 3).success());
        update(stub.get(), 0, {1}, 3);  // rejected: not counted, not dumped
    }
    // The service writes a dump before it answers the update, so the files are there as soon as
    // the loop ends and no waiting is needed.
    EXPECT_FALSE(std::filesystem::exists(dumps + "/mesh0_000001.obj"));
    EXPECT_FALSE(std::filesystem::exists(dumps + "/mesh0_000003.obj"));
    for (int k : {2, 4}) {
        char name[64];
        snprintf(name, sizeof name, "/mesh0_%06d.obj", k);
        std::vector<f32> got = test_read_obj_positions(dumps + name);
        std::vector<f32> want = kTriangle;
        want[0] = (f32)k + 0.1f;
        EXPECT_EQ(got, want) << name;
    }
}

TEST(MeshService, FaultOptionsBreakExactlyWhatTheyName) {
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    ASSERT_TRUE(s.start({"--mesh", s.file("a.obj"), "--mesh", s.file("a.obj"), "--mesh", s.file("a.obj"),
                         "--fail-rest", "0:2", "--no-data", "1", "--claim-vertices", "2:7"}));
    auto stub = stub_for(s);
    RestPositionsResponse r;
    EXPECT_TRUE(rest(stub.get(), 0, &r));
    EXPECT_FALSE(rest(stub.get(), 0, &r));  // the second call of mesh 0
    EXPECT_TRUE(rest(stub.get(), 0, &r));

    RestPositionsResponse nodata;
    ASSERT_TRUE(rest(stub.get(), 1, &nodata));
    EXPECT_TRUE(nodata.success());
    // has_data() on the reply asks whether the data message is present at all; it is not the
    // has_data flag inside that message.
    EXPECT_FALSE(nodata.has_data());

    RestPositionsResponse liar;
    ASSERT_TRUE(rest(stub.get(), 2, &liar));
    EXPECT_EQ(liar.data().vertex_count(), 7u);
    EXPECT_EQ(liar.data().positions_size(), 9);
    s.stop();

    TestServiceScope zero;
    test_write_obj(zero.file("a.obj"), kTriangle);
    ASSERT_TRUE(zero.start({"--mesh", zero.file("a.obj"), "--count-zero"}));
    auto stub0 = stub_for(zero);
    EXPECT_EQ(count(stub0.get()), 0);
}

TEST(MeshService, DefaultServesTheShirtAsModeOneTypeTwo) {
    TestServiceScope s;
    // With no --mesh the service opens data/shirt.obj, a relative path, so it has to run from a
    // folder that contains data.
    ASSERT_TRUE(s.start({}));
    auto stub = stub_for(s);
    EXPECT_EQ(count(stub.get()), 1);
    RestPositionsResponse r;
    ASSERT_TRUE(rest(stub.get(), 0, &r));
    EXPECT_EQ(r.motion_mode(), 1);
    EXPECT_EQ(r.mesh_type(), 2);
    u32 n = r.data().vertex_count();
    EXPECT_GT(n, 2000u);
    EXPECT_LT(n, 10000u);
    ASSERT_EQ((u32)r.data().positions_size(), 3 * n);
    f32 lo = 1e30f, hi = -1e30f;
    for (u32 i = 0; i < n; i++) {
        lo = std::min(lo, r.data().positions(3 * i + 2));
        hi = std::max(hi, r.data().positions(3 * i + 2));
    }
    EXPECT_NEAR(hi - lo, 0.7f, 0.05f);  // Z up, about 0.7 m tall
}

TEST(MeshService, SecondServiceOnTheSamePortFailsAndSignalsStopCleanly) {
    TestServiceScope s;
    test_write_obj(s.file("a.obj"), kTriangle);
    ASSERT_TRUE(s.start({"--mesh", s.file("a.obj")}));
    TestServiceScope other;
    // The port is passed explicitly, the one s already holds, so binding must fail and the second
    // process must end by itself with the message in its own log.
    EXPECT_FALSE(other.start({"--mesh", s.file("a.obj")}, s.service.port));
    EXPECT_NE(test_service_output(&other.service).find("cannot listen"), std::string::npos);

    kill(s.service.pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(s.service.pid, &status, 0), s.service.pid);
    // waitpid has already reaped the process, so the stored pid is cleared: the number may be
    // given to another process, which the clean-up at the end of the test must not signal.
    s.service.pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(test_service_output(&s.service).find("[mesh_service] stopped after"), std::string::npos);
}
