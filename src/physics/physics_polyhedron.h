// Convex polyhedron collision: separating-axis tests and the single averaged contact
// point built from the two touching faces.
#pragma once

#include <cfloat>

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

// Face axes of a polyhedron that cannot move during a pass (static, not rotating), with
// its projections on them, computed once for the pass: the sphere test below then gives
// the bits of phys_sat_polyhedron_sphere without re-checking the pose per pair.
struct PhysPolyFaces {
    u32 count;
    Vec3 axes[PHYS_POLY_AXIS_CACHE_FACES];
    f32 min[PHYS_POLY_AXIS_CACHE_FACES], max[PHYS_POLY_AXIS_CACHE_FACES];
    u32 min_face[PHYS_POLY_AXIS_CACHE_FACES], max_face[PHYS_POLY_AXIS_CACHE_FACES];
};
// False when the polyhedron has more faces than the record holds.
bool phys_poly_faces_prepare(PhysPolyFaces *faces, const PhysBody *body, const PhysShape *shape);

// phys_sat_polyhedron_sphere with the polyhedron as A, for a sphere at `centre`.
inline u32 phys_sat_poly_faces_sphere(const PhysPolyFaces *faces, PhysContact *contact, Vec3 centre, f32 radius) {
    f32 best_depth = FLT_MAX;
    Vec3 best_normal{0, 0, 0};
    u32 best_face = 0;
    for (u32 f = 0; f < faces->count; f++) {
        Vec3 axis = faces->axes[f];
        f32 c = vec3_dot(centre, axis);
        f32 lo = -radius + c, hi = radius + c;
        // Written so that NaN projections count as separated.
        if (!(faces->max[f] >= lo && hi >= faces->min[f])) return 0;
        f32 d_forward = faces->max[f] - lo;
        f32 d_backward = hi - faces->min[f];
        bool forward = d_forward <= d_backward;
        f32 depth = forward ? d_forward : d_backward;
        if (depth < best_depth) {
            best_depth = depth;
            best_normal = forward ? axis : vec3_neg(axis);
            best_face = forward ? faces->max_face[f] : faces->min_face[f];
        }
    }
    if (best_depth == FLT_MAX) return 0;
    contact->normal = best_normal;
    contact->depth = best_depth;
    contact->face_a = best_face;
    contact->face_b = 0;
    return 1;
}

// Exchanges the roles of A and B in a test result: the normal turns round, the faces
// swap, and sphere side selectors flip so they still name the touching side.
void phys_contact_swap(PhysContact *contact, const PhysShape *new_a, const PhysShape *new_b);

// Builds the averaged contact point of a test result and resolves it as a point contact.
// Pushes nothing when no point survives clipping.
void phys_polyhedron_contact(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                             PhysShape *shape_b, PhysWorld *world, f32 alpha_factor, f32 static_friction,
                             f32 dynamic_friction);
