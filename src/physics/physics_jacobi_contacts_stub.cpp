// Placeholder until the Jacobi particle contacts land: no contacts are gathered.
// The collision code replaces this file with the real gathering and solve.
#include "physics/physics_collision.h"

void phys_world_jacobi_contacts(PhysWorld *, f32) {}
