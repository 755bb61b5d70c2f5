#include "physics/core/physics_threads.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

// ---- types ---------------------------------------------------------------------

// The chunks one thread takes first: block b of a job over P threads is chunks
// [b * C / P, (b + 1) * C / P). The same thread gets the same block in every pass of the
// same size, so the items it wrote last pass are still in its cache; a thread done with
// its own block takes what is left of the others' (one woken late, or descheduled, does
// not hold the job up). Its own line, so that threads claiming from neighbouring blocks
// do not bounce it.
struct alignas(64) PhysThreadsBlock {
    // The job's low 32 generation bits over the block's next chunk: a thread claims a chunk
    // only of the job it read, so one that read an old job never takes a chunk of the next.
    std::atomic<u64> next;
};

struct PhysThreadPool {
    // Threads a job runs on, the caller's included. Workers are started by the first job
    // that needs them and kept to the pool's end; those past the count sleep.
    u32 thread_count;
    u32 started;  // workers running
    std::thread workers[PHYS_THREADS_MAX - 1];
    std::mutex mutex;              // only for blocking: workers asleep, the caller waiting
    std::condition_variable wake;  // workers wait here for a job
    std::condition_variable done;  // the caller waits here for the last chunk
    // The job, published without a lock: `sequence` is odd while the caller writes it and
    // even (twice the generation) once it is whole, so a worker that read the same even
    // value before and after copying it has one job's fields.
    alignas(64) std::atomic<u64> sequence;
    std::atomic<PhysParallelWorkerFn> fn;
    std::atomic<void *> ctx;
    std::atomic<u32> count;
    std::atomic<u32> grain;
    std::atomic<u32> chunk_count;
    std::atomic<u32> job_workers;  // workers 1 to job_workers join it
    std::atomic<u32> quit;
    std::atomic<u32> running;  // a job is in progress: later calls run on their own thread
    // Set between phys_threads_hold(pool, true) and (pool, false): workers wait for jobs
    // spinning, not blocking.
    std::atomic<u32> holding;
    std::atomic<u32> sleeping;        // workers blocked, or about to block, on `wake`
    std::atomic<u32> caller_waiting;  // the caller blocks, or is about to, on `done`
    alignas(64) std::atomic<u32> chunks_done;
    PhysThreadsBlock blocks[PHYS_THREADS_MAX];
};

// One job's fields as a worker copied them.
struct PhysThreadsJob {
    PhysParallelWorkerFn fn;
    void *ctx;
    u32 count;
    u32 grain;
    u32 chunk_count;
    u32 job_workers;
    u32 tag;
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

// The first chunk of block b of a job cut into `threads` blocks.
static inline u32 phys_threads_block_start(u32 b, u32 threads, u32 chunk_count) {
    return (u32)((u64)b * chunk_count / threads);
}

// Runs thread `worker`'s block of the job, then takes the chunks left in the others; tells
// a waiting caller when it ran the last.
static void phys_threads_run_chunks(PhysThreadPool *pool, u32 worker, const PhysThreadsJob &job) {
    const u32 threads = job.job_workers + 1;
    for (u32 i = 0; i < threads; i++) {
        u32 b = worker + i;
        if (b >= threads) b -= threads;
        const u32 block_end = phys_threads_block_start(b + 1, threads, job.chunk_count);
        std::atomic<u64> &next = pool->blocks[b].next;
        u64 seen = next.load(std::memory_order_relaxed);
        for (;;) {
            if ((u32)(seen >> 32) != job.tag || (u32)seen >= block_end) break;
            if (!next.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) continue;
            const u32 begin = (u32)seen * job.grain;
            const u32 end = job.count - begin > job.grain ? begin + job.grain : job.count;
            job.fn(job.ctx, worker, begin, end);
            if (pool->chunks_done.fetch_add(1, std::memory_order_seq_cst) + 1 == job.chunk_count &&
                worker != 0 && pool->caller_waiting.load(std::memory_order_seq_cst)) {
                std::lock_guard<std::mutex> lock(pool->mutex);
                pool->done.notify_one();
            }
            seen = next.load(std::memory_order_relaxed);
        }
    }
}

// Copies the job published as `sequence` (even); false when the caller was writing the
// next one meanwhile.
static bool phys_threads_read_job(const PhysThreadPool *pool, u64 sequence, PhysThreadsJob *job) {
    // Acquire loads keep the sequence's second read after them (no fence: the thread
    // sanitizer does not follow fences).
    job->fn = pool->fn.load(std::memory_order_acquire);
    job->ctx = pool->ctx.load(std::memory_order_acquire);
    job->count = pool->count.load(std::memory_order_acquire);
    job->grain = pool->grain.load(std::memory_order_acquire);
    job->chunk_count = pool->chunk_count.load(std::memory_order_acquire);
    job->job_workers = pool->job_workers.load(std::memory_order_acquire);
    job->tag = (u32)(sequence >> 1);
    return pool->sequence.load(std::memory_order_relaxed) == sequence;
}

// Worker `index` (1 up; the caller is 0), started when the sequence was `seen`.
static void phys_threads_worker(PhysThreadPool *pool, u32 index, u64 seen) {
    auto posted = [&] {
        const u64 s = pool->sequence.load(std::memory_order_seq_cst);
        return (s != seen && (s & 1) == 0) || pool->quit.load(std::memory_order_relaxed) != 0;
    };
    for (;;) {
        // Workers past the last job's have no reason to keep spinning.
        const bool spun = phys_threads_spin(posted, [&] {
            return pool->holding.load(std::memory_order_relaxed) != 0 &&
                   index <= pool->job_workers.load(std::memory_order_relaxed);
        });
        if (!spun) {
            std::unique_lock<std::mutex> lock(pool->mutex);
            pool->sleeping.fetch_add(1, std::memory_order_seq_cst);
            while (!posted()) pool->wake.wait(lock);
            pool->sleeping.fetch_sub(1, std::memory_order_relaxed);
        }
        if (pool->quit.load(std::memory_order_relaxed)) return;
        const u64 s = pool->sequence.load(std::memory_order_acquire);
        if (s & 1) continue;  // the next job is being written
        PhysThreadsJob job;
        if (!phys_threads_read_job(pool, s, &job)) continue;
        seen = s;
        // A job with fewer chunks than threads leaves the workers past it out.
        if (index <= job.job_workers) phys_threads_run_chunks(pool, index, job);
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
    pool->thread_count = phys_threads_clamp(thread_count);
}

void phys_threads_destroy(PhysThreadPool *pool) {
    if (!pool) return;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->quit.store(1, std::memory_order_seq_cst);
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

    // More workers than chunks would only wake to find nothing left.
    u32 workers = pool->thread_count - 1;
    if (workers > chunk_count - 1) workers = chunk_count - 1;
    // All of them at once: starting one allocates, which a step should do only while its
    // load grows.
    const u64 before = pool->sequence.load(std::memory_order_relaxed);
    for (; pool->started + 1 < pool->thread_count; pool->started++)
        pool->workers[pool->started] = std::thread(phys_threads_worker, pool, pool->started + 1, before);

    // Every chunk of the last job is done, so no worker claims from the blocks while they
    // are set; one still copying the last job's fields finds the sequence moved.
    PhysThreadsJob job{fn, ctx, count, grain, chunk_count, workers, (u32)((before + 2) >> 1)};
    pool->sequence.store(before + 1, std::memory_order_relaxed);
    // Release stores keep the odd sequence before them, for a reader that sees any of them.
    pool->fn.store(fn, std::memory_order_release);
    pool->ctx.store(ctx, std::memory_order_release);
    pool->count.store(count, std::memory_order_release);
    pool->grain.store(grain, std::memory_order_release);
    pool->chunk_count.store(chunk_count, std::memory_order_release);
    pool->job_workers.store(workers, std::memory_order_release);
    pool->chunks_done.store(0, std::memory_order_relaxed);
    for (u32 b = 0; b <= workers; b++)
        pool->blocks[b].next.store(
            ((u64)job.tag << 32) | phys_threads_block_start(b, workers + 1, chunk_count),
            std::memory_order_relaxed);
    pool->sequence.store(before + 2, std::memory_order_seq_cst);
    if (pool->sleeping.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->wake.notify_all();
    }

    phys_threads_run_chunks(pool, 0, job);

    // The other chunks are short and already running: spin for them before blocking. The
    // acquire loads order the chunks' writes before the caller's reads of them.
    auto all_done = [pool, chunk_count] {
        return pool->chunks_done.load(std::memory_order_seq_cst) == chunk_count;
    };
    if (!phys_threads_spin(all_done, [] { return false; })) {
        std::unique_lock<std::mutex> lock(pool->mutex);
        pool->caller_waiting.store(1, std::memory_order_seq_cst);
        pool->done.wait(lock, all_done);
        pool->caller_waiting.store(0, std::memory_order_relaxed);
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
