// Mesh bridge: fetches the remote meshes of the mesh service at start-up, binds the
// simulated cloth's particles to one of them and computes every remote mesh's positions
// once per frame. Start-up calls block (each with a deadline); the frame's shapes are
// handed to a sender thread (mesh_bridge_sender.h), so the frame loop never waits on
// the service.
#pragma once

#include "common/common_arena.h"
#include "common/common_pool.h"

struct MeshRpcClient;
struct MeshBridgeSender;
struct PhysWorld;

#define MESH_BRIDGE_PATH_SIZE 512
#define MESH_BRIDGE_LOG_PERIOD 60
#define MESH_BRIDGE_CLOCK_STEP 0.016666666666666666
// A server offering more meshes than this is not believed: only the first ones are
// fetched, each costing up to three start-up calls.
#define MESH_BRIDGE_MAX_MESHES 256
// Default deadlines of the start-up calls and of each update.
#define MESH_BRIDGE_CONNECT_TIMEOUT_MS 2000
#define MESH_BRIDGE_UPDATE_TIMEOUT_MS 1000
// A service that has not accepted an update for this long is reported as not answering,
// once, and again once when it answers.
#define MESH_BRIDGE_SILENT_SECONDS 1.0
// At shutdown the frames still posted are sent if that takes at most this long.
#define MESH_BRIDGE_DRAIN_MS 500

// Settings and their defaults.
#define MESH_BRIDGE_DEFAULT_TARGET "localhost:50263"
#define MESH_BRIDGE_DEFAULT_REMAP_FROM "/opt/Velmora/Development/"
#define MESH_BRIDGE_DEFAULT_REMAP_TO "/home/kalden/Software/2-Install-Velmora/Development"

struct RemoteMesh {
    i32 mesh_id;          // the server's id
    i32 motion_mode;      // 0: send the test wave; otherwise the simulated shape
    f32 *rest_positions;  // 3 * vertex_count floats, server frame (caller's arena)
    u32 vertex_count;
    u32 *bake_map;  // bound-particle index per remote vertex (heap); null until baked
    u32 baked;
    f32 axis[9];         // row-major, applied to (x, z, y) particle vectors
    f32 scale;           // remote size / simulated size
    f32 *particle_rest;  // 3 floats per bound particle, (x, z, y) (heap)
    u32 particle_count;
};

struct RemoteMeshInfo {
    char path[MESH_BRIDGE_PATH_SIZE];
    i32 mesh_type;
    f32 aabb_centre[3];
};

struct ParticleBinding {
    PhysHandle *handles;  // not owned; null when unbound
    u32 count;
};

typedef void (*MeshBridgeHook)(RemoteMesh *mesh);

struct MeshBridge {
    MeshRpcClient *client;
    RemoteMesh *meshes;  // server_count records; the first mesh_count in use
    RemoteMeshInfo *infos;
    ParticleBinding *bindings;
    u32 server_count;
    u32 mesh_count;
    f64 publish_clock;  // + 1/60 per publishing frame
    u32 publish_calls;
    MeshBridgeHook hook;       // run once per bound mesh before its first bake
    MeshBridgeSender *sender;  // sends the published frames; null without meshes
    u32 peer_silent;           // 1 while the service is reported as not answering
    u64 answered_at_silence;   // the sender's accepted updates when that was reported
    f64 silent_since;          // when the service last stopped answering (sender clock)
};

// Where the bridge connects and how it rewrites the server's paths. Read from
// QEL_PBD_MESH_SERVICE, QEL_PBD_PATH_REMAP_FROM, QEL_PBD_PATH_REMAP_TO and
// QEL_PBD_MESH_TIMEOUT_MS; unset or empty variables keep the defaults (an empty
// remap prefix turns remapping off). The timeout variable sets both deadlines.
struct MeshBridgeSettings {
    const char *target;
    const char *remap_from;
    const char *remap_to;
    i32 connect_timeout_ms;  // deadline of each start-up call; 0: none
    i32 update_timeout_ms;   // deadline of each update; 0: none
};

MeshBridgeSettings mesh_bridge_settings_from_env();

// Connects and fetches every mesh; the rest shapes are pushed on `rest_arena` and live
// as long as it does. The result shows in `mesh_count`.
void mesh_bridge_connect(MeshBridge *bridge, Arena *rest_arena);
void mesh_bridge_connect_with(MeshBridge *bridge, Arena *rest_arena, MeshBridgeSettings settings);

// Binds particles (the caller's handle array, kept by reference) to the fetched mesh
// with this id; records their current positions as the simulated rest shape.
void mesh_bridge_register_particles(MeshBridge *bridge, PhysWorld *world, i32 mesh_id, PhysHandle *handles,
                                    u32 count);

// Computes every fetched mesh's shape and posts the frame to the sender; called once
// per frame. Never waits on the service.
void mesh_bridge_publish(MeshBridge *bridge, PhysWorld *world);
// Waits until every published frame has been sent; false after timeout_ms.
bool mesh_bridge_flush(MeshBridge *bridge, i32 timeout_ms);

void mesh_bridge_destroy(MeshBridge *bridge);

// Rewrites `path` in place when it starts with `from`: `to`, a slash, and the rest.
// Returns 1 when it did.
i32 mesh_bridge_remap_path(char *path, u32 size, const char *from, const char *to);
