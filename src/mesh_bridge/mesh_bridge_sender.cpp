// Mesh bridge sender: a thread and a one-slot mailbox between the frame loop and the
// mesh service.
#include "mesh_bridge/mesh_bridge_sender.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "GrpcClient/rpc_client.h"

// ---- types ----

// One frame's shapes of every mesh, back to back.
struct MeshBridgeFrame {
    std::vector<f32> floats;
    u32 frame;
    f32 t;
};

// Three frames: the one the frame loop fills, the one in the mailbox and the one being
// sent. `fill`, `slot` and `sending` always name three different frames; the frame loop
// swaps only `fill` with `slot`, the sender only `slot` with `sending`, each under the
// lock, so neither touches a frame the other is using.
struct MeshBridgeSender {
    MeshRpcClient *client;
    std::vector<i32> mesh_ids;
    std::vector<u32> vertex_counts;
    std::vector<u64> offsets;  // first float of each mesh in a frame
    MeshBridgeFrame frames[3];
    u32 fill = 0, slot = 1, sending = 2;

    std::mutex lock;
    std::condition_variable work;      // the sender waits for a posted frame
    std::condition_variable progress;  // the frame loop waits for the mailbox to empty
    bool slot_full = false;
    bool busy = false;  // a frame is being sent
    bool quit = false;
    f64 call_started = 0.0;  // start of the call in progress
    bool last_ok = true;     // the newest completed call succeeded (or none yet)
    std::vector<MeshBridgeSendResult> results;
    MeshBridgeSenderStatus status{};

    std::thread thread;
};

// ---- clock ----

f64 mesh_bridge_sender_now() {
    return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static std::chrono::steady_clock::time_point mesh_bridge_sender_time_point(f64 seconds) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<f64>(seconds)));
}

// ---- sender thread ----

static void mesh_bridge_sender_run(MeshBridgeSender *s) {
    std::unique_lock<std::mutex> guard(s->lock);
    for (;;) {
        s->work.wait(guard, [s] { return s->quit || s->slot_full; });
        if (s->quit) break;
        std::swap(s->slot, s->sending);
        s->slot_full = false;
        s->busy = true;
        s->progress.notify_all();
        const MeshBridgeFrame &f = s->frames[s->sending];
        for (size_t i = 0; i < s->mesh_ids.size() && !s->quit; i++) {
            f64 now = mesh_bridge_sender_now();
            s->call_started = now;
            if (s->status.silent_since == 0.0) s->status.silent_since = now;
            guard.unlock();
            bool ok = rpc_update_mesh(s->client, s->mesh_ids[i], f.floats.data() + s->offsets[i],
                                      s->vertex_counts[i]);
            guard.lock();
            s->results[i] = MeshBridgeSendResult{f.frame, f.t, ok ? 1u : 0u};
            s->last_ok = ok;
            if (ok) {
                s->status.answered++;
                s->status.silent_since = 0.0;
            }
        }
        s->busy = false;
        s->progress.notify_all();
    }
}

// ---- frame loop side ----

MeshBridgeSender *mesh_bridge_sender_create(MeshRpcClient *client, const i32 *mesh_ids,
                                            const u32 *vertex_counts, u32 mesh_count) {
    MeshBridgeSender *s = new MeshBridgeSender();
    s->client = client;
    s->mesh_ids.assign(mesh_ids, mesh_ids + mesh_count);
    s->vertex_counts.assign(vertex_counts, vertex_counts + mesh_count);
    u64 total = 0;
    for (u32 i = 0; i < mesh_count; i++) {
        s->offsets.push_back(total);
        total += 3ull * vertex_counts[i];
    }
    for (MeshBridgeFrame &f : s->frames) f.floats.assign(total ? total : 1, 0.0f);
    s->results.assign(mesh_count, MeshBridgeSendResult{});
    s->thread = std::thread(mesh_bridge_sender_run, s);
    return s;
}

f32 *mesh_bridge_sender_shape(MeshBridgeSender *s, u32 mesh_index) {
    return s->frames[s->fill].floats.data() + s->offsets[mesh_index];
}

void mesh_bridge_sender_post(MeshBridgeSender *s, u32 frame, f32 t) {
    std::unique_lock<std::mutex> guard(s->lock);
    if (s->slot_full && s->last_ok) {
        // The peer answered its last call: give the sender a moment to take the previous
        // frame, measured from the start of the call in progress so that a peer that
        // stops answering costs this wait once, not every frame.
        f64 now = mesh_bridge_sender_now();
        f64 from = s->busy ? s->call_started : now;
        f64 until = from + MESH_BRIDGE_KEEP_UP_MS * 1e-3;
        if (until > now) {
            s->progress.wait_until(guard, mesh_bridge_sender_time_point(until),
                                   [s] { return !s->slot_full; });
        }
    }
    if (s->slot_full) s->status.replaced++;
    s->frames[s->fill].frame = frame;
    s->frames[s->fill].t = t;
    std::swap(s->fill, s->slot);
    s->slot_full = true;
    guard.unlock();
    s->work.notify_one();
}

MeshBridgeSendResult mesh_bridge_sender_result(MeshBridgeSender *s, u32 mesh_index) {
    std::lock_guard<std::mutex> guard(s->lock);
    return s->results[mesh_index];
}

MeshBridgeSenderStatus mesh_bridge_sender_status(MeshBridgeSender *s) {
    std::lock_guard<std::mutex> guard(s->lock);
    return s->status;
}

bool mesh_bridge_sender_drain(MeshBridgeSender *s, i32 timeout_ms) {
    std::unique_lock<std::mutex> guard(s->lock);
    return s->progress.wait_for(guard, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                                [s] { return !s->slot_full && !s->busy; });
}

void mesh_bridge_sender_destroy(MeshBridgeSender *s, i32 drain_ms) {
    if (!s) return;
    bool answering;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        answering = s->last_ok;
    }
    // A service that failed the newest call would only make the exit wait.
    if (answering) mesh_bridge_sender_drain(s, drain_ms);
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->quit = true;
    }
    s->work.notify_all();
    rpc_client_cancel(s->client);
    s->thread.join();
    delete s;
}
