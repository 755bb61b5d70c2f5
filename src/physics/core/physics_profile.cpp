// Step profiling: wall time of profiled steps, summed across all worlds.
#include "physics/core/physics_profile.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "physics/core/physics_log.h"
#include "physics/core/physics_world.h"

// Worlds on different threads may profile at once: every access holds the lock.
struct PhysProfileState {
    std::mutex lock;
    PhysProfile totals;
};
static PhysProfileState g_phys_profile;

// Works from a copy, so the lock is not held while the line is logged. The early return also keeps
// the average from dividing by zero calls.
void phys_profile_report(const char *tag) {
    const PhysProfile p = phys_profile_get();
    if (p.profile_calls == 0) return;
    phys_log(PHYS_LOG_INFO,
             "[phys_world_step profile] tag=%s calls=%llu sum_ms=%.2f avg_ms=%.3f max_ms=%.3f sum_dt=%.4f "
             "last_dt=%.6f last_substeps=%u",
             tag ? tag : "?", (unsigned long long)p.profile_calls, p.profile_sum_seconds * 1000.0,
             p.profile_sum_seconds / (f64)p.profile_calls * 1000.0, p.profile_max_seconds * 1000.0,
             p.profile_sum_dt, (f64)p.profile_last_dt, p.profile_last_substeps);
}

void phys_profile_reset() {
    std::lock_guard<std::mutex> hold(g_phys_profile.lock);
    g_phys_profile.totals = PhysProfile{};
}

PhysProfile phys_profile_get() {
    std::lock_guard<std::mutex> hold(g_phys_profile.lock);
    return g_phys_profile.totals;
}

// Only the first character counts: "01" and "0.5" read as off, while "false" and "no" read as on.
bool phys_env_flag(const char *name) {
    const char *v = getenv(name);
    return v && v[0] != '\0' && v[0] != '0';
}

f64 phys_profile_now_seconds() {
    timespec ts;
    // The monotonic clock does not jump when the system time is set, so differences between two
    // readings hold; a single reading means nothing by itself.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

void phys_profile_record(f64 elapsed_seconds, f32 dt, u32 substeps) {
    std::lock_guard<std::mutex> hold(g_phys_profile.lock);
    PhysProfile &p = g_phys_profile.totals;
    p.profile_calls++;
    p.profile_last_dt = dt;
    p.profile_last_substeps = substeps;
    p.profile_sum_seconds += elapsed_seconds;
    p.profile_sum_dt += (f64)dt;
    if (elapsed_seconds > p.profile_max_seconds) p.profile_max_seconds = elapsed_seconds;
}

// Keeps the seconds gathered so far. Switch between steps, not inside a phase: phys_phase_begin
// returns 0.0 while off, so a phys_phase_end that then finds timing on would add the whole clock
// reading.
void phys_phase_timing_enable(PhysWorld *world, bool on) {
    world->diagnostics.phase_times.enabled = on ? 1u : 0u;
}

void phys_phase_reset(PhysWorld *world) {
    for (f64 &s : world->diagnostics.phase_times.seconds) s = 0.0;
}

// An index of PHYS_PHASE_COUNT or above gives 0.0 instead of reading past the array.
f64 phys_phase_seconds(const PhysWorld *world, u32 phase) {
    return phase < PHYS_PHASE_COUNT ? world->diagnostics.phase_times.seconds[phase] : 0.0;
}
