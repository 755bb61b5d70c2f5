// Convex polyhedron collision: separating-axis tests and the single averaged contact
// point built from the two touching faces.
#pragma once

#include "physics/physics_collision.h"

// A face polygon holds at most this many vertices; larger faces are a content error.
#define PHYS_FACE_MAX_VERTICES 10u

// The three tests of the dispatch table. Each returns 1 when no axis separates the
// shapes, with `contact` holding the axis of least penetration (from A towards B), its
// depth and the supporting faces (offsets into `face_indices`; for a sphere, 1 means the
// point on the side facing along the normal and 0 the opposite side).
u32 phys_sat_sphere_polyhedron(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                               PhysShape *shape_b);
u32 phys_sat_polyhedron_sphere(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                               PhysShape *shape_b);
u32 phys_sat_polyhedron_polyhedron(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                                   PhysShape *shape_b);

// Face axes of one polyhedron with its projections on them, reused across the pairs of
// one pass while the polyhedron's pose stays bit-for-bit the same. Same result as
// phys_sat_polyhedron_sphere; polyhedra with more faces than the cache holds take that path.
#define PHYS_POLY_AXIS_CACHE_FACES 32u
struct PhysPolyAxisCache;
PhysPolyAxisCache *phys_poly_axis_cache_create(Arena *arena);
u32 phys_sat_polyhedron_sphere_cached(PhysPolyAxisCache *cache, PhysContact *contact, PhysBody *body_a,
                                      PhysBody *body_b, PhysShape *shape_a, PhysShape *shape_b);

// Exchanges the roles of A and B in a test result: the normal turns round, the faces
// swap, and sphere side selectors flip so they still name the touching side.
void phys_contact_swap(PhysContact *contact, const PhysShape *new_a, const PhysShape *new_b);

// Builds the averaged contact point of a test result and resolves it as a point contact.
// Pushes nothing when no point survives clipping.
void phys_polyhedron_contact(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                             PhysShape *shape_b, PhysWorld *world, f32 alpha_factor, f32 static_friction,
                             f32 dynamic_friction);
