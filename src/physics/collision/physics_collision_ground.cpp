// Ground plane y = ground_height: a static half-space met through the point contact, like
// any other static surface. Spheres touch it at their lowest point; a polyhedron touches it
// at its vertices near it, through rigid contact points as it meets any other box. The
// plane has no material of its own: a contact takes the touching
// shape's frictions and its body's restitution, so every combine rule gives those values.
#include "physics/collision/physics_collision.h"
#include "physics/collision/physics_collision_inline.h"
#include "physics/core/physics_threads.h"
#include "physics/debug/physics_debug.h"
#include "physics/solver/physics_solver.h"

void phys_ground_body_place(PhysWorld *world) {
    PhysBody *g = &world->ground_body;
    *g = PhysBody{};
    g->position = Vec3{0.0f, world->settings.ground_height, 0.0f};
    g->previous_position = g->position;
    g->orientation = quat_identity();
    g->previous_orientation = g->orientation;
}

static void ground_sphere(PhysWorld *world, PhysBody *body, const PhysShape *shape, f32 alpha_factor) {
    PhysBody *g = &world->ground_body;
    PhysContact c{};
    c.normal = Vec3{0.0f, -1.0f, 0.0f};
    c.depth = g->position.y - (body->position.y - shape->radius);
    c.r_a = Vec3{0.0f, -shape->radius, 0.0f};
    c.r_b = Vec3{body->position.x, 0.0f, body->position.z};
    phys_point_contact(world, body, g, &c, alpha_factor, shape->static_friction, shape->dynamic_friction);
    if (body->is_particle) phys_particle_support_mark(world, body, Vec3{0.0f, 1.0f, 0.0f});
}

static void ground_shape(PhysWorld *world, u32 i, f32 h, f32 alpha_factor) {
    Pool *shapes = &world->shapes;
    if (!pool_is_live(shapes, i)) return;
    const PhysShape *shape = (const PhysShape *)pool_at(shapes, i);
    PhysBody *body = (PhysBody *)pool_get(&world->bodies, shape->body);
    if (!body) phys_stale_handle_abort("shape", i, shape->body);
    if (!(body->inverse_mass > 0.0f)) return;
    // The radius bounds a polyhedron too: nothing above it can reach the plane.
    if (!(body->position.y - shape->radius < h)) return;
    world->ground_body.restitution = body->restitution;
    if (shape->kind == PHYS_SHAPE_SPHERE)
        ground_sphere(world, body, shape, alpha_factor);
    else if (!world->step.rigid_points_found)
        phys_rigid_contact_now(world, shape, nullptr, alpha_factor);
}

// The listed particles against the plane by ranges: a contact moves only its particle,
// and fills its node, one slot per particle, linked afterwards in particle order. The
// first pass only looks: which particles reach below the plane, and whether a listed shape
// is off the fast path. Ranges as the still-polyhedron pass's, so that a particle stays
// with one thread across the contact passes.
#define GROUND_GRAIN 2048u

struct GroundRange {
    u32 reach;                      // particles of the range reaching below the plane
    u32 off_path;                   // listed shapes of the range that are not plain particle spheres
    PhysContactNode *first, *last;  // its nodes, linked in particle order (`last` the head)
};

struct GroundPass {
    PhysWorld *world;
    const PhysParticleRef *refs;
    f32 h;
    f32 alpha_factor;
    u8 *reach;  // per particle
    PhysContactNode *nodes;
    GroundRange *ranges;
};

static void ground_look_range(void *ctx, u32 begin, u32 end) {
    const GroundPass &gp = *(const GroundPass *)ctx;
    GroundRange r{};
    for (u32 m = begin; m < end; m++) {
        const PhysBody *body = gp.refs[m].body;
        // The shape test's own comparison, on the same state.
        const u8 reach = body && body->inverse_mass > 0.0f && body->position.y - gp.refs[m].radius < gp.h;
        gp.reach[m] = reach;
        r.reach += reach;
        r.off_path += body == nullptr;
    }
    gp.ranges[begin / GROUND_GRAIN] = r;
}

static void ground_contact_range(void *ctx, u32 begin, u32 end) {
    const GroundPass &gp = *(const GroundPass *)ctx;
    PhysWorld *world = gp.world;
    GroundRange &r = gp.ranges[begin / GROUND_GRAIN];
    if (!r.reach) return;
    PhysBody *g = &world->ground_body;
    for (u32 m = begin; m < end; m++) {
        if (!gp.reach[m]) continue;
        const PhysParticleRef &ref = gp.refs[m];
        PhysBody *body = ref.body;
        PhysContact c{};
        c.normal = Vec3{0.0f, -1.0f, 0.0f};
        c.depth = g->position.y - (body->position.y - ref.radius);
        c.r_a = Vec3{0.0f, -ref.radius, 0.0f};
        c.r_b = Vec3{body->position.x, 0.0f, body->position.z};
        PhysContactNode *node = &gp.nodes[m];
        phys_point_contact_fixed(world, body, g, &c, gp.alpha_factor, ref.static_friction,
                                 ref.dynamic_friction, node);
        // The plane takes the body's restitution, as ground_shape sets it.
        node->restitution =
            phys_combine(world->settings.restitution_combine, body->restitution, body->restitution);
        phys_particle_support_mark(world, body, Vec3{0.0f, 1.0f, 0.0f});
        node->next = r.last;
        r.last = node;
        if (!r.first) r.first = node;
    }
}

// Other shape k by the shape test: clear of the plane (0), a polyhedron whose contact
// with it the step's rigid points take, leaving the plane its restitution only (1), or a
// contact for the walk over the shapes (2).
static u32 ground_other_reaches(PhysWorld *world, u32 k, f32 h) {
    const PhysShape *shape = (const PhysShape *)pool_get(&world->shapes, world->step.other_shapes[k]);
    if (!shape) return 2;  // the walk reports it
    const PhysBody *body = (const PhysBody *)pool_get(&world->bodies, shape->body);
    if (!body) return 2;
    if (!(body->inverse_mass > 0.0f && body->position.y - shape->radius < h)) return 0;
    return shape->kind == PHYS_SHAPE_POLYHEDRON && world->step.rigid_points_found ? 1u : 2u;
}

// Inside a step without substep callbacks, when only plain particles of distinct bodies
// meet the plane: their contacts by ranges. False, having moved nothing, otherwise.
static bool ground_particles_ranges(PhysWorld *world, f32 h, f32 alpha_factor) {
    if (!world->step.refs_for_step) return false;
    PhysDebugState *dbg = phys_debug_state();
    if (dbg && dbg->draw_point_contacts) return false;
    GroundPass gp{};
    gp.world = world;
    gp.refs = phys_particle_refs(world);
    if (!world->step.refs_distinct_bodies) return false;
    // The last shape in slot order to meet the plane leaves it its restitution.
    u32 last_slot = 0;
    const PhysBody *last_body = nullptr;
    for (u32 k = 0; k < world->step.other_shape_count; k++) {
        const u32 reach = ground_other_reaches(world, k, h);
        if (reach == 2) return false;
        if (reach == 0) continue;
        const PhysShape *shape = (const PhysShape *)pool_get(&world->shapes, world->step.other_shapes[k]);
        const u32 slot = handle_index(world->step.other_shapes[k]);
        if (!last_body || slot > last_slot) {
            last_slot = slot;
            last_body = (const PhysBody *)pool_get(&world->bodies, shape->body);
        }
    }
    const u32 n = world->step.particle_count;
    const u32 range_count = phys_parallel_chunk_count(n, GROUND_GRAIN);
    gp.h = h;
    gp.alpha_factor = alpha_factor;
    gp.reach = arena_push_array<u8>(world->substep_arena, n ? n : 1);
    gp.ranges = arena_push_array<GroundRange>(world->substep_arena, range_count ? range_count : 1);
    phys_parallel_for(world->threads, n, GROUND_GRAIN, ground_look_range, &gp);
    u32 reach = 0;
    for (u32 r = 0; r < range_count; r++) {
        if (gp.ranges[r].off_path) return false;
        reach += gp.ranges[r].reach;
    }
    if (!reach) {
        if (last_body) world->ground_body.restitution = last_body->restitution;
        return true;
    }
    gp.nodes = arena_push_array<PhysContactNode>(world->substep_arena, n);
    phys_parallel_for(world->threads, n, GROUND_GRAIN, ground_contact_range, &gp);
    u32 last_range = 0;
    for (u32 r = 0; r < range_count; r++) {
        if (!gp.ranges[r].first) continue;
        gp.ranges[r].first->next = world->step.contacts;
        world->step.contacts = gp.ranges[r].last;
        last_range = r;
    }
    const u32 m = (u32)(gp.ranges[last_range].last - gp.nodes);
    if (!last_body || handle_index(world->step.particles[m].shape) > last_slot)
        last_body = gp.ranges[last_range].last->body_a;
    world->ground_body.restitution = last_body->restitution;
    return true;
}

void phys_world_collide_ground(PhysWorld *world, f32 alpha_factor) {
    if (!world->settings.ground_enabled) return;
    const f32 h = world->settings.ground_height;
    phys_ground_body_place(world);
    // Inside a step without substep callbacks the listed particles and the other shapes
    // are every shape, each list in slot order: while the other shapes are clear of the
    // plane, only the listed particles meet it, each moving itself alone.
    if (ground_particles_ranges(world, h, alpha_factor)) return;
    for (u32 i = 0; i < world->shapes.count; i++) ground_shape(world, i, h, alpha_factor);
}
