// Ground plane y = ground_height: a static half-space met through the point contact, like
// any other static surface. Spheres touch it at their lowest point; a polyhedron touches it
// at its vertices near it, through rigid contact points as it meets any other box. The
// plane has no material of its own: a contact takes the touching
// shape's frictions and its body's restitution, so every combine rule gives those values.
#include "physics/collision/physics_collision.h"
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

// True when every listed shape is a particle sphere, resolved for the step, that the
// shape test above would pass over.
static bool ground_particles_clear(PhysWorld *world, f32 h) {
    const PhysParticleRef *refs = phys_particle_refs(world);
    for (u32 m = 0; m < world->step.particle_count; m++) {
        const PhysBody *body = refs[m].body;
        if (!body) return false;
        if (body->inverse_mass > 0.0f && body->position.y - refs[m].radius < h) return false;
    }
    return true;
}

void phys_world_collide_ground(PhysWorld *world, f32 alpha_factor) {
    if (!world->settings.ground_enabled) return;
    const f32 h = world->settings.ground_height;
    phys_ground_body_place(world);
    // Inside a step without substep callbacks the listed particles and the other shapes
    // are every shape, each list in slot order: while no particle is near the plane
    // (cloth on a table), only the few other shapes need the test.
    if (world->step.refs_for_step && ground_particles_clear(world, h)) {
        for (u32 k = 0; k < world->step.other_shape_count; k++)
            ground_shape(world, handle_index(world->step.other_shapes[k]), h, alpha_factor);
        return;
    }
    for (u32 i = 0; i < world->shapes.count; i++) ground_shape(world, i, h, alpha_factor);
}
