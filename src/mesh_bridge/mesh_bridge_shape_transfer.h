// Shape transfer: maps the simulated particles' motion onto a remote mesh with its own
// vertices, size and axes, through a nearest-particle map computed once ("bake").
#pragma once

#include "common/common_math.h"
#include "mesh_bridge/mesh_bridge.h"

struct SbtBounds {
    Vec3 remote_min;
    Vec3 remote_max;
    Vec3 particle_min;  // of axis * p over the particle rest positions
    Vec3 particle_max;
    Vec3 remote_extent;  // each component at least 1e-6
    Vec3 particle_extent;
    f32 remote_size;  // largest extent component, at least 1e-6
    f32 particle_size;
};

#define SBT_SIZE_FLOOR 1e-6f

SbtBounds sbt_compute_bounds(const f32 *axis, const f32 *remote, u32 remote_count, const f32 *particles,
                             u32 particle_count);
// Scale from the two rest shapes, then the bake map.
void sbt_prepare(RemoteMesh *mesh, const f32 *remote_rest, u32 remote_count, const f32 *particle_rest,
                 u32 particle_count);
void sbt_build_bake_map(RemoteMesh *mesh, const f32 *remote_rest, u32 remote_count, const f32 *particle_rest,
                        u32 particle_count);
// out = remote rest + scale * axis * (particle displacement), 3 * remote_count floats.
void sbt_transfer(const RemoteMesh *mesh, const f32 *current, const f32 *particle_rest, u32 particle_count,
                  const f32 *remote_rest, f32 *out, u32 remote_count);
// Test wave for motion mode 0: z + 0.3 sin(2x + 2y + 3t).
void sbt_wave(const f32 *rest, f32 *out, u32 count, f32 t);

// Axis presets (bridge hooks).
void sbt_axis_identity(RemoteMesh *mesh);
void sbt_axis_swap_yz(RemoteMesh *mesh);
void sbt_axis_mirror_y(RemoteMesh *mesh);
void sbt_axis_rot_z_neg90(RemoteMesh *mesh);
void sbt_axis_rot_z_180(RemoteMesh *mesh);
void sbt_axis_rot_z_pos90(RemoteMesh *mesh);
void sbt_axis_swap_xy(RemoteMesh *mesh);
void sbt_axis_mirror_x(RemoteMesh *mesh);
