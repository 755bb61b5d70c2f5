// The world's own random generator, for the construction jitter.
//
// An additive lagged-Fibonacci generator (lags 31 and 3, seeded through a Park-Miller
// sequence and warmed up by 310 draws), the same sequence as the C library's
// `random()` after `srandom(seed)`, so a world seeded with 1 draws what an unseeded
// program's `rand()` drew. Each world owns one: worlds in different threads draw
// independently and repeatably, and nothing else in the process moves them.
#pragma once

#include "common/common_types.h"

#define PHYS_RANDOM_MAX 2147483647u  // draws lie in [0, 2^31 - 1]

struct PhysRandom {
    i32 state[31];
    u32 front;  // index of the lagged term that receives the sum
    u32 rear;
};

// Seed 0 counts as 1.
void phys_random_seed(PhysRandom *r, u32 seed);
u32 phys_random_next(PhysRandom *r);
