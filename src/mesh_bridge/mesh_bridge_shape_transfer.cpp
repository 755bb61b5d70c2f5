// Shape transfer between the simulated particles and a remote mesh.
#include "mesh_bridge/mesh_bridge_shape_transfer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/common_thread.h"

// ---- helpers ----

static inline Vec3 sbt_apply_axis(const f32 *a, f32 x, f32 y, f32 z) {
    return Vec3{a[0] * x + a[1] * y + a[2] * z,
                a[3] * x + a[4] * y + a[5] * z,
                a[6] * x + a[7] * y + a[8] * z};
}

static inline f32 sbt_floor(f32 v) { return v < SBT_SIZE_FLOOR ? SBT_SIZE_FLOOR : v; }

static inline f32 sbt_largest(Vec3 v) {
    f32 m = v.x;
    if (v.y > m) m = v.y;
    if (v.z > m) m = v.z;
    return sbt_floor(m);
}

// ---- bounds ----

SbtBounds sbt_compute_bounds(const f32 *axis, const f32 *remote, u32 remote_count,
                             const f32 *particles, u32 particle_count) {
    SbtBounds b;
    b.remote_min = b.particle_min = Vec3{1e30f, 1e30f, 1e30f};
    b.remote_max = b.particle_max = Vec3{-1e30f, -1e30f, -1e30f};
    for (u32 i = 0; i < remote_count; i++) {
        Vec3 p{remote[3 * i], remote[3 * i + 1], remote[3 * i + 2]};
        b.remote_min = vec3_min(b.remote_min, p);
        b.remote_max = vec3_max(b.remote_max, p);
    }
    for (u32 j = 0; j < particle_count; j++) {
        Vec3 q = sbt_apply_axis(axis, particles[3 * j], particles[3 * j + 1], particles[3 * j + 2]);
        b.particle_min = vec3_min(b.particle_min, q);
        b.particle_max = vec3_max(b.particle_max, q);
    }
    Vec3 re = vec3_sub(b.remote_max, b.remote_min);
    Vec3 pe = vec3_sub(b.particle_max, b.particle_min);
    b.remote_extent = Vec3{sbt_floor(re.x), sbt_floor(re.y), sbt_floor(re.z)};
    b.particle_extent = Vec3{sbt_floor(pe.x), sbt_floor(pe.y), sbt_floor(pe.z)};
    b.remote_size = sbt_largest(b.remote_extent);
    b.particle_size = sbt_largest(b.particle_extent);
    return b;
}

// ---- bake ----

void sbt_prepare(RemoteMesh *mesh, const f32 *remote_rest, u32 remote_count,
                 const f32 *particle_rest, u32 particle_count) {
    SbtBounds b = sbt_compute_bounds(mesh->axis, remote_rest, remote_count, particle_rest,
                                     particle_count);
    mesh->scale = b.particle_size > SBT_SIZE_FLOOR ? b.remote_size / b.particle_size : 1.0f;
    fprintf(stderr, "[SBT] Scale factor: %.4f\n", mesh->scale);
    sbt_build_bake_map(mesh, remote_rest, remote_count, particle_rest, particle_count);
}

void sbt_build_bake_map(RemoteMesh *mesh, const f32 *remote_rest, u32 remote_count,
                        const f32 *particle_rest, u32 particle_count) {
    SbtBounds b = sbt_compute_bounds(mesh->axis, remote_rest, remote_count, particle_rest,
                                     particle_count);
    fprintf(stderr, "[SBT] Building bake map: xpbd=%u o3de=%u\n", particle_count, remote_count);
    free(mesh->bake_map);
    mesh->bake_map = (u32 *)malloc(sizeof(u32) * (remote_count ? remote_count : 1));

    // Normalised particle positions, computed once instead of once per remote vertex.
    ScratchScope scratch;
    Vec3 *s = arena_push_array<Vec3>(scratch.arena(), particle_count ? particle_count : 1);
    for (u32 j = 0; j < particle_count; j++) {
        Vec3 q = sbt_apply_axis(mesh->axis, particle_rest[3 * j], particle_rest[3 * j + 1],
                                particle_rest[3 * j + 2]);
        s[j] = Vec3{(q.x - b.particle_min.x) / b.particle_size,
                    (q.y - b.particle_min.y) / b.particle_size,
                    (q.z - b.particle_min.z) / b.particle_size};
    }
    for (u32 i = 0; i < remote_count; i++) {
        Vec3 r{(remote_rest[3 * i] - b.remote_min.x) / b.remote_size,
               (remote_rest[3 * i + 1] - b.remote_min.y) / b.remote_size,
               (remote_rest[3 * i + 2] - b.remote_min.z) / b.remote_size};
        f32 best = 1e30f;
        u32 best_j = 0;
        for (u32 j = 0; j < particle_count; j++) {
            f32 dx = r.x - s[j].x, dy = r.y - s[j].y, dz = r.z - s[j].z;
            f32 d2 = dx * dx + dy * dy + dz * dz;
            if (d2 < best) {  // strictly: the lower index keeps a tie
                best = d2;
                best_j = j;
            }
        }
        mesh->bake_map[i] = best_j;
    }
    fprintf(stderr, "[SBT] Bake map built: %u O3DE -> %u XPBD\n", remote_count, particle_count);
    mesh->baked = 1;
}

// ---- per frame ----

static inline void sbt_move_vertex(const RemoteMesh *mesh, const f32 *cur, const f32 *rest,
                                   const f32 *remote, f32 *out) {
    f32 dx = cur[0] - rest[0], dy = cur[1] - rest[1], dz = cur[2] - rest[2];
    const f32 *a = mesh->axis;
    out[0] = remote[0] + mesh->scale * (a[0] * dx + a[1] * dy + a[2] * dz);
    out[1] = remote[1] + mesh->scale * (a[3] * dx + a[4] * dy + a[5] * dz);
    out[2] = remote[2] + mesh->scale * (a[6] * dx + a[7] * dy + a[8] * dz);
}

void sbt_transfer(const RemoteMesh *mesh, const f32 *current, const f32 *particle_rest,
                  u32 particle_count, const f32 *remote_rest, f32 *out, u32 remote_count) {
    if (particle_count == remote_count) {
        for (u32 i = 0; i < remote_count; i++) {
            sbt_move_vertex(mesh, current + 3 * i, particle_rest + 3 * i, remote_rest + 3 * i,
                            out + 3 * i);
        }
        return;
    }
    for (u32 i = 0; i < remote_count; i++) {
        u32 j = mesh->bake_map ? mesh->bake_map[i] : 0;
        if (j >= particle_count) {
            // The map was baked for more particles than are bound now (a later binding
            // with fewer particles): the vertex keeps its rest position.
            out[3 * i] = remote_rest[3 * i];
            out[3 * i + 1] = remote_rest[3 * i + 1];
            out[3 * i + 2] = remote_rest[3 * i + 2];
            continue;
        }
        sbt_move_vertex(mesh, current + 3 * j, particle_rest + 3 * j, remote_rest + 3 * i,
                        out + 3 * i);
    }
}

void sbt_wave(const f32 *rest, f32 *out, u32 count, f32 t) {
    for (u32 i = 0; i < count; i++) {
        f32 x = rest[3 * i], y = rest[3 * i + 1], z = rest[3 * i + 2];
        f32 phase = (2.0f * x + 3.0f * t) + 2.0f * y;
        out[3 * i] = x;
        out[3 * i + 1] = y;
        out[3 * i + 2] = z + 0.3f * sinf(phase);
    }
}

// ---- axis presets ----

static void sbt_set_axis(RemoteMesh *mesh, f32 a0, f32 a1, f32 a2, f32 a3, f32 a4, f32 a5, f32 a6,
                         f32 a7, f32 a8) {
    const f32 a[9] = {a0, a1, a2, a3, a4, a5, a6, a7, a8};
    for (int k = 0; k < 9; k++) mesh->axis[k] = a[k];
}

void sbt_axis_identity(RemoteMesh *m) { sbt_set_axis(m, 1, 0, 0, 0, 1, 0, 0, 0, 1); }
void sbt_axis_swap_yz(RemoteMesh *m) { sbt_set_axis(m, 1, 0, 0, 0, 0, 1, 0, 1, 0); }
void sbt_axis_mirror_y(RemoteMesh *m) { sbt_set_axis(m, 1, 0, 0, 0, -1, 0, 0, 0, 1); }
void sbt_axis_rot_z_neg90(RemoteMesh *m) { sbt_set_axis(m, 0, 1, 0, -1, 0, 0, 0, 0, 1); }
void sbt_axis_rot_z_180(RemoteMesh *m) { sbt_set_axis(m, -1, 0, 0, 0, -1, 0, 0, 0, 1); }
void sbt_axis_rot_z_pos90(RemoteMesh *m) { sbt_set_axis(m, 0, -1, 0, 1, 0, 0, 0, 0, 1); }
void sbt_axis_swap_xy(RemoteMesh *m) { sbt_set_axis(m, 0, 1, 0, 1, 0, 0, 0, 0, 1); }
void sbt_axis_mirror_x(RemoteMesh *m) { sbt_set_axis(m, -1, 0, 0, 0, 1, 0, 0, 0, 1); }
