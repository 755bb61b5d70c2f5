// Particle spatial hash and per-step neighbour lists.
//
// The search runs once per step with a radius covering the longest travel the speed
// limit allows in a whole frame, so the pairs found hold for every substep and the
// narrow phase never searches again.
#include <cassert>
#include <cmath>

#include "common/common_thread.h"
#include "physics/physics_collision.h"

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

// ---- neighbour lists -----------------------------------------------------------

void phys_world_build_neighbors(PhysWorld *world, f32 dt) {
    u32 n = world->particle_count;
    PhysNeighborLists *nl = &world->neighbors;
    if (n == 0) {
        *nl = PhysNeighborLists{};
        return;
    }
    Arena *frame = world->frame_arena;
    const PhysParticleEntry *particles = world->particles;
    f32 c = world->particle_cell_size;

    // Grid: counting sort of particle indices by bucket.
    PhysParticleGrid *grid = &world->particle_grid;
    u32 bucket_count = 5u * n;
    HashModulo mod = hash_modulo_make(bucket_count);
    u32 *start = arena_push_array_zero<u32>(frame, (u64)bucket_count + 1);
    u32 *sorted = arena_push_array<u32>(frame, n);
    ScratchScope scratch(frame);
    u32 *bucket_of = arena_push_array<u32>(scratch.arena(), n);
    for (u32 m = 0; m < n; m++) {
        Vec3 p = particles[m].position;
        u32 b = hash_modulo(mod, phys_cell_hash(cell_coord(p.x / c), cell_coord(p.y / c), cell_coord(p.z / c)));
        bucket_of[m] = b;
        start[b]++;
    }
    u32 sum = 0;
    for (u32 b = 0; b < bucket_count; b++) {
        sum += start[b];
        start[b] = sum;
    }
    start[bucket_count] = n;
    // Walking forwards and filling each bucket from its end puts later particles first.
    for (u32 m = 0; m < n; m++) sorted[--start[bucket_of[m]]] = m;
    grid->arena = frame;
    grid->cell_size = c;
    grid->particle_count = n;
    grid->sorted = sorted;
    grid->bucket_count = bucket_count;
    grid->bucket_start = start;
    grid->candidates = arena_push_array<u32>(frame, (u64)n + 1);
    grid->candidate_count = 0;

    // Search radius: speed limit per substep times the substeps of one frame.
    f32 radius = 0.0f;
    if (world->speed_limit_length != 0.0f) {
        f32 sdt = dt / (f32)world->substeps;
        radius = world->speed_limit_factor * world->speed_limit_length / sdt * dt;
        // A negative length limits speed like its magnitude (the clamp squares it). A zero
        // or non-finite frame time gives no usable radius: fall back to the no-limit
        // search (coincident particles only) instead of a NaN cell range.
        radius = fabsf(radius);
        if (!(radius < INFINITY)) radius = 0.0f;
    }
    f32 radius_sq = radius * radius;

    // Gather. Neighbours go to scratch first: the total is unknown until the end.
    u32 *offsets = arena_push_array<u32>(frame, (u64)n + 1);
    u32 capacity = 8u * n < 64u ? 8u * n : 64u;
    u32 total = 0;
    PhysHandle *found = arena_push_array<PhysHandle>(scratch.arena(), capacity);
    u32 *candidates = grid->candidates;
    for (u32 m = 0; m < n; m++) {
        offsets[m] = total;
        Vec3 p = particles[m].position;
        i32 lo_x = cell_coord((p.x - radius) / c), hi_x = cell_coord((p.x + radius) / c);
        i32 lo_y = cell_coord((p.y - radius) / c), hi_y = cell_coord((p.y + radius) / c);
        i32 lo_z = cell_coord((p.z - radius) / c), hi_z = cell_coord((p.z + radius) / c);
        u32 count = 0;
        for (i64 x = lo_x; x <= hi_x && count < n; x++) {
            for (i64 y = lo_y; y <= hi_y && count < n; y++) {
                // The hash is linear in k before finalising: only the last term changes.
                u32 base = ((u32)x * kHashPrime + (u32)y) * kHashPrime + kHashOffset;
                for (i64 z = lo_z; z <= hi_z && count < n; z++) {
                    u32 b = hash_modulo(mod, hash_finalize(base + (u32)z));
                    for (u32 s = start[b], e = start[b + 1]; s < e && count < n; s++) candidates[count++] = sorted[s];
                }
            }
        }
        grid->candidate_count = count;
        for (u32 k = 0; k < count; k++) {
            u32 f = candidates[k];
            if (f >= m) continue;
            Vec3 d = vec3_sub(particles[f].position, p);
            if (!(vec3_dot(d, d) <= radius_sq)) continue;
            if (total == capacity) {
                PhysHandle *grown = arena_push_array<PhysHandle>(scratch.arena(), (u64)capacity * 2);
                memcpy(grown, found, sizeof(PhysHandle) * capacity);
                found = grown;
                capacity *= 2;
            }
            found[total++] = particles[f].shape;
        }
    }
    offsets[n] = total;

    PhysHandle *handles = arena_push_array<PhysHandle>(frame, total ? total : 1);
    memcpy(handles, found, sizeof(PhysHandle) * total);
    nl->offsets = offsets;
    nl->particle_count = n;
    nl->handles = handles;
    nl->total = total;
}
