// Mesh bridge: connect and fetch, bind particles, publish once per frame, destroy.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GrpcClient/rpc_client.h"
#include "common/common_thread.h"
#include "mesh_bridge/mesh_bridge.h"
#include "mesh_bridge/mesh_bridge_sender.h"
#include "mesh_bridge/mesh_bridge_shape_transfer.h"
#include "physics/core/physics_particle_view.h"

// ---- settings ----

static const char *mesh_bridge_env_or(const char *name, const char *fallback) {
    // The result is either the environment's own string or the fallback, not a copy, so it stays
    // valid only while the environment is left unchanged.
    const char *v = getenv(name);
    return v && v[0] ? v : fallback;
}

MeshBridgeSettings mesh_bridge_settings_from_env() {
    MeshBridgeSettings s;
    s.target = mesh_bridge_env_or("QEL_PBD_MESH_SERVICE", MESH_BRIDGE_DEFAULT_TARGET);
    // Set but empty turns remapping off; unset keeps the default prefix.
    const char *from = getenv("QEL_PBD_PATH_REMAP_FROM");
    // mesh_bridge_env_or would replace an empty value by the default, so this variable is read
    // directly.
    s.remap_from = from ? from : MESH_BRIDGE_DEFAULT_REMAP_FROM;
    s.remap_to = mesh_bridge_env_or("QEL_PBD_PATH_REMAP_TO", MESH_BRIDGE_DEFAULT_REMAP_TO);
    s.connect_timeout_ms = MESH_BRIDGE_CONNECT_TIMEOUT_MS;
    s.update_timeout_ms = MESH_BRIDGE_UPDATE_TIMEOUT_MS;
    const char *timeout = getenv("QEL_PBD_MESH_TIMEOUT_MS");
    if (!timeout || !timeout[0]) return s;
    // Whatever is not taken as written is said in one line: a typo or a unit must not
    // pass silently.
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success; a leftover ERANGE would
    // make a good value look clamped.
    errno = 0;
    long long v = strtoll(timeout, &end, 10);
    // Catches text without leading digits, such as "abc", as well as "0" and "-5". Zero means no
    // deadline in the settings struct, but it cannot be chosen through this variable.
    if (end == timeout || v <= 0) {
        fprintf(stderr,
                "QEL_PBD_MESH_TIMEOUT_MS: \"%s\" is not a positive whole number of milliseconds; using the "
                "defaults (%d ms to connect, %d ms per update)\n",
                timeout, MESH_BRIDGE_CONNECT_TIMEOUT_MS, MESH_BRIDGE_UPDATE_TIMEOUT_MS);
        return s;
    }
    // 5000000000 fits a long long but not an i32, so it becomes 2147483647. A number too large
    // even for long long is caught by ERANGE.
    bool clamped = errno == ERANGE || v > INT_MAX;
    i32 ms = clamped ? INT_MAX : (i32)v;
    // "1500ms" gives 1500 with a note about the ignored text; a plain "1500" prints nothing.
    if (clamped || *end) {
        fprintf(stderr, "QEL_PBD_MESH_TIMEOUT_MS: \"%s\" read as %d ms (%s%s%s)\n", timeout, ms,
                clamped ? "clamped to the largest deadline" : "", clamped && *end ? ", " : "",
                *end ? "text after the number ignored" : "");
    }
    s.connect_timeout_ms = ms;
    s.update_timeout_ms = ms;
    return s;
}

// With from "/srv/a/" and to "/data/a", the path "/srv/a/m.vtk" becomes "/data/a/m.vtk". The slash
// is inserted here, so `from` should end in one and `to` should not, or the result has a double
// slash. A null or empty `from` matches nothing.
i32 mesh_bridge_remap_path(char *path, u32 size, const char *from, const char *to) {
    size_t n = from ? strlen(from) : 0;
    if (n == 0 || size == 0 || strncmp(path, from, n) != 0) return 0;
    // The result is built in a separate buffer because its tail is read from `path` itself, and
    // snprintf must not write over its own input.
    char remapped[MESH_BRIDGE_PATH_SIZE];
    snprintf(remapped, sizeof remapped, "%s/%s", to, path + n);
    size_t keep = strlen(remapped);
    // Cuts the result to the caller's buffer and leaves room for the terminating zero.
    if (keep > size - 1) keep = size - 1;
    memcpy(path, remapped, keep);
    path[keep] = 0;
    return 1;
}

// ---- connect ----

void mesh_bridge_connect(MeshBridge *bridge, Arena *rest_arena) {
    mesh_bridge_connect_with(bridge, rest_arena, mesh_bridge_settings_from_env());
}

// Fetches mesh `id` into record slot `n`. Returns false when the mesh is skipped; the
// slot is then left zeroed and the arena as it was.
static bool mesh_bridge_fetch(MeshBridge *bridge, Arena *arena, i32 id, u32 n,
                              const MeshBridgeSettings *settings) {
    MeshRpcClient *client = bridge->client;
    u32 v = 0;
    i32 m = 0;
    // The first call passes no buffer and just asks for the vertex count, which sizes the
    // allocation for the second call.
    if (!rpc_get_rest_positions(client, id, nullptr, 0, &v, &m, nullptr) || v == 0) return false;
    if (v > RPC_MAX_VERTEX_COUNT) {
        fprintf(stderr, "[gRPC] mesh_id=%d skipped: vertex_count %u is above the limit of %u\n", id, v,
                RPC_MAX_VERTEX_COUNT);
        return false;
    }
    RemoteMesh *rec = &bridge->meshes[n];
    rec->mesh_id = id;
    rec->motion_mode = m;
    rec->vertex_count = v;
    // Remembers the arena position so that a failed fetch can give back the rest positions.
    u64 mark = arena_position(arena);
    rec->rest_positions = (f32 *)arena_push_aligned(arena, 12ull * v, 16);

    u32 first_v = v;
    u32 floats = 0;
    // This call overwrites v, so the count that sized the buffer is kept in first_v and also
    // bounds what may be written.
    bool ok = rpc_get_rest_positions(client, id, rec->rest_positions, 3 * first_v, &v, &m, &floats);
    if (ok && v != first_v) {
        fprintf(stderr, "[gRPC] mesh_id=%d skipped: vertex_count changed from %u to %u between calls\n", id,
                first_v, v);
        ok = false;
    } else if (ok && floats != 3 * v) {
        fprintf(stderr, "[gRPC] mesh_id=%d skipped: reply carries %u floats for %u vertices\n", id, floats,
                v);
        ok = false;
    }
    // One NaN or infinity would make the bake's scale infinite and every later update NaN.
    for (u32 k = 0; ok && k < 3 * v; k++) {
        // k counts floats, so k / 3 names the vertex: float 7 belongs to vertex 2.
        if (!std::isfinite(rec->rest_positions[k])) {
            fprintf(stderr, "[gRPC] mesh_id=%d skipped: rest position of vertex %u is not a finite number\n",
                    id, k / 3);
            ok = false;
        }
    }
    if (!ok) {
        // The caller does not advance mesh_count after a failure, so the next id reuses this slot
        // and must find it empty.
        memset(rec, 0, sizeof *rec);
        arena_rewind(arena, mark);
        return false;
    }
    rec->motion_mode = m;

    RemoteMeshInfo *info = &bridge->infos[n];
    // The mesh is already accepted at this point; within this function the info feeds the path
    // rewrite and the log line.
    rpc_get_mesh_info(client, id, info->path, MESH_BRIDGE_PATH_SIZE, &info->mesh_type, info->aabb_centre);
    if (mesh_bridge_remap_path(info->path, MESH_BRIDGE_PATH_SIZE, settings->remap_from, settings->remap_to)) {
        fprintf(stderr, "[Path] Remapped: %s -> %s\n", settings->remap_from, info->path);
    }
    fprintf(stderr, "[gRPC] mesh_id=%d motion_mode=%d mesh_type=%d vtk_path=%s: %u rest positions\n", id, m,
            info->mesh_type, info->path, v);
    return true;
}

void mesh_bridge_connect_with(MeshBridge *bridge, Arena *rest_arena, MeshBridgeSettings settings) {
    // A second connect starts over instead of leaking the first one's arrays.
    MeshBridgeHook hook = bridge->hook;
    // Destroy reads the bridge's pointers, so the caller must pass a bridge that is zeroed or was
    // connected before, never uninitialised memory. The hook is saved first and restored after the
    // memset.
    mesh_bridge_destroy(bridge);
    memset(bridge, 0, sizeof *bridge);
    bridge->hook = hook;

    bridge->client = rpc_client_create(settings.target);
    fprintf(stderr, "[gRPC] Connecting to %s\n", settings.target);
    if (!bridge->client) {
        fprintf(stderr, "[gRPC] Failed to connect to server\n");
        return;
    }
    // Has to precede the first request so that the start-up calls run under the connect deadline;
    // the update deadline replaces it once fetching is over.
    rpc_client_set_timeout_ms(bridge->client, settings.connect_timeout_ms);

    i32 count = rpc_get_mesh_count(bridge->client);
    if (count <= 0) {
        fprintf(stderr, "[gRPC] No active mesh found on server (count=%d)\n", count);
        return;
    }
    if (count > MESH_BRIDGE_MAX_MESHES) {
        fprintf(stderr, "[gRPC] Mesh count %d is above the limit of %d; using the first %d\n", count,
                MESH_BRIDGE_MAX_MESHES, MESH_BRIDGE_MAX_MESHES);
        count = MESH_BRIDGE_MAX_MESHES;
    }
    bridge->server_count = (u32)count;
    // Zeroed records matter: publish takes a null particle_rest or null handles to mean that no
    // particles are bound.
    bridge->meshes = (RemoteMesh *)calloc((size_t)count, sizeof(RemoteMesh));
    bridge->infos = (RemoteMeshInfo *)calloc((size_t)count, sizeof(RemoteMeshInfo));
    bridge->bindings = (ParticleBinding *)calloc((size_t)count, sizeof(ParticleBinding));

    // Ids run over the server's range while records are packed. If id 1 of 3 is skipped, ids 0 and
    // 2 end up in slots 0 and 1, so a slot number must not be used as a mesh id.
    for (i32 id = 0; id < count; id++) {
        // Comparing this counter before and after the fetch also notices a timeout in a mesh that
        // was kept, for example in its info call.
        u32 timed_out = rpc_client_timed_out_calls(bridge->client);
        if (mesh_bridge_fetch(bridge, rest_arena, id, bridge->mesh_count, &settings)) {
            bridge->mesh_count++;
        }
        // A service that stopped answering would cost a deadline per call for every
        // remaining mesh before the first frame.
        if (rpc_client_timed_out_calls(bridge->client) != timed_out) {
            fprintf(stderr, "[gRPC] mesh_id=%d: no answer within %d ms; fetching no further meshes\n", id,
                    settings.connect_timeout_ms);
            break;
        }
    }
    fprintf(stderr, "[gRPC] Connected to %u meshes\n", bridge->mesh_count);
    if (bridge->mesh_count == 0) return;

    // Set before the sender is created, since from then on the sender uses this client for its
    // updates.
    rpc_client_set_timeout_ms(bridge->client, settings.update_timeout_ms);
    // Temporary arrays in slot order, freed right after the sender is created; the sender must
    // take what it needs from them during that call.
    i32 *ids = (i32 *)malloc(sizeof(i32) * bridge->mesh_count);
    u32 *counts = (u32 *)malloc(sizeof(u32) * bridge->mesh_count);
    for (u32 i = 0; i < bridge->mesh_count; i++) {
        ids[i] = bridge->meshes[i].mesh_id;
        counts[i] = bridge->meshes[i].vertex_count;
    }
    bridge->sender = mesh_bridge_sender_create(bridge->client, ids, counts, bridge->mesh_count);
    free(ids);
    free(counts);
}

// ---- particles ----

// Particle positions in the stored (x, z, y) order. A handle that no longer names a
// body reads as `fallback` (its rest position: no displacement), or zero without one.
static void mesh_bridge_gather(PhysWorld *world, const PhysHandle *handles, u32 count, const f32 *fallback,
                               f32 *out) {
    PhysParticleView view = phys_particle_view(world, handles, count);
    for (u32 j = 0; j < count; j++) {
        if (phys_particle_live(view, j)) {
            Vec3 p = phys_particle_position(view, j);
            // Swaps y and z: a particle at (1, 2, 3) is stored as (1, 3, 2). The rest shape and
            // the current shape both pass through here, so they agree on the order.
            out[3 * j] = p.x;
            out[3 * j + 1] = p.z;
            out[3 * j + 2] = p.y;
        } else {
            out[3 * j] = fallback ? fallback[3 * j] : 0.0f;
            out[3 * j + 1] = fallback ? fallback[3 * j + 1] : 0.0f;
            out[3 * j + 2] = fallback ? fallback[3 * j + 2] : 0.0f;
        }
    }
}

void mesh_bridge_register_particles(MeshBridge *bridge, PhysWorld *world, i32 mesh_id, PhysHandle *handles,
                                    u32 count) {
    u32 i = 0;
    while (i < bridge->mesh_count && bridge->meshes[i].mesh_id != mesh_id) i++;
    // An id that was not fetched, or was skipped at connect, leaves the bridge unchanged.
    if (i == bridge->mesh_count) return;
    RemoteMesh *rec = &bridge->meshes[i];
    bridge->bindings[i].handles = handles;
    bridge->bindings[i].count = count;
    rec->particle_count = count;
    // Registering again for the same mesh replaces the earlier rest shape; on the first call the
    // pointer is null and free does nothing.
    free(rec->particle_rest);
    // At least one element is allocated, so the pointer does not depend on what malloc(0) returns;
    // publish reads null as unbound.
    rec->particle_rest = (f32 *)malloc(sizeof(f32) * 3 * (count ? count : 1));
    // There is no earlier rest shape to fall back on, so a handle that is stale already rests at
    // zero.
    mesh_bridge_gather(world, handles, count, nullptr, rec->particle_rest);
    fprintf(stderr, "[XPBD] Registered mesh_id=%d: %u vertices\n", rec->mesh_id, count);
}

// ---- publish ----

void mesh_bridge_publish(MeshBridge *bridge, PhysWorld *world) {
    // Counted before the early return, so calls without a connection count too. The number tags
    // the posted frame and is at least 1, which lets a result with frame 0 mean that nothing has
    // completed.
    bridge->publish_calls += 1;
    ScratchScope scratch;
    if (!bridge->client || bridge->mesh_count == 0) return;
    // Time advances by a fixed step per publishing frame, not by wall clock: after 60 such frames
    // t is about 1 second.
    bridge->publish_clock += MESH_BRIDGE_CLOCK_STEP;
    f32 t = (f32)bridge->publish_clock;
    bool log = bridge->publish_calls % MESH_BRIDGE_LOG_PERIOD == 0;

    for (u32 i = 0; i < bridge->mesh_count; i++) {
        RemoteMesh *rec = &bridge->meshes[i];
        u32 v = rec->vertex_count;
        // The shape is written straight into the sender's buffer for mesh i. Each branch below has
        // to fill all v vertices before the frame is posted.
        f32 *out = mesh_bridge_sender_shape(bridge->sender, i);
        const ParticleBinding *binding = &bridge->bindings[i];
        if (rec->motion_mode == 0) {
            sbt_wave(rec->rest_positions, out, v, t);
        } else if (!rec->particle_rest || !binding->handles) {
            // A mesh that expects simulated motion but has no particles bound is sent at its rest
            // shape.
            memcpy(out, rec->rest_positions, 12ull * v);
        } else {
            u32 pc = rec->particle_count;
            // Scratch memory is released when the function returns, so the arrays of several
            // meshes can be alive together.
            f32 *current = (f32 *)arena_push_aligned(scratch.arena(), 12ull * (pc ? pc : 1), 16);
            // A particle whose body is gone reads as its rest position and so adds no
            // displacement.
            mesh_bridge_gather(world, binding->handles, pc, rec->particle_rest, current);
            // The bake waits for the first publish after particles are bound, because it needs
            // both rest shapes. The hook runs before it and can still adjust the record that
            // sbt_prepare works from.
            if (!rec->baked) {
                if (bridge->hook) bridge->hook(rec);
                sbt_prepare(rec, rec->rest_positions, v, rec->particle_rest, pc);
            }
            sbt_transfer(rec, current, rec->particle_rest, pc, rec->rest_positions, out, v);
        }
    }
    // The lines below say what the sender had done before this frame was posted: the
    // periodic line reports the newest completed update, with that update's own clock.
    if (log) {
        for (u32 i = 0; i < bridge->mesh_count; i++) {
            MeshBridgeSendResult r = mesh_bridge_sender_result(bridge->sender, i);
            if (r.frame) {
                fprintf(stderr, "[gRPC] UpdateMesh mesh_id=%d t=%.2f ok=%u\n", bridge->meshes[i].mesh_id, r.t,
                        r.ok);
            } else {
                fprintf(stderr, "[gRPC] UpdateMesh mesh_id=%d: no update completed yet\n",
                        bridge->meshes[i].mesh_id);
            }
        }
    }

    MeshBridgeSenderStatus status = mesh_bridge_sender_status(bridge->sender);
    // silent_since is above zero while the service is not answering. If it stopped at 10.0,
    // nothing is printed at 10.9, and a publish at 11.1 prints the message; peer_silent then keeps
    // it from repeating.
    if (!bridge->peer_silent && status.silent_since > 0.0 &&
        mesh_bridge_sender_now() - status.silent_since > MESH_BRIDGE_SILENT_SECONDS) {
        fprintf(stderr,
                "[gRPC] Mesh service not answering for %.1f s; the simulation goes on and sends its "
                "newest shape when the service answers\n",
                MESH_BRIDGE_SILENT_SECONDS);
        bridge->peer_silent = 1;
        // Recovery is recognised by this count changing: if it was 42 here, the first later status
        // with another value prints the second message.
        bridge->answered_at_silence = status.answered;
        // Kept in the bridge so that the recovery message can measure the whole outage without
        // relying on the sender's current status.
        bridge->silent_since = status.silent_since;
    } else if (bridge->peer_silent && status.answered != bridge->answered_at_silence) {
        fprintf(stderr, "[gRPC] Mesh service answering again after %.1f s\n",
                mesh_bridge_sender_now() - bridge->silent_since);
        bridge->peer_silent = 0;
    }
    // Comes last: the shapes of all meshes must be complete before the sender may take the frame.
    mesh_bridge_sender_post(bridge->sender, bridge->publish_calls, t);
}

bool mesh_bridge_flush(MeshBridge *bridge, i32 timeout_ms) {
    // Without a sender nothing was ever posted, so there is nothing to wait for and the flush
    // succeeds at once.
    return !bridge->sender || mesh_bridge_sender_drain(bridge->sender, timeout_ms);
}

// ---- destroy ----

void mesh_bridge_destroy(MeshBridge *bridge) {
    // The sender goes first: it uses the client and the mesh records' ids.
    mesh_bridge_sender_destroy(bridge->sender, MESH_BRIDGE_DRAIN_MS);
    // Pointers are cleared as they are released, so destroy can run twice, and connect can call it
    // on a bridge that was never connected.
    bridge->sender = nullptr;
    bridge->peer_silent = 0;
    if (bridge->meshes) {
        // Slots from mesh_count on were left zeroed and own nothing. The rest positions are not
        // freed here because they live on the caller's arena.
        for (u32 i = 0; i < bridge->mesh_count; i++) {
            free(bridge->meshes[i].bake_map);
            bridge->meshes[i].bake_map = nullptr;
            free(bridge->meshes[i].particle_rest);
            bridge->meshes[i].particle_rest = nullptr;
        }
    }
    // Frees the binding records alone; the handle arrays they point to belong to whoever
    // registered them.
    free(bridge->bindings);
    bridge->bindings = nullptr;
    free(bridge->infos);
    bridge->infos = nullptr;
    free(bridge->meshes);
    bridge->meshes = nullptr;
    if (bridge->client) {
        rpc_client_destroy(bridge->client);
        bridge->client = nullptr;
    }
}
