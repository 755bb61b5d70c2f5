#include "physics/core/physics_ray.h"

#include <cfloat>

// Tolerance of the triangle test: single-precision machine epsilon.
static const f32 RAY_EPSILON = 1.1920929e-7f;

// ---- hit list ------------------------------------------------------------------

void phys_ray_hits_init(PhysRayHitList *list, Arena *arena) {
    list->arena = arena;
    list->head = nullptr;
    list->count = 0;
}

void phys_ray_hits_push(PhysRayHitList *list, PhysHandle shape, f32 t, u32 face) {
    PhysRayHit *hit = arena_push_array<PhysRayHit>(list->arena, 1);
    hit->next = list->head;
    hit->shape = shape;
    hit->t = t;
    hit->face = face;
    list->head = hit;
    list->count++;
}

PhysRayHit *phys_ray_hits_nearest(const PhysRayHitList *list) {
    PhysRayHit *best = nullptr;
    f32 best_t = FLT_MAX;
    // Strictly smaller: among equal t the first met (the newest) stays. NaN never wins.
    for (PhysRayHit *hit = list->head; hit; hit = hit->next) {
        if (hit->t < best_t) {
            best_t = hit->t;
            best = hit;
        }
    }
    return best;
}

// ---- shapes --------------------------------------------------------------------

static void ray_cast_sphere(Vec3 c, f32 r, PhysHandle shape_handle, PhysRayHitList *hits, Vec3 o, Vec3 d) {
    Vec3 oc = vec3_sub(o, c);
    f32 a = vec3_dot(d, d);
    f32 b = 2.0f * vec3_dot(d, oc);
    f32 k = vec3_dot(oc, oc) - r * r;
    f32 disc = b * b - 4.0f * a * k;
    if (!(disc > 0.0f)) return;  // a grazing ray does not count
    f32 s = sqrtf(disc) / (2.0f * a);
    f32 m = -b / (2.0f * a);
    f32 near_t = m - s;
    f32 far_t = m + s;
    if (far_t < 0.0f) return;  // behind the origin
    phys_ray_hits_push(hits, shape_handle, near_t >= 0.0f ? near_t : far_t, 0);
}

// Moller-Trumbore with edges e1 = C - A, e2 = B - A; the epsilon rules let hits on an
// edge count and keep a ray that starts on the plane from hitting it.
static bool ray_triangle(Vec3 o, Vec3 d, Vec3 a, Vec3 b, Vec3 c, f32 *t_out) {
    Vec3 e1 = vec3_sub(c, a);
    Vec3 e2 = vec3_sub(b, a);
    Vec3 p = vec3_cross(d, e1);
    f32 det = vec3_dot(e2, p);
    if (det == 0.0f) return false;
    f32 inv = 1.0f / det;
    Vec3 tv = vec3_sub(o, a);
    f32 u = inv * vec3_dot(tv, p);
    if (u < 0.0f && fabsf(u) > RAY_EPSILON) return false;
    if (u > 1.0f && u - 1.0f > RAY_EPSILON) return false;
    Vec3 q = vec3_cross(tv, e2);
    f32 v = inv * vec3_dot(d, q);
    if (v < 0.0f && fabsf(v) > RAY_EPSILON) return false;
    if (u + v > 1.0f && u + v - 1.0f > RAY_EPSILON) return false;
    f32 t = inv * vec3_dot(e1, q);
    if (!(t > RAY_EPSILON)) return false;
    *t_out = t;
    return true;
}

static void ray_cast_polyhedron(const PhysShape *shape, Vec3 p, Quat q, PhysHandle shape_handle,
                                PhysRayHitList *hits, Vec3 o, Vec3 d) {
    u32 fvc = shape->face_vertex_count;
    if (shape->face_index_count == 0 || fvc == 0) return;  // fvc 0 would never advance
    const u32 *fi = shape->face_indices;
    for (u32 s = 0; s < shape->face_index_count; s += fvc) {
        if (fvc < 3) continue;
        // Only whole faces: a trailing partial run would read past the index array.
        if (s + fvc > shape->face_index_count) break;
        Vec3 a = vec3_add(p, quat_rotate(q, shape->vertices[fi[s]]));
        for (u32 j = s + 2; j < s + fvc; j++) {
            Vec3 b = vec3_add(p, quat_rotate(q, shape->vertices[fi[j - 1]]));
            Vec3 c = vec3_add(p, quat_rotate(q, shape->vertices[fi[j]]));
            f32 t;
            if (ray_triangle(o, d, a, b, c, &t)) phys_ray_hits_push(hits, shape_handle, t, s);
        }
    }
}

void phys_ray_cast_shape(PhysWorld *world, const PhysShape *shape, PhysHandle shape_handle,
                         PhysRayHitList *hits, Vec3 o, Vec3 d) {
    // The body is found by slot index alone; the caller guarantees it exists.
    const PhysBody *body = (const PhysBody *)pool_at(&world->bodies, handle_index(shape->body));
    if (shape->kind == PHYS_SHAPE_SPHERE) {
        ray_cast_sphere(body->position, shape->radius, shape_handle, hits, o, d);
    } else if (shape->kind == PHYS_SHAPE_POLYHEDRON) {
        ray_cast_polyhedron(shape, body->position, body->orientation, shape_handle, hits, o, d);
    }
}

void phys_ray_cast(PhysWorld *world, u64 filter, PhysRayHitList *hits, Vec3 o, Vec3 d) {
    u32 query_group = (u32)(filter & 0xffffffffu);
    u32 query_mask = (u32)(filter >> 32);
    Pool *pool = &world->shapes;
    for (u32 i = 0; i < pool->count; i++) {
        if (!pool_is_live(pool, i)) continue;
        const PhysShape *shape = (const PhysShape *)pool_at(pool, i);
        if (!phys_filter_accepts(query_group, query_mask, shape->collision_group, shape->collision_mask))
            continue;
        phys_ray_cast_shape(world, shape, handle_make(i, (u32)pool->generations[i]), hits, o, d);
    }
}
