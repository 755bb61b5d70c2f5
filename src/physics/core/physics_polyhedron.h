// Convex polyhedron collision: separating-axis tests and the single averaged contact
// point built from the two touching faces.
#pragma once

#include <cfloat>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "physics/collision/physics_collision.h"
#include "physics/core/physics_lane.h"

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
u32 phys_sat_polyhedron_polyhedron(PhysContact *contact, PhysBody *body_a, PhysBody *body_b,
                                   PhysShape *shape_a, PhysShape *shape_b);

// Face axes of one polyhedron with its projections on them, reused across the pairs of
// one pass while the polyhedron's pose stays bit-for-bit the same (a PhysPolyFaces, below,
// prepared again whenever the pose changes). Same result as phys_sat_polyhedron_sphere;
// polyhedra with more faces than the cache holds, and a B that is no sphere, take that path.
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

// A face's values as lanes of type F: from the prepared record, each made on the spot.
template <class F>
inline F lane_face_axis(const PhysPolyFaces &faces, u32 f, u32 axis, F) {
    return lane_splat(F{}, (&faces.axes[f].x)[axis]);
}
template <class F>
inline F lane_face_axis_neg(const PhysPolyFaces &faces, u32 f, u32 axis, F) {
    return lane_neg(lane_splat(F{}, (&faces.axes[f].x)[axis]));
}
// The polyhedron's interval on face axis f, its upper or lower end, and the supporting
// face at that end.
template <class F>
inline F lane_face_bound(const PhysPolyFaces &faces, u32 f, u32 upper, F) {
    return lane_splat(F{}, upper ? faces.max[f] : faces.min[f]);
}
template <class U>
inline U lane_face_support(const PhysPolyFaces &faces, u32 f, u32 upper, U) {
    return lane_splat(U{}, upper ? faces.max_face[f] : faces.min_face[f]);
}

#if defined(__SSE2__)
// The prepared faces with every value already in four lanes, for a loop that tests many
// groups of spheres against one still polyhedron: the lanes are made once, not per group.
struct PhysPolyFaces4 {
    u32 count;
    LaneF4 axis[PHYS_POLY_AXIS_CACHE_FACES][3], axis_neg[PHYS_POLY_AXIS_CACHE_FACES][3];
    LaneF4 bound[PHYS_POLY_AXIS_CACHE_FACES][2];  // lower, upper
    LaneU4 support[PHYS_POLY_AXIS_CACHE_FACES][2];
};
inline void phys_poly_faces4_make(PhysPolyFaces4 *out, const PhysPolyFaces &faces) {
    out->count = faces.count;
    for (u32 f = 0; f < faces.count; f++) {
        for (u32 a = 0; a < 3; a++) {
            out->axis[f][a] = lane_face_axis(faces, f, a, LaneF4{});
            out->axis_neg[f][a] = lane_face_axis_neg(faces, f, a, LaneF4{});
        }
        for (u32 upper = 0; upper < 2; upper++) {
            out->bound[f][upper] = lane_face_bound(faces, f, upper, LaneF4{});
            out->support[f][upper] = lane_face_support(faces, f, upper, LaneU4{});
        }
    }
}
inline LaneF4 lane_face_axis(const PhysPolyFaces4 &faces, u32 f, u32 axis, LaneF4) {
    return faces.axis[f][axis];
}
inline LaneF4 lane_face_axis_neg(const PhysPolyFaces4 &faces, u32 f, u32 axis, LaneF4) {
    return faces.axis_neg[f][axis];
}
inline LaneF4 lane_face_bound(const PhysPolyFaces4 &faces, u32 f, u32 upper, LaneF4) {
    return faces.bound[f][upper];
}
inline LaneU4 lane_face_support(const PhysPolyFaces4 &faces, u32 f, u32 upper, LaneU4) {
    return faces.support[f][upper];
}
#endif

// The face-axis test of a prepared polyhedron (A) against spheres, as a lane kernel: per
// lane, `alive` when no face axis separates, with the least penetration, its normal
// (from A towards the sphere) and A's supporting face. Stops once every lane is
// separated. Written so that NaN projections count as separated. `Faces` is the prepared
// record or, for four lanes, the same values already in lanes (PhysPolyFaces4).
template <class F, class M, class U>
struct LanePolySphere {
    M alive;
    F depth;
    F nx, ny, nz;
    U face;
};

template <class F, class M, class U, class Faces>
inline LanePolySphere<F, M, U> lane_poly_faces_sphere(const Faces &faces, F cx, F cy, F cz, F radius) {
    LanePolySphere<F, M, U> out;
    out.alive = lane_all(M{});
    out.depth = lane_splat(F{}, FLT_MAX);
    out.nx = out.ny = out.nz = F{};
    out.face = U{};
    const F neg_radius = lane_neg(radius);
    for (u32 f = 0; f < faces.count; f++) {
        const F ax = lane_face_axis(faces, f, 0, F{}), ay = lane_face_axis(faces, f, 1, F{});
        const F az = lane_face_axis(faces, f, 2, F{});
        const F c = cx * ax + cy * ay + cz * az;
        const F lo = neg_radius + c, hi = radius + c;
        const F mx = lane_face_bound(faces, f, 1, F{}), mn = lane_face_bound(faces, f, 0, F{});
        out.alive = lane_and(out.alive, lane_and(lane_ge(mx, lo), lane_ge(hi, mn)));
        if (!lane_any(out.alive)) return out;
        const F d_forward = mx - lo, d_backward = hi - mn;
        const M forward = lane_le(d_forward, d_backward);
        const F depth = lane_select(forward, d_forward, d_backward);
        const M take = lane_lt(depth, out.depth);
        out.depth = lane_select(take, depth, out.depth);
        out.nx = lane_select(take, lane_select(forward, ax, lane_face_axis_neg(faces, f, 0, F{})), out.nx);
        out.ny = lane_select(take, lane_select(forward, ay, lane_face_axis_neg(faces, f, 1, F{})), out.ny);
        out.nz = lane_select(take, lane_select(forward, az, lane_face_axis_neg(faces, f, 2, F{})), out.nz);
        const U face =
            lane_select(forward, lane_face_support(faces, f, 1, U{}), lane_face_support(faces, f, 0, U{}));
        out.face = lane_select(take, face, out.face);
    }
    out.alive = lane_and(out.alive, lane_ne(out.depth, lane_splat(F{}, FLT_MAX)));
    return out;
}

// phys_sat_polyhedron_sphere with the polyhedron as A, for a sphere at `centre`.
inline u32 phys_sat_poly_faces_sphere(const PhysPolyFaces *faces, PhysContact *contact, Vec3 centre,
                                      f32 radius) {
    const LanePolySphere<f32, bool, u32> r =
        lane_poly_faces_sphere<f32, bool, u32>(*faces, centre.x, centre.y, centre.z, radius);
    if (!r.alive) return 0;
    contact->normal = Vec3{r.nx, r.ny, r.nz};
    contact->depth = r.depth;
    contact->face_a = r.face;
    contact->face_b = 0;
    return 1;
}

// Exchanges the roles of A and B in a test result: the normal turns round, the faces
// swap, and sphere side selectors flip so they still name the touching side.
void phys_contact_swap(PhysContact *contact, const PhysShape *new_a, const PhysShape *new_b);

// Contact points of two polyhedra whose gap is below `margin`: the unit normal from A
// towards B and up to `max_points` pairs of points, on_a[i] on A and on_b[i] on B, apart
// along the normal only ((on_a - on_b) . normal is the point's depth, negative while
// open). Face contacts clip the incident face against the reference face; edge against
// edge gives one pair. Returns the count, 0 when farther apart than the margin.
// A sphere of `radius` whose centre moved from `from` to `to` in the polyhedron's frame
// of now: when the path starts outside and enters the polyhedron, the face it came in
// through (outward world normal, face offset) and how far `to` lies behind that face,
// pushed out by the radius. Returns 0 for a path that started inside or missed it.
u32 phys_swept_sphere_polyhedron(const PhysBody *body, const PhysShape *shape, Vec3 from, Vec3 to, f32 radius,
                                 Vec3 *normal, f32 *depth, u32 *face);

// How far `point` lies behind the polyhedron's face planes: the least distance to any of
// them, negative outside. A sphere's depth on the face axes is this plus its radius.
f32 phys_polyhedron_point_depth(const PhysBody *body, const PhysShape *shape, Vec3 point);

u32 phys_polyhedron_manifold(const PhysBody *ba, const PhysBody *bb, const PhysShape *sa, const PhysShape *sb,
                             f32 margin, Vec3 *normal, Vec3 *on_a, Vec3 *on_b, u32 max_points);

// Builds the averaged contact point of a test result and resolves it as a point contact.
// Pushes nothing when no point survives clipping.
void phys_polyhedron_contact(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                             PhysShape *shape_b, PhysWorld *world, f32 alpha_factor, f32 static_friction,
                             f32 dynamic_friction);
