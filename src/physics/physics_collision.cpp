// Placeholder until the particle hash and narrow phase land: no pairs are found.
#include "physics/physics_collision.h"

void phys_world_build_neighbors(PhysWorld *world, f32) { world->neighbors.particle_count = 0; }
void phys_shape_pair_collide(PhysHandle, PhysHandle, PhysWorld *, f32) {}
void phys_shape_pair_collide_rigid(PhysHandle, PhysHandle, PhysWorld *, f32) {}
void phys_world_collide_ground(PhysWorld *) {}
void phys_world_contact_velocities(PhysWorld *, f32) {}
void phys_world_collide_pairs(PhysWorld *, f32) {}
