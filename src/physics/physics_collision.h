// Collision detection and contacts: the per-step particle hash and neighbour lists,
// the narrow-phase dispatch, contact resolution, the ground plane and the contact
// velocity pass.
#pragma once

#include "physics/physics_world.h"

// Narrow-phase result, zeroed before each test.
struct PhysContact {
    Vec3 r_a;                     // contact point on A relative to A's centre, world frame
    Vec3 r_b;
    Vec3 normal;                  // unit, from A towards B
    f32 depth;                    // > 0
    u32 face_a;
    u32 face_b;
};

void phys_world_build_neighbors(PhysWorld *world);
void phys_shape_pair_collide(PhysHandle a, PhysHandle b, PhysWorld *world, f32 alpha_factor);
void phys_shape_pair_collide_rigid(PhysHandle a, PhysHandle b, PhysWorld *world, f32 alpha_factor);
void phys_world_collide_ground(PhysWorld *world);
void phys_world_contact_velocities(PhysWorld *world, f32 sdt);

// The three pair sets of one substep, in their order: other x other (i < j),
// other x particles, particle x neighbours. Gauss-Seidel mode resolves each pair at once.
void phys_world_collide_pairs(PhysWorld *world, f32 alpha_factor);
