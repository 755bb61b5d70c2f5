// Particle spatial hash and per-step neighbour lists.
//
// The search runs once per step with a radius covering the longest travel the speed
// limit allows in a whole frame, so the pairs found hold for every substep and the
// narrow phase never searches again. When that reach is far more than the particles'
// motion needs (a high speed limit, many substeps, small cells), the search takes what
// the motion needs instead, with a skin the step watches: the lists are made again within
// the step once two particles may have come closer by twice the skin.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/common_thread.h"
#include "physics/collision/physics_collision.h"
#include "physics/core/physics_spread.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---- hashing -------------------------------------------------------------------

static const u32 kHashPrime = 16777619u;
static const u32 kHashOffset = 0xA3AE7BBAu;

static inline u32 hash_finalize(u32 h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

u32 phys_cell_hash(i32 i, i32 j, i32 k) {
    u32 h = ((u32)i * kHashPrime + (u32)j) * kHashPrime + (u32)k + kHashOffset;
    return hash_finalize(h);
}

// h mod d without a division (Lemire's fastmod; exact for every 32-bit h).
struct HashModulo {
    u64 magic;
    u32 divisor;
};
static inline HashModulo hash_modulo_make(u32 d) { return HashModulo{~0ull / d + 1, d}; }
static inline u32 hash_modulo(HashModulo m, u32 h) {
    u64 low = m.magic * h;
    return (u32)(((unsigned __int128)low * m.divisor) >> 64);
}

// Cell coordinate of v = x / c. Out-of-range and NaN inputs are clamped so the float to
// integer conversion stays defined; realistic scenes never get near the limits.
static inline i32 cell_coord(f32 v) {
    f32 f = floorf(v);
    if (!(f >= -2147483648.0f)) return INT32_MIN;
    if (f >= 2147483520.0f) return 2147483520;
    return (i32)f;
}

// ---- particles near each other on a sheet ----------------------------------------

// Particles joined by a distance constraint, or both joined to a third, never collide with
// each other. The constraints already keep them at their rest distances; where a contact
// holds them apart too (a cloth whose particles are half a spacing wide, folded or
// wrinkled), the contact pushes in every substep while the constraints pull back, and the
// fight feeds the velocity pass without end, so the cloth never comes to rest.
// Self-collision is for parts of a sheet that are far apart along it. The lists depend on
// the world's structure only, so they are made again only when that changes.
struct NearOnSheet {
    const u32 *offsets;         // per particle, n + 1
    const u32 *particles;       // per particle, the lower-indexed ones near it, ascending
    const u32 *higher_offsets;  // per particle, n + 1
    const u32 *higher;          // per particle, the higher-indexed ones near it, ascending
};

// The record a handle names, or null: also for handles past the pool's slots, which lists
// set from outside may hold.
static void *checked_get(Pool *pool, PhysHandle h) {
    return handle_index(h) < pool->count ? pool_get(pool, h) : nullptr;
}

static u32 *joined_lists_build(PhysWorld *world, u32 n, u32 **offsets_out) {
    const u32 body_slots = world->bodies.count;
    u32 *of_body = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_PARTICLE_OF_BODY,
                                           sizeof(u32) * ((u64)body_slots + 1));
    memset(of_body, 0xFF, sizeof(u32) * body_slots);
    for (u32 m = 0; m < n; m++) {
        const PhysShape *s = (const PhysShape *)checked_get(&world->shapes, world->step.particles[m].shape);
        const PhysBody *b = s ? (const PhysBody *)checked_get(&world->bodies, s->body) : nullptr;
        if (b && phys_is_particle(b, s)) of_body[handle_index(s->body)] = m;
    }
    u32 *offsets =
        (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_JOINED_OFFSETS, sizeof(u32) * ((u64)n + 1));
    memset(offsets, 0, sizeof(u32) * ((u64)n + 1));
    const Pool *pool = &world->constraints;
    const PhysConstraint *items = (const PhysConstraint *)pool->items;
    // A constraint's two particles, or false when it joins no two listed particles.
    auto ends = [&](u32 i, u32 *a, u32 *b) -> bool {
        if (!pool_is_live(pool, i) || items[i].kind != PHYS_CONSTRAINT_DISTANCE) return false;
        if (!checked_get(&world->bodies, items[i].body_a) || !checked_get(&world->bodies, items[i].body_b))
            return false;
        *a = of_body[handle_index(items[i].body_a)];
        *b = of_body[handle_index(items[i].body_b)];
        return *a != ~0u && *b != ~0u && *a != *b;
    };
    u32 total = 0;
    for (u32 i = 0; i < pool->count; i++) {
        u32 a, b;
        if (!ends(i, &a, &b)) continue;
        offsets[a]++;
        offsets[b]++;
        total += 2;
    }
    u32 sum = 0;
    for (u32 m = 0; m < n; m++) {
        sum += offsets[m];
        offsets[m] = sum;
    }
    offsets[n] = total;
    u32 *joined = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_JOINED, sizeof(u32) * ((u64)total + 1));
    for (u32 i = 0; i < pool->count; i++) {
        u32 a, b;
        if (!ends(i, &a, &b)) continue;
        joined[--offsets[a]] = b;
        joined[--offsets[b]] = a;
    }
    *offsets_out = offsets;
    return joined;
}

static NearOnSheet near_on_sheet(PhysWorld *world, u32 n) {
    const bool valid = world->step.near_on_sheet_version == world->topology_version + 1 &&
                       world->step.near_on_sheet_count == n;
    // Both kinds of lists: the lower-indexed ones' offsets, then the higher-indexed ones'.
    u32 *offsets = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEAR_ON_SHEET_OFFSETS,
                                           sizeof(u32) * 2 * ((u64)n + 1), valid);
    if (valid) {
        const u32 *near = (const u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEAR_ON_SHEET,
                                                        sizeof(u32) * (2 * (u64)offsets[n] + 1), true);
        return NearOnSheet{offsets, near, offsets + n + 1, near + offsets[n]};
    }
    u32 *joined_offsets;
    const u32 *joined = joined_lists_build(world, n, &joined_offsets);
    // One and two links away, lower indices only (a pair is listed under its higher index).
    u64 capacity = 64;
    u32 *near = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEAR_ON_SHEET, sizeof(u32) * capacity);
    u32 total = 0;
    for (u32 m = 0; m < n; m++) {
        offsets[m] = total;
        u64 most = 0;
        for (u32 j = joined_offsets[m]; j < joined_offsets[m + 1]; j++)
            most += 1 + joined_offsets[joined[j] + 1] - joined_offsets[joined[j]];
        if (total + most > capacity) {
            while (total + most > capacity) capacity *= 2;
            near =
                (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEAR_ON_SHEET, sizeof(u32) * capacity, true);
        }
        u32 *mine = near + total;
        u32 count = 0;
        for (u32 j = joined_offsets[m]; j < joined_offsets[m + 1]; j++) {
            const u32 c = joined[j];
            if (c < m) mine[count++] = c;
            for (u32 q = joined_offsets[c]; q < joined_offsets[c + 1]; q++)
                if (joined[q] < m) mine[count++] = joined[q];
        }
        std::sort(mine, mine + count);
        total += (u32)(std::unique(mine, mine + count) - mine);
    }
    offsets[n] = total;
    // The same pairs listed under their lower index, after the others: walking the higher
    // ones in order appends each in order.
    near = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEAR_ON_SHEET, sizeof(u32) * (2 * (u64)total + 1),
                                   true);
    u32 *higher_offsets = offsets + n + 1, *higher = near + total;
    memset(higher_offsets, 0, sizeof(u32) * ((u64)n + 1));
    for (u32 k = 0; k < total; k++) higher_offsets[near[k] + 1]++;
    for (u32 m = 0; m < n; m++) higher_offsets[m + 1] += higher_offsets[m];
    u32 *fill = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEAR_ON_SHEET_MARK, sizeof(u32) * (u64)n);
    memcpy(fill, higher_offsets, sizeof(u32) * (u64)n);
    for (u32 m = 0; m < n; m++)
        for (u32 k = offsets[m]; k < offsets[m + 1]; k++) higher[fill[near[k]]++] = m;
    world->step.near_on_sheet_version = world->topology_version + 1;
    world->step.near_on_sheet_count = n;
    return NearOnSheet{offsets, near, higher_offsets, higher};
}

// Drops from entries [first, *total) those near particle m on its sheet. `mark` holds a
// value per particle, never m + 1 before this call: the particles near m are marked with
// it, so each entry is checked with one load.
// With `repeats`, also drops every entry but the first of each particle.
[[gnu::always_inline]] static inline void drop_near_on_sheet(const NearOnSheet &sheet, u32 m, u32 *mark,
                                                             u32 first, u32 *total, u32 *found_index,
                                                             bool repeats) {
    const u32 *begin = sheet.particles + sheet.offsets[m];
    const u32 *end = sheet.particles + sheet.offsets[m + 1];
    if (begin == end && !repeats) return;
    for (const u32 *q = begin; q < end; q++) mark[*q] = m + 1;
    u32 kept = first;
    for (u32 k = first; k < *total; k++) {
        const u32 f = found_index[k];
        found_index[kept] = f;
        kept += mark[f] != m + 1;
        if (repeats) mark[f] = m + 1;
    }
    *total = kept;
}

// ---- neighbour lists: phases ----------------------------------------------------

// Particle indices sorted by hash bucket; `start[b]` is bucket b's first entry.
struct NeighborGrid {
    HashModulo mod;
    u32 bucket_count;
    u32 *start;   // bucket_count + 1 entries
    u32 *sorted;  // n + 2 entries
    i32 *cell;    // 3 per particle: its own cell
};

// Every particle's search box in cells, the box around them all and the cells visited.
struct SearchBoxes {
    i32 *box;  // 6 per particle: x, y, z low and high
    i64 lo[3], hi[3];
    u64 visits;
};

// The cells of the common box, row by row (fixed x and y) in z order, each with the
// entries of its bucket that can pass the distance test from some search box holding the
// cell: an entry whose own cell lies `reach` cells or more away on an axis is farther than
// the radius from every such box's particle, so the test would drop it anyway. A box's
// cells in one row are then one run of entries, in the order the buckets give them.
struct CellTable {
    u32 *start;       // per row: dim_z + 1 offsets into `entries`; null: no table
    u32 *counts;      // per row: dim_z + 1 running totals of the whole buckets' sizes
    u32 *entries;     // sixteen spare entries past the last let the gather copy in blocks
    u64 *row_totals;  // per x plane: dim_y + 1 running totals of its rows' whole buckets
    i32 *plane_rows;  // per x plane: first and last row holding entries (first > last: none)
    i64 dim_y, dim_z;
};

// Particles a chunk of the per-particle passes of the build takes.
#define NEIGHBORS_PARTICLE_CHUNK 1024u

struct SortGridJob {
    const PhysParticleEntry *particles;
    NeighborGrid *grid;
    u32 *bucket_of;
    f32 c;
};

// Particles [begin, end): each one's cell and bucket.
static void neighbors_sort_cells(void *ctx, u32 begin, u32 end) {
    const SortGridJob *job = (const SortGridJob *)ctx;
    const f32 c = job->c;
    for (u32 m = begin; m < end; m++) {
        Vec3 p = job->particles[m].position;
        i32 *cell = job->grid->cell + 3 * (u64)m;
        cell[0] = cell_coord(p.x / c), cell[1] = cell_coord(p.y / c), cell[2] = cell_coord(p.z / c);
        job->bucket_of[m] = hash_modulo(job->grid->mod, phys_cell_hash(cell[0], cell[1], cell[2]));
    }
}

// Counting sort of particle indices by bucket of cells of size c; also records the grid
// in the world. The particles' cells and buckets are found on the world's threads.
static NeighborGrid neighbors_sort_grid(PhysWorld *world, u32 n, f32 c) {
    Arena *frame = world->frame_arena;
    NeighborGrid g;
    g.bucket_count = 5u * n;
    g.mod = hash_modulo_make(g.bucket_count);
    u32 *start = arena_push_array_zero<u32>(frame, (u64)g.bucket_count + 1);
    // Two spare entries let the gather copy short buckets without branching.
    u32 *sorted = arena_push_array_zero<u32>(frame, (u64)n + 2);
    u32 *bucket_of = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_BUCKET_OF, sizeof(u32) * (u64)n);
    g.cell = (i32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_PARTICLE_CELL, sizeof(i32) * 3 * (u64)n);
    SortGridJob job{world->step.particles, &g, bucket_of, c};
    phys_parallel_for(world->threads, n, NEIGHBORS_PARTICLE_CHUNK, neighbors_sort_cells, &job);
    for (u32 m = 0; m < n; m++) start[bucket_of[m]]++;
    u32 sum = 0;
    for (u32 b = 0; b < g.bucket_count; b++) {
        sum += start[b];
        start[b] = sum;
    }
    start[g.bucket_count] = n;
    // Walking forwards and filling each bucket from its end puts later particles first.
    for (u32 m = 0; m < n; m++) sorted[--start[bucket_of[m]]] = m;
    g.start = start;
    g.sorted = sorted;
    PhysParticleGrid *grid = &world->step.particle_grid;
    grid->arena = frame;
    grid->cell_size = c;
    grid->particle_count = n;
    grid->sorted = sorted;
    grid->bucket_count = g.bucket_count;
    grid->bucket_start = start;
    return g;
}

// Search radius: speed limit per substep times the substeps of one frame.
// Without a speed limit nothing bounds the reach: the particles' motion decides it
// (neighbors_motion_radius), so particles still meet whatever their speed.
static f32 neighbors_search_radius(const PhysWorld *world, f32 dt) {
    f32 radius = 0.0f;
    if (world->settings.speed_limit_length == 0.0f) {
        radius = INFINITY;
    } else {
        f32 sdt = dt / (f32)world->settings.substeps;
        radius = world->settings.speed_limit_factor * world->settings.speed_limit_length / sdt * dt;
        // A negative length limits speed like its magnitude (the clamp squares it). A zero
        // or non-finite frame time gives no usable radius: fall back to the no-limit
        // search (coincident particles only) instead of a NaN cell range.
        radius = fabsf(radius);
        if (!(radius < INFINITY)) radius = 0.0f;
    }
    return radius;
}

// The bounding box of the particles' positions (a NaN component passed over, as
// PhysSpread does), four lanes at a time: an entry's fourth lane, its handle, is left out.
static PhysSpread neighbors_particle_box(const PhysParticleEntry *particles, u32 n) {
    PhysSpread box = phys_spread_empty();
#if defined(__SSE2__)
    static_assert(offsetof(PhysParticleEntry, position) == 0 && sizeof(PhysParticleEntry) >= 16,
                  "a 16-byte load from an entry reads its position");
    // min(v, bound) and max(v, bound) give the bound when v is NaN, as PhysSpread does.
    __m128 lo = _mm_set1_ps(INFINITY), hi = _mm_set1_ps(-INFINITY);
    for (u32 m = 0; m < n; m++) {
        const __m128 v = _mm_loadu_ps(&particles[m].position.x);
        lo = _mm_min_ps(v, lo);
        hi = _mm_max_ps(v, hi);
    }
    alignas(16) f32 l[4], h[4];
    _mm_store_ps(l, lo);
    _mm_store_ps(h, hi);
    box.lo = Vec3{l[0], l[1], l[2]};
    box.hi = Vec3{h[0], h[1], h[2]};
#else
    for (u32 m = 0; m < n; m++) box.add(particles[m].position);
#endif
    return box;
}

// Search boxes up to 4 cells from the particle on each side cost little: up to that the
// speed limit's reach is kept; past it the search takes what the motion needs, at most 4
// cells, and the lists are rather made again within the step.
#define NEIGHBORS_CHEAP_REACH_CELLS 4.0f

// Lists of the speed limit's reach are made every step, and what that costs is shared by
// the substeps: each particle's search box, cheap while it is a few dozen cells a
// substep, and the cells of the box around all the particles, each hashed once for the
// table the search reads. Those are cheap while there are a couple a particle and
// substep: a cloth lying or hanging in a compact heap. One spread over a large volume
// (draped over a ball, most of its box empty air) pays for its empty cells every step,
// and is better served by lists with a skin, kept from step to step.
#define NEIGHBORS_CHEAP_CELLS_PER_SUBSTEP 24.0f
#define NEIGHBORS_CHEAP_TABLE_CELLS_PER_PARTICLE_SUBSTEP 2.0f
static bool neighbors_reach_cheap(const PhysWorld *world, f32 bound) {
    const f32 c = world->settings.particle_cell_size;
    const f32 span = 2.0f * bound / c + 1.0f;
    const f32 substeps = (f32)world->settings.substeps;
    if (!(span * span * span <= NEIGHBORS_CHEAP_CELLS_PER_SUBSTEP * substeps)) return false;
    const u32 n = world->step.particle_count;
    const PhysSpread box = neighbors_particle_box(world->step.particles, n);
    const f32 lo[3] = {box.lo.x, box.lo.y, box.lo.z}, hi[3] = {box.hi.x, box.hi.y, box.hi.z};
    f64 cells = 1.0;
    for (int a = 0; a < 3; a++)
        cells *= (f64)floorf((hi[a] + bound) / c) - (f64)floorf((lo[a] - bound) / c) + 1.0;
    // A box no float can hold (no particles, or some far off or not finite) is left to the
    // search's own fallbacks, as before.
    return !(cells > (f64)NEIGHBORS_CHEAP_TABLE_CELLS_PER_PARTICLE_SUBSTEP * (f64)n * (f64)substeps);
}

// The radius for this step's lists and the skin they hold for (0: the speed limit's
// reach serves the whole step). A pair not listed has its centres more than the radius apart
// when the lists are made; it cannot touch (centres twice the largest listed radius
// apart) before the two have come closer by the difference, twice the skin. Taken for
// a frame: the particles' velocities spread with a quarter more, or a quarter cell,
// whichever is more. The step checks the lists after every substep's free move.
static f32 neighbors_motion_radius(const PhysWorld *world, f32 dt, f32 bound, f32 *skin) {
    *skin = 0.0f;
    const f32 c = world->settings.particle_cell_size;
    const f32 contact = 2.0f * world->step.particle_radius_largest;
    const f32 most = NEIGHBORS_CHEAP_REACH_CELLS * c;
    // With no bound at all, the cheap reach, or the contact distance and a cell when the
    // particles are larger than that.
    const f32 unbounded = most > contact ? most : contact + c;
    // Substep callbacks may move shapes from outside: the speed limit's reach only.
    if (!world->step.refs_for_step) return bound < INFINITY ? bound : unbounded;
    const f32 travel = 1.25f * world->step.particle_speed_spread * fabsf(dt);
    const f32 least_skin = 0.5f * c;
    // A speed limit that travels less in a frame than the contact distance (a low limit at
    // few substeps) would leave touching particles out of the lists: the reach holds them
    // and the motion's margin past them.
    if (!(bound >= contact)) bound = contact + 2.0f * (travel > least_skin ? travel : least_skin);
    if (!(bound > most) && neighbors_reach_cheap(world, bound)) return bound;
    f32 radius = contact + 2.0f * (travel > least_skin ? travel : least_skin);
    radius = radius < most ? radius : most;
    if (!(radius > contact)) {
        if (bound < INFINITY) return bound;
        radius = unbounded;
    } else if (!(radius < bound)) {
        // The motion needs the speed limit's whole reach, which is dear with the world's
        // cells: lists of that reach with a skin, whose cells are as wide as it. The skin
        // is never thinner than the least one: a reach barely past contact would have the
        // lists made again every substep or two.
        if (!(bound > contact)) return bound;
        const f32 thin = contact + 2.0f * least_skin;
        radius = bound > thin ? bound : thin;
    }
    *skin = 0.5f * (radius - contact);
    return radius;
}

// The cells the search sorts particles into. Lists that serve the whole step search with
// the world's cells, as they always have. Lists made with a skin reach only a few
// contact distances and are made again within the step, so what a build costs matters:
// cells a fixed fraction of the radius keep every search box a few cells across, with
// few cells to hash and rows to copy, however small the particles are for their motion.
#define NEIGHBORS_SKIN_CELLS_PER_RADIUS 1.0f
static f32 neighbors_cell_size(const PhysWorld *world, f32 radius, f32 skin) {
    const f32 c = world->settings.particle_cell_size;
    if (!(skin > 0.0f)) return c;
    const f32 wide = radius / NEIGHBORS_SKIN_CELLS_PER_RADIUS;
    return wide > c ? wide : c;
}

struct SearchBoxJob {
    const PhysParticleEntry *particles;
    i32 *box;
    f32 radius, c;
    SearchBoxes *chunks;  // per chunk: its particles' common box and visits
};

// Particles [begin, end): each one's search box.
static void neighbors_search_boxes_chunk(void *ctx, u32 begin, u32 end) {
    const SearchBoxJob *job = (const SearchBoxJob *)ctx;
    const f32 radius = job->radius, c = job->c;
    SearchBoxes s = {};
    for (int a = 0; a < 3; a++) s.lo[a] = INT64_MAX, s.hi[a] = INT64_MIN;
    for (u32 m = begin; m < end; m++) {
        Vec3 p = job->particles[m].position;
        i32 *bx = job->box + 6 * (u64)m;
        bx[0] = cell_coord((p.x - radius) / c), bx[1] = cell_coord((p.x + radius) / c);
        bx[2] = cell_coord((p.y - radius) / c), bx[3] = cell_coord((p.y + radius) / c);
        bx[4] = cell_coord((p.z - radius) / c), bx[5] = cell_coord((p.z + radius) / c);
        u64 cells = 1;
        for (int a = 0; a < 3; a++) {
            i64 lo = bx[2 * a], hi = bx[2 * a + 1];
            if (hi < lo) {
                cells = 0;
                break;
            }
            s.lo[a] = lo < s.lo[a] ? lo : s.lo[a];
            s.hi[a] = hi > s.hi[a] ? hi : s.hi[a];
            cells *= (u64)(hi - lo + 1);
        }
        s.visits += cells;
    }
    job->chunks[begin / NEIGHBORS_PARTICLE_CHUNK] = s;
}

// Every particle's search box on the world's threads; the common box and the visits from
// the chunks' (least, most and a whole-number sum: exact in any order).
static SearchBoxes neighbors_search_boxes(PhysWorld *world, u32 n, f32 radius, f32 c) {
    SearchBoxes s = {};
    s.box = (i32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_SEARCH_BOX, sizeof(i32) * 6 * (u64)n);
    for (int a = 0; a < 3; a++) s.lo[a] = INT64_MAX, s.hi[a] = INT64_MIN;
    const u32 chunk_count = phys_parallel_chunk_count(n, NEIGHBORS_PARTICLE_CHUNK);
    SearchBoxJob job{world->step.particles, s.box, radius, c,
                     arena_push_array<SearchBoxes>(world->frame_arena, chunk_count)};
    phys_parallel_for(world->threads, n, NEIGHBORS_PARTICLE_CHUNK, neighbors_search_boxes_chunk, &job);
    for (u32 k = 0; k < chunk_count; k++) {
        const SearchBoxes &part = job.chunks[k];
        for (int a = 0; a < 3; a++) {
            s.lo[a] = part.lo[a] < s.lo[a] ? part.lo[a] : s.lo[a];
            s.hi[a] = part.hi[a] > s.hi[a] ? part.hi[a] : s.hi[a];
        }
        s.visits += part.visits;
    }
    return s;
}

// The most entries any thread's output buffer `id` holds room for: the lists it is placed
// in take at least as much, so that every buffer grows in the frame the load peaks.
static u64 worker_output_most(const PhysWorld *world, u32 id, u64 size) {
    u64 most = 0;
    for (u32 w = 0; w < phys_world_threads(world); w++) {
        const u64 room = world->step.worker_buffers[w * PHYS_WORKER_BUFFER_COUNT + id].bytes / size;
        most = room > most ? room : most;
    }
    return most;
}

// What one chunk of a parallel pass wrote: `count` entries at `first` in its worker's
// buffer, placed in chunk order afterwards.
struct ChunkOutput {
    u32 worker;
    u64 first;
    u32 count;
};

// Cells a chunk of the table's planes takes, about: some microseconds of hashing.
#define CELL_TABLE_CHUNK_CELLS 4096u

struct CellTableJob {
    PhysWorld *world;
    const NeighborGrid *grid;
    const SearchBoxes *boxes;
    CellTable *table;
    i64 reach;
    u32 grain;  // planes a chunk
    ChunkOutput *chunks;
    u32 *chunk_base;   // per chunk: where its entries go in the table's
    u64 *worker_used;  // per worker: entries its buffer holds so far
};

// Planes [begin, end) of the table (x = lo + plane): their rows' offsets, counted from the
// chunk's first entry, and their entries, into the worker's buffer.
static void cell_table_planes(void *ctx, u32 worker, u32 begin, u32 end) {
    CellTableJob *job = (CellTableJob *)ctx;
    const NeighborGrid &g = *job->grid;
    const SearchBoxes &s = *job->boxes;
    CellTable &t = *job->table;
    const i64 reach = job->reach;
    const u64 first = job->worker_used[worker];
    u64 capacity =
        job->world->step.worker_buffers[worker * PHYS_WORKER_BUFFER_COUNT + PHYS_WORKER_BUFFER_CELL_ENTRIES]
            .bytes /
        sizeof(u32);
    if (capacity < first + 64) capacity = first + 64;
    // Kept: the buffer holds the worker's earlier chunks.
    u32 *entries = (u32 *)phys_worker_buffer(job->world, worker, PHYS_WORKER_BUFFER_CELL_ENTRIES,
                                             sizeof(u32) * capacity, true) +
                   first;
    capacity -= first;
    u64 used = 0;
    const u64 row_stride = (u64)t.dim_z + 1;
    u32 *start = t.start + (u64)begin * (u64)t.dim_y * row_stride;
    u32 *counts = t.counts + (u64)begin * (u64)t.dim_y * row_stride;
    u64 *row_totals = t.row_totals + (u64)begin * ((u64)t.dim_y + 1);
    for (i64 x = s.lo[0] + begin; x < s.lo[0] + end; x++) {
        i32 *plane_rows = t.plane_rows + 2 * (x - s.lo[0]);
        plane_rows[0] = (i32)t.dim_y, plane_rows[1] = -1;
        *row_totals = 0;
        for (i64 y = s.lo[1]; y <= s.hi[1]; y++) {
            u32 base = ((u32)x * kHashPrime + (u32)y) * kHashPrime + kHashOffset;
            u32 row_total = 0;
            const u64 row_first = used;
            for (i64 z = s.lo[2]; z <= s.hi[2]; z++) {
                u32 bucket = hash_modulo(g.mod, hash_finalize(base + (u32)z));
                *start++ = (u32)used;
                *counts++ = row_total;
                u32 from = g.start[bucket], count = g.start[bucket + 1] - from;
                row_total += count;
                if (count == 0) continue;
                if (used + count > capacity) {
                    while (used + count > capacity) capacity *= 2;
                    entries = (u32 *)phys_worker_buffer(job->world, worker, PHYS_WORKER_BUFFER_CELL_ENTRIES,
                                                        sizeof(u32) * (first + capacity), true) +
                              first;
                }
                for (u32 q = from; q < from + count; q++) {
                    const u32 f = g.sorted[q];
                    const i32 *cell = g.cell + 3 * (u64)f;
                    const bool near = std::abs((i64)cell[0] - x) < reach &&
                                      std::abs((i64)cell[1] - y) < reach &&
                                      std::abs((i64)cell[2] - z) < reach;
                    entries[used] = f;
                    used += near;
                }
            }
            *start++ = (u32)used;
            *counts++ = row_total;
            row_totals[1] = row_totals[0] + row_total;
            row_totals++;
            if (used != row_first) {
                const i32 row = (i32)(y - s.lo[1]);
                plane_rows[0] = row < plane_rows[0] ? row : plane_rows[0];
                plane_rows[1] = row;
            }
        }
        row_totals++;
    }
    // A chunk past 2^32 entries makes the whole table too large: the caller gives it up.
    job->chunks[begin / job->grain] = ChunkOutput{worker, first, used < (1ull << 32) ? (u32)used : ~0u};
    job->worker_used[worker] = first + used;
}

// A chunk's entries into the table, and its rows' offsets moved by where they went.
static void cell_table_place(void *ctx, u32 begin, u32 end) {
    CellTableJob *job = (CellTableJob *)ctx;
    CellTable &t = *job->table;
    const u32 k = begin / job->grain;
    const ChunkOutput c = job->chunks[k];
    const u32 base = job->chunk_base[k];
    const u32 *from =
        (const u32 *)job->world->step
            .worker_buffers[c.worker * PHYS_WORKER_BUFFER_COUNT + PHYS_WORKER_BUFFER_CELL_ENTRIES]
            .data +
        c.first;
    memcpy(t.entries + base, from, sizeof(u32) * c.count);
    if (base == 0) return;
    const u64 row_stride = (u64)t.dim_z + 1;
    u32 *start = t.start + (u64)begin * (u64)t.dim_y * row_stride;
    const u64 cells = (u64)(end - begin) * (u64)t.dim_y * row_stride;
    for (u64 i = 0; i < cells; i++) start[i] += base;
}

// The boxes of nearby particles overlap almost entirely, so hashing every cell of the
// common box once is far cheaper than hashing per visit. Only when that box is not
// much bigger than the visits themselves (a compact cloth, not two far-apart clumps) and
// near enough to the origin that a cell's coordinates place its particles to well within
// a cell; otherwise no table, and the gather hashes per visit.
static CellTable neighbors_cell_table(PhysWorld *world, const NeighborGrid &g, const SearchBoxes &s, u32 n,
                                      u32 largest, f32 radius, f32 c) {
    CellTable t = {};
    if (s.visits == 0) return t;
    // Reach in cells: an entry (reach - 1) cells past the cell's edge is more than the
    // radius plus two cells from any point of a box holding the cell.
    const f32 reach_cells = ceilf(2.0f * radius / c) + 3.0f;
    if (!(reach_cells < 1048576.0f)) return t;
    const i64 reach = (i64)reach_cells;
    u64 table_cells = 1;
    for (int a = 0; a < 3 && table_cells; a++) {
        if (s.lo[a] <= -(1 << 20) || s.hi[a] >= (1 << 20)) return t;
        u64 extent = (u64)(s.hi[a] - s.lo[a] + 1);
        table_cells = extent > (1ull << 22) ? 0 : table_cells * extent;
        if (table_cells > (1ull << 22)) table_cells = 0;
    }
    if (!table_cells || table_cells > s.visits) return t;
    t.dim_y = s.hi[1] - s.lo[1] + 1;
    t.dim_z = s.hi[2] - s.lo[2] + 1;
    // A row's running total of whole buckets must fit its 32 bits.
    if ((u64)t.dim_z * largest >= (1ull << 32)) return t;
    const u64 rows = table_cells / (u64)t.dim_z;
    t.start = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_CELL_TABLE, sizeof(u32) * (table_cells + rows));
    t.counts =
        (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_CELL_COUNTS, sizeof(u32) * (table_cells + rows));
    const u64 planes = rows / (u64)t.dim_y;
    t.row_totals = (u64 *)phys_step_buffer(world, PHYS_STEP_BUFFER_CELL_PLANES,
                                           sizeof(u64) * (rows + planes) + sizeof(i32) * 2 * planes);
    t.plane_rows = (i32 *)(t.row_totals + rows + planes);
    CellTableJob job{};
    job.world = world;
    job.grid = &g;
    job.boxes = &s;
    job.table = &t;
    job.reach = reach;
    const u64 plane_cells = (u64)t.dim_y * (u64)t.dim_z;
    job.grain = plane_cells >= CELL_TABLE_CHUNK_CELLS ? 1u : (u32)(CELL_TABLE_CHUNK_CELLS / plane_cells);
    const u32 chunk_count = phys_parallel_chunk_count((u32)planes, job.grain);
    job.chunks = arena_push_array<ChunkOutput>(world->frame_arena, chunk_count);
    job.chunk_base = arena_push_array<u32>(world->frame_arena, chunk_count);
    phys_worker_buffers_reserve(world);
    job.worker_used = arena_push_array_zero<u64>(world->frame_arena, phys_world_threads(world));
    phys_parallel_for_workers(world->threads, (u32)planes, job.grain, cell_table_planes, &job);
    u64 total = 0;
    for (u32 k = 0; k < chunk_count; k++) {
        job.chunk_base[k] = (u32)total;
        total += job.chunks[k].count;
        if (total + 16 >= (1ull << 32)) return CellTable{};
    }
    u64 capacity = world->step.buffers[PHYS_STEP_BUFFER_CELL_ENTRIES].bytes / sizeof(u32);
    if (capacity < (u64)n + largest + 16) capacity = (u64)n + largest + 16;
    if (capacity < total + 16) capacity = total + 16;
    const u64 most = worker_output_most(world, PHYS_WORKER_BUFFER_CELL_ENTRIES, sizeof(u32));
    if (capacity < most) capacity = most;
    t.entries = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_CELL_ENTRIES, sizeof(u32) * capacity);
    phys_parallel_for(world->threads, (u32)planes, job.grain, cell_table_place, &job);
    // Which thread takes which planes varies from step to step: each thread's buffer holds
    // all of them, so that none grows again when it happens to take more.
    phys_worker_buffers_match(world, PHYS_WORKER_BUFFER_CELL_ENTRIES,
                              world->step.buffers[PHYS_STEP_BUFFER_CELL_ENTRIES].bytes);
    return t;
}

// Particle m's candidates by hashing each cell of its box: whole buckets in cell order,
// stopping once n are gathered (the caller caps the count at n).
static inline u32 neighbors_candidates_hashed(const NeighborGrid &g, const i32 *bx, u32 n, u32 *candidates) {
    const u32 *sorted = g.sorted;
    u32 count = 0;
    for (i64 x = bx[0]; x <= bx[1] && count < n; x++) {
        for (i64 y = bx[2]; y <= bx[3] && count < n; y++) {
            // The hash is linear in k before finalising: only the last term changes.
            u32 base = ((u32)x * kHashPrime + (u32)y) * kHashPrime + kHashOffset;
            for (i64 z = bx[4]; z <= bx[5]; z++) {
                u32 bucket = hash_modulo(g.mod, hash_finalize(base + (u32)z));
                for (u32 q = g.start[bucket], e = g.start[bucket + 1]; q < e; q++)
                    candidates[count++] = sorted[q];
                if (count >= n) break;
            }
        }
    }
    return count;
}

// Particle m's candidates, in cell order. From the table, the entries that can pass,
// row by row; that gives the same lists as the whole buckets only while those stay
// under the cap of n, so a box holding n or more falls back to hashing its cells.
static inline u32 neighbors_candidates(const NeighborGrid &g, const SearchBoxes &s, const CellTable &t, u32 m,
                                       u32 n, u32 *candidates) {
    const i32 *bx = s.box + 6 * (u64)m;
    if (!t.start) return neighbors_candidates_hashed(g, bx, n, candidates);
    const i64 z0 = bx[4] - s.lo[2], z1 = bx[5] - s.lo[2] + 1;
    const i64 y0 = bx[2] - s.lo[1], y1 = bx[3] - s.lo[1];
    // Whole buckets of the box's rows bound those of its cells: only when they reach the
    // cap are the cells counted.
    u64 whole = 0;
    for (i64 x = bx[0] - s.lo[0]; x <= bx[1] - s.lo[0]; x++) {
        const u64 *totals = t.row_totals + x * (t.dim_y + 1);
        whole += totals[y1 + 1] - totals[y0];
    }
    if (whole >= n) {
        whole = 0;
        for (i64 x = bx[0] - s.lo[0]; x <= bx[1] - s.lo[0]; x++)
            for (i64 row = (x * t.dim_y + y0) * (t.dim_z + 1), y = y0; y <= y1; y++, row += t.dim_z + 1)
                whole += t.counts[row + z1] - t.counts[row + z0];
        if (whole >= n) return neighbors_candidates_hashed(g, bx, n, candidates);
    }
    // Rows without entries are passed over. A row's run is copied as twelve entries
    // whatever its length (most are shorter), then four at a time, into and out of
    // buffers with room for sixteen more.
    u32 count = 0;
    for (i64 x = bx[0] - s.lo[0]; x <= bx[1] - s.lo[0]; x++) {
        const i32 *plane_rows = t.plane_rows + 2 * x;
        const i64 first = y0 > plane_rows[0] ? y0 : plane_rows[0];
        const i64 last = y1 < plane_rows[1] ? y1 : plane_rows[1];
        for (i64 row = (x * t.dim_y + first) * (t.dim_z + 1), y = first; y <= last; y++, row += t.dim_z + 1) {
            const u32 begin = t.start[row + z0], size = t.start[row + z1] - begin;
#if defined(__SSE2__)
            const u32 *src = t.entries + begin;
            u32 *dst = candidates + count;
            _mm_storeu_si128((__m128i *)dst, _mm_loadu_si128((const __m128i *)src));
            _mm_storeu_si128((__m128i *)(dst + 4), _mm_loadu_si128((const __m128i *)(src + 4)));
            _mm_storeu_si128((__m128i *)(dst + 8), _mm_loadu_si128((const __m128i *)(src + 8)));
            for (u32 k = 12; k < size; k += 4)
                _mm_storeu_si128((__m128i *)(dst + k), _mm_loadu_si128((const __m128i *)(src + k)));
#else
            memcpy(candidates + count, t.entries + begin, sizeof(u32) * size);
#endif
            count += size;
        }
    }
    return count;
}

#if defined(__SSE2__)
// Per mask of four kept lanes: bytes 0 to 2, how many of lanes 0 to 0, 1 and 2 are kept
// (where lanes 1 to 3 go when kept); byte 3, how many are kept.
struct KeptBefore {
    u32 places[16];
    constexpr KeptBefore() : places() {
        for (u32 keep = 0; keep < 16; keep++) {
            u32 before = 0;
            for (u32 j = 0; j < 4; j++) {
                before += keep >> j & 1;
                places[keep] |= before << (8 * j);
            }
        }
    }
};
static constexpr KeptBefore kKeptBefore;
#endif

// Appends the candidates of particle m (at p) that are lower-indexed and within the
// radius; returns the new total. Which candidates pass is close to a coin toss per
// candidate: each is written and the total advanced past it only when it passes,
// instead of branching.
static inline u32 neighbors_keep_close(const PhysParticleEntry *particles, u32 m, Vec3 p, f32 radius_sq,
                                       const u32 *candidates, u32 count, u32 total, u32 *found_index) {
    u32 k = 0;
#if defined(__SSE2__)
    // Four candidates a lane each, with the scalar test's operations in its order.
    // Particle indices stay below 2^31, so the signed compare orders them.
    static_assert(offsetof(PhysParticleEntry, position) == 0 && sizeof(PhysParticleEntry) >= 16,
                  "a 16-byte load from an entry reads its position");
    const __m128 px = _mm_set1_ps(p.x), py = _mm_set1_ps(p.y), pz = _mm_set1_ps(p.z);
    const __m128 r2 = _mm_set1_ps(radius_sq);
    const __m128i mi = _mm_set1_epi32((i32)m);
    for (; k + 4 <= count; k += 4) {
        const u32 *f4 = candidates + k;
        __m128 qx = _mm_loadu_ps(&particles[f4[0]].position.x);
        __m128 qy = _mm_loadu_ps(&particles[f4[1]].position.x);
        __m128 qz = _mm_loadu_ps(&particles[f4[2]].position.x);
        __m128 qw = _mm_loadu_ps(&particles[f4[3]].position.x);
        _MM_TRANSPOSE4_PS(qx, qy, qz, qw);
        const __m128 dx = _mm_sub_ps(qx, px), dy = _mm_sub_ps(qy, py), dz = _mm_sub_ps(qz, pz);
        const __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        const __m128i lower = _mm_cmplt_epi32(_mm_loadu_si128((const __m128i *)f4), mi);
        const u32 keep = (u32)_mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(d2, r2), _mm_castsi128_ps(lower)));
        // Each candidate goes where it lands if kept, after the kept ones before it: the
        // stores do not wait on one another, and one passed over is written over by the
        // next kept one (or left past the total).
        const u32 places = kKeptBefore.places[keep];
        found_index[total] = f4[0];
        found_index[total + (places & 0xFF)] = f4[1];
        found_index[total + (places >> 8 & 0xFF)] = f4[2];
        found_index[total + (places >> 16 & 0xFF)] = f4[3];
        total += places >> 24;
    }
#endif
    for (; k < count; k++) {
        u32 f = candidates[k];
        Vec3 d = vec3_sub(particles[f].position, p);
        u32 keep = (u32)(f < m) & (u32)(vec3_dot(d, d) <= radius_sq);
        found_index[total] = f;
        total += keep;
    }
    return total;
}

// ---- moves since the lists were made ---------------------------------------------

// Lists made with a skin hold while no pair left out, more than the radius R apart when
// they were made, can have come within contact: while every two particles' moves differ
// by less than R - contact, twice the skin. Checking that over all particles at once makes
// a cloth that is partly falling and partly at rest make its lists again every time its
// falling part has fallen by the skin, though each part moves together. So the particles'
// box is split into regions of side 2R: two particles in regions not side by side were
// more than 2R apart, and need their moves to differ by 2R - contact to meet, a bound the
// moves over all particles are checked against; two in the same or neighbouring regions
// need only twice the skin, checked against the moves over each region and those around
// it.
#define NEIGHBORS_REGION_RADII 2.0f

// The cell of a box of dims cells of side `size` from `lo` that holds p. Clamped before
// the conversion, which a NaN position would leave undefined.
static inline u32 box_cell_of(Vec3 p, const f32 lo[3], const u32 dims[3], f32 size) {
    const f32 at[3] = {p.x, p.y, p.z};
    u32 ijk[3];
    for (int a = 0; a < 3; a++) {
        const f32 last = (f32)(dims[a] - 1), i = (at[a] - lo[a]) / size;
        ijk[a] = (u32)(i < last ? (i > 0.0f ? i : 0.0f) : last);
    }
    return (ijk[0] * dims[1] + ijk[1]) * dims[2] + ijk[2];
}

// A walk over the cells of a dims box in index order: cell(c) says whether to skip the
// cell, stop the walk or visit its 13 forward neighbours (those of higher index, so each
// two neighbouring cells meet once) through pair(c, o), which stops the walk by returning
// false. Returns false when the walk was stopped.
enum BoxCellStep { BOX_CELL_SKIP, BOX_CELL_VISIT, BOX_CELL_STOP };
template <typename Cell, typename Pair>
static inline bool box_cells_forward(const u32 dims[3], Cell &&cell, Pair &&pair) {
    u64 c = 0;
    for (u32 i = 0; i < dims[0]; i++) {
        for (u32 j = 0; j < dims[1]; j++) {
            for (u32 k = 0; k < dims[2]; k++, c++) {
                const BoxCellStep step = cell(c);
                if (step == BOX_CELL_STOP) return false;
                if (step == BOX_CELL_SKIP) continue;
                for (int di = 0; di <= 1; di++) {
                    if (i + di >= dims[0]) continue;
                    for (int dj = di ? -1 : 0; dj <= 1; dj++) {
                        if ((dj < 0 && j == 0) || j + dj >= dims[1]) continue;
                        for (int dk = (di || dj) ? -1 : 1; dk <= 1; dk++) {
                            if ((dk < 0 && k == 0) || k + dk >= dims[2]) continue;
                            const u64 o = ((u64)(i + di) * dims[1] + (u64)(j + dj)) * dims[2] + (u64)(k + dk);
                            if (!pair(c, o)) return false;
                        }
                    }
                }
            }
        }
    }
    return true;
}

// Each particle's region, for lists made with a skin. Checking the regions costs less
// than making the lists again only while there are few of them: far-flung particles (more
// than eight regions a particle, or positions no float grid can hold) get none, and the
// moves over all particles decide alone.
static void neighbors_move_regions(PhysWorld *world, u32 n, f32 radius) {
    PhysStepScratch *step = &world->step;
    step->move_region_dims[0] = step->move_region_dims[1] = step->move_region_dims[2] = 0;
    const f32 size = NEIGHBORS_REGION_RADII * radius;
    step->move_region_size = size;
    if (!(size > 0.0f)) return;
    const PhysSpread box = neighbors_particle_box(step->particles, n);
    const f32 lo[3] = {box.lo.x, box.lo.y, box.lo.z}, hi[3] = {box.hi.x, box.hi.y, box.hi.z};
    u64 cells = 1;
    u32 dims[3];
    for (int a = 0; a < 3; a++) {
        const f32 extent = (hi[a] - lo[a]) / size;
        if (!(extent < 8.0f * (f32)n)) return;
        dims[a] = (u32)extent + 1;
        cells *= dims[a];
    }
    if (cells > 8 * (u64)n) return;
    u32 *region = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_MOVE_REGION, sizeof(u32) * (u64)n);
    for (u32 m = 0; m < n; m++) {
        region[m] = box_cell_of(step->particles[m].position, lo, dims, size);
    }
    for (int a = 0; a < 3; a++) step->move_region_dims[a] = dims[a];
}

bool phys_neighbors_hold(PhysWorld *world, const Vec3 *moves) {
    const PhysStepScratch *step = &world->step;
    const u32 n = step->particle_count;
    // 0.9 of each bound: the rest absorbs the rounding of the distances.
    const f32 near_limit = 0.9f * 2.0f * step->neighbor_skin;
    PhysSpread all = phys_spread_empty();
    for (u32 m = 0; m < n; m++) all.add(moves[m]);
    const f32 spread = all.diagonal();
    if (spread < near_limit) return true;
    const u32 *dims = step->move_region_dims;
    const f32 far_limit = 0.9f * (step->move_region_size - 2.0f * step->particle_radius_largest);
    if (!(spread < far_limit) || dims[0] == 0) return false;
    // Each region's moves, then each region's with each of the regions beside it (the
    // thirteen of the twenty-six that follow it, so that each two are taken once): two
    // regions that are not beside each other hold particles too far apart to matter here.
    const u64 cells = (u64)dims[0] * dims[1] * dims[2];
    PhysSpread *boxes =
        (PhysSpread *)phys_step_buffer(world, PHYS_STEP_BUFFER_MOVE_REGION_BOXES, sizeof(PhysSpread) * cells);
    for (u64 c = 0; c < cells; c++) boxes[c] = phys_spread_empty();
    const u32 *region = (const u32 *)world->step.buffers[PHYS_STEP_BUFFER_MOVE_REGION].data;
    for (u32 m = 0; m < n; m++) boxes[region[m]].add(moves[m]);
    const f32 near_limit_sq = near_limit * near_limit;
    // The squared diagonal of two boxes together; a box with no moves adds nothing.
    auto apart_sq = [](const PhysSpread &a, const PhysSpread &b) {
        const f32 dx = PhysSpread::most(a.hi.x, b.hi.x) - PhysSpread::least(a.lo.x, b.lo.x);
        const f32 dy = PhysSpread::most(a.hi.y, b.hi.y) - PhysSpread::least(a.lo.y, b.lo.y);
        const f32 dz = PhysSpread::most(a.hi.z, b.hi.z) - PhysSpread::least(a.lo.z, b.lo.z);
        return dx * dx + dy * dy + dz * dz;
    };
    return box_cells_forward(
        dims,
        [&](u64 c) {
            const PhysSpread &a = boxes[c];
            if (!(a.lo.x <= a.hi.x)) return BOX_CELL_SKIP;
            return apart_sq(a, a) < near_limit_sq ? BOX_CELL_VISIT : BOX_CELL_STOP;
        },
        [&](u64 c, u64 o) {
            const PhysSpread &b = boxes[o];
            return !(b.lo.x <= b.hi.x) || apart_sq(boxes[c], b) < near_limit_sq;
        });
}

// ---- neighbour lists -----------------------------------------------------------

// Each particle's entries put in ascending order, all lists at once: the entries are
// gathered by the particle they name, in the order of the lists' owners, and handed back
// to their owners in that order, which is ascending in what they name.
static void neighbors_order(PhysWorld *world, u32 n, const u32 *offsets, u32 *found_index) {
    const u32 total = offsets[n];
    u32 *named_end = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEIGHBOR_ORDER,
                                             sizeof(u32) * (2 * (u64)n + 1 + total));
    u32 *next = named_end + n + 1;  // per owner, where its next entry goes
    u32 *owners = next + n;         // the entries' owners, by what they name
    memset(named_end, 0, sizeof(u32) * ((u64)n + 1));
    for (u32 k = 0; k < total; k++) named_end[found_index[k]]++;
    u32 sum = 0;
    for (u32 f = 0; f < n; f++) {
        sum += named_end[f];
        named_end[f] = sum - named_end[f];
    }
    for (u32 m = 0; m < n; m++) {
        next[m] = offsets[m];
        for (u32 k = offsets[m]; k < offsets[m + 1]; k++) owners[named_end[found_index[k]]++] = m;
    }
    u32 f = 0;
    for (u32 q = 0; q < total; q++) {
        while (q >= named_end[f]) f++;
        found_index[next[owners[q]]++] = f;
    }
}

// Each thread counts the pairs it finds four ways, by their place in their run: the
// counts of one particle, which come in runs, then do not each wait for the one before.
// Which way a pair takes changes only the order of a named particle's owners.
#define PAIR_TALLY_WAYS 4u

// Pairs (owner, named) side by side, in runs one after another, and what the threads that
// found them counted.
struct PairRuns {
    const u32 *const *pairs;  // per run
    const u32 *counts;        // per run: its pairs
    const u32 *workers;       // per run: the thread that found them
    u32 runs;
    u32 *const *tallies;  // per thread and way: per particle the pairs it owns; then those naming it
    u32 threads;
    u32 *owners;       // per pair: its owner, by what it names
    u32 *const *ends;  // the tallies' second halves as they are placed
    u32 n;
};

// Threads [begin, end): the owners of the pairs each found, placed in its share of each named
// particle's pairs.
static void pair_runs_place(void *ctx, u32 begin, u32 end) {
    const PairRuns *runs = (const PairRuns *)ctx;
    for (u32 w = begin; w < end; w++) {
        u32 *place = runs->ends[w];
        for (u32 r = 0; r < runs->runs; r++) {
            if (runs->workers[r] != w) continue;
            const u32 *pairs = runs->pairs[r];
            for (u32 q = 0; q < runs->counts[r]; q++)
                runs->owners[place[(q % PAIR_TALLY_WAYS) * runs->n + pairs[2 * q + 1]]++] = pairs[2 * q];
        }
    }
}

// Lists from pairs (owner, named), each pair once, in any order: each owner's entries in
// ascending order, and those near the owner on its sheet left out. The pairs are put in
// order of what they name, each thread's in its own share of each named particle's (the
// order of a named particle's owners changes nothing: they are handed distinct lists), then
// handed to their owners in that order, which is ascending; the owners near on the sheet
// to what is named are marked with it, and their entries written but not kept. Returns
// the lists' total.
static u32 neighbors_lists_from_pairs(PhysWorld *world, u32 n, PairRuns *runs, u32 total, u32 *offsets,
                                      u32 *found_index, PhysHandle *found) {
    const NearOnSheet sheet = near_on_sheet(world, n);
    u32 *named_end = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEIGHBOR_ORDER,
                                             sizeof(u32) * (3 * (u64)n + 1 + total));
    u32 *next = named_end + n + 1;  // per owner, where its next entry goes
    u32 *mark = next + n;           // per owner, one past the named particle it is near
    runs->owners = mark + n;        // the pairs' owners, by what they name
    memset(mark, 0, sizeof(u32) * (u64)n);
    u32 **ends = arena_push_array<u32 *>(world->frame_arena, runs->threads);
    for (u32 w = 0; w < runs->threads; w++) ends[w] = runs->tallies[w] + PAIR_TALLY_WAYS * (u64)n;
    runs->ends = ends;
    u32 owned_sum = 0, named_sum = 0;
    for (u32 f = 0; f < n; f++) {
        offsets[f] = next[f] = owned_sum;
        for (u32 w = 0; w < runs->threads; w++)
            for (u64 way = 0; way < PAIR_TALLY_WAYS; way++) {
                owned_sum += runs->tallies[w][way * n + f];
                const u32 count = ends[w][way * n + f];
                ends[w][way * n + f] = named_sum;
                named_sum += count;
            }
        named_end[f] = named_sum;
    }
    offsets[n] = owned_sum;
    phys_parallel_for(world->threads, runs->threads, 1, pair_runs_place, runs);
    const u32 *owners = runs->owners;
    u32 q = 0;
    for (u32 f = 0; f < n; f++) {
        for (u32 k = sheet.higher_offsets[f]; k < sheet.higher_offsets[f + 1]; k++)
            mark[sheet.higher[k]] = f + 1;
        for (; q < named_end[f]; q++) {
            const u32 owner = owners[q];
            found_index[next[owner]] = f;
            next[owner] += mark[owner] != f + 1;
        }
    }
    // Each owner's kept entries after the previous owner's, with their handles.
    const PhysParticleEntry *particles = world->step.particles;
    u32 kept = 0;
    for (u32 m = 0; m < n; m++) {
        const u32 begin = offsets[m], end = next[m];
        offsets[m] = kept;
        for (u32 k = begin; k < end; k++, kept++) {
            const u32 named = found_index[k];
            found_index[kept] = named;
            found[kept] = particles[named].shape;
        }
    }
    offsets[n] = kept;
    return kept;
}

// The particles sorted by cell, for the tests of pairs of cells.
struct CellPairsJob {
    PhysWorld *world;
    const u32 *start;  // per cell its first sorted entry, cells + 1
    const u32 *order;  // per sorted entry its particle
    const f32 *xs, *ys, *zs;
    u32 dims[3];
    f32 radius_sq;
    ChunkOutput *chunks;  // per chunk of planes: its pairs in its worker's buffer
    u64 *worker_used;     // per worker: pairs its buffer holds so far
    u32 n;
    u32 *const *tallies;  // per worker: per particle the pairs it owns, then those naming it
};

// Planes of cells [begin, end) (the first index): their cells' entries tested against the
// later ones in the same cell and those in the cells that follow it among the twenty-six
// around it, so that each two particles are tested once, on positions side by side; the
// pairs closer than the radius, each under its higher index, into the worker's buffer.
static void neighbors_cell_pairs_planes(void *ctx, u32 worker, u32 begin, u32 end) {
    CellPairsJob *job = (CellPairsJob *)ctx;
    PhysWorld *world = job->world;
    const u32 *start = job->start, *order = job->order;
    const f32 *xs = job->xs, *ys = job->ys, *zs = job->zs;
    const f32 radius_sq = job->radius_sq;
    const u64 first = job->worker_used[worker];
    u64 capacity =
        world->step.worker_buffers[worker * PHYS_WORKER_BUFFER_COUNT + PHYS_WORKER_BUFFER_FOUND_INDEX].bytes /
        (2 * sizeof(u32));
    if (capacity < first + 64) capacity = first + 64;
    // Kept: the buffer holds the worker's earlier chunks.
    u32 *pairs = (u32 *)phys_worker_buffer(world, worker, PHYS_WORKER_BUFFER_FOUND_INDEX,
                                           sizeof(u32) * 2 * capacity, true) +
                 2 * first;
    capacity -= first;
    u64 total = 0;
    // Tests sorted entry a against entries [b, end); false once the pairs outgrow the lists.
    // Each pair is written where it goes if kept, and the total moved past it only then.
    auto test = [&](u32 a, u32 b, u32 end) {
        if (total + (end - b) + 4 > capacity) {
            if (first + total + (end - b) + 4 >= (1ull << 31)) return false;
            while (total + (end - b) + 4 > capacity) capacity *= 2;
            pairs = (u32 *)phys_worker_buffer(world, worker, PHYS_WORKER_BUFFER_FOUND_INDEX,
                                              sizeof(u32) * 2 * (first + capacity), true) +
                    2 * first;
        }
        // Locals: the stores through `out` would otherwise have the compiler reload both.
        u32 *out = pairs;
        u64 kept = total;
        const u32 ma = order[a];
        const f32 ax = xs[a], ay = ys[a], az = zs[a];
        u32 q = b;
#if defined(__SSE2__)
        // Four entries a lane each, with the scalar test's operations in its order; lanes
        // past the end are passed over. Particle indices stay below 2^31, so the signed
        // compares order them.
        const __m128 px = _mm_set1_ps(ax), py = _mm_set1_ps(ay), pz = _mm_set1_ps(az);
        const __m128 r2 = _mm_set1_ps(radius_sq);
        const __m128i mi = _mm_set1_epi32((i32)ma), ends = _mm_set1_epi32((i32)end);
        const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
        for (; q < end; q += 4) {
            const __m128 dx = _mm_sub_ps(_mm_loadu_ps(xs + q), px);
            const __m128 dy = _mm_sub_ps(_mm_loadu_ps(ys + q), py);
            const __m128 dz = _mm_sub_ps(_mm_loadu_ps(zs + q), pz);
            const __m128 d2 =
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
            const __m128i inside = _mm_cmplt_epi32(_mm_add_epi32(_mm_set1_epi32((i32)q), lanes), ends);
            const u32 keep = (u32)_mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(d2, r2), _mm_castsi128_ps(inside)));
            const __m128i mb = _mm_loadu_si128((const __m128i *)(order + q));
            const __m128i above = _mm_cmpgt_epi32(mb, mi);
            const __m128i high = _mm_or_si128(_mm_and_si128(above, mb), _mm_andnot_si128(above, mi));
            const __m128i low = _mm_or_si128(_mm_and_si128(above, mi), _mm_andnot_si128(above, mb));
            const __m128i lanes_01 = _mm_unpacklo_epi32(high, low), lanes_23 = _mm_unpackhi_epi32(high, low);
            const u32 places = kKeptBefore.places[keep];
            _mm_storel_epi64((__m128i *)(out + 2 * kept), lanes_01);
            _mm_storeh_pd((double *)(out + 2 * (kept + (places & 0xFF))), _mm_castsi128_pd(lanes_01));
            _mm_storel_epi64((__m128i *)(out + 2 * (kept + (places >> 8 & 0xFF))), lanes_23);
            _mm_storeh_pd((double *)(out + 2 * (kept + (places >> 16 & 0xFF))), _mm_castsi128_pd(lanes_23));
            kept += places >> 24;
        }
#endif
        for (; q < end; q++) {
            const f32 dx = xs[q] - ax, dy = ys[q] - ay, dz = zs[q] - az;
            const u32 mb = order[q];
            out[2 * kept] = ma > mb ? ma : mb;
            out[2 * kept + 1] = ma > mb ? mb : ma;
            kept += (dx * dx + dy * dy) + dz * dz <= radius_sq;
        }
        total = kept;
        return true;
    };
    // The cells that follow a cell among those around it lie in runs of sorted entries: the
    // next cell in its row, then three cells side by side in each of the four rows that follow
    // its row. A cell's entries are tested against the later ones in it and the next cell,
    // then against each run.
    const u32 d0 = job->dims[0], d1 = job->dims[1], d2 = job->dims[2];
    bool fits = true;
    for (u32 i = begin; i < end && fits; i++) {
        for (u32 j = 0; j < d1 && fits; j++) {
            const u64 row = ((u64)i * d1 + j) * d2;
            for (u32 k = 0; k < d2; k++) {
                const u32 first_entry = start[row + k], last_entry = start[row + k + 1];
                if (first_entry == last_entry) continue;
                const u32 k0 = k ? k - 1 : 0, k1 = k + 1 < d2 ? k + 1 : k;
                u32 run_begin[4], run_end[4], runs = 0;
                auto add_row = [&](u32 ri, u32 rj) {
                    const u64 r = ((u64)ri * d1 + rj) * d2;
                    run_begin[runs] = start[r + k0], run_end[runs] = start[r + k1 + 1];
                    runs += run_begin[runs] != run_end[runs];
                };
                if (j + 1 < d1) add_row(i, j + 1);
                if (i + 1 < d0) {
                    if (j) add_row(i + 1, j - 1);
                    add_row(i + 1, j);
                    if (j + 1 < d1) add_row(i + 1, j + 1);
                }
                const u32 own_end = start[row + k1 + 1];
                for (u32 a = first_entry; a < last_entry && fits; a++) {
                    fits = test(a, a + 1, own_end);
                    for (u32 r = 0; r < runs && fits; r++) fits = test(a, run_begin[r], run_end[r]);
                }
                if (!fits) break;
            }
        }
    }
    // A chunk whose pairs outgrow the lists makes the whole search give up: its count says so.
    job->chunks[begin] = ChunkOutput{worker, first, fits ? (u32)total : ~0u};
    if (fits) {
        const u64 n = job->n;
        u32 *owned = job->tallies[worker], *named = owned + PAIR_TALLY_WAYS * n;
        u64 q = 0;
        for (; q + PAIR_TALLY_WAYS <= total; q += PAIR_TALLY_WAYS)
            for (u32 way = 0; way < PAIR_TALLY_WAYS; way++) {
                owned[way * n + pairs[2 * (q + way)]]++;
                named[way * n + pairs[2 * (q + way) + 1]]++;
            }
        for (; q < total; q++) {
            owned[(q % PAIR_TALLY_WAYS) * n + pairs[2 * q]]++;
            named[(q % PAIR_TALLY_WAYS) * n + pairs[2 * q + 1]]++;
        }
    }
    job->worker_used[worker] = first + (fits ? total : 0);
}

// Lists with a skin, from the pairs of cells as wide as the radius: the particles sorted
// by cell, the planes of cells tested on the world's threads, each pair of particles once
// (neighbors_cell_pairs_planes). Each pair found is listed under its higher index, as
// the search per particle lists it, and the lists are then put in order as those are: the
// same lists, whatever thread found which pair. Returns false, listing nothing, where the
// particles' box holds more than sixteen cells a particle (far-flung particles) or no float
// grid can hold it.
static bool neighbors_pairs_by_cells(PhysWorld *world, u32 n, f32 radius, f32 cell, u32 *offsets,
                                     u32 **found_index_io, u64 *capacity_io, u32 *total_out) {
    const PhysParticleEntry *particles = world->step.particles;
    const PhysSpread box = neighbors_particle_box(particles, n);
    const f32 lo[3] = {box.lo.x, box.lo.y, box.lo.z}, hi[3] = {box.hi.x, box.hi.y, box.hi.z};
    u32 dims[3];
    u64 cells = 1;
    for (int a = 0; a < 3; a++) {
        const f32 extent = (hi[a] - lo[a]) / cell;
        if (!(extent < 16.0f * (f32)n + 64.0f)) return false;
        dims[a] = (u32)extent + 1;
        cells *= dims[a];
        if (cells > 16 * (u64)n + 64) return false;
    }
    // Per cell its first sorted entry (cells + 1), then per sorted entry its particle and
    // its position's three components, then per particle its cell. Each of the four per
    // sorted entry has four spare entries past the last, which the tests four at a time
    // read and pass over.
    const u64 padded = (u64)n + 4;
    u8 *sort = (u8 *)phys_step_buffer(
        world, PHYS_STEP_BUFFER_CELL_SORT,
        sizeof(u32) * (cells + 1) + (sizeof(u32) + 3 * sizeof(f32)) * padded + sizeof(u32) * n);
    u32 *start = (u32 *)sort;
    u32 *order = start + cells + 1;
    f32 *xs = (f32 *)(order + padded), *ys = xs + padded, *zs = ys + padded;
    u32 *cell_of = (u32 *)(zs + padded);
    for (u32 q = n; q < padded; q++) order[q] = 0, xs[q] = ys[q] = zs[q] = 0.0f;
    memset(start, 0, sizeof(u32) * (cells + 1));
    for (u32 m = 0; m < n; m++) {
        cell_of[m] = box_cell_of(particles[m].position, lo, dims, cell);
        start[cell_of[m] + 1]++;
    }
    for (u64 c = 0; c < cells; c++) start[c + 1] += start[c];
    // Where each cell's next entry goes.
    u32 *fill = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEIGHBOR_ORDER, sizeof(u32) * cells);
    memcpy(fill, start, sizeof(u32) * cells);
    for (u32 m = 0; m < n; m++) {
        const u32 at = fill[cell_of[m]]++;
        order[at] = m;
        xs[at] = particles[m].position.x, ys[at] = particles[m].position.y, zs[at] = particles[m].position.z;
    }
    // A plane of cells a chunk.
    CellPairsJob job{};
    job.world = world;
    job.start = start;
    job.order = order;
    job.xs = xs, job.ys = ys, job.zs = zs;
    for (int a = 0; a < 3; a++) job.dims[a] = dims[a];
    job.radius_sq = radius * radius;
    const u32 threads = phys_world_threads(world);
    phys_worker_buffers_reserve(world);
    job.chunks = arena_push_array<ChunkOutput>(world->frame_arena, dims[0]);
    job.worker_used = arena_push_array_zero<u64>(world->frame_arena, threads);
    job.n = n;
    u32 **tallies = arena_push_array<u32 *>(world->frame_arena, threads);
    for (u32 w = 0; w < threads; w++) {
        tallies[w] = (u32 *)phys_worker_buffer(world, w, PHYS_WORKER_BUFFER_NEAR_MARK,
                                               sizeof(u32) * 2 * PAIR_TALLY_WAYS * (u64)n);
        memset(tallies[w], 0, sizeof(u32) * 2 * PAIR_TALLY_WAYS * (u64)n);
    }
    job.tallies = tallies;
    phys_parallel_for_workers(world->threads, dims[0], 1, neighbors_cell_pairs_planes, &job);
    const u32 **run_pairs = arena_push_array<const u32 *>(world->frame_arena, dims[0]);
    u32 *run_counts = arena_push_array<u32>(world->frame_arena, dims[0]);
    u32 *run_workers = arena_push_array<u32>(world->frame_arena, dims[0]);
    u64 total = 0;
    for (u32 k = 0; k < dims[0]; k++) {
        const ChunkOutput c = job.chunks[k];
        if (c.count == ~0u) return false;
        total += c.count;
        if (total >= (1ull << 31)) return false;
        run_pairs[k] =
            (const u32 *)world->step
                .worker_buffers[c.worker * PHYS_WORKER_BUFFER_COUNT + PHYS_WORKER_BUFFER_FOUND_INDEX]
                .data +
            2 * c.first;
        run_counts[k] = c.count;
        run_workers[k] = c.worker;
    }
    u64 list_capacity = *capacity_io;
    u32 *found_index = *found_index_io;
    if (total + 1 > list_capacity) {
        while (total + 1 > list_capacity) list_capacity *= 2;
        phys_step_buffer(world, PHYS_STEP_BUFFER_NEIGHBOR_HANDLES, sizeof(PhysHandle) * list_capacity);
        found_index =
            (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEIGHBOR_INDEX, sizeof(u32) * list_capacity);
    }
    PairRuns runs{run_pairs, run_counts, run_workers, dims[0], tallies, threads, nullptr, nullptr, n};
    PhysHandle *found = (PhysHandle *)world->step.buffers[PHYS_STEP_BUFFER_NEIGHBOR_HANDLES].data;
    *total_out = neighbors_lists_from_pairs(world, n, &runs, (u32)total, offsets, found_index, found);
    // Which thread takes which planes varies from build to build: each thread's buffer holds
    // all the pairs and half as many again, so that none grows again when it happens to take
    // more, nor every build while the pairs grow slowly.
    phys_worker_buffers_match(world, PHYS_WORKER_BUFFER_FOUND_INDEX,
                              sizeof(u32) * 2 * (total + total / 2 + 64));
    *found_index_io = found_index;
    *capacity_io = list_capacity;
    return true;
}

// Particles a chunk of the search takes: some tens of microseconds of work each.
#define NEIGHBORS_SEARCH_CHUNK 128u

struct GatherJob {
    PhysWorld *world;
    const NeighborGrid *grid;
    const SearchBoxes *boxes;
    const CellTable *table;
    NearOnSheet sheet;
    const PhysParticleEntry *particles;
    u32 n;
    f32 radius_sq;
    bool skin;
    u32 *offsets;  // per particle: where its list starts in its chunk's entries, then in the lists
    ChunkOutput *chunks;
    u32 *worker_used;  // per worker: entries its buffers hold so far
    u32 *chunk_base;   // per chunk: where its entries go in the lists
    PhysHandle *found;
    u32 *found_index;
};

// Particles [begin, end): each one's candidates, those within the radius kept, into the
// worker's buffers after what its earlier chunks found.
static void neighbors_gather_chunk(void *ctx, u32 worker, u32 begin, u32 end) {
    GatherJob *job = (GatherJob *)ctx;
    PhysWorld *world = job->world;
    const PhysParticleEntry *particles = job->particles;
    const u32 n = job->n;
    u32 *candidates =
        (u32 *)world->step.worker_buffers[worker * PHYS_WORKER_BUFFER_COUNT + PHYS_WORKER_BUFFER_CANDIDATES]
            .data;
    u32 *near_mark =
        (u32 *)world->step.worker_buffers[worker * PHYS_WORKER_BUFFER_COUNT + PHYS_WORKER_BUFFER_NEAR_MARK]
            .data;
    const u32 used = job->worker_used[worker];
    u64 capacity =
        world->step.worker_buffers[worker * PHYS_WORKER_BUFFER_COUNT + PHYS_WORKER_BUFFER_FOUND_INDEX].bytes /
        sizeof(u32);
    if (capacity < 64) capacity = 64;
    // Kept: the buffers hold the worker's earlier chunks.
    u32 *found_index = (u32 *)phys_worker_buffer(world, worker, PHYS_WORKER_BUFFER_FOUND_INDEX,
                                                 sizeof(u32) * capacity, true);
    PhysHandle *found = nullptr;
    if (!job->skin)
        found = (PhysHandle *)phys_worker_buffer(world, worker, PHYS_WORKER_BUFFER_FOUND,
                                                 sizeof(PhysHandle) * capacity, true);
    u32 total = used;
    for (u32 m = begin; m < end; m++) {
        const u32 first = total;
        job->offsets[m] = first - used;
        u32 count = neighbors_candidates(*job->grid, *job->boxes, *job->table, m, n, candidates);
        if (count > n) count = n;  // the candidate buffer holds n entries
        if ((u64)total + count > capacity) {
            while ((u64)total + count > capacity) capacity *= 2;
            found_index = (u32 *)phys_worker_buffer(world, worker, PHYS_WORKER_BUFFER_FOUND_INDEX,
                                                    sizeof(u32) * capacity, true);
            if (!job->skin)
                found = (PhysHandle *)phys_worker_buffer(world, worker, PHYS_WORKER_BUFFER_FOUND,
                                                         sizeof(PhysHandle) * capacity, true);
        }
        total = neighbors_keep_close(particles, m, particles[m].position, job->radius_sq, candidates, count,
                                     total, found_index);
        // Lists with a skin are made again at moments the particles' motion decides, and
        // kept from one step to the next: in index order, each neighbour once, the pairs
        // are resolved alike whenever the lists were made.
        drop_near_on_sheet(job->sheet, m, near_mark, first, &total, found_index, job->skin);
        // Handles for the kept entries only: most candidates are passed over.
        if (!job->skin)
            for (u32 k = first; k < total; k++) found[k] = particles[found_index[k]].shape;
    }
    job->chunks[begin / NEIGHBORS_SEARCH_CHUNK] = ChunkOutput{worker, used, total - used};
    job->worker_used[worker] = total;
}

// A chunk's entries into the lists, in chunk order.
static void neighbors_gather_place(void *ctx, u32 begin, u32 end) {
    GatherJob *job = (GatherJob *)ctx;
    const u32 k = begin / NEIGHBORS_SEARCH_CHUNK;
    const ChunkOutput c = job->chunks[k];
    const u32 base = job->chunk_base[k];
    const PhysStepBuffer *buffers = job->world->step.worker_buffers + c.worker * PHYS_WORKER_BUFFER_COUNT;
    memcpy(job->found_index + base, (const u32 *)buffers[PHYS_WORKER_BUFFER_FOUND_INDEX].data + c.first,
           sizeof(u32) * c.count);
    if (!job->skin)
        memcpy(job->found + base, (const PhysHandle *)buffers[PHYS_WORKER_BUFFER_FOUND].data + c.first,
               sizeof(PhysHandle) * c.count);
    for (u32 m = begin; m < end; m++) job->offsets[m] += base;
}

// Lists by particle: each particle's candidates from the cells of its search box, those
// within the radius kept. Chunks of particles search on the world's threads, each into
// its thread's buffers; their lists are then put one after another in particle order,
// the same lists whatever thread found them. Returns the lists' total; the buffers may
// have grown.
static u32 neighbors_gather(PhysWorld *world, u32 n, f32 radius, f32 cell, f32 skin, u32 *offsets,
                            PhysHandle **found_io, u32 **found_index_io, u64 *capacity_io) {
    const PhysParticleEntry *particles = world->step.particles;
    const NeighborGrid grid = neighbors_sort_grid(world, n, cell);
    const SearchBoxes boxes = neighbors_search_boxes(world, n, radius, cell);
    // Whole buckets are copied and the cap of n applied after each one, so the buffer
    // needs room for n plus the largest bucket.
    u32 largest = 0;
    for (u32 b = 0; b < grid.bucket_count; b++) {
        u32 size = grid.start[b + 1] - grid.start[b];
        largest = size > largest ? size : largest;
    }
    const CellTable table = neighbors_cell_table(world, grid, boxes, n, largest, radius, cell);
    const NearOnSheet sheet = near_on_sheet(world, n);
    phys_worker_buffers_reserve(world);
    const u32 threads = phys_world_threads(world);
    for (u32 w = 0; w < threads; w++) {
        phys_worker_buffer(world, w, PHYS_WORKER_BUFFER_CANDIDATES, sizeof(u32) * ((u64)n + largest + 16));
        u32 *near_mark =
            (u32 *)phys_worker_buffer(world, w, PHYS_WORKER_BUFFER_NEAR_MARK, sizeof(u32) * (u64)n);
        memset(near_mark, 0, sizeof(u32) * (u64)n);
    }
    const u32 chunk_count = phys_parallel_chunk_count(n, NEIGHBORS_SEARCH_CHUNK);
    GatherJob job{};
    job.world = world;
    job.grid = &grid;
    job.boxes = &boxes;
    job.table = &table;
    job.sheet = sheet;
    job.particles = particles;
    job.n = n;
    job.radius_sq = radius * radius;
    job.skin = skin > 0.0f;
    job.offsets = offsets;
    job.chunks = arena_push_array<ChunkOutput>(world->frame_arena, chunk_count);
    job.worker_used = arena_push_array_zero<u32>(world->frame_arena, threads);
    job.chunk_base = arena_push_array<u32>(world->frame_arena, chunk_count);
    phys_parallel_for_workers(world->threads, n, NEIGHBORS_SEARCH_CHUNK, neighbors_gather_chunk, &job);

    u64 total = 0;
    for (u32 k = 0; k < chunk_count; k++) {
        job.chunk_base[k] = (u32)total;
        total += job.chunks[k].count;
    }
    u64 capacity = *capacity_io;
    PhysHandle *found = *found_io;
    u32 *found_index = *found_index_io;
    const u64 most = worker_output_most(world, PHYS_WORKER_BUFFER_FOUND_INDEX, sizeof(u32));
    if (total + 1 > capacity || most > capacity) {
        while (total + 1 > capacity) capacity *= 2;
        if (capacity < most) capacity = most;
        found = (PhysHandle *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEIGHBOR_HANDLES,
                                               sizeof(PhysHandle) * capacity);
        found_index = (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEIGHBOR_INDEX, sizeof(u32) * capacity);
    }
    job.found = found;
    job.found_index = found_index;
    phys_parallel_for(world->threads, n, NEIGHBORS_SEARCH_CHUNK, neighbors_gather_place, &job);
    // Which thread takes which particles varies from build to build: each thread's buffers
    // hold the whole lists, so that none grows again when it happens to take more.
    capacity = world->step.buffers[PHYS_STEP_BUFFER_NEIGHBOR_INDEX].bytes / sizeof(u32);
    phys_worker_buffers_match(world, PHYS_WORKER_BUFFER_FOUND_INDEX, sizeof(u32) * capacity);
    if (!job.skin) phys_worker_buffers_match(world, PHYS_WORKER_BUFFER_FOUND, sizeof(PhysHandle) * capacity);
    *found_io = found;
    *found_index_io = found_index;
    *capacity_io = capacity;
    return (u32)total;
}

bool phys_neighbors_keep(PhysWorld *world, f32 dt) {
    PhysStepScratch *step = &world->step;
    const u32 n = step->particle_count;
    if (step->neighbors_kept_version != world->topology_version + 1 || n == 0) return false;
    if (step->neighbors.particle_count != n || step->neighbor_index_of != step->neighbors.handles)
        return false;
    if (step->neighbors_kept_radius_largest != step->particle_radius_largest) return false;
    // Only where a build now would make lists with a skin too.
    f32 skin;
    neighbors_motion_radius(world, dt, neighbors_search_radius(world, dt), &skin);
    if (!(skin > 0.0f)) return false;
    PhysParticleEntry *made = (PhysParticleEntry *)step->buffers[PHYS_STEP_BUFFER_NEIGHBOR_MADE_AT].data;
    for (u32 m = 0; m < n; m++)
        if (made[m].shape != step->particles[m].shape) return false;
    step->particles = made;
    return true;
}

void phys_neighbors_forget(PhysWorld *world) { world->step.neighbors_kept_version = 0; }

void phys_world_build_neighbors(PhysWorld *world, f32 dt) {
    u32 n = world->step.particle_count;
    PhysNeighborLists *nl = &world->step.neighbors;
    world->step.neighbors_kept_version = 0;
    if (n == 0) {
        *nl = PhysNeighborLists{};
        world->step.neighbor_skin = 0.0f;
        world->step.near_pairs_valid = 0;
        return;
    }
    const PhysParticleEntry *particles = world->step.particles;
    f32 skin;
    const f32 radius = neighbors_motion_radius(world, dt, neighbors_search_radius(world, dt), &skin);
    world->step.neighbor_skin = skin;
    const f32 cell = neighbors_cell_size(world, radius, skin);

    // Gather, straight into the buffers the lists keep until the next step.
    u32 *offsets =
        (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEIGHBOR_OFFSETS, sizeof(u32) * ((u64)n + 1));
    u64 capacity = world->step.buffers[PHYS_STEP_BUFFER_NEIGHBOR_HANDLES].bytes / sizeof(PhysHandle);
    if (capacity < 64) capacity = 64;
    PhysHandle *found = (PhysHandle *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEIGHBOR_HANDLES,
                                                       sizeof(PhysHandle) * capacity);
    u32 *found_index =
        (u32 *)phys_step_buffer(world, PHYS_STEP_BUFFER_NEIGHBOR_INDEX, sizeof(u32) * capacity);
    u32 total = 0;
    if (skin > 0.0f &&
        neighbors_pairs_by_cells(world, n, radius, cell, offsets, &found_index, &capacity, &total)) {
        found = (PhysHandle *)world->step.buffers[PHYS_STEP_BUFFER_NEIGHBOR_HANDLES].data;
    } else {
        total = neighbors_gather(world, n, radius, cell, skin, offsets, &found, &found_index, &capacity);
        offsets[n] = total;
        if (skin > 0.0f) {
            neighbors_order(world, n, offsets, found_index);
            for (u32 k = 0; k < total; k++) found[k] = particles[found_index[k]].shape;
        }
    }

    PhysHandle *handles = found;
    world->diagnostics.neighbor_builds++;
    if (skin > 0.0f) {
        neighbors_move_regions(world, n, radius);
        PhysParticleEntry *made = (PhysParticleEntry *)phys_step_buffer(
            world, PHYS_STEP_BUFFER_NEIGHBOR_MADE_AT, sizeof(PhysParticleEntry) * (u64)n);
        if (made != particles) memcpy(made, particles, sizeof(PhysParticleEntry) * (u64)n);
        world->step.neighbors_kept_version = world->topology_version + 1;
        world->step.neighbors_kept_radius_largest = world->step.particle_radius_largest;
    }
    world->step.neighbor_index = found_index;
    world->step.neighbor_index_of = handles;
    world->step.neighbor_search_radius = radius;
    world->step.near_pairs_valid = 0;
    nl->offsets = offsets;
    nl->particle_count = n;
    nl->handles = handles;
    nl->total = total;
}
