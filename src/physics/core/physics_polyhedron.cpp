// Convex polyhedron collision: separating-axis tests on face normals (and, between two
// polyhedra, on face-edge x face-edge directions). A sphere's contact is its deepest
// point, resolved like any point contact; two polyhedra give the clipped points of their
// touching faces (or an edge's closest points) for the rigid contact points.
//
// Only face axes are tested against a sphere, so near an edge or a corner the sphere is
// treated as touching the nearest face plane. That keeps the test cheap and is accepted.
#include "physics/core/physics_polyhedron.h"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "common/common_thread.h"
#include "physics/debug/physics_debug.h"

// ---- projection ----------------------------------------------------------------

struct Interval {
    f32 min, max;
    u32 min_face, max_face;  // face offsets; for a sphere 0 (min side) and 1 (max side)
};

static Interval project_sphere(const PhysBody *body, const PhysShape *shape, Vec3 axis) {
    f32 centre = vec3_dot(body->position, axis);
    return Interval{-shape->radius + centre, shape->radius + centre, 0, 1};
}

// Vertices projected once per axis; faces then only compare. Larger vertex sets fall back
// to projecting per face, with the same products either way.
#define POLY_VERTEX_CACHE 64u

static Interval project_polyhedron(const PhysBody *body, const PhysShape *shape, Vec3 axis) {
    Vec3 a = quat_rotate(quat_conjugate(body->orientation), axis);
    const u32 fvc = shape->face_vertex_count;
    const u32 vertex_count = shape->vertex_count;
    f32 proj[POLY_VERTEX_CACHE];
    bool cached = vertex_count <= POLY_VERTEX_CACHE;
    if (cached)
        for (u32 v = 0; v < vertex_count; v++) proj[v] = vec3_dot(shape->vertices[v], a);
    Interval r{INFINITY, -INFINITY, 0, 0};
    f32 min_align = 0.0f, max_align = 0.0f;
    for (u32 f = 0; f < shape->face_count; f++) {
        u32 off = f * fvc;
        if (off + fvc > shape->face_index_count) break;
        f32 lo = INFINITY, hi = -INFINITY;
        for (u32 i = 0; i < fvc; i++) {
            u32 vi = shape->face_indices[off + i];
            assert(vi < vertex_count && "face index past the vertex list");
            if (vi >= vertex_count) continue;
            f32 p = cached ? proj[vi] : vec3_dot(shape->vertices[vi], a);
            lo = p < lo ? p : lo;
            hi = p > hi ? p : hi;
        }
        f32 align = fabsf(vec3_dot(shape->face_normals[f], a));
        // A face takes over an extreme it lowers (raises), or one it ties with while
        // facing the axis more squarely: that picks the face, not an edge-on neighbour.
        if (lo < r.min || (lo == r.min && align > min_align)) {
            r.min = lo;
            r.min_face = off;
            min_align = align;
        }
        if (hi > r.max || (hi == r.max && align > max_align)) {
            r.max = hi;
            r.max_face = off;
            max_align = align;
        }
    }
    f32 centre = vec3_dot(body->position, axis);
    r.min = r.min + centre;
    r.max = r.max + centre;
    return r;
}

static inline Interval project_shape(const PhysBody *body, const PhysShape *shape, Vec3 axis) {
    return shape->kind == PHYS_SHAPE_SPHERE ? project_sphere(body, shape, axis)
                                            : project_polyhedron(body, shape, axis);
}

// ---- axis test -----------------------------------------------------------------

struct SatBest {
    f32 depth;
    Vec3 normal;
    u32 face_a, face_b;
};

// Returns false when the intervals on `axis` are disjoint (the axis separates).
static inline bool sat_intervals(Interval ia, Interval ib, Vec3 axis, u32 kind_a, u32 kind_b, SatBest *best) {
    // Written so that NaN projections count as separated.
    if (!(ia.max >= ib.min && ib.max >= ia.min)) return false;
    f32 d_forward = ia.max - ib.min;  // B lies along +axis from A
    f32 d_backward = ib.max - ia.min;
    bool forward = d_forward <= d_backward;
    f32 depth = forward ? d_forward : d_backward;
    if (depth < best->depth) {
        best->depth = depth;
        best->normal = forward ? axis : vec3_neg(axis);
        best->face_a = forward ? ia.max_face : ia.min_face;
        best->face_b = forward ? ib.min_face : ib.max_face;
        // A sphere's side selector is relative to the recorded normal: A touches with its
        // side along the normal, B with the opposite side.
        if (kind_a == PHYS_SHAPE_SPHERE) best->face_a = 1;
        if (kind_b == PHYS_SHAPE_SPHERE) best->face_b = 0;
    }
    return true;
}

static bool sat_axis(const PhysBody *ba, const PhysBody *bb, const PhysShape *sa, const PhysShape *sb,
                     Vec3 axis, SatBest *best) {
    return sat_intervals(project_shape(ba, sa, axis), project_shape(bb, sb, axis), axis, sa->kind, sb->kind,
                         best);
}

static bool sat_face_axes(const PhysBody *owner, const PhysShape *owner_shape, const PhysBody *ba,
                          const PhysBody *bb, const PhysShape *sa, const PhysShape *sb, SatBest *best) {
    for (u32 f = 0; f < owner_shape->face_count; f++) {
        Vec3 axis = quat_rotate(owner->orientation, owner_shape->face_normals[f]);
        if (!sat_axis(ba, bb, sa, sb, axis, best)) return false;
    }
    return true;
}

static u32 sat_finish(PhysContact *contact, const SatBest &best) {
    contact->normal = best.normal;
    contact->depth = best.depth;
    contact->face_a = best.face_a;
    contact->face_b = best.face_b;
    return 1;
}

u32 phys_sat_sphere_polyhedron(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                               PhysShape *shape_b) {
    SatBest best{FLT_MAX, Vec3{0, 0, 0}, 0, 0};
    if (!sat_face_axes(body_b, shape_b, body_a, body_b, shape_a, shape_b, &best)) return 0;
    if (best.depth == FLT_MAX) return 0;  // no faces: nothing to collide with
    return sat_finish(contact, best);
}

u32 phys_sat_polyhedron_sphere(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                               PhysShape *shape_b) {
    SatBest best{FLT_MAX, Vec3{0, 0, 0}, 0, 0};
    if (!sat_face_axes(body_a, shape_a, body_a, body_b, shape_a, shape_b, &best)) return 0;
    if (best.depth == FLT_MAX) return 0;
    return sat_finish(contact, best);
}

// ---- cached face axes ----------------------------------------------------------

struct PhysPolyAxisCache {
    const PhysShape *shape;  // null: empty
    Vec3 position;           // pose the faces were prepared for
    Quat orientation;
    PhysPolyFaces faces;
};

PhysPolyAxisCache *phys_poly_axis_cache_create(Arena *arena) {
    PhysPolyAxisCache *cache = arena_push_array<PhysPolyAxisCache>(arena, 1);
    cache->shape = nullptr;
    return cache;
}

bool phys_poly_faces_prepare(PhysPolyFaces *faces, const PhysBody *body, const PhysShape *shape) {
    if (shape->face_count > PHYS_POLY_AXIS_CACHE_FACES) return false;
    faces->count = shape->face_count;
    for (u32 f = 0; f < shape->face_count; f++) {
        Vec3 axis = quat_rotate(body->orientation, shape->face_normals[f]);
        Interval r = project_polyhedron(body, shape, axis);
        faces->axes[f] = axis;
        faces->min[f] = r.min;
        faces->max[f] = r.max;
        faces->min_face[f] = r.min_face;
        faces->max_face[f] = r.max_face;
    }
    return true;
}

u32 phys_sat_polyhedron_sphere_cached(PhysPolyAxisCache *cache, PhysContact *contact, PhysBody *body_a,
                                      PhysBody *body_b, PhysShape *shape_a, PhysShape *shape_b) {
    if (shape_a->face_count > PHYS_POLY_AXIS_CACHE_FACES || shape_b->kind != PHYS_SHAPE_SPHERE)
        return phys_sat_polyhedron_sphere(contact, body_a, body_b, shape_a, shape_b);
    // The axes and the polyhedron's intervals depend only on its pose and geometry, and
    // the geometry does not change inside one pass: prepare again when the pose bits differ.
    if (cache->shape != shape_a || memcmp(&cache->position, &body_a->position, sizeof(Vec3)) != 0 ||
        memcmp(&cache->orientation, &body_a->orientation, sizeof(Quat)) != 0) {
        cache->shape = shape_a;
        cache->position = body_a->position;
        cache->orientation = body_a->orientation;
        phys_poly_faces_prepare(&cache->faces, body_a, shape_a);
    }
    return phys_sat_poly_faces_sphere(&cache->faces, contact, body_b->position, shape_b->radius);
}

// Calls fn(v0, v1) for every edge of every face, in face order and around each face
// (an edge two faces share comes twice), skipping indices past the vertex list.
template <typename Fn>
static inline void polyhedron_for_each_edge(const PhysShape *shape, Fn fn) {
    const u32 fvc = shape->face_vertex_count;
    for (u32 f = 0; f < shape->face_count; f++) {
        u32 off = f * fvc;
        if (off + fvc > shape->face_index_count) break;
        for (u32 i = 0; i < fvc; i++) {
            u32 v0 = shape->face_indices[off + i], v1 = shape->face_indices[off + (i + 1) % fvc];
            if (v0 >= shape->vertex_count || v1 >= shape->vertex_count) continue;
            fn(v0, v1);
        }
    }
}

// World-frame edge vectors of every face, in face order and around each face.
static u32 polyhedron_edges(const PhysBody *body, const PhysShape *shape, Vec3 *out) {
    u32 count = 0;
    polyhedron_for_each_edge(shape, [&](u32 v0, u32 v1) {
        out[count++] = quat_rotate(body->orientation, vec3_sub(shape->vertices[v1], shape->vertices[v0]));
    });
    return count;
}

u32 phys_sat_polyhedron_polyhedron(PhysContact *contact, PhysBody *body_a, PhysBody *body_b,
                                   PhysShape *shape_a, PhysShape *shape_b) {
    SatBest best{FLT_MAX, Vec3{0, 0, 0}, 0, 0};
    if (!sat_face_axes(body_a, shape_a, body_a, body_b, shape_a, shape_b, &best)) return 0;
    if (!sat_face_axes(body_b, shape_b, body_a, body_b, shape_a, shape_b, &best)) return 0;
    ScratchScope scratch;
    Vec3 *edges_a =
        arena_push_array<Vec3>(scratch.arena(), (u64)shape_a->face_count * shape_a->face_vertex_count + 1);
    Vec3 *edges_b =
        arena_push_array<Vec3>(scratch.arena(), (u64)shape_b->face_count * shape_b->face_vertex_count + 1);
    u32 count_a = polyhedron_edges(body_a, shape_a, edges_a);
    u32 count_b = polyhedron_edges(body_b, shape_b, edges_b);
    // Shared edges come once per face: they are tested twice, which is harmless.
    for (u32 i = 0; i < count_a; i++) {
        for (u32 j = 0; j < count_b; j++) {
            Vec3 axis = vec3_cross(edges_a[i], edges_b[j]);
            f32 len2 = vec3_dot(axis, axis);
            if (len2 <= 1.1920929e-7f) continue;  // near-parallel edges give no direction
            f32 len = sqrtf(len2);
            axis = Vec3{axis.x / len, axis.y / len, axis.z / len};
            if (!sat_axis(body_a, body_b, shape_a, shape_b, axis, &best)) return 0;
        }
    }
    if (best.depth == FLT_MAX) return 0;
    return sat_finish(contact, best);
}

void phys_contact_swap(PhysContact *contact, const PhysShape *new_a, const PhysShape *new_b) {
    contact->normal = vec3_neg(contact->normal);
    Vec3 r = contact->r_a;
    contact->r_a = contact->r_b;
    contact->r_b = r;
    u32 fa = contact->face_b, fb = contact->face_a;
    if (new_a->kind == PHYS_SHAPE_SPHERE) fa = 1 - (fa != 0);
    if (new_b->kind == PHYS_SHAPE_SPHERE) fb = 1 - (fb != 0);
    contact->face_a = fa;
    contact->face_b = fb;
}

// ---- contact point -------------------------------------------------------------

// Clipping a polygon by one plane adds at most one point, so the incident polygon never
// grows past its own size plus the reference polygon's edge count.
#define CLIP_MAX (2u * PHYS_FACE_MAX_VERTICES + 4u)

struct FacePolygon {
    Vec3 points[PHYS_FACE_MAX_VERTICES];
    u32 count;
    Vec3 normal;  // facing the other body
};

// `normal` is the polygon's own normal (facing the other body); a sphere's single point
// is its centre -/+ radius along the contact normal `n`, by its side selector.
static void build_polygon(FacePolygon *poly, const PhysBody *body, const PhysShape *shape, u32 face, Vec3 n,
                          Vec3 normal) {
    poly->normal = normal;
    poly->count = 0;
    if (shape->kind == PHYS_SHAPE_SPHERE) {
        poly->points[0] = vec3_madd(body->position, n, face == 0 ? -shape->radius : shape->radius);
        poly->count = 1;
        return;
    }
    u32 fvc = shape->face_vertex_count;
    assert(fvc <= PHYS_FACE_MAX_VERTICES && "face polygon larger than 10 vertices");
    if (fvc > PHYS_FACE_MAX_VERTICES) fvc = PHYS_FACE_MAX_VERTICES;
    if ((u64)face + fvc > shape->face_index_count) return;
    for (u32 i = 0; i < fvc; i++) {
        u32 vi = shape->face_indices[face + i];
        if (vi >= shape->vertex_count) return;
        poly->points[poly->count++] =
            vec3_add(quat_rotate(body->orientation, shape->vertices[vi]), body->position);
    }
}

// Inward normals of a polygon's side planes: the edge crossed with the polygon normal,
// turned towards the centroid so the face winding does not matter.
static void side_planes(const FacePolygon *ref, Vec3 *inward) {
    Vec3 centroid{0, 0, 0};
    for (u32 i = 0; i < ref->count; i++) centroid = vec3_add(centroid, ref->points[i]);
    centroid = vec3_scale(centroid, 1.0f / (f32)ref->count);
    for (u32 i = 0; i < ref->count; i++) {
        Vec3 p0 = ref->points[i], p1 = ref->points[(i + 1) % ref->count];
        Vec3 s = vec3_cross(vec3_sub(p1, p0), ref->normal);
        if (vec3_dot(vec3_sub(centroid, p0), s) < 0.0f) s = vec3_neg(s);
        inward[i] = s;
    }
}

// Sutherland-Hodgman against every side plane of `ref`. Returns the clipped count, or 0
// when fewer than three points remain after any plane.
static u32 clip_polygon(const FacePolygon *ref, const FacePolygon *incident, Vec3 *out) {
    Vec3 inward[PHYS_FACE_MAX_VERTICES];
    side_planes(ref, inward);
    Vec3 buf[2][CLIP_MAX];
    u32 count = incident->count;
    for (u32 i = 0; i < count; i++) buf[0][i] = incident->points[i];
    u32 cur = 0;
    for (u32 e = 0; e < ref->count; e++) {
        const Vec3 *in = buf[cur];
        Vec3 *next = buf[cur ^ 1];
        u32 out_count = 0;
        Vec3 origin = ref->points[e], s = inward[e];
        for (u32 i = 0; i < count; i++) {
            Vec3 p = in[i], q = in[(i + 1) % count];
            f32 dp = vec3_dot(vec3_sub(p, origin), s);
            f32 dq = vec3_dot(vec3_sub(q, origin), s);
            if (dp >= 0.0f && out_count < CLIP_MAX) next[out_count++] = p;
            if ((dp >= 0.0f) != (dq >= 0.0f) && out_count < CLIP_MAX) {
                f32 t = dp / (dp - dq);
                next[out_count++] = vec3_madd(p, vec3_sub(q, p), t);
            }
        }
        assert(out_count < CLIP_MAX);
        count = out_count;
        cur ^= 1;
        if (count < 3) return 0;
    }
    for (u32 i = 0; i < count; i++) out[i] = buf[cur][i];
    return count;
}

// Clips the segment incident->points[0..1] against the side planes of `ref`.
static u32 clip_segment(const FacePolygon *ref, const FacePolygon *incident, Vec3 *out) {
    Vec3 inward[PHYS_FACE_MAX_VERTICES];
    side_planes(ref, inward);
    Vec3 p = incident->points[0], q = incident->points[1];
    for (u32 e = 0; e < ref->count; e++) {
        f32 dp = vec3_dot(vec3_sub(p, ref->points[e]), inward[e]);
        f32 dq = vec3_dot(vec3_sub(q, ref->points[e]), inward[e]);
        if (dp < 0.0f && dq < 0.0f) return 0;
        if (dp < 0.0f || dq < 0.0f) {
            Vec3 x = vec3_madd(p, vec3_sub(q, p), dp / (dp - dq));
            if (dp < 0.0f)
                p = x;
            else
                q = x;
        }
    }
    out[0] = p;
    out[1] = q;
    return 2;
}

// The overlay's batches are large: keep them out of the contact function's frame.
[[gnu::noinline]] static void debug_polygons(PhysDebugState *dbg, const FacePolygon *pa,
                                             const FacePolygon *pb) {
    PhysDebugLineBatch lines;
    phys_debug_lines_begin(&lines, dbg);
    const FacePolygon *polys[2] = {pa, pb};
    const PhysDebugColour colours[2] = {{0, 1, 1}, {1, 0, 1}};
    for (u32 k = 0; k < 2; k++)
        for (u32 i = 0; i < polys[k]->count; i++)
            phys_debug_line(&lines, polys[k]->points[i], polys[k]->points[(i + 1) % polys[k]->count],
                            colours[k]);
    phys_debug_lines_end(&lines);
}

// Clipped points: green when behind the reference plane (kept), red otherwise.
[[gnu::noinline]] static void debug_clip_points(PhysDebugState *dbg, const Vec3 *points, const f32 *behind,
                                                u32 count) {
    PhysDebugPointBatch batch;
    phys_debug_points_begin(&batch, dbg);
    for (u32 i = 0; i < count; i++)
        phys_debug_point(&batch, points[i],
                         behind[i] > 0.0f ? PhysDebugColour{0, 1, 0} : PhysDebugColour{1, 0, 0},
                         dbg->contact_point_size);
    phys_debug_points_end(&batch);
}

void phys_polyhedron_contact(PhysContact *contact, PhysBody *body_a, PhysBody *body_b, PhysShape *shape_a,
                             PhysShape *shape_b, PhysWorld *world, f32 alpha_factor, f32 static_friction,
                             f32 dynamic_friction) {
    const Vec3 n = contact->normal;
    PhysDebugState *dbg = phys_debug_state();
    bool draw = dbg && dbg->draw_polyhedron_contacts;
    // Only the sphere's point matters; the face is built for drawing only.
    if (shape_a->kind != PHYS_SHAPE_SPHERE && shape_b->kind != PHYS_SHAPE_SPHERE) return;
    FacePolygon pa, pb;
    pa.count = pb.count = 0;
    if (draw || shape_a->kind == PHYS_SHAPE_SPHERE)
        build_polygon(&pa, body_a, shape_a, contact->face_a, n, n);
    if (draw || shape_b->kind == PHYS_SHAPE_SPHERE)
        build_polygon(&pb, body_b, shape_b, contact->face_b, n, vec3_neg(n));
    if (draw) debug_polygons(dbg, &pa, &pb);
    // The sphere's deepest point, and the point `depth` back along the normal on the other body.
    Vec3 on_a, on_b;
    if (shape_a->kind == PHYS_SHAPE_SPHERE) {
        on_a = pa.points[0];
        on_b = vec3_madd(pa.points[0], n, -contact->depth);
    } else {
        on_b = pb.points[0];
        on_a = vec3_madd(pb.points[0], n, contact->depth);
    }
    PhysContact resolved = *contact;
    resolved.r_a = vec3_sub(on_a, body_a->position);
    resolved.r_b = vec3_sub(on_b, body_b->position);
    phys_point_contact(world, body_a, body_b, &resolved, alpha_factor, static_friction, dynamic_friction);
}

// ---- contact points with a margin ----------------------------------------------

// One axis of the margin test: the overlap of the two shapes along `axis` (negative: the
// gap), with the faces reaching furthest towards each other. False when the gap exceeds
// the margin (or a projection is NaN).
static bool margin_axis(const PhysBody *ba, const PhysBody *bb, const PhysShape *sa, const PhysShape *sb,
                        Vec3 axis, f32 margin, SatBest *best) {
    Interval ia = project_shape(ba, sa, axis), ib = project_shape(bb, sb, axis);
    if (!(ia.max + margin >= ib.min && ib.max + margin >= ia.min)) return false;
    f32 d_forward = ia.max - ib.min, d_backward = ib.max - ia.min;
    bool forward = d_forward <= d_backward;
    f32 depth = forward ? d_forward : d_backward;
    if (depth < best->depth) {
        best->depth = depth;
        best->normal = forward ? axis : vec3_neg(axis);
    }
    return true;
}

// The face of `shape` whose world normal points most along `dir`.
static u32 face_most_along(const PhysBody *body, const PhysShape *shape, Vec3 dir) {
    Vec3 local = quat_rotate_inverse(body->orientation, dir);
    u32 best = 0;
    f32 best_dot = -INFINITY;
    for (u32 f = 0; f < shape->face_count; f++) {
        f32 d = vec3_dot(shape->face_normals[f], local);
        if (d > best_dot) {
            best_dot = d;
            best = f;
        }
    }
    return best * shape->face_vertex_count;
}

// The edge of `shape` reaching furthest along `dir` (both ends counted), in world frame.
static void edge_most_along(const PhysBody *body, const PhysShape *shape, Vec3 dir, Vec3 *p0, Vec3 *p1) {
    Vec3 local = quat_rotate_inverse(body->orientation, dir);
    f32 best = -INFINITY;
    u32 e0 = 0, e1 = 0;
    polyhedron_for_each_edge(shape, [&](u32 v0, u32 v1) {
        f32 s = vec3_dot(shape->vertices[v0], local) + vec3_dot(shape->vertices[v1], local);
        if (s > best) {
            best = s;
            e0 = v0;
            e1 = v1;
        }
    });
    *p0 = vec3_add(body->position, quat_rotate(body->orientation, shape->vertices[e0]));
    *p1 = vec3_add(body->position, quat_rotate(body->orientation, shape->vertices[e1]));
}

// Closest points of segments p0-p1 and q0-q1.
static void segments_closest(Vec3 p0, Vec3 p1, Vec3 q0, Vec3 q1, Vec3 *on_p, Vec3 *on_q) {
    Vec3 d1 = vec3_sub(p1, p0), d2 = vec3_sub(q1, q0), r = vec3_sub(p0, q0);
    f32 a = vec3_dot(d1, d1), e = vec3_dot(d2, d2), f = vec3_dot(d2, r);
    f32 s = 0.0f, t = 0.0f;
    if (a > 0.0f && e > 0.0f) {
        f32 c = vec3_dot(d1, r), b = vec3_dot(d1, d2);
        f32 denom = a * e - b * b;
        s = denom > 0.0f ? (b * f - c * e) / denom : 0.0f;
        s = s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
        t = (b * s + f) / e;
        if (t < 0.0f) {
            t = 0.0f;
            s = -c / a;
        } else if (t > 1.0f) {
            t = 1.0f;
            s = (b - c) / a;
        }
        s = s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
    }
    *on_p = vec3_madd(p0, d1, s);
    *on_q = vec3_madd(q0, d2, t);
}

u32 phys_polyhedron_manifold(const PhysBody *ba, const PhysBody *bb, const PhysShape *sa, const PhysShape *sb,
                             f32 margin, Vec3 *normal, Vec3 *on_a, Vec3 *on_b, u32 max_points) {
    if (sa->kind != PHYS_SHAPE_POLYHEDRON || sb->kind != PHYS_SHAPE_POLYHEDRON || max_points == 0) return 0;
    SatBest face_a{FLT_MAX, Vec3{0, 0, 0}, 0, 0}, face_b = face_a, edge = face_a;
    for (u32 f = 0; f < sa->face_count; f++)
        if (!margin_axis(ba, bb, sa, sb, quat_rotate(ba->orientation, sa->face_normals[f]), margin, &face_a))
            return 0;
    for (u32 f = 0; f < sb->face_count; f++)
        if (!margin_axis(ba, bb, sa, sb, quat_rotate(bb->orientation, sb->face_normals[f]), margin, &face_b))
            return 0;
    ScratchScope scratch;
    Vec3 *edges_a = arena_push_array<Vec3>(scratch.arena(), (u64)sa->face_count * sa->face_vertex_count + 1);
    Vec3 *edges_b = arena_push_array<Vec3>(scratch.arena(), (u64)sb->face_count * sb->face_vertex_count + 1);
    u32 count_a = polyhedron_edges(ba, sa, edges_a), count_b = polyhedron_edges(bb, sb, edges_b);
    for (u32 i = 0; i < count_a; i++) {
        for (u32 j = 0; j < count_b; j++) {
            Vec3 axis = vec3_cross(edges_a[i], edges_b[j]);
            f32 len2 = vec3_dot(axis, axis);
            if (len2 <= 1e-6f * vec3_dot(edges_a[i], edges_a[i]) * vec3_dot(edges_b[j], edges_b[j])) continue;
            axis = vec3_scale(axis, 1.0f / sqrtf(len2));
            if (!margin_axis(ba, bb, sa, sb, axis, margin, &edge)) return 0;
        }
    }
    if (face_a.depth == FLT_MAX || face_b.depth == FLT_MAX) return 0;
    // Faces are preferred over edges, and A's faces over B's, unless the other is clearly
    // shallower: a stack then keeps one reference face from step to step instead of
    // switching between nearly equal axes.
    f32 tolerance = 0.02f * (sa->radius < sb->radius ? sa->radius : sb->radius) + 0.1f * margin;
    bool ref_is_a = face_a.depth <= face_b.depth + tolerance;
    const SatBest &face = ref_is_a ? face_a : face_b;
    if (edge.depth + tolerance < face.depth) {
        Vec3 n = edge.normal, pa0, pa1, pb0, pb1;
        edge_most_along(ba, sa, n, &pa0, &pa1);
        edge_most_along(bb, sb, vec3_neg(n), &pb0, &pb1);
        segments_closest(pa0, pa1, pb0, pb1, &on_a[0], &on_b[0]);
        // Keep the two points apart along the normal only, by the axis's overlap.
        Vec3 mid = vec3_scale(vec3_add(on_a[0], on_b[0]), 0.5f);
        on_a[0] = vec3_madd(mid, n, 0.5f * edge.depth);
        on_b[0] = vec3_madd(mid, n, -0.5f * edge.depth);
        *normal = n;
        return 1;
    }
    Vec3 n = face.normal;  // from A towards B
    const PhysBody *ref_body = ref_is_a ? ba : bb;
    const PhysShape *ref_shape = ref_is_a ? sa : sb;
    const PhysBody *inc_body = ref_is_a ? bb : ba;
    const PhysShape *inc_shape = ref_is_a ? sb : sa;
    Vec3 ref_dir = ref_is_a ? n : vec3_neg(n);  // the reference face looks at the other body
    FacePolygon ref, inc;
    build_polygon(&ref, ref_body, ref_shape, face_most_along(ref_body, ref_shape, ref_dir), ref_dir, ref_dir);
    build_polygon(&inc, inc_body, inc_shape, face_most_along(inc_body, inc_shape, vec3_neg(ref_dir)), ref_dir,
                  vec3_neg(ref_dir));
    if (ref.count < 3 || inc.count < 2) return 0;
    // The reference plane through the face's furthest point along its normal.
    f32 plane = -INFINITY;
    for (u32 i = 0; i < ref.count; i++) {
        f32 p = vec3_dot(ref.points[i], ref_dir);
        plane = p > plane ? p : plane;
    }
    Vec3 clipped[CLIP_MAX];
    f32 behind_all[CLIP_MAX] = {};
    u32 count = inc.count == 2 ? clip_segment(&ref, &inc, clipped) : clip_polygon(&ref, &inc, clipped);
    for (u32 i = 0; i < count; i++) behind_all[i] = plane - vec3_dot(clipped[i], ref_dir) + margin;
    PhysDebugState *dbg = phys_debug_state();
    if (dbg && dbg->draw_polyhedron_contacts) {
        debug_polygons(dbg, &ref, &inc);
        debug_clip_points(dbg, clipped, behind_all, count);
    }
    u32 kept = 0;
    for (u32 i = 0; i < count && kept < max_points; i++) {
        f32 behind = plane - vec3_dot(clipped[i], ref_dir);
        if (!(behind > -margin)) continue;
        Vec3 on_ref = vec3_madd(clipped[i], ref_dir, behind);
        on_a[kept] = ref_is_a ? on_ref : clipped[i];
        on_b[kept] = ref_is_a ? clipped[i] : on_ref;
        kept++;
    }
    *normal = n;
    return kept;
}

// ---- swept sphere --------------------------------------------------------------

// Face f's plane offset in the shape's own frame: its furthest vertex along its normal.
static inline f32 face_plane_local(const PhysShape *shape, u32 f, u32 off) {
    f32 plane = -INFINITY;
    for (u32 i = 0; i < shape->face_vertex_count; i++) {
        u32 vi = shape->face_indices[off + i];
        if (vi >= shape->vertex_count) continue;
        f32 p = vec3_dot(shape->vertices[vi], shape->face_normals[f]);
        plane = p > plane ? p : plane;
    }
    return plane;
}

f32 phys_polyhedron_point_depth(const PhysBody *body, const PhysShape *shape, Vec3 point) {
    const u32 fvc = shape->face_vertex_count;
    const Vec3 local = quat_rotate_inverse(body->orientation, vec3_sub(point, body->position));
    f32 least = INFINITY;
    for (u32 f = 0; f < shape->face_count; f++) {
        u32 off = f * fvc;
        if (off + fvc > shape->face_index_count) break;
        f32 plane = face_plane_local(shape, f, off);
        f32 behind = plane - vec3_dot(local, shape->face_normals[f]);
        least = behind < least ? behind : least;
    }
    return least;
}

u32 phys_swept_sphere_polyhedron(const PhysBody *body, const PhysShape *shape, Vec3 from, Vec3 to, f32 radius,
                                 Vec3 *normal, f32 *depth, u32 *face) {
    if (shape->kind != PHYS_SHAPE_POLYHEDRON) return 0;
    const u32 fvc = shape->face_vertex_count;
    const Vec3 d = vec3_sub(to, from);
    f32 t_enter = -INFINITY, t_exit = INFINITY;
    u32 enter_face = 0;
    Vec3 enter_normal{0, 0, 0};
    f32 enter_offset = 0.0f;
    bool outside = false;
    for (u32 f = 0; f < shape->face_count; f++) {
        u32 off = f * fvc;
        if (off + fvc > shape->face_index_count) break;
        Vec3 n = quat_rotate(body->orientation, shape->face_normals[f]);
        // The face's plane pushed out by the radius: where the sphere's centre touches it.
        f32 plane = face_plane_local(shape, f, off);
        plane += vec3_dot(body->position, n) + radius;
        f32 s0 = vec3_dot(from, n) - plane, ds = vec3_dot(d, n);
        if (s0 > 0.0f) outside = true;
        if (ds == 0.0f) {
            if (s0 > 0.0f) return 0;  // parallel to the plane and outside it
            continue;
        }
        f32 t = -s0 / ds;
        if (ds < 0.0f) {
            if (t > t_enter) {
                t_enter = t;
                enter_face = off;
                enter_normal = n;
                enter_offset = plane;
            }
        } else if (t < t_exit) {
            t_exit = t;
        }
    }
    // Only a path that starts outside and crosses into the polyhedron within the move.
    if (!outside || !(t_enter <= t_exit) || !(t_enter >= 0.0f) || !(t_enter <= 1.0f)) return 0;
    *normal = enter_normal;
    *depth = enter_offset - vec3_dot(to, enter_normal);
    *face = enter_face;
    return 1;
}
