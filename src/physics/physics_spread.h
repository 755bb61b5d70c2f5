// The bounding box of a set of vectors (moves, velocities, positions): how far they
// spread. A NaN component is passed over when added; a box holding an infinite
// component spreads infinitely.
#pragma once

#include <cmath>

#include "common/common_math.h"

struct PhysSpread {
    Vec3 lo, hi;
    void add(Vec3 v) {
        lo = Vec3{fminf(lo.x, v.x), fminf(lo.y, v.y), fminf(lo.z, v.z)};
        hi = Vec3{fmaxf(hi.x, v.x), fmaxf(hi.y, v.y), fmaxf(hi.z, v.z)};
    }
    void add(const PhysSpread &b) {
        lo = Vec3{fminf(lo.x, b.lo.x), fminf(lo.y, b.lo.y), fminf(lo.z, b.lo.z)};
        hi = Vec3{fmaxf(hi.x, b.hi.x), fmaxf(hi.y, b.hi.y), fmaxf(hi.z, b.hi.z)};
    }
    // The most two of the vectors can differ by; 0 for none.
    f32 diagonal() const {
        if (!(lo.x <= hi.x)) return 0.0f;
        const Vec3 d = vec3_sub(hi, lo);
        const f32 length = sqrtf(vec3_dot(d, d));
        return length == length ? length : INFINITY;
    }
    f32 half_diagonal() const { return 0.5f * diagonal(); }
};

inline PhysSpread phys_spread_empty() {
    return PhysSpread{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
}
