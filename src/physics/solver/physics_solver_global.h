// The global stretch solve: every compliant distance constraint between particles (a
// cloth's stretch and shear links) moved at once, each substep, by one sparse linear solve.
//
// A substep of implicit Euler for springs of stiffness k = 1/alpha asks for the positions x
// that minimise |x - x~|^2_M / (2 h^2) + sum_k k/2 (|x_b - x_a| - L)^2 from the predicted
// x~. Taking each spring's direction where x~ has it, that is one linear system whose
// matrix, M + h^2 sum_k k A_k^T A_k (the masses plus the network's weighted Laplacian, the
// same for x, y and z), depends on the masses, the compliances and the substep alone: it is
// factored once (a sparse LDL^T in a fill-reducing order) and every substep costs two
// triangular solves (Bouaziz et al. 2014, "Projective dynamics", one
// local-global iteration). Under a steady load its rest state is where the springs' forces
// balance the load exactly, whatever the resolution and the substep; a projection sweep
// instead settles each link where alpha + w h^2 balances it. Pinned and grasped particles
// (no inverse mass) stay where they are; every other constraint and bending project after
// it as before. The contacts after it meet its particles with the inverse mass the whole
// network shows at each, and their pushes move the network through the same factor, so a
// heavy body resting on the cloth meets the cloth's tension in the substep it presses.
// Selected by PhysWorldSettings::stretch_solve.
#pragma once

#include "physics/core/physics_world.h"

// What the solve keeps from step to step (general heap): its links, its particles and the
// factor, made again when the links, their compliances, the particles' inverse masses or
// the substep length changed.
struct PhysGlobalStretch;

// Before a step's substeps: checks what the kept factor was made from and makes it again
// if anything changed.
void phys_global_stretch_begin_step(PhysWorld *world, f32 sdt);
// One substep's constraint pass: the links the solve takes move by it, then every other
// constraint projects once in slot order.
void phys_world_solve_constraints_global(PhysWorld *world, f32 alpha_factor);
// Around a substep's contact passes: the particles the solve moves meet the contacts with
// the inverse mass the whole network shows at each, and the contacts' moves of them become
// impulses that move the network through the factor.
void phys_global_contacts_begin(PhysWorld *world);
void phys_global_contacts_end(PhysWorld *world);
void phys_global_stretch_free(PhysWorld *world);
