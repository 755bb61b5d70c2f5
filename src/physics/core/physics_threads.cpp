#include "physics/core/physics_threads.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

// ---- types ---------------------------------------------------------------------

struct PhysThreadPool {
    // Threads a job runs on, the caller's included. Workers are started by the first job
    // that needs them and kept to the pool's end; those past the count sleep.
    u32 thread_count;
    u32 started;  // workers running
    std::thread workers[PHYS_THREADS_MAX - 1];
    std::mutex mutex;
    std::condition_variable wake;  // workers wait here for a job
    std::condition_variable done;  // the caller waits here for the last chunk
    // The job, written under `mutex`; a worker copies it under `mutex` too.
    PhysParallelWorkerFn fn;
    void *ctx;
    u32 count;
    u32 grain;
    u32 chunk_count;
    u32 job_workers;  // workers 1 to job_workers may join it
    // The job's low 32 generation bits over its next chunk: a worker claims a chunk only
    // of the job it copied, so one that woke late never takes a chunk of the next job,
    // and the caller waits for the chunks alone, not for workers that found none.
    std::atomic<u64> claim;
    std::atomic<u32> chunks_done;
    std::atomic<u64> generation;  // one more for every job posted; spinning workers watch it
    std::atomic<u32> quit;
    std::atomic<u32> running;  // a job is in progress: later calls run on their own thread
    // Set between phys_threads_hold(pool, true) and (pool, false): workers wait for jobs
    // spinning, not blocking.
    std::atomic<u32> holding;
    // Workers the last job could take: those past it have no reason to keep spinning.
    std::atomic<u32> job_workers_hint;
    // Under `mutex`.
    u32 sleeping;        // workers blocked on `wake`
    u32 caller_waiting;  // the caller blocks on `done`
};

// A worker spins this long for the next job before it blocks: a substep posts its passes
// microseconds apart, and a wake-up per pass would cost more than the passes gain. Kept
// short, since a spinning worker takes a core from whatever else the machine runs.
static constexpr i64 PHYS_THREADS_SPIN_NS = 50000;

// ---- functions -----------------------------------------------------------------

static inline void phys_threads_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done(), or PHYS_THREADS_SPIN_NS have passed while keep() is false; returns
// done(). A pause lasts from a few to some fifty nanoseconds by processor, so the clock
// bounds the spin.
template <typename Done, typename Keep>
static inline bool phys_threads_spin(Done &&done, Keep &&keep) {
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(PHYS_THREADS_SPIN_NS);
    for (u32 round = 1;; round++) {
        for (u32 i = 0; i < 32; i++) {
            if (done()) return true;
            phys_threads_pause();
        }
        const auto now = std::chrono::steady_clock::now();
        if (keep()) until = now + std::chrono::nanoseconds(PHYS_THREADS_SPIN_NS);
        if (now >= until) return done();
        // On a machine with more threads than cores, let the one being waited for run.
        if (round % 8 == 0) std::this_thread::yield();
    }
}

u32 phys_threads_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return (u32)n;
    }
    u32 n = std::thread::hardware_concurrency();
    return n ? n : 1u;
}

// Claims and runs the chunks of the job tagged `tag` until none is left; tells a waiting
// caller when it ran the last.
static void phys_threads_run_chunks(PhysThreadPool *pool, u32 worker, u32 tag, PhysParallelWorkerFn fn,
                                    void *ctx, u32 count, u32 grain, u32 chunk_count) {
    u64 seen = pool->claim.load(std::memory_order_relaxed);
    for (;;) {
        if ((u32)(seen >> 32) != tag || (u32)seen >= chunk_count) return;
        if (!pool->claim.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) continue;
        const u32 k = (u32)seen;
        const u32 begin = k * grain;
        const u32 end = count - begin > grain ? begin + grain : count;
        fn(ctx, worker, begin, end);
        if (pool->chunks_done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunk_count && worker != 0) {
            std::lock_guard<std::mutex> lock(pool->mutex);
            if (pool->caller_waiting) pool->done.notify_one();
        }
        seen = pool->claim.load(std::memory_order_relaxed);
    }
}

// Worker `index` (1 up; the caller is 0), started before the job of generation seen + 1.
static void phys_threads_worker(PhysThreadPool *pool, u32 index, u64 seen) {
    for (;;) {
        phys_threads_spin(
            [&] {
                return pool->generation.load(std::memory_order_acquire) != seen ||
                       pool->quit.load(std::memory_order_relaxed) != 0;
            },
            [&] {
                return pool->holding.load(std::memory_order_relaxed) != 0 && index <= pool->job_workers_hint;
            });
        std::unique_lock<std::mutex> lock(pool->mutex);
        // A job whose chunks were all taken before this worker came leaves it none to claim.
        while (!pool->quit.load(std::memory_order_relaxed) &&
               !(index <= pool->job_workers && pool->generation.load(std::memory_order_relaxed) != seen)) {
            pool->sleeping++;
            pool->wake.wait(lock);
            pool->sleeping--;
        }
        if (pool->quit.load(std::memory_order_relaxed)) return;
        seen = pool->generation.load(std::memory_order_relaxed);
        PhysParallelWorkerFn fn = pool->fn;
        void *ctx = pool->ctx;
        u32 count = pool->count, grain = pool->grain, chunk_count = pool->chunk_count;
        lock.unlock();

        phys_threads_run_chunks(pool, index, (u32)seen, fn, ctx, count, grain, chunk_count);
    }
}

static u32 phys_threads_clamp(u32 thread_count) {
    if (thread_count == 0) thread_count = phys_threads_available();
    return thread_count > PHYS_THREADS_MAX ? PHYS_THREADS_MAX : thread_count;
}

PhysThreadPool *phys_threads_create(u32 thread_count) {
    PhysThreadPool *pool = new (std::nothrow) PhysThreadPool();
    if (!pool) return nullptr;
    pool->thread_count = phys_threads_clamp(thread_count);
    return pool;
}

void phys_threads_set_count(PhysThreadPool *pool, u32 thread_count) {
    if (!pool) return;
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->thread_count = phys_threads_clamp(thread_count);
}

void phys_threads_destroy(PhysThreadPool *pool) {
    if (!pool) return;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->quit.store(1, std::memory_order_relaxed);
        pool->wake.notify_all();
    }
    for (u32 i = 0; i < pool->started; i++) pool->workers[i].join();
    delete pool;
}

void phys_threads_hold(PhysThreadPool *pool, bool on) {
    if (pool) pool->holding.store(on ? 1u : 0u, std::memory_order_relaxed);
}

u32 phys_threads_count(const PhysThreadPool *pool) { return pool ? pool->thread_count : 1u; }

void phys_parallel_for_workers(PhysThreadPool *pool, u32 count, u32 grain, PhysParallelWorkerFn fn,
                               void *ctx) {
    if (count == 0) return;
    if (grain == 0) grain = 1;
    u32 chunk_count = phys_parallel_chunk_count(count, grain);
    u32 expected = 0;
    if (!pool || pool->thread_count == 1 || chunk_count == 1 ||
        !pool->running.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        for (u32 begin = 0; begin < count; begin += grain)
            fn(ctx, 0, begin, count - begin > grain ? begin + grain : count);
        return;
    }

    u32 tag;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        // More workers than chunks would only wake to find nothing left.
        u32 workers = pool->thread_count - 1;
        if (workers > chunk_count - 1) workers = chunk_count - 1;
        // All of them at once: starting one allocates, which a step should do only while
        // its load grows.
        for (; pool->started + 1 < pool->thread_count; pool->started++)
            pool->workers[pool->started] = std::thread(phys_threads_worker, pool, pool->started + 1,
                                                       pool->generation.load(std::memory_order_relaxed));
        pool->job_workers = workers;
        pool->job_workers_hint.store(workers, std::memory_order_relaxed);
        pool->fn = fn;
        pool->ctx = ctx;
        pool->count = count;
        pool->grain = grain;
        pool->chunk_count = chunk_count;
        pool->chunks_done.store(0, std::memory_order_relaxed);
        tag = (u32)(pool->generation.load(std::memory_order_relaxed) + 1);
        pool->claim.store((u64)tag << 32, std::memory_order_relaxed);
        pool->generation.fetch_add(1, std::memory_order_release);
        if (pool->sleeping) pool->wake.notify_all();
    }

    phys_threads_run_chunks(pool, 0, tag, fn, ctx, count, grain, chunk_count);

    // The other chunks are short and already running: spin for them before blocking. The
    // acquire loads order the chunks' writes before the caller's reads of them.
    auto all_done = [pool, chunk_count] {
        return pool->chunks_done.load(std::memory_order_acquire) == chunk_count;
    };
    if (!phys_threads_spin(all_done, [] { return false; })) {
        std::unique_lock<std::mutex> lock(pool->mutex);
        pool->caller_waiting = 1;
        pool->done.wait(lock, all_done);
        pool->caller_waiting = 0;
    }
    pool->running.store(0, std::memory_order_release);
}

struct PhysParallelPlainJob {
    PhysParallelFn fn;
    void *ctx;
};

static void phys_parallel_plain_chunk(void *ctx, u32, u32 begin, u32 end) {
    const PhysParallelPlainJob *job = (const PhysParallelPlainJob *)ctx;
    job->fn(job->ctx, begin, end);
}

void phys_parallel_for(PhysThreadPool *pool, u32 count, u32 grain, PhysParallelFn fn, void *ctx) {
    PhysParallelPlainJob job{fn, ctx};
    phys_parallel_for_workers(pool, count, grain, phys_parallel_plain_chunk, &job);
}

// ---- deterministic sums --------------------------------------------------------

struct PhysParallelSumJob {
    PhysParallelSumFn fn;
    void *ctx;
    u32 grain;
    f64 *partials;
};

static void phys_parallel_sum_chunk(void *ctx, u32 begin, u32 end) {
    PhysParallelSumJob *job = (PhysParallelSumJob *)ctx;
    job->partials[begin / job->grain] = job->fn(job->ctx, begin, end);
}

f64 phys_parallel_sum(PhysThreadPool *pool, u32 count, u32 grain, PhysParallelSumFn fn, void *ctx,
                      f64 *partials) {
    if (grain == 0) grain = 1;
    PhysParallelSumJob job{fn, ctx, grain, partials};
    phys_parallel_for(pool, count, grain, phys_parallel_sum_chunk, &job);
    f64 sum = 0.0;
    u32 chunk_count = phys_parallel_chunk_count(count, grain);
    for (u32 k = 0; k < chunk_count; k++) sum += partials[k];
    return sum;
}
