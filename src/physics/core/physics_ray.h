// Ray queries against the world's collision shapes.
//
// A ray is an origin o and a direction d (any length); hits are reported as the ray
// parameter t of the point o + t d. Hit nodes live on the caller's arena.
#pragma once

#include "physics/core/physics_world.h"

struct PhysRayHit {
    PhysRayHit *next;
    PhysHandle shape;
    f32 t;
    u32 face;  // polyhedron: start of the face in face_indices; sphere: 0
};

// Newest hit first.
struct PhysRayHitList {
    Arena *arena;
    PhysRayHit *head;
    u32 count;
};

void phys_ray_hits_init(PhysRayHitList *list, Arena *arena);
void phys_ray_hits_push(PhysRayHitList *list, PhysHandle shape, f32 t, u32 face);
// Smallest t below the largest finite f32; among equal t the most recently pushed.
// Null when there is none.
PhysRayHit *phys_ray_hits_nearest(const PhysRayHitList *list);

// Appends every intersection of the ray with one shape (entry and exit alike).
void phys_ray_cast_shape(PhysWorld *world, const PhysShape *shape, PhysHandle shape_handle,
                         PhysRayHitList *hits, Vec3 o, Vec3 d);
// Every live shape that passes the filter (group in the low word, mask in the high word,
// the same test as phys_filter_test), in slot order.
void phys_ray_cast(PhysWorld *world, u64 filter, PhysRayHitList *hits, Vec3 o, Vec3 d);
