// A world's state as bytes: everything a step reads (the pools' records, the settings and
// the jitter generator), so that a world restored from it continues with the very bits it
// had when the state was taken. Pointers into the world's own geometry are never part of
// a state: equal worlds give equal bytes, and restoring keeps this world's geometry.
// States written before the settings held the stretch solve still load (with the sweeps).
#pragma once

#include "physics/core/physics_world.h"

// Bytes a state of this world takes.
u64 phys_world_state_bytes(const PhysWorld *world);
// Writes the state into `out`, phys_world_state_bytes(world) bytes.
void phys_world_state_write(const PhysWorld *world, u8 *out);
// Checks that the state at `state` (at most `size` bytes) fits this world: the same slots
// in every pool, holding the same kinds of record. Returns the bytes the state takes,
// changing nothing; 0 when it does not fit, with one line saying why in `error`.
u64 phys_world_state_check(const PhysWorld *world, const u8 *state, u64 size, char *error, u64 error_size);
// Restores a state that phys_world_state_check accepted for this world.
void phys_world_state_read(PhysWorld *world, const u8 *state);
