// RPC layer of the mesh exchange: plain functions over the generated PBDMeshService
// stub. Nothing here throws; failures come back as 0, false or -1. The handle is
// opaque so that no caller needs gRPC or protobuf headers.
#pragma once

#include "common/common_types.h"

struct MeshRpcClient;

// Largest vertex count a rest-shape reply may announce before the caller refuses to
// allocate for it. The client's receive limit is sized so that a mesh of this many
// vertices still arrives.
#define RPC_MAX_VERTEX_COUNT 16777216u

// Insecure channel to `target` ("host:port") and a stub on it; null on failure. The
// channel is created lazily by gRPC, so this succeeds without a server.
MeshRpcClient *rpc_client_create(const char *target);
void rpc_client_destroy(MeshRpcClient *client);

// Every later call gets this deadline (milliseconds); 0 or less: no deadline. Safe to
// call while another thread makes calls.
void rpc_client_set_timeout_ms(MeshRpcClient *client, i32 timeout_ms);
// Number of calls so far that failed for want of an answer within their deadline.
u32 rpc_client_timed_out_calls(MeshRpcClient *client);
// Ends every call in progress on any thread and makes every later call fail at once:
// lets a thread blocked in a call to a silent peer be joined without waiting for its
// deadline.
void rpc_client_cancel(MeshRpcClient *client);

// `count` from GetMeshCount, or -1 when the call fails.
i32 rpc_get_mesh_count(MeshRpcClient *client);

// GetRestPositions. Returns 1 when the call succeeds and the reply says `success`.
// On 1: *vertex_count = the reply's vertex_count (0 without data), *motion_mode if
// asked, *float_count (if asked) = the number of floats the reply carried, and at
// most `capacity` of them are copied into `buffer` when one is given.
i32 rpc_get_rest_positions(MeshRpcClient *client, i32 mesh_id, f32 *buffer, u32 capacity, u32 *vertex_count,
                           i32 *motion_mode, u32 *float_count);

// GetRestPositions for the description. Returns 1 or 0 as above. On 1: copies the path
// (at most size - 1 bytes, then a NUL; nothing when size is 0), the mesh type, and the
// box centre when the reply holds at least three floats of it.
i32 rpc_get_mesh_info(MeshRpcClient *client, i32 mesh_id, char *path, u32 path_size, i32 *mesh_type,
                      f32 *centre);

// UpdateMesh with mesh_id and data {positions = 3 * vertex_count floats, vertex_count,
// has_data = true}. True only when the call succeeds and the reply says `success`.
bool rpc_update_mesh(MeshRpcClient *client, i32 mesh_id, const f32 *positions, u32 vertex_count);
