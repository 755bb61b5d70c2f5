/*
 * Takes a cloth apart using the handle lists its builder filled. Removal goes by bare slot index,
 * which carries no generation, so run it once per cloth.
 */
#include "physics/build/physics_cloth.h"

#include "physics/build/physics_build.h"

void phys_remove_cloth(PhysWorld *world, PhysCloth cloth) {
    // Constraints refer to the bodies, so they go first.
    for (u32 i = 0; i < cloth.constraint_count; ++i)
        phys_constraint_remove(world, handle_index(cloth.constraints[i]));
    for (u32 i = 0; i < cloth.shape_count; ++i) phys_shape_remove(world, handle_index(cloth.shapes[i]));
    for (u32 i = 0; i < cloth.particle_count; ++i) phys_body_remove(world, handle_index(cloth.particles[i]));
}
