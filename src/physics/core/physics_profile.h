// Step profiling: the totals of profiled steps, summed over all worlds, and the
// per-phase wall time each world keeps for benchmarks.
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

// The totals are shared by every world that profiles its steps (TORV_PROFILE_PHYS_STEP
// when the world was created) and guarded by a lock, so worlds stepped on several
// threads at once add to them safely.
void phys_profile_report(const char *tag);
void phys_profile_reset();
// A copy of the accumulators.
PhysProfile phys_profile_get();

// True when the environment variable is set and starts with neither "0" nor the end.
// Read when a world is created, never on the step path.
bool phys_env_flag(const char *name);
f64 phys_profile_now_seconds();
void phys_profile_record(f64 elapsed_seconds, f32 dt, u32 substeps);

// Per-phase wall time of one world's steps, for benchmarks: off unless enabled, when
// each phase costs one branch.
enum PhysPhase : u32 {
    PHYS_PHASE_NEIGHBORS = 0,  // per-step particle hash and neighbour lists
    PHYS_PHASE_PREDICT = 1,
    PHYS_PHASE_CONSTRAINTS = 2,
    PHYS_PHASE_COLLISIONS = 3,  // ground plane and shape pairs
    PHYS_PHASE_VELOCITIES = 4,  // velocities, damping and the contact velocity pass
    PHYS_PHASE_COUNT = 5,
};

struct PhysPhaseTimes {
    u32 enabled;
    f64 seconds[PHYS_PHASE_COUNT];
};

struct PhysWorld;
void phys_phase_timing_enable(PhysWorld *world, bool on);
void phys_phase_reset(PhysWorld *world);
// Seconds the world spent in the phase since the last reset.
f64 phys_phase_seconds(const PhysWorld *world, u32 phase);

inline f64 phys_phase_begin(const PhysPhaseTimes *times) {
    return times->enabled ? phys_profile_now_seconds() : 0.0;
}
inline void phys_phase_end(PhysPhaseTimes *times, u32 phase, f64 start) {
    if (times->enabled && phase < PHYS_PHASE_COUNT)
        times->seconds[phase] += phys_profile_now_seconds() - start;
}
