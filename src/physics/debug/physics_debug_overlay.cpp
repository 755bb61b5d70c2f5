// The step's debug overlay: shapes (with face normals), constraints and body points.
#include <climits>
#include <cstdlib>

#include "common/common_thread.h"
#include "physics/debug/physics_debug.h"
#include "physics/solver/physics_solver.h"

// Draws the enabled parts of a world as wireframe lines and body points, using the thread's debug
// state. Shapes and constraints go through one shared line batch that is flushed before the points
// are gathered in a batch of their own. Pool slots whose generation is not positive are skipped
// throughout. Geometry stored in a body's frame is rotated by its orientation and then moved by
// its position before it is added. Random hues are reseeded for each colour, so an equal seed
// repeats its hue from frame to frame.
static PhysDebugColour overlay_random_hue(unsigned seed) {
    srand(seed);
    return hsv_to_rgb((f32)rand() * (1.0f / 2147483648.0f), 1.0f, 1.0f);
}

static PhysDebugColour overlay_shape_colour(const PhysDebugState *st, const PhysShape *s) {
    // Shape kinds 0 and 1 use entries 9 and 10, behind the nine constraint colours.
    if (st->colour_mode == 1) return s->kind < 2 ? st->colour_table[9 + s->kind] : st->default_colour;
    if (st->colour_mode == 2) return overlay_random_hue(s->kind == PHYS_SHAPE_SPHERE ? s->kind : 1u);
    return st->default_colour;
}

static PhysDebugColour overlay_body_colour(const PhysDebugState *st, const PhysBody *b) {
    if (st->colour_mode == 1) return st->colour_table[11];
    if (st->colour_mode == 2) {
        // The seed is x truncated toward zero: bodies at x = 2.3 and 2.9 share seed 2, and a body
        // changes hue when it moves on to x = 3. NaN gives seed 0, and values beyond the i32 range
        // clamp to its ends.
        f32 x = b->position.x;
        // Integer part, kept in range so the conversion is defined.
        i32 seed = !(x == x) ? 0 : (x >= 2147483520.0f ? INT_MAX : (x <= -2147483648.0f ? INT_MIN : (i32)x));
        return overlay_random_hue((unsigned)seed);
    }
    return st->default_colour;
}

// Seven circles per coordinate plane of the body frame, 16 segments each: 672 vertices.
static void overlay_sphere(PhysDebugLineBatch *lines, const PhysBody *b, f32 r, PhysDebugColour c) {
    // Plane offsets as fractions of the radius. By Pythagoras the circle at 0.5 r has radius
    // sqrt(1 - 0.25) r, about 0.866 r, so each circle lies on the sphere's surface.
    static const f32 offsets[7] = {0.0f, 0.25f, -0.25f, 0.5f, -0.5f, 0.75f, -0.75f};
    const u32 segments = 16;
    for (u32 axis = 0; axis < 3; axis++) {
        for (u32 o = 0; o < 7; o++) {
            f32 off = offsets[o] * r;
            f32 cr = sqrtf(fmaxf(r * r - off * off, 0.0f));
            Vec3 prev{};
            // Runs 17 steps for 16 segments: step 0 only sets prev, and step 16 returns to the
            // starting angle and closes the circle.
            for (u32 s = 0; s <= segments; s++) {
                f32 t = (f32)s * (2.0f * MATH_PI / (f32)segments);
                f32 u = cr * cosf(t), v = cr * sinf(t);
                // The offset goes on the axis perpendicular to the circle's plane: x, y, then z.
                Vec3 local = axis == 0 ? Vec3{off, u, v} : (axis == 1 ? Vec3{u, off, v} : Vec3{u, v, off});
                Vec3 p = vec3_add(b->position, quat_rotate(b->orientation, local));
                if (s > 0) phys_debug_line(lines, prev, p, c);
                prev = p;
            }
        }
    }
}

static void overlay_polyhedron(PhysDebugLineBatch *lines, const PhysDebugState *st, const PhysBody *b,
                               const PhysShape *s, PhysDebugColour c) {
    u32 fvc = s->face_vertex_count;
    // A zero face size would divide by zero in the next step; a shape lacking vertices or indices
    // has nothing to draw.
    if (fvc == 0 || !s->vertices || !s->face_indices) return;
    // Faces all have the same number of corners and lie back to back in the index array: 24
    // indices at 4 per face make 6 faces. An incomplete last face is dropped by the division.
    u32 faces = s->face_index_count / fvc;
    for (u32 f = 0; f < faces; f++) {
        const u32 *idx = &s->face_indices[f * fvc];
        Vec3 centroid = Vec3{0, 0, 0};
        for (u32 j = 0; j < fvc; j++) {
            // The modulo joins the last corner to the first, so with 4 corners j = 3 pairs with 0.
            // An edge with either index out of range is skipped before the vertices are read.
            if (idx[j] >= s->vertex_count || idx[(j + 1) % fvc] >= s->vertex_count) continue;
            Vec3 p0 = vec3_add(b->position, quat_rotate(b->orientation, s->vertices[idx[j]]));
            Vec3 p1 = vec3_add(b->position, quat_rotate(b->orientation, s->vertices[idx[(j + 1) % fvc]]));
            phys_debug_line(lines, p0, p1, c);
            centroid = vec3_add(centroid, p0);
        }
        // The face count above comes from the index array, so f is also checked against face_count
        // before it indexes the normals.
        if (st->draw_face_normals && s->face_normals && f < s->face_count) {
            // Each corner was added once as p0, so for a face with valid indices this is the mean
            // of its corners.
            centroid = vec3_scale(centroid, 1.0f / (f32)fvc);
            Vec3 n = quat_rotate(b->orientation, s->face_normals[f]);
            phys_debug_line(lines, centroid, vec3_madd(centroid, n, st->normal_length), c);
        }
    }
}

static void overlay_constraints(PhysDebugLineBatch *lines, PhysWorld *world) {
    Pool *pool = &world->constraints;
    PhysConstraint *items = (PhysConstraint *)pool->items;
    for (u32 i = 0; i < pool->count; i++) {
        if (pool->generations[i] <= 0) continue;
        PhysConstraint *c = &items[i];
        // Other kinds are dropped here, before any body lookup, so the final else below handles
        // tetrahedra only.
        if (c->kind != PHYS_CONSTRAINT_DISTANCE && c->kind != PHYS_CONSTRAINT_ANCHOR &&
            c->kind != PHYS_CONSTRAINT_TET_VOLUME)
            continue;
        PhysDebugColour colour = phys_debug_colour(c);
        PhysBody *a = phys_body_require(world, c->body_a, "constraint", i);
        PhysBody *b = phys_body_require(world, c->body_b, "constraint", i);
        if (c->kind == PHYS_CONSTRAINT_DISTANCE) {
            phys_debug_line(lines, a->position, b->position, colour);
        } else if (c->kind == PHYS_CONSTRAINT_ANCHOR) {
            // Anchors are stored in body frames; the line joins their world positions, so its
            // length shows how far apart the two anchors are.
            Vec3 pa = vec3_add(a->position, quat_rotate(a->orientation, c->anchor.anchor_a));
            Vec3 pb = vec3_add(b->position, quat_rotate(b->orientation, c->anchor.anchor_b));
            phys_debug_line(lines, pa, pb, colour);
        } else {
            Vec3 p[4] = {a->position, b->position,
                         phys_body_require(world, c->tet_volume.body_c, "constraint", i)->position,
                         phys_body_require(world, c->tet_volume.body_d, "constraint", i)->position};
            // The six pairs of four corners, each edge once.
            static const u32 edges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
            for (u32 e = 0; e < 6; e++) phys_debug_line(lines, p[edges[e][0]], p[edges[e][1]], colour);
        }
    }
}

void phys_world_debug_overlay(PhysWorld *world) {
    PhysDebugState *st = phys_debug_state();
    if (!st) return;
    // Face normals are drawn only as part of shapes, so their switch alone does not get past this
    // test.
    if (!st->draw_shapes && !st->draw_constraints && !st->draw_bodies) return;

    // The batches are large: they live in thread scratch, not in the world's arenas.
    ScratchScope scratch(world->frame_arena);
    // Comes from the scratch scope, as does the point batch below, so neither may be used after
    // this function returns.
    PhysDebugLineBatch *lines = arena_push_struct_zero<PhysDebugLineBatch>(scratch.arena());
    phys_debug_lines_begin(lines, st);

    if (st->draw_shapes) {
        Pool *pool = &world->shapes;
        PhysShape *shapes = (PhysShape *)pool->items;
        for (u32 i = 0; i < pool->count; i++) {
            if (pool->generations[i] <= 0) continue;
            PhysShape *s = &shapes[i];
            PhysBody *b = phys_body_require(world, s->body, "shape", i);
            PhysDebugColour c = overlay_shape_colour(st, s);
            if (s->kind == PHYS_SHAPE_SPHERE)
                overlay_sphere(lines, b, s->radius, c);
            else if (s->kind == PHYS_SHAPE_POLYHEDRON)
                overlay_polyhedron(lines, st, b, s, c);
        }
    }
    if (st->draw_constraints) overlay_constraints(lines, world);
    // Must follow both line passes: up to 1024 vertices may still be waiting here, and they would
    // not be drawn without this call.
    phys_debug_lines_end(lines);

    if (st->draw_bodies) {
        PhysDebugPointBatch *points = arena_push_struct_zero<PhysDebugPointBatch>(scratch.arena());
        phys_debug_points_begin(points, st);
        Pool *pool = &world->bodies;
        PhysBody *bodies = (PhysBody *)pool->items;
        for (u32 i = 0; i < pool->count; i++) {
            if (pool->generations[i] <= 0) continue;
            phys_debug_point(points, bodies[i].position, overlay_body_colour(st, &bodies[i]),
                             st->body_point_size);
        }
        phys_debug_points_end(points);
    }
}
