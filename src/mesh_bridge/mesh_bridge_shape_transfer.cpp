// Shape transfer between the simulated particles and a remote mesh.
#include "mesh_bridge/mesh_bridge_shape_transfer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common_thread.h"

// ---- helpers ----

static inline Vec3 sbt_apply_axis(const f32 *a, f32 x, f32 y, f32 z) {
    // The nine floats are matrix rows, so a[0..2] make the output's x. With rows (0, 1, 0), (-1,
    // 0, 0), (0, 0, 1) the point (1, 2, 3) becomes (2, -1, 3).
    return Vec3{a[0] * x + a[1] * y + a[2] * z, a[3] * x + a[4] * y + a[5] * z,
                a[6] * x + a[7] * y + a[8] * z};
}

// Extents serve as divisors later; the floor keeps a flat or empty set from dividing by zero or by
// a negative size.
static inline f32 sbt_floor(f32 v) { return v < SBT_SIZE_FLOOR ? SBT_SIZE_FLOOR : v; }

static inline f32 sbt_largest(Vec3 v) {
    f32 m = v.x;
    if (v.y > m) m = v.y;
    if (v.z > m) m = v.z;
    return sbt_floor(m);
}

// ---- bounds ----

SbtBounds sbt_compute_bounds(const f32 *axis, const f32 *remote, u32 remote_count, const f32 *particles,
                             u32 particle_count) {
    SbtBounds b;
    // The boxes start inside out, so the first point sets both corners. With no points the extent
    // is -2e30, which the floor turns into 1e-6.
    b.remote_min = b.particle_min = Vec3{1e30f, 1e30f, 1e30f};
    b.remote_max = b.particle_max = Vec3{-1e30f, -1e30f, -1e30f};
    for (u32 i = 0; i < remote_count; i++) {
        Vec3 p{remote[3 * i], remote[3 * i + 1], remote[3 * i + 2]};
        b.remote_min = vec3_min(b.remote_min, p);
        b.remote_max = vec3_max(b.remote_max, p);
    }
    for (u32 j = 0; j < particle_count; j++) {
        // Particles are measured after the turn into the mesh's axes, so the two boxes can be
        // compared directly.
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

void sbt_prepare(RemoteMesh *mesh, const f32 *remote_rest, u32 remote_count, const f32 *particle_rest,
                 u32 particle_count) {
    SbtBounds b = sbt_compute_bounds(mesh->axis, remote_rest, remote_count, particle_rest, particle_count);
    // One factor for all three axes keeps the proportions: a mesh 2 across over particles 0.5
    // across gives 4. Particles with no usable size, or none at all, give 1. The axis must be set
    // before this call, since the bounds depend on it.
    mesh->scale = b.particle_size > SBT_SIZE_FLOOR ? b.remote_size / b.particle_size : 1.0f;
    fprintf(stderr, "[SBT] Scale factor: %.4f\n", mesh->scale);
    sbt_build_bake_map(mesh, remote_rest, remote_count, particle_rest, particle_count);
}

// Nearest particle through a uniform grid over the normalised particle positions: cells
// are searched in rings of growing Chebyshev radius around the query's cell until no
// unsearched cell can hold anything as close as the best found. Ties go to the lower
// particle index, exactly as an all-pairs search that keeps the first strict minimum.
struct SbtGrid {
    Vec3 lo;   // corner of cell (0, 0, 0): the particles' minimum
    Vec3 hi;   // the particles' maximum
    f32 cell;  // edge length of a cell
    i32 dims[3];
    u32 *cell_start;  // dims product + 1 entries: particles of cell c are
    u32 *order;       // order[cell_start[c] .. cell_start[c + 1]), ascending
    const Vec3 *points;
};

static inline i32 sbt_grid_coord(const SbtGrid *g, f32 v, f32 lo, i32 dim) {
    f32 c = (v - lo) / g->cell;
    if (!(c >= 0.0f)) return 0;  // also NaN
    // Points on the upper face end up here: with lo 0, cell 0.25 and dim 4, v = 1 gives c = 4 and
    // goes into cell 3. Testing before the cast also keeps huge values out of the integer
    // conversion.
    if (c >= (f32)dim) return dim - 1;
    return (i32)c;
}

// x runs fastest, then y, then z: in a 10 x 5 x 2 grid, cell (3, 2, 1) is (1 * 5 + 2) * 10 + 3 =
// 73.
static inline u32 sbt_grid_cell(const SbtGrid *g, i32 x, i32 y, i32 z) {
    return ((u32)z * (u32)g->dims[1] + (u32)y) * (u32)g->dims[0] + (u32)x;
}

// About one particle per cell over the dimensions the set spans; a flat cloth gets a
// flat grid.
static void sbt_grid_build(SbtGrid *g, Arena *arena, const Vec3 *points, u32 count) {
    Vec3 lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
    for (u32 j = 0; j < count; j++) {
        lo = vec3_min(lo, points[j]);
        hi = vec3_max(hi, points[j]);
    }
    f32 e[3] = {hi.x - lo.x, hi.y - lo.y, hi.z - lo.z};
    f32 largest = e[0] > e[1] ? e[0] : e[1];
    if (e[2] > largest) largest = e[2];
    g->lo = lo;
    g->hi = hi;
    g->points = points;
    g->cell = largest > 0.0f ? largest : 1.0f;
    if (largest > 0.0f && count > 1) {
        // Bisect the cell size on a log scale for a cell count near the particle count.
        f64 small = (f64)largest / (f64)count, big = (f64)largest;
        // `big` stays at a size that yields at most `count` cells; this holds at the start, where
        // a cell as long as the largest side gives a single cell. For 100 points spanning 1 x 1 x
        // 0 the limits close in on 0.1, which gives 10 x 10 x 1 cells.
        for (int it = 0; it < 40; it++) {
            f64 h = sqrt(small * big), cells = 1.0;
            for (int k = 0; k < 3; k++) cells *= ceil((f64)e[k] / h) > 1.0 ? ceil((f64)e[k] / h) : 1.0;
            if (cells > (f64)count)
                small = h;
            else
                big = h;
        }
        g->cell = (f32)big;
    }
    u64 cells = 1;
    for (int k = 0; k < 3; k++) {
        f64 d = ceil((f64)e[k] / (f64)g->cell);
        g->dims[k] = d > 1.0 ? (i32)d : 1;
        cells *= (u64)g->dims[k];
    }
    g->cell_start = arena_push_array_zero<u32>(arena, cells + 1);
    g->order = arena_push_array<u32>(arena, count ? count : 1);
    u32 *cell_of = arena_push_array<u32>(arena, count ? count : 1);
    for (u32 j = 0; j < count; j++) {
        const Vec3 &p = points[j];
        cell_of[j] =
            sbt_grid_cell(g, sbt_grid_coord(g, p.x, lo.x, g->dims[0]),
                          sbt_grid_coord(g, p.y, lo.y, g->dims[1]), sbt_grid_coord(g, p.z, lo.z, g->dims[2]));
        // Counting one slot to the right lets the running sum below turn counts into starts:
        // counts 2, 0, 1 are stored as 0, 2, 0, 1 and become 0, 2, 2, 3.
        g->cell_start[cell_of[j] + 1]++;
    }
    for (u64 c = 0; c < cells; c++) g->cell_start[c + 1] += g->cell_start[c];
    // A separate write position per cell, so that cell_start keeps the starts the searches read.
    u32 *next = arena_push_array<u32>(arena, cells ? cells : 1);
    memcpy(next, g->cell_start, sizeof(u32) * cells);
    for (u32 j = 0; j < count; j++) g->order[next[cell_of[j]]++] = j;
}

// Squared distances order like distances and need no root. The index test settles ties because
// rings reach the cells in an order unrelated to particle indices.
static inline void sbt_grid_visit(const SbtGrid *g, u32 cell, Vec3 r, f32 *best, u32 *best_j) {
    for (u32 k = g->cell_start[cell]; k < g->cell_start[cell + 1]; k++) {
        u32 j = g->order[k];
        const Vec3 &s = g->points[j];
        f32 dx = r.x - s.x, dy = r.y - s.y, dz = r.z - s.z;
        f32 d2 = dx * dx + dy * dy + dz * dz;
        if (d2 < *best || (d2 == *best && j < *best_j)) {
            *best = d2;
            *best_j = j;
        }
    }
}

// A NaN query never beats the initial best and returns 0; the loop still ends, because a ring that
// covers the whole grid leaves nothing to search.
static u32 sbt_grid_nearest(const SbtGrid *g, Vec3 r) {
    const f32 rv[3] = {r.x, r.y, r.z}, lo[3] = {g->lo.x, g->lo.y, g->lo.z},
              hi[3] = {g->hi.x, g->hi.y, g->hi.z};
    i32 c[3];
    for (int k = 0; k < 3; k++) c[k] = sbt_grid_coord(g, rv[k], lo[k], g->dims[k]);
    f32 best = 1e30f;
    u32 best_j = 0;
    for (i32 ring = 0;; ring++) {
        i32 a[3], b[3];
        for (int k = 0; k < 3; k++) {
            // The block is cut to the grid, but the edge tests below use the uncut c - ring and c
            // + ring. A side outside the grid then matches no layer, so cells of earlier rings are
            // not visited again.
            a[k] = c[k] - ring < 0 ? 0 : c[k] - ring;
            b[k] = c[k] + ring >= g->dims[k] ? g->dims[k] - 1 : c[k] + ring;
        }
        for (i32 z = a[2]; z <= b[2]; z++) {
            bool z_edge = z == c[2] - ring || z == c[2] + ring;
            for (i32 y = a[1]; y <= b[1]; y++) {
                bool yz_edge = z_edge || y == c[1] - ring || y == c[1] + ring;
                // Only the shell of the block is new. Rows on a y or z face are searched in full;
                // smaller rings covered the others except for their two end cells.
                if (yz_edge) {
                    for (i32 x = a[0]; x <= b[0]; x++)
                        sbt_grid_visit(g, sbt_grid_cell(g, x, y, z), r, &best, &best_j);
                } else {
                    if (c[0] - ring >= 0)
                        sbt_grid_visit(g, sbt_grid_cell(g, c[0] - ring, y, z), r, &best, &best_j);
                    if (ring > 0 && c[0] + ring < g->dims[0])
                        sbt_grid_visit(g, sbt_grid_cell(g, c[0] + ring, y, z), r, &best, &best_j);
                }
            }
        }
        // The nearest an unsearched particle can be: beyond one side of the searched block
        // along one axis, and at least as far as the query lies outside the particles'
        // box along the others (a query above a flat cloth is that far from all). Points sit
        // in their cells up to float rounding, hence the small allowance: it can only
        // widen the search.
        f32 margin = 1e-4f * g->cell + 1e-6f;
        f32 out[3], out2 = 0.0f;
        for (int k = 0; k < 3; k++) {
            f32 below = lo[k] - rv[k], above = rv[k] - hi[k];
            out[k] = below > 0.0f ? below : above > 0.0f ? above : 0.0f;
            out[k] = out[k] > margin ? out[k] - margin : 0.0f;
            out2 += out[k] * out[k];
        }
        f32 bound2 = 1e30f;
        bool more = false;
        for (int k = 0; k < 3; k++) {
            bool has[2] = {c[k] - ring > 0, c[k] + ring < g->dims[k] - 1};
            // Distances from the query to the low and high faces of the searched block: with lo 0,
            // cell 0.1, c 2 and ring 0, a query at 0.25 is 0.05 from both faces.
            f32 side[2] = {rv[k] - (lo[k] + (f32)(c[k] - ring) * g->cell),
                           (lo[k] + (f32)(c[k] + ring + 1) * g->cell) - rv[k]};
            // This axis is taken out because `d` measures it; rounding can leave the difference
            // slightly negative.
            f32 others = out2 - out[k] * out[k];
            if (others < 0.0f) others = 0.0f;
            for (int e = 0; e < 2; e++) {
                if (!has[e]) continue;
                more = true;
                f32 d = side[e] > margin ? side[e] - margin : 0.0f;
                if (d * d + others < bound2) bound2 = d * d + others;
            }
        }
        // Both values are squared: a best distance of 0.04 (0.0016) against a face 0.05 away
        // (about 0.0025) ends the search. The slack keeps it going while an unsearched particle
        // could still tie with a lower index.
        if (!more || bound2 > best * (1.0f + 1e-5f)) break;
    }
    return best_j;
}

void sbt_build_bake_map(RemoteMesh *mesh, const f32 *remote_rest, u32 remote_count, const f32 *particle_rest,
                        u32 particle_count) {
    // Computing the bounds here lets the map be rebuilt without sbt_prepare; the scale then stays
    // as it was.
    SbtBounds b = sbt_compute_bounds(mesh->axis, remote_rest, remote_count, particle_rest, particle_count);
    fprintf(stderr, "[SBT] Building bake map: xpbd=%u o3de=%u\n", particle_count, remote_count);
    // On entry bake_map must be null or a malloc'd block, since a new bake releases the old map.
    free(mesh->bake_map);
    mesh->bake_map = (u32 *)malloc(sizeof(u32) * (remote_count ? remote_count : 1));

    ScratchScope scratch;
    Vec3 *s = arena_push_array<Vec3>(scratch.arena(), particle_count ? particle_count : 1);
    for (u32 j = 0; j < particle_count; j++) {
        Vec3 q = sbt_apply_axis(mesh->axis, particle_rest[3 * j], particle_rest[3 * j + 1],
                                particle_rest[3 * j + 2]);
        // Each shape is moved to its own minimum corner and divided by its own largest side, so
        // shapes of different size line up. A particle (1, 0.5, 0) from the corner of a set 2
        // across becomes (0.5, 0.25, 0), as does a vertex (100, 50, 0) from the corner of a mesh
        // 200 across.
        s[j] = Vec3{(q.x - b.particle_min.x) / b.particle_size, (q.y - b.particle_min.y) / b.particle_size,
                    (q.z - b.particle_min.z) / b.particle_size};
    }
    SbtGrid grid;
    sbt_grid_build(&grid, scratch.arena(), s, particle_count);
    for (u32 i = 0; i < remote_count; i++) {
        Vec3 r{(remote_rest[3 * i] - b.remote_min.x) / b.remote_size,
               (remote_rest[3 * i + 1] - b.remote_min.y) / b.remote_size,
               (remote_rest[3 * i + 2] - b.remote_min.z) / b.remote_size};
        // With no particles the entry is 0, an index sbt_transfer finds out of range while there
        // are still none.
        mesh->bake_map[i] = particle_count ? sbt_grid_nearest(&grid, r) : 0;
    }
    fprintf(stderr, "[SBT] Bake map built: %u O3DE -> %u XPBD\n", remote_count, particle_count);
    mesh->baked = 1;
}

// ---- per frame ----

static inline void sbt_move_vertex(const RemoteMesh *mesh, const f32 *cur, const f32 *rest, const f32 *remote,
                                   f32 *out) {
    // Only the displacement is turned and scaled, so particles at rest leave the mesh in its own
    // rest shape. With scale 4 and the identity axis, a particle moved 0.1 along x moves its
    // vertex by 0.4.
    f32 dx = cur[0] - rest[0], dy = cur[1] - rest[1], dz = cur[2] - rest[2];
    const f32 *a = mesh->axis;
    out[0] = remote[0] + mesh->scale * (a[0] * dx + a[1] * dy + a[2] * dz);
    out[1] = remote[1] + mesh->scale * (a[3] * dx + a[4] * dy + a[5] * dz);
    out[2] = remote[2] + mesh->scale * (a[6] * dx + a[7] * dy + a[8] * dz);
}

void sbt_transfer(const RemoteMesh *mesh, const f32 *current, const f32 *particle_rest, u32 particle_count,
                  const f32 *remote_rest, f32 *out, u32 remote_count) {
    // Equal counts are taken to mean equal numbering: vertex i follows particle i and the bake map
    // is not read.
    if (particle_count == remote_count) {
        for (u32 i = 0; i < remote_count; i++) {
            sbt_move_vertex(mesh, current + 3 * i, particle_rest + 3 * i, remote_rest + 3 * i, out + 3 * i);
        }
        return;
    }
    for (u32 i = 0; i < remote_count; i++) {
        // Vertices that share a particle move by the same amount. Without a map they all follow
        // particle 0.
        u32 j = mesh->bake_map ? mesh->bake_map[i] : 0;
        if (j >= particle_count) {
            // The map was baked for more particles than are bound now (a later binding
            // with fewer particles): the vertex keeps its rest position.
            out[3 * i] = remote_rest[3 * i];
            out[3 * i + 1] = remote_rest[3 * i + 1];
            out[3 * i + 2] = remote_rest[3 * i + 2];
            continue;
        }
        sbt_move_vertex(mesh, current + 3 * j, particle_rest + 3 * j, remote_rest + 3 * i, out + 3 * i);
    }
}

void sbt_wave(const f32 *rest, f32 *out, u32 count, f32 t) {
    for (u32 i = 0; i < count; i++) {
        f32 x = rest[3 * i], y = rest[3 * i + 1], z = rest[3 * i + 2];
        // Derived from `rest` and `t` alone, so nothing builds up between calls as long as `out`
        // is a separate array. At x = y = 0 and t = 0.5 the phase is 1.5 and z rises by about
        // 0.299.
        f32 phase = (2.0f * x + 3.0f * t) + 2.0f * y;
        out[3 * i] = x;
        out[3 * i + 1] = y;
        out[3 * i + 2] = z + 0.3f * sinf(phase);
    }
}

// ---- axis presets ----

static void sbt_set_axis(RemoteMesh *mesh, f32 a0, f32 a1, f32 a2, f32 a3, f32 a4, f32 a5, f32 a6, f32 a7,
                         f32 a8) {
    const f32 a[9] = {a0, a1, a2, a3, a4, a5, a6, a7, a8};
    // Only the matrix changes: a map baked earlier still reflects the previous axis until the next
    // bake. The presets just permute or negate axes, which leaves the largest extent, and so the
    // scale, as it was.
    for (int k = 0; k < 9; k++) mesh->axis[k] = a[k];
}

void sbt_axis_identity(RemoteMesh *m) { sbt_set_axis(m, 1, 0, 0, 0, 1, 0, 0, 0, 1); }
// Gives (x, z, y). Swapping two axes is a reflection and reverses handedness, unlike the rotations
// below.
void sbt_axis_swap_yz(RemoteMesh *m) { sbt_set_axis(m, 1, 0, 0, 0, 0, 1, 0, 1, 0); }
void sbt_axis_mirror_y(RemoteMesh *m) { sbt_set_axis(m, 1, 0, 0, 0, -1, 0, 0, 0, 1); }
// Gives (y, -x, z), so (1, 0, 0) turns to (0, -1, 0).
void sbt_axis_rot_z_neg90(RemoteMesh *m) { sbt_set_axis(m, 0, 1, 0, -1, 0, 0, 0, 0, 1); }
void sbt_axis_rot_z_180(RemoteMesh *m) { sbt_set_axis(m, -1, 0, 0, 0, -1, 0, 0, 0, 1); }
void sbt_axis_rot_z_pos90(RemoteMesh *m) { sbt_set_axis(m, 0, -1, 0, 1, 0, 0, 0, 0, 1); }
void sbt_axis_swap_xy(RemoteMesh *m) { sbt_set_axis(m, 0, 1, 0, 1, 0, 0, 0, 0, 1); }
void sbt_axis_mirror_x(RemoteMesh *m) { sbt_set_axis(m, -1, 0, 0, 0, 1, 0, 0, 0, 1); }
