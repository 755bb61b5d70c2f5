#include "physics/core/physics_random.h"

void phys_random_seed(PhysRandom *r, u32 seed) {
    if (seed == 0) seed = 1;
    // Seeds from 2^31 on start the chain as negative words, as the C library's do.
    i32 word = (i32)seed;
    r->state[0] = word;
    for (u32 i = 1; i < 31; i++) {
        // 16807 * word mod (2^31 - 1) without overflowing 32 bits (Schrage's method).
        i32 hi = word / 127773, lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        r->state[i] = word;
    }
    r->front = 3;
    r->rear = 0;
    for (u32 i = 0; i < 310; i++) phys_random_next(r);
}

u32 phys_random_next(PhysRandom *r) {
    u32 sum = (u32)r->state[r->front] + (u32)r->state[r->rear];
    r->state[r->front] = (i32)sum;
    r->front = r->front + 1 == 31 ? 0 : r->front + 1;
    r->rear = r->rear + 1 == 31 ? 0 : r->rear + 1;
    return sum >> 1;
}
