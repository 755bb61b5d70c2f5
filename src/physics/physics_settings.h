// Solver settings from the environment and the command line.
//
// One reader fills a world desc before creation; the other applies the sleep,
// warm-start and fast-path switches to an existing world. Neither keeps state.
#pragma once

#include "physics/physics_world.h"

// Copies `in` to `*out`, applies the TORV_* solver variables and OMP_NUM_THREADS,
// then every "--name=value" argument after argv[0]; returns the result.
PhysWorldDesc phys_settings_read(PhysWorldDesc *out, int argc, char **argv, PhysWorldDesc in);

// Applies one named option (case-insensitive name); unknown names and null values
// are ignored.
void phys_settings_set_option(PhysWorldDesc *desc, const char *name, const char *value);

// Applies TORV_PARTICLE_SLEEP, TORV_PARTICLE_SLEEP_V, TORV_GS_CLOTH_FAST,
// TORV_LAMBDA_WARMSTART and TORV_COLLISION_SLEEP_SKIP. Returns the resulting
// collision_sleep_skip when that variable was set, otherwise 0.
u32 phys_world_read_env(PhysWorld *world);
