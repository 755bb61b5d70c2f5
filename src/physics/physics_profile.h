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
