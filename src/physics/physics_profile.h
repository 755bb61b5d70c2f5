// Process-wide step profiling accumulators, shared by every world.
#pragma once

#include "common/common_types.h"

struct PhysProfile {
    u64 profile_calls;
    f64 profile_sum_seconds;
    f64 profile_max_seconds;
    f64 profile_sum_dt;
    f32 profile_last_dt;
    u32 profile_last_substeps;
};

void phys_profile_report(const char *tag);
void phys_profile_reset();
// A copy of the accumulators.
PhysProfile phys_profile_get();

// True when the environment variable is set and starts with neither "0" nor the end.
bool phys_env_flag(const char *name);
f64 phys_profile_now_seconds();
void phys_profile_record(f64 elapsed_seconds, f32 dt, u32 substeps);

// Per-phase wall time of the step, for benchmarks: off unless enabled, when each phase
// costs one branch. Process-wide like the accumulators above.
enum PhysPhase : u32 {
    PHYS_PHASE_NEIGHBORS = 0,     // per-step particle hash and neighbour lists
    PHYS_PHASE_PREDICT = 1,
    PHYS_PHASE_CONSTRAINTS = 2,
    PHYS_PHASE_COLLISIONS = 3,    // ground plane and shape pairs
    PHYS_PHASE_VELOCITIES = 4,    // velocities, damping and the contact velocity pass
    PHYS_PHASE_COUNT = 5,
};

extern bool phys_phase_timing;
void phys_phase_timing_enable(bool on);
void phys_phase_reset();
// Seconds spent in the phase since the last reset.
f64 phys_phase_seconds(u32 phase);
void phys_phase_add(u32 phase, f64 seconds);

inline f64 phys_phase_begin() { return phys_phase_timing ? phys_profile_now_seconds() : 0.0; }
inline void phys_phase_end(u32 phase, f64 start) {
    if (phys_phase_timing) phys_phase_add(phase, phys_profile_now_seconds() - start);
}
