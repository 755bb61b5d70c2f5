// The bounding box of a set of vectors (moves, velocities, positions): how far they
// spread. A NaN component is passed over when added; a box holding an infinite
// component spreads infinitely.
#pragma once

#include <cmath>

#include "common/common_math.h"

struct PhysSpread {
    Vec3 lo, hi;
    // The bounds themselves are never NaN: a comparison that fails keeps them, so a NaN
    // component is passed over, without the library's calls.
    static f32 least(f32 bound, f32 v) { return v < bound ? v : bound; }
    static f32 most(f32 bound, f32 v) { return v > bound ? v : bound; }
    void add(Vec3 v) {
        lo = Vec3{least(lo.x, v.x), least(lo.y, v.y), least(lo.z, v.z)};
        hi = Vec3{most(hi.x, v.x), most(hi.y, v.y), most(hi.z, v.z)};
    }
    void add(const PhysSpread &b) {
        lo = Vec3{least(lo.x, b.lo.x), least(lo.y, b.lo.y), least(lo.z, b.lo.z)};
        hi = Vec3{most(hi.x, b.hi.x), most(hi.y, b.hi.y), most(hi.z, b.hi.z)};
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
