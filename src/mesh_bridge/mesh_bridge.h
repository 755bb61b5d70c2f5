// Mesh bridge: fetches the remote meshes of the mesh service at start-up, binds the
// simulated cloth's particles to one of them and sends every remote mesh's positions
// once per frame. Runs on the main thread; every call blocks until the server answers.
#pragma once

#include "common/common_arena.h"
#include "common/common_pool.h"

struct MeshRpcClient;
struct PhysWorld;

#define MESH_BRIDGE_PATH_SIZE 512
#define MESH_BRIDGE_LOG_PERIOD 60
#define MESH_BRIDGE_CLOCK_STEP 0.016666666666666666

// Settings and their defaults.
#define MESH_BRIDGE_DEFAULT_TARGET "localhost:50263"
#define MESH_BRIDGE_DEFAULT_REMAP_FROM "/opt/Velmora/Development/"
#define MESH_BRIDGE_DEFAULT_REMAP_TO "/home/kalden/Software/2-Install-Velmora/Development"

struct RemoteMesh {
    i32 mesh_id;             // the server's id
    i32 motion_mode;         // 0: send the test wave; otherwise the simulated shape
    f32 *rest_positions;     // 3 * vertex_count floats, server frame (caller's arena)
    u32 vertex_count;
    u32 *bake_map;           // bound-particle index per remote vertex (heap); null until baked
    u32 baked;
    f32 axis[9];             // row-major, applied to (x, z, y) particle vectors
    f32 scale;               // remote size / simulated size
    f32 *particle_rest;      // 3 floats per bound particle, (x, z, y) (heap)
    u32 particle_count;
};

struct RemoteMeshInfo {
    char path[MESH_BRIDGE_PATH_SIZE];
    i32 mesh_type;
    f32 aabb_centre[3];
};

struct ParticleBinding {
    PhysHandle *handles;     // not owned; null when unbound
    u32 count;
};

typedef void (*MeshBridgeHook)(RemoteMesh *mesh);

struct MeshBridge {
    MeshRpcClient *client;
    RemoteMesh *meshes;      // server_count records; the first mesh_count in use
    RemoteMeshInfo *infos;
    ParticleBinding *bindings;
    u32 server_count;
    u32 mesh_count;
    f64 publish_clock;       // + 1/60 per publishing frame
    u32 publish_calls;
    MeshBridgeHook hook;     // run once per bound mesh before its first bake
};

// Where the bridge connects and how it rewrites the server's paths. Read from
// QEL_PBD_MESH_SERVICE, QEL_PBD_PATH_REMAP_FROM, QEL_PBD_PATH_REMAP_TO and
// QEL_PBD_MESH_TIMEOUT_MS; unset or empty variables keep the defaults (an empty
// remap prefix turns remapping off).
struct MeshBridgeSettings {
    const char *target;
    const char *remap_from;
    const char *remap_to;
    i32 timeout_ms;          // 0: calls have no deadline
};

MeshBridgeSettings mesh_bridge_settings_from_env();

// Connects and fetches every mesh; the rest shapes are pushed on `rest_arena` and live
// as long as it does. The result shows in `mesh_count`.
void mesh_bridge_connect(MeshBridge *bridge, Arena *rest_arena);
void mesh_bridge_connect_with(MeshBridge *bridge, Arena *rest_arena, MeshBridgeSettings settings);

// Binds particles (the caller's handle array, kept by reference) to the fetched mesh
// with this id; records their current positions as the simulated rest shape.
void mesh_bridge_register_particles(MeshBridge *bridge, PhysWorld *world, i32 mesh_id,
                                    PhysHandle *handles, u32 count);

// Sends every fetched mesh once; called once per frame.
void mesh_bridge_publish(MeshBridge *bridge, PhysWorld *world);

void mesh_bridge_destroy(MeshBridge *bridge);

// Rewrites `path` in place when it starts with `from`: `to`, a slash, and the rest.
// Returns 1 when it did.
i32 mesh_bridge_remap_path(char *path, u32 size, const char *from, const char *to);
