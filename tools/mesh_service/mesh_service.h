// The substitute mesh service: a gRPC server of the mesh exchange protocol that serves
// meshes read from OBJ files, checks and counts the updates it receives, and can write
// received shapes out for a person to look at.
#pragma once

#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "common/common_types.h"

struct ServiceMesh {
    std::string file;  // OBJ file it was read from
    std::string path;  // path text sent to clients
    i32 motion_mode;
    i32 mesh_type;
    std::vector<f32> rest;       // 3 floats per vertex
    std::vector<u32> triangles;  // 3 indices per triangle, for the OBJ dumps
    f32 centre[3];               // bounding-box centre of the rest shape

    // Fault injection for tests.
    u64 fail_rest_call;  // this rest-shape call (1-based) fails; 0: none
    bool no_data;        // rest-shape replies carry no data
    i64 claim_vertices;  // >= 0: rest-shape replies announce this vertex count
    bool hang_rest;      // rest-shape calls go unanswered until the service stops

    // Counters and the latest accepted shape (under ServiceState::lock).
    u64 rest_calls;
    u64 updates;
    u64 rejected;
    std::vector<f32> latest;
};

struct ServiceOptions {
    std::string listen = "127.0.0.1:50263";
    std::string dump_dir;    // empty: no dumps
    u64 dump_every = 60;     // write every Nth accepted update of a mesh
    bool dump_wire = false;  // also write each dumped request's bytes as received
    f64 summary_seconds = 5.0;
    bool count_zero = false;  // GetMeshCount answers 0
    i64 claim_count = -1;     // >= 0: GetMeshCount answers this
    u64 hang_after = 0;       // after this many accepted updates...
    u64 hang_ms = 0;          // ...updates go unanswered this long; 0: never
};

struct ServiceState {
    std::mutex lock;
    ServiceOptions options;
    std::vector<ServiceMesh> meshes;
    u64 unknown_id_rejects;
    u64 malformed_rejects;
};

// ---- OBJ files ----
// Reads "v x y z" and "f a b c ..." lines (faces as fans; "a/b/c" and negative indices
// accepted). Returns false with a message on a file that cannot be used.
bool service_obj_read(const char *file, std::vector<f32> *positions, std::vector<u32> *triangles,
                      std::string *error);
bool service_obj_write(const char *file, const f32 *positions, u32 vertex_count,
                       const std::vector<u32> &triangles, const char *comment);

// ---- update checks ----
// Decides whether a parsed update fits the mesh it names. Empty result: accepted.
std::string service_check_update(const ServiceState *state, i32 mesh_id, u32 vertex_count, u64 float_count);
// Empty when every float is finite; otherwise names the first vertex that is not.
std::string service_check_finite(const f32 *positions, u64 float_count);

// The largest request the service reads: an update of its largest mesh. Larger ones are
// refused from their announced length.
#define SERVICE_REQUEST_OVERHEAD 4096u
u64 service_receive_limit(const ServiceState *state);
// Memory the service's connections may hold for requests being read: room for this many
// requests of the largest size, and at least the minimum.
#define SERVICE_MEMORY_QUOTA_REQUESTS 4u
#define SERVICE_MEMORY_QUOTA_MIN (16ull << 20)

// ---- server ----
// Runs the server until *stop becomes nonzero; prints the summary lines. Returns the
// process exit code.
int service_run(ServiceState *state, volatile sig_atomic_t *stop);
void service_print_summary(ServiceState *state, const char *label, f64 seconds);
