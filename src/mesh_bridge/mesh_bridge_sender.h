// Mesh bridge sender: sends the published shapes on a thread of its own, so that the
// frame loop never waits on the mesh service. Between the two sits a one-slot mailbox:
// the frame loop fills a frame's shapes and posts them; the sender takes the newest
// posted frame and sends its meshes in order. A frame posted while the previous one is
// still unsent replaces it, so nothing queues up behind a slow or silent peer.
#pragma once

#include "common/common_types.h"

struct MeshRpcClient;
struct MeshBridgeSender;

// A peer that answered the previous call is given this long to take the posted frame
// before a newer one replaces it: enough to ride out the sender thread being scheduled
// late, so that a peer that keeps up receives every frame.
#define MESH_BRIDGE_KEEP_UP_MS 10

// The newest completed update of one mesh.
struct MeshBridgeSendResult {
    u32 frame;  // publish call that made the shape; 0: none completed yet
    f32 t;      // bridge clock of that call
    u32 ok;     // 1: the service accepted it
};

struct MeshBridgeSenderStatus {
    u64 answered;      // updates the service accepted so far
    u64 replaced;      // frames replaced in the mailbox before they were sent
    f64 silent_since;  // monotonic seconds at the start of the current run of
                       // calls without success; 0 when the newest call succeeded
};

// Starts the thread. Keeps `client` (not owned) and copies the ids and vertex counts.
MeshBridgeSender *mesh_bridge_sender_create(MeshRpcClient *client, const i32 *mesh_ids,
                                            const u32 *vertex_counts, u32 mesh_count);
// Where the frame loop writes mesh i's 3 * vertex_count floats of the frame it fills.
f32 *mesh_bridge_sender_shape(MeshBridgeSender *sender, u32 mesh_index);
// Hands the filled frame over. Waits at most MESH_BRIDGE_KEEP_UP_MS, and only while the
// peer keeps up; otherwise an unsent frame in the mailbox is replaced.
void mesh_bridge_sender_post(MeshBridgeSender *sender, u32 frame, f32 t);
MeshBridgeSendResult mesh_bridge_sender_result(MeshBridgeSender *sender, u32 mesh_index);
MeshBridgeSenderStatus mesh_bridge_sender_status(MeshBridgeSender *sender);
// Waits until every posted frame has been sent; false if that took longer than timeout_ms.
bool mesh_bridge_sender_drain(MeshBridgeSender *sender, i32 timeout_ms);
// Sends what is posted if that takes at most drain_ms (not waiting at all when the
// newest call failed), then cancels the client's calls in progress and joins the
// thread. The client stays usable only for the caller's destroy: its later calls fail
// at once.
void mesh_bridge_sender_destroy(MeshBridgeSender *sender, i32 drain_ms);
// Monotonic seconds, the clock of `silent_since`.
f64 mesh_bridge_sender_now();
