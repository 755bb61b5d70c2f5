// The gRPC side of the mesh service: answers the three calls, checks every update.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "ExchangeData.grpc.pb.h"
#include "mesh_service.h"

// ---- update checks ----

std::string service_check_update(const ServiceState *state, i32 mesh_id, u32 vertex_count,
                                 u64 float_count) {
    if (mesh_id < 0 || (u64)mesh_id >= state->meshes.size()) {
        return "unknown mesh_id " + std::to_string(mesh_id);
    }
    u64 expected = state->meshes[mesh_id].rest.size() / 3;
    if (vertex_count != expected) {
        return "vertex_count " + std::to_string(vertex_count) + " does not match the mesh's " +
               std::to_string(expected);
    }
    if (float_count != 3ull * vertex_count) {
        return "positions carry " + std::to_string(float_count) + " floats, expected " +
               std::to_string(3ull * vertex_count);
    }
    return std::string();
}

// ---- service ----

// UpdateMesh is taken as raw bytes so that the service sees exactly what came over the
// wire (for the dumps) and can answer a request that does not parse with success false.
using ServiceBase = ZUVUvavir::PBDMeshService::WithRawCallbackMethod_UpdateMesh<
    ZUVUvavir::PBDMeshService::WithCallbackMethod_GetRestPositions<
        ZUVUvavir::PBDMeshService::WithCallbackMethod_GetMeshCount<
            ZUVUvavir::PBDMeshService::Service>>>;

class MeshService final : public ServiceBase {
public:
    explicit MeshService(ServiceState *state) : state_(state) {}

    grpc::ServerUnaryReactor *GetMeshCount(grpc::CallbackServerContext *ctx,
                                           const ZUVUvavir::MeshCountRequest *,
                                           ZUVUvavir::MeshCountResponse *reply) override {
        reply->set_count(state_->options.count_zero ? 0 : (i32)state_->meshes.size());
        grpc::ServerUnaryReactor *reactor = ctx->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }

    grpc::ServerUnaryReactor *GetRestPositions(grpc::CallbackServerContext *ctx,
                                               const ZUVUvavir::RestPositionsRequest *request,
                                               ZUVUvavir::RestPositionsResponse *reply) override {
        grpc::ServerUnaryReactor *reactor = ctx->DefaultReactor();
        i32 id = request->mesh_id();
        if (id < 0 || (u64)id >= state_->meshes.size()) {
            reply->set_success(false);
            reactor->Finish(grpc::Status::OK);
            return reactor;
        }
        ServiceMesh &mesh = state_->meshes[id];
        u64 call;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            call = ++mesh.rest_calls;
        }
        if (mesh.fail_rest_call != 0 && call == mesh.fail_rest_call) {
            reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected failure"));
            return reactor;
        }
        reply->set_success(true);
        reply->set_motion_mode(mesh.motion_mode);
        reply->set_vtk_path(mesh.path);
        reply->set_mesh_type(mesh.mesh_type);
        if (!mesh.no_data) {
            ZUVUvavir::ExchangeData *data = reply->mutable_data();
            u64 n = mesh.rest.size() / 3;
            data->set_vertex_count(mesh.claim_vertices >= 0 ? (u32)mesh.claim_vertices : (u32)n);
            data->mutable_positions()->Add(mesh.rest.begin(), mesh.rest.end());
            data->set_has_data(true);
            for (int k = 0; k < 3; k++) data->add_o3de_world_aabb_center(mesh.centre[k]);
        }
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }

    grpc::ServerUnaryReactor *UpdateMesh(grpc::CallbackServerContext *ctx,
                                         const grpc::ByteBuffer *request,
                                         grpc::ByteBuffer *response) override {
        std::string bytes;
        std::vector<grpc::Slice> slices;
        if (request->Dump(&slices).ok()) {
            for (const grpc::Slice &s : slices) bytes.append((const char *)s.begin(), s.size());
        }
        ZUVUvavir::MeshUpdateResponse reply;
        ZUVUvavir::MeshUpdateRequest update;
        if (!update.ParseFromString(bytes)) {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->malformed_rejects++;
            reply.set_success(false);
            reply.set_message("request does not parse");
        } else {
            accept_or_reject(update, bytes, &reply);
        }
        std::string out = reply.SerializeAsString();
        grpc::Slice slice(out);
        *response = grpc::ByteBuffer(&slice, 1);
        grpc::ServerUnaryReactor *reactor = ctx->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }

private:
    void accept_or_reject(const ZUVUvavir::MeshUpdateRequest &update, const std::string &bytes,
                          ZUVUvavir::MeshUpdateResponse *reply) {
        const ZUVUvavir::ExchangeData &data = update.data();
        i32 id = update.mesh_id();
        std::lock_guard<std::mutex> guard(state_->lock);
        std::string why = service_check_update(state_, id, data.vertex_count(),
                                               (u64)data.positions_size());
        if (!why.empty()) {
            if (id >= 0 && (u64)id < state_->meshes.size()) {
                state_->meshes[id].rejected++;
            } else {
                state_->unknown_id_rejects++;
            }
            reply->set_success(false);
            reply->set_message(why);
            return;
        }
        ServiceMesh &mesh = state_->meshes[id];
        mesh.latest.assign(data.positions().begin(), data.positions().end());
        mesh.updates++;
        reply->set_success(true);
        const ServiceOptions &opt = state_->options;
        if (!opt.dump_dir.empty() && opt.dump_every > 0 && mesh.updates % opt.dump_every == 0) {
            dump(id, mesh, bytes);
        }
    }

    void dump(i32 id, const ServiceMesh &mesh, const std::string &bytes) {
        char name[1024];
        char comment[128];
        const std::string &dir = state_->options.dump_dir;
        snprintf(comment, sizeof comment, "mesh %d, update %" PRIu64, id, mesh.updates);
        snprintf(name, sizeof name, "%s/mesh%d_%06" PRIu64 ".obj", dir.c_str(), id, mesh.updates);
        if (!service_obj_write(name, mesh.latest.data(), (u32)(mesh.latest.size() / 3),
                               mesh.triangles, comment)) {
            fprintf(stdout, "[mesh_service] cannot write %s\n", name);
        }
        if (state_->options.dump_wire) {
            snprintf(name, sizeof name, "%s/mesh%d_%06" PRIu64 ".bin", dir.c_str(), id, mesh.updates);
            FILE *f = fopen(name, "wb");
            if (f) {
                fwrite(bytes.data(), 1, bytes.size(), f);
                fclose(f);
            }
        }
    }

    ServiceState *state_;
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
        snprintf(buf, sizeof buf, "; unknown mesh %" PRIu64 ", malformed %" PRIu64,
                 state->unknown_id_rejects, state->malformed_rejects);
        line += buf;
    }
    fprintf(stdout, "[mesh_service] %s %.1f s: %s\n", label, seconds, line.c_str());
    fflush(stdout);
}

// ---- run ----

int service_run(ServiceState *state, volatile sig_atomic_t *stop) {
    MeshService service(state);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(state->options.listen, grpc::InsecureServerCredentials(), &port);
    // A second service on the same port must fail, not share it silently.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.SetMaxReceiveMessageSize(256 << 20);
    builder.SetMaxSendMessageSize(256 << 20);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        fprintf(stdout, "[mesh_service] cannot listen on %s\n", state->options.listen.c_str());
        fflush(stdout);
        return 1;
    }
    std::string host = state->options.listen.substr(0, state->options.listen.rfind(':'));
    fprintf(stdout, "[mesh_service] listening on %s:%d with %zu meshes\n", host.c_str(), port,
            state->meshes.size());
    fflush(stdout);

    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&]() {
        return std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
    };
    f64 next_summary = state->options.summary_seconds;
    while (!*stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (state->options.summary_seconds > 0 && elapsed() >= next_summary) {
            service_print_summary(state, "after", elapsed());
            next_summary += state->options.summary_seconds;
        }
    }
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server->Wait();
    service_print_summary(state, "stopped after", elapsed());
    return 0;
}
