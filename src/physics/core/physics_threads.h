// A small pool of worker threads that runs a step's independent passes by ranges.
//
// Workers are made once, with the pool, and wait on a condition variable between jobs
// (after a short bounded spin, so that the many short passes of one substep do not pay a
// wake-up each), so a pool whose world is not stepping costs no core. The calling thread
// takes part in every job. Work is cut into chunks whose boundaries depend only on the
// item count and the grain, never on how many threads run them: a pass that writes per
// item, or per chunk and then combines the chunks in chunk order, gives bit-identical
// results for every thread count.
#pragma once

#include "common/common_types.h"

struct PhysThreadPool;  // opaque

// Threads a pool may have; larger requests are clamped to it.
constexpr u32 PHYS_THREADS_MAX = 256;

// The cores this process may run on (its affinity mask), at least 1.
u32 phys_threads_available();

// A pool of `thread_count` threads, the caller's included: 1 runs every job on the caller
// only, 0 takes phys_threads_available(). The workers start with the first job that
// needs them, so a pool that never runs one costs no threads.
PhysThreadPool *phys_threads_create(u32 thread_count);
void phys_threads_destroy(PhysThreadPool *pool);
// Changes the threads later jobs run on (0: phys_threads_available()). Workers already
// started stay, asleep when not needed; more start with the next job. Not while a job
// runs.
void phys_threads_set_count(PhysThreadPool *pool, u32 thread_count);
// While held (from on = true to on = false), workers wait for the next job spinning
// instead of blocking: for the stretch of a step, whose passes come too close together
// for a wake-up each (tens of microseconds on a virtual machine). Released, they block
// after a short spin.
void phys_threads_hold(PhysThreadPool *pool, bool on);
// Threads taking part in a job, the caller's included; 1 for a null pool.
u32 phys_threads_count(const PhysThreadPool *pool);

// Calls fn(ctx, begin, end) over [0, count) in chunks of `grain` items (the last may be
// shorter). Chunk boundaries depend only on count and grain, never on the thread count,
// so work that writes per item or per chunk gives bit-identical results for any count.
// The caller's thread takes part; returns when every chunk is done. A null pool, a single
// chunk, or a call made while the pool is already running a job (from inside `fn`, or
// from a second thread) runs the chunks on the caller, in order.
typedef void (*PhysParallelFn)(void *ctx, u32 begin, u32 end);
void phys_parallel_for(PhysThreadPool *pool, u32 count, u32 grain, PhysParallelFn fn, void *ctx);

// The same, telling fn which thread runs the chunk: worker is below phys_threads_count,
// 0 for the caller, so that a pass can give each thread scratch memory of its own. Which
// thread runs which chunk varies from run to run: what a chunk computes must not depend on
// what the scratch held before it. Calls made from inside a job run on worker 0's scratch,
// so a pass with scratch per worker must not be called from inside another job.
typedef void (*PhysParallelWorkerFn)(void *ctx, u32 worker, u32 begin, u32 end);
void phys_parallel_for_workers(PhysThreadPool *pool, u32 count, u32 grain, PhysParallelWorkerFn fn,
                               void *ctx);

// The chunks phys_parallel_for cuts [0, count) into; chunk k starts at k * grain. A pass
// that sums keeps one partial per chunk (index begin / grain) and adds the partials in
// chunk order afterwards (phys_parallel_sum).
inline u32 phys_parallel_chunk_count(u32 count, u32 grain) {
    if (grain == 0) grain = 1;
    return count / grain + (count % grain != 0 ? 1u : 0u);
}

// Sums fn's per-chunk results in chunk order: the same bits for every thread count.
// `partials` holds phys_parallel_chunk_count(count, grain) values.
typedef f64 (*PhysParallelSumFn)(void *ctx, u32 begin, u32 end);
f64 phys_parallel_sum(PhysThreadPool *pool, u32 count, u32 grain, PhysParallelSumFn fn, void *ctx,
                      f64 *partials);
