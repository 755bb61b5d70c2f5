// RPC layer: wraps the generated stub, turns statuses and replies into plain values.
#include "GrpcClient/rpc_client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ExchangeData.grpc.pb.h"

struct MeshRpcClient {
    std::unique_ptr<ZUVUvavir::PBDMeshService::Stub> stub;
    std::atomic<i32> timeout_ms{0};
    std::atomic<u32> timed_out_calls{0};
    // Contexts of the calls in progress, so that rpc_client_cancel can end them.
    std::mutex calls_lock;
    std::vector<grpc::ClientContext *> calls;
    bool cancelled = false;
};

// ---- channel ----

// Room for a mesh of RPC_MAX_VERTEX_COUNT vertices plus the reply's other fields.
static const int RPC_MAX_RECEIVE_BYTES = (int)(12ull * RPC_MAX_VERTEX_COUNT + (1u << 20));

// A server that goes away and comes back is found again only when the channel resolves
// its target anew and reconnects. By default re-resolution waits at least 30 s after
// the last one and the reconnect back-off grows towards two minutes, so the updates of
// a returning server stayed lost for 6-9 s after short outages. With these limits they
// succeed again about 0.4 s after the server is back.
static const int RPC_RECONNECT_BACKOFF_MIN_MS = 250;
static const int RPC_RECONNECT_BACKOFF_MAX_MS = 1000;
static const int RPC_RESOLVE_INTERVAL_MIN_MS = 250;

MeshRpcClient *rpc_client_create(const char *target) {
    if (!target) return nullptr;
    try {
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(RPC_MAX_RECEIVE_BYTES);
        args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, RPC_RECONNECT_BACKOFF_MIN_MS);
        args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, RPC_RECONNECT_BACKOFF_MIN_MS);
        args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, RPC_RECONNECT_BACKOFF_MAX_MS);
        args.SetInt(GRPC_ARG_DNS_MIN_TIME_BETWEEN_RESOLUTIONS_MS, RPC_RESOLVE_INTERVAL_MIN_MS);
        std::shared_ptr<grpc::Channel> channel =
            grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
        if (!channel) return nullptr;
        MeshRpcClient *client = new MeshRpcClient{};
        client->stub = ZUVUvavir::PBDMeshService::NewStub(channel);
        if (!client->stub) {
            delete client;
            return nullptr;
        }
        return client;
    } catch (...) {
        return nullptr;
    }
}

void rpc_client_destroy(MeshRpcClient *client) {
    if (!client) return;
    try {
        client->stub.reset();
    } catch (...) {
    }
    delete client;
}

void rpc_client_set_timeout_ms(MeshRpcClient *client, i32 timeout_ms) {
    if (client) client->timeout_ms = timeout_ms > 0 ? timeout_ms : 0;
}

u32 rpc_client_timed_out_calls(MeshRpcClient *client) { return client ? client->timed_out_calls.load() : 0; }

void rpc_client_cancel(MeshRpcClient *client) {
    if (!client) return;
    std::lock_guard<std::mutex> guard(client->calls_lock);
    client->cancelled = true;
    for (grpc::ClientContext *ctx : client->calls) ctx->TryCancel();
}

// One call's context: its deadline, and its place in the list of calls in progress. A
// context made after rpc_client_cancel is cancelled before its call starts, which gRPC
// then ends at once.
struct RpcCall {
    MeshRpcClient *client;
    grpc::ClientContext ctx;
    i32 timeout_ms;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    explicit RpcCall(MeshRpcClient *c) : client(c), timeout_ms(c->timeout_ms) {
        if (timeout_ms > 0) {
            ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms));
        }
        std::lock_guard<std::mutex> guard(c->calls_lock);
        if (c->cancelled) ctx.TryCancel();
        c->calls.push_back(&ctx);
    }
    ~RpcCall() {
        std::lock_guard<std::mutex> guard(client->calls_lock);
        client->calls.erase(std::find(client->calls.begin(), client->calls.end(), &ctx));
    }
    // A peer that never answers shows as DEADLINE_EXCEEDED, or, while the connection is
    // still being set up, as UNAVAILABLE once the deadline has passed.
    bool done(const grpc::Status &status) {
        if (status.ok()) return true;
        f64 ms = std::chrono::duration<f64, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
            (timeout_ms > 0 && ms >= 0.9 * timeout_ms)) {
            client->timed_out_calls++;
        }
        return false;
    }
};

// ---- calls ----

i32 rpc_get_mesh_count(MeshRpcClient *client) {
    if (!client) return -1;
    try {
        RpcCall call(client);
        ZUVUvavir::MeshCountRequest request;
        ZUVUvavir::MeshCountResponse reply;
        if (!call.done(client->stub->GetMeshCount(&call.ctx, request, &reply))) return -1;
        return reply.count();
    } catch (...) {
        return -1;
    }
}

// One GetRestPositions call; true when the status is OK and the reply says success.
static bool rpc_fetch_rest(MeshRpcClient *client, i32 mesh_id, ZUVUvavir::RestPositionsResponse *reply) {
    RpcCall call(client);
    ZUVUvavir::RestPositionsRequest request;
    request.set_mesh_id(mesh_id);
    return call.done(client->stub->GetRestPositions(&call.ctx, request, reply)) && reply->success();
}

i32 rpc_get_rest_positions(MeshRpcClient *client, i32 mesh_id, f32 *buffer, u32 capacity, u32 *vertex_count,
                           i32 *motion_mode, u32 *float_count) {
    if (!client) return 0;
    try {
        ZUVUvavir::RestPositionsResponse reply;
        if (!rpc_fetch_rest(client, mesh_id, &reply)) return 0;
        // Without data the default instance answers: no vertices, no floats.
        const ZUVUvavir::ExchangeData &data = reply.data();
        if (vertex_count) *vertex_count = data.vertex_count();
        if (motion_mode) *motion_mode = reply.motion_mode();
        u32 carried = (u32)data.positions_size();
        if (float_count) *float_count = carried;
        if (buffer) {
            u32 n = carried < capacity ? carried : capacity;
            if (n) memcpy(buffer, data.positions().data(), sizeof(f32) * n);
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

i32 rpc_get_mesh_info(MeshRpcClient *client, i32 mesh_id, char *path, u32 path_size, i32 *mesh_type,
                      f32 *centre) {
    if (!client) return 0;
    try {
        ZUVUvavir::RestPositionsResponse reply;
        if (!rpc_fetch_rest(client, mesh_id, &reply)) return 0;
        if (path && path_size > 0) {
            const std::string &p = reply.vtk_path();
            size_t n = p.size() < path_size - 1 ? p.size() : path_size - 1;
            memcpy(path, p.data(), n);
            path[n] = 0;
        }
        if (mesh_type) *mesh_type = reply.mesh_type();
        const ZUVUvavir::ExchangeData &data = reply.data();
        if (centre && data.o3de_world_aabb_center_size() > 2) {
            for (int k = 0; k < 3; k++) centre[k] = data.o3de_world_aabb_center(k);
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

bool rpc_update_mesh(MeshRpcClient *client, i32 mesh_id, const f32 *positions, u32 vertex_count) {
    if (!client) return false;
    try {
        ZUVUvavir::MeshUpdateRequest request;
        request.set_mesh_id(mesh_id);
        ZUVUvavir::ExchangeData *data = request.mutable_data();
        u64 floats = 3ull * vertex_count;
        if (floats && positions) {
            google::protobuf::RepeatedField<float> *out = data->mutable_positions();
            out->Resize((int)floats, 0.0f);
            memcpy(out->mutable_data(), positions, sizeof(f32) * floats);
        }
        data->set_vertex_count(vertex_count);
        data->set_has_data(true);
        ZUVUvavir::MeshUpdateResponse reply;
        RpcCall call(client);
        return call.done(client->stub->UpdateMesh(&call.ctx, request, &reply)) && reply.success();
    } catch (...) {
        return false;
    }
}
