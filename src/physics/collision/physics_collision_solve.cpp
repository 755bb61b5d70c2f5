// The position-level contact passes of a substep, in the order they run.
#include "physics/collision/physics_collision.h"

void phys_world_solve_contacts(PhysWorld *world, f32 alpha_factor) {
    phys_rigid_contacts_solve(world, alpha_factor);
    if (world->settings.ground_enabled) phys_world_collide_ground(world, alpha_factor);
    phys_world_collide_pairs(world, alpha_factor);
}
