// The gRPC side of the mesh service: answers the three calls, checks every update.
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "ExchangeData.grpc.pb.h"
#include "mesh_service.h"

// ---- update checks ----

std::string service_check_update(const ServiceState *state, i32 mesh_id, u32 vertex_count, u64 float_count) {
    // The id is tested first because it indexes meshes below, and its sign before the cast, which
    // would turn -1 into a huge number.
    if (mesh_id < 0 || (u64)mesh_id >= state->meshes.size()) {
        return "unknown mesh_id " + std::to_string(mesh_id);
    }
    u64 expected = state->meshes[mesh_id].rest.size() / 3;
    if (vertex_count != expected) {
        return "vertex_count " + std::to_string(vertex_count) + " does not match the mesh's " +
               std::to_string(expected);
    }
    // The 64-bit constant keeps the product from wrapping. For a mesh of 3 vertices the claim must
    // be 3 and the floats 9; 6 floats are refused here, a claim of 2 already above.
    if (float_count != 3ull * vertex_count) {
        return "positions carry " + std::to_string(float_count) + " floats, expected " +
               std::to_string(3ull * vertex_count);
    }
    return std::string();
}

std::string service_check_finite(const f32 *positions, u64 float_count) {
    for (u64 k = 0; k < float_count; k++) {
        if (!std::isfinite(positions[k])) {
            return "position of vertex " + std::to_string(k / 3) + " is not a finite number (" +
                   std::to_string(positions[k]) + ")";
        }
    }
    return std::string();
}

// Each float takes 4 bytes in packed form, so one triangle of 9 floats gives 36 + 4096 = 4132.
// Call it after the meshes are loaded, as the largest one sets the limit.
u64 service_receive_limit(const ServiceState *state) {
    u64 largest = 0;
    for (const ServiceMesh &m : state->meshes) largest = std::max<u64>(largest, m.rest.size());
    // An update of the largest mesh: its packed floats plus the tags and lengths around
    // them, which take well under a kilobyte.
    return 4ull * largest + SERVICE_REQUEST_OVERHEAD;
}

// ---- service ----

// Every call is taken as raw bytes and parsed here, so that a request that cannot be
// read is answered INVALID_ARGUMENT with a message saying what was not understood, and
// so that the service sees exactly what came over the wire (for the dumps).
using ServiceBase = ZUVUvavir::PBDMeshService::WithRawCallbackMethod_UpdateMesh<
    ZUVUvavir::PBDMeshService::WithRawCallbackMethod_GetRestPositions<
        ZUVUvavir::PBDMeshService::WithRawCallbackMethod_GetMeshCount<ZUVUvavir::PBDMeshService::Service>>>;

// The reader needs a non-const buffer, so the callers hand in a copy and keep their request for
// its length and for the dumps.
static bool service_parse(grpc::ByteBuffer *bytes, google::protobuf::MessageLite *message) {
    grpc::ProtoBufferReader reader(bytes);
    return message->ParseFromZeroCopyStream(&reader);
}

static grpc::Status service_unreadable(const char *call, const char *message_type, size_t size) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        std::string(call) + ": the request (" + std::to_string(size) +
                            " bytes) could not be read as " + message_type);
}

// Serializes into response, which has to be filled before Finish, and passes the serializer's own
// status on, so a reply that cannot be written ends the call with that error. The ownership flag
// is demanded by the function and not used.
static void service_reply(grpc::ServerUnaryReactor *reactor, grpc::ByteBuffer *response,
                          const google::protobuf::MessageLite &reply) {
    bool own = false;
    reactor->Finish(grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::MessageLite>(
        reply, response, &own));
}

// gRPC calls these methods from its own threads, several at once. Each returns its reactor
// straight away, and a call stays open until Finish has been called on that reactor, exactly once:
// either in the method or, for a reactor kept in one of the held lists, in release_held. Options
// and the meshes' rest shapes do not change while the server runs and are read without the lock;
// counters, latest shapes and held lists need it.
class MeshService final : public ServiceBase {
   public:
    explicit MeshService(ServiceState *state) : state_(state) {}

    grpc::ServerUnaryReactor *GetMeshCount(grpc::CallbackServerContext *ctx, const grpc::ByteBuffer *request,
                                           grpc::ByteBuffer *response) override {
        grpc::ServerUnaryReactor *reactor = ctx->DefaultReactor();
        grpc::ByteBuffer bytes(*request);
        ZUVUvavir::MeshCountRequest parsed;
        if (!service_parse(&bytes, &parsed)) {
            reactor->Finish(service_unreadable("GetMeshCount", "MeshCountRequest", request->Length()));
            return reactor;
        }
        ZUVUvavir::MeshCountResponse reply;
        const ServiceOptions &opt = state_->options;
        // count_zero wins over claim_count. The claim changes only this number: with one mesh and
        // a claim of 5, ids 1 to 4 are still answered as unknown.
        reply.set_count(opt.count_zero         ? 0
                        : opt.claim_count >= 0 ? (i32)opt.claim_count
                                               : (i32)state_->meshes.size());
        service_reply(reactor, response, reply);
        return reactor;
    }

    grpc::ServerUnaryReactor *GetRestPositions(grpc::CallbackServerContext *ctx,
                                               const grpc::ByteBuffer *request,
                                               grpc::ByteBuffer *response) override {
        grpc::ServerUnaryReactor *reactor = ctx->DefaultReactor();
        grpc::ByteBuffer bytes(*request);
        ZUVUvavir::RestPositionsRequest parsed;
        if (!service_parse(&bytes, &parsed)) {
            reactor->Finish(
                service_unreadable("GetRestPositions", "RestPositionsRequest", request->Length()));
            return reactor;
        }
        ZUVUvavir::RestPositionsResponse reply;
        i32 id = parsed.mesh_id();
        if (id < 0 || (u64)id >= state_->meshes.size()) {
            reply.set_success(false);
            service_reply(reactor, response, reply);
            return reactor;
        }
        ServiceMesh &mesh = state_->meshes[id];
        u64 call;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            // The number is taken once under the lock, so two calls at the same time get different
            // numbers and only one can be the Nth.
            call = ++mesh.rest_calls;
        }
        if (mesh.hang_rest) {
            std::lock_guard<std::mutex> guard(state_->lock);
            held_rest_.push_back(reactor);
            return reactor;
        }
        // Calls count from 1, and 0 means no failure: with 2 set, call 1 is answered, call 2 fails
        // and call 3 is answered again.
        if (mesh.fail_rest_call != 0 && call == mesh.fail_rest_call) {
            reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected failure"));
            return reactor;
        }
        reply.set_success(true);
        reply.set_motion_mode(mesh.motion_mode);
        reply.set_vtk_path(mesh.path);
        reply.set_mesh_type(mesh.mesh_type);
        if (!mesh.no_data) {
            ZUVUvavir::ExchangeData *data = reply.mutable_data();
            u64 n = mesh.rest.size() / 3;
            data->set_vertex_count(mesh.claim_vertices >= 0 ? (u32)mesh.claim_vertices : (u32)n);
            data->mutable_positions()->Add(mesh.rest.begin(), mesh.rest.end());
            data->set_has_data(true);
            for (int k = 0; k < 3; k++) data->add_o3de_world_aabb_center(mesh.centre[k]);
        }
        service_reply(reactor, response, reply);
        return reactor;
    }

    grpc::ServerUnaryReactor *UpdateMesh(grpc::CallbackServerContext *ctx, const grpc::ByteBuffer *request,
                                         grpc::ByteBuffer *response) override {
        grpc::ServerUnaryReactor *reactor = ctx->DefaultReactor();
        // Comes before parsing: during the silence an unreadable update gets no answer either, and
        // nothing is counted.
        if (service_hold(reactor)) return reactor;
        grpc::ByteBuffer bytes(*request);
        ZUVUvavir::MeshUpdateRequest update;
        if (!service_parse(&bytes, &update)) {
            {
                std::lock_guard<std::mutex> guard(state_->lock);
                state_->malformed_rejects++;
            }
            reactor->Finish(service_unreadable("UpdateMesh", "MeshUpdateRequest", request->Length()));
            return reactor;
        }
        ZUVUvavir::MeshUpdateResponse reply;
        grpc::Status status = accept_or_reject(update, request, &reply);
        if (!status.ok()) {
            reactor->Finish(status);
            return reactor;
        }
        service_reply(reactor, response, reply);
        return reactor;
    }

    // Ends the calls held by --hang-updates once the silence is over, or at once when
    // the service stops (also those held by --hang-rest). Called by the run loop.
    void release_held(bool stopping) {
        std::vector<grpc::ServerUnaryReactor *> done;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            if (stopping) {
                // Moving the end to now makes the test below pass at once, and updates arriving
                // later in the silence are no longer held.
                hang_until_ = std::chrono::steady_clock::now();
                held_.insert(held_.end(), held_rest_.begin(), held_rest_.end());
                held_rest_.clear();
            }
            if (held_.empty() || std::chrono::steady_clock::now() < hang_until_) return;
            // The list is emptied under the lock and finished outside it, so each reactor is
            // finished once and no Finish runs while other calls wait for the lock.
            done.swap(held_);
        }
        for (grpc::ServerUnaryReactor *r : done) {
            r->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                   "the service was not answering (--hang-updates)"));
        }
    }

   private:
    // --hang-updates AFTER:MS: once AFTER updates have been accepted, every update is left
    // unanswered for MS milliseconds.
    bool service_hold(grpc::ServerUnaryReactor *reactor) {
        const ServiceOptions &opt = state_->options;
        if (opt.hang_ms == 0) return false;
        std::lock_guard<std::mutex> guard(state_->lock);
        auto now = std::chrono::steady_clock::now();
        // The silence starts once: hang_started_ stays true, so after hang_until_ has passed
        // updates go through again. With AFTER 3, three updates are accepted and the next to
        // arrive starts the silence and is itself held.
        if (!hang_started_) {
            if (accepted_ < opt.hang_after) return false;
            hang_started_ = true;
            hang_until_ = now + std::chrono::milliseconds(opt.hang_ms);
            fprintf(stdout, "[mesh_service] not answering updates for %" PRIu64 " ms\n", opt.hang_ms);
            fflush(stdout);
        }
        if (now >= hang_until_) return false;
        held_.push_back(reactor);
        return true;
    }

    grpc::Status accept_or_reject(const ZUVUvavir::MeshUpdateRequest &update, const grpc::ByteBuffer *request,
                                  ZUVUvavir::MeshUpdateResponse *reply) {
        const ZUVUvavir::ExchangeData &data = update.data();
        i32 id = update.mesh_id();
        std::lock_guard<std::mutex> guard(state_->lock);
        std::string why = service_check_update(state_, id, data.vertex_count(), (u64)data.positions_size());
        bool known = id >= 0 && (u64)id < state_->meshes.size();
        // There are two kinds of refusal: an update that does not fit gets an OK status with
        // success false and the reason in the reply, while non-finite positions, checked further
        // down, get INVALID_ARGUMENT. Both raise the mesh's rejected count, or the unknown count
        // when no mesh has that id.
        if (!why.empty()) {
            if (known) {
                state_->meshes[id].rejected++;
            } else {
                state_->unknown_id_rejects++;
            }
            reply->set_success(false);
            reply->set_message(why);
            return grpc::Status::OK;
        }
        why = service_check_finite(data.positions().data(), (u64)data.positions_size());
        if (!why.empty()) {
            state_->meshes[id].rejected++;
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "UpdateMesh mesh_id " + std::to_string(id) + ": " + why);
        }
        ServiceMesh &mesh = state_->meshes[id];
        // latest changes only past both checks, so a refused update leaves the previous shape in
        // place.
        mesh.latest.assign(data.positions().begin(), data.positions().end());
        mesh.updates++;
        accepted_++;
        reply->set_success(true);
        const ServiceOptions &opt = state_->options;
        // The test for zero comes before the remainder, which would divide by it; --dump-every 0
        // therefore writes nothing. With 2, updates 2 and 4 are written, counted for each mesh by
        // itself.
        if (!opt.dump_dir.empty() && opt.dump_every > 0 && mesh.updates % opt.dump_every == 0) {
            dump(id, mesh, request);
        }
        return grpc::Status::OK;
    }

    // Runs with the lock held by accept_or_reject and must not take it again. Files are named by
    // mesh id and update number padded to six digits, such as mesh0_000002.obj. A failed OBJ write
    // is logged and the update stays accepted.
    void dump(i32 id, const ServiceMesh &mesh, const grpc::ByteBuffer *request) {
        char name[1024];
        char comment[128];
        const std::string &dir = state_->options.dump_dir;
        snprintf(comment, sizeof comment, "mesh %d, update %" PRIu64, id, mesh.updates);
        snprintf(name, sizeof name, "%s/mesh%d_%06" PRIu64 ".obj", dir.c_str(), id, mesh.updates);
        if (!service_obj_write(name, mesh.latest.data(), (u32)(mesh.latest.size() / 3), mesh.triangles,
                               comment)) {
            fprintf(stdout, "[mesh_service] cannot write %s\n", name);
        }
        if (state_->options.dump_wire) {
            snprintf(name, sizeof name, "%s/mesh%d_%06" PRIu64 ".bin", dir.c_str(), id, mesh.updates);
            FILE *f = fopen(name, "wb");
            std::vector<grpc::Slice> slices;
            // The bytes come from the request itself, not from the parsed message, so they are
            // kept exactly as sent.
            if (f && request->Dump(&slices).ok()) {
                for (const grpc::Slice &sl : slices) fwrite(sl.begin(), 1, sl.size(), f);
            }
            if (f) fclose(f);
        }
    }

    ServiceState *state_;
    u64 accepted_ = 0;  // updates accepted, all meshes (under state_->lock)
    bool hang_started_ = false;
    std::chrono::steady_clock::time_point hang_until_;
    std::vector<grpc::ServerUnaryReactor *> held_;
    std::vector<grpc::ServerUnaryReactor *> held_rest_;  // --hang-rest: until the service stops
};
// ---- summary ----

void service_print_summary(ServiceState *state, const char *label, f64 seconds) {
    std::lock_guard<std::mutex> guard(state->lock);
    std::string line;
    char buf[512];
    for (size_t i = 0; i < state->meshes.size(); i++) {
        const ServiceMesh &m = state->meshes[i];
        // How far the latest shape has moved from the rest shape: a quick sign of life.
        f64 max_move = 0.0;
        // latest is empty until the first update is accepted, and max move then stays 0. Otherwise
        // it is the largest distance of one vertex: the triangle (0,0,0), (1,0,0), (0,2,4) moved
        // to (1,1,1), (2,2,2), (3,3,3) gives 1.7321, 3 and 3.3166, so 3.3166.
        if (m.latest.size() == m.rest.size()) {
            for (size_t v = 0; v + 2 < m.rest.size(); v += 3) {
                f64 dx = m.latest[v] - m.rest[v], dy = m.latest[v + 1] - m.rest[v + 1],
                    dz = m.latest[v + 2] - m.rest[v + 2];
                f64 d = sqrt(dx * dx + dy * dy + dz * dz);
                if (d > max_move) max_move = d;
            }
        }
        snprintf(buf, sizeof buf, "%smesh %zu: %" PRIu64 " updates, %" PRIu64 " rejected, max move %.4f",
                 i ? "; " : "", i, m.updates, m.rejected, max_move);
        line += buf;
    }
    if (state->unknown_id_rejects || state->malformed_rejects) {
        snprintf(buf, sizeof buf, "; unknown mesh %" PRIu64 ", malformed %" PRIu64, state->unknown_id_rejects,
                 state->malformed_rejects);
        line += buf;
    }
    fprintf(stdout, "[mesh_service] %s %.1f s: %s\n", label, seconds, line.c_str());
    fflush(stdout);
}

// ---- run ----

int service_run(ServiceState *state, volatile sig_atomic_t *stop) {
    // Declared before the server, so that it is destroyed after it: the server keeps a pointer to
    // the service.
    MeshService service(state);
    grpc::ServerBuilder builder;
    // Receives the port really bound, which matters when port 0 asks for any free one; it stays 0
    // when binding fails, which is tested below.
    int port = 0;
    builder.AddListeningPort(state->options.listen, grpc::InsecureServerCredentials(), &port);
    // A second service on the same port must fail, not share it silently.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Requests larger than an update of the largest mesh are refused from their length
    // alone, before they are read; together with the memory quota this keeps the
    // service's memory bounded however many clients send at once.
    u64 limit = service_receive_limit(state);
    builder.SetMaxReceiveMessageSize((int)std::min<u64>(limit, INT32_MAX));
    builder.SetMaxSendMessageSize(256 << 20);
    grpc::ResourceQuota quota("mesh_service");
    // For one triangle four requests are 4 * 4132 = 16528 bytes, so the 16 MB minimum applies; the
    // product takes over once the limit passes 4 MB.
    quota.Resize((size_t)std::max<u64>(SERVICE_MEMORY_QUOTA_MIN, SERVICE_MEMORY_QUOTA_REQUESTS * limit));
    builder.SetResourceQuota(quota);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        fprintf(stdout, "[mesh_service] cannot listen on %s\n", state->options.listen.c_str());
        fflush(stdout);
        return 1;
    }
    std::string host = state->options.listen.substr(0, state->options.listen.rfind(':'));
    fprintf(stdout, "[mesh_service] requests above %" PRIu64 " bytes are refused\n", limit);
    fprintf(stdout, "[mesh_service] listening on %s:%d with %zu meshes\n", host.c_str(), port,
            state->meshes.size());
    fflush(stdout);

    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&]() {
        return std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
    };
    f64 next_summary = state->options.summary_seconds;
    // The signal handler only sets *stop, so the loop looks at it about every 20 ms; a silence may
    // end that much late for the same reason.
    while (!*stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        service.release_held(false);
        if (state->options.summary_seconds > 0 && elapsed() >= next_summary) {
            service_print_summary(state, "after", elapsed());
            next_summary += state->options.summary_seconds;
        }
    }
    // Held calls have to be finished before Shutdown, which waits for open calls; the ones still
    // running after a second are cancelled.
    service.release_held(true);
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server->Wait();
    // After Wait no call is left to change the counters, so these are the final totals.
    service_print_summary(state, "stopped after", elapsed());
    return 0;
}
