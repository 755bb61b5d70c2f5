// Ground plane y = ground_height. Every shape meets it as a sphere of its radius, so a
// polyhedron rests on its bounding sphere and is never turned by the ground.
#include "physics/physics_collision.h"
#include "physics/physics_solver.h"

// Scales this substep's horizontal displacement by `keep` by moving the previous position.
static inline void scale_horizontal_motion(PhysBody *body, f32 keep) {
    body->previous_position.x = body->position.x - (body->position.x - body->previous_position.x) * keep;
    body->previous_position.z = body->position.z - (body->position.z - body->previous_position.z) * keep;
}

void phys_world_collide_ground(PhysWorld *world) {
    if (!world->ground_enabled) return;
    const f32 h = world->ground_height;
    Pool *shapes = &world->shapes;
    for (u32 i = 0; i < shapes->count; i++) {
        if (!pool_is_live(shapes, i)) continue;
        const PhysShape *shape = (const PhysShape *)pool_at(shapes, i);
        PhysBody *body = (PhysBody *)pool_get(&world->bodies, shape->body);
        if (!body) phys_stale_handle_abort("shape", i, shape->body);
        if (!(body->inverse_mass > 0.0f)) continue;
        f32 r = shape->radius;
        f32 g = shape->dynamic_friction;
        f32 y = body->position.y;
        f32 gap = y - r - h;
        if (h > y - r) {
            // Penetrating: rest on the plane with no vertical motion left this substep.
            body->position.y = h + r;
            body->previous_position.y = h + r;
            if (g > 0.0f) scale_horizontal_motion(body, 1.0f - g);
        } else if (gap >= 0.0f && gap < 2.0f * r) {
            // Near: friction fading out over one diameter above the plane.
            if (g > 0.0f) {
                f32 f = 1.0f - gap / (2.0f * r);
                scale_horizontal_motion(body, 1.0f - 0.3f * g * f * f);
            }
        }
    }
}
