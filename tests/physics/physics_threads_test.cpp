// The thread pool: every item once, chunk boundaries fixed by count and grain alone, sums
// that do not depend on the thread count, and workers that sleep while no job runs.
#include "physics/core/physics_threads.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "physics/core/physics_world.h"

namespace {

const u32 kThreadCounts[] = {1, 2, 3, 8};  // 8: more threads than a small machine has cores

struct VisitLog {
    std::vector<std::atomic<u32>> visits;
    u32 grain;
    u32 count;
    std::atomic<u32> calls{0};
    std::atomic<u32> bad_bounds{0};
    explicit VisitLog(u32 n, u32 g) : visits(n), grain(g), count(n) {}
};

void visit(void *ctx, u32 begin, u32 end) {
    VisitLog *log = (VisitLog *)ctx;
    log->calls.fetch_add(1);
    u32 expected_end = log->count - begin > log->grain ? begin + log->grain : log->count;
    if (begin % log->grain != 0 || end != expected_end) log->bad_bounds.fetch_add(1);
    for (u32 i = begin; i < end; i++) log->visits[i].fetch_add(1);
}

}  // namespace

TEST(PhysThreads, EveryIndexOnceInChunksSetByCountAndGrain) {
    const u32 grains[] = {1, 7, 64};
    for (u32 threads : kThreadCounts) {
        PhysThreadPool *pool = phys_threads_create(threads);
        ASSERT_EQ(phys_threads_count(pool), threads);
        for (u32 grain : grains) {
            const u32 counts[] = {0, 1, grain - 1, grain, grain + 1, 2 * grain - 1, 3 * grain, 1000, 4099};
            for (u32 count : counts) {
                VisitLog log(count, grain);
                phys_parallel_for(pool, count, grain, visit, &log);
                SCOPED_TRACE(testing::Message()
                             << "threads " << threads << " grain " << grain << " count " << count);
                EXPECT_EQ(log.calls.load(), phys_parallel_chunk_count(count, grain));
                EXPECT_EQ(log.bad_bounds.load(), 0u);
                u32 wrong = 0;
                for (u32 i = 0; i < count; i++) wrong += log.visits[i].load() != 1 ? 1u : 0u;
                EXPECT_EQ(wrong, 0u);
            }
        }
        phys_threads_destroy(pool);
    }
}

// Jobs back to back (workers catch them spinning) and after pauses long enough for the
// workers to block: none is lost or run twice.
TEST(PhysThreads, JobsBackToBackAndAfterSleepAllComplete) {
    for (u32 threads : kThreadCounts) {
        PhysThreadPool *pool = phys_threads_create(threads);
        for (u32 job = 0; job < 2000; job++) {
            VisitLog log(37, 4);
            phys_parallel_for(pool, 37, 4, visit, &log);
            u32 total = 0;
            for (auto &v : log.visits) total += v.load();
            ASSERT_EQ(total, 37u) << "threads " << threads << " job " << job;
            if (job % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        phys_threads_destroy(pool);
    }
}

// A pool shrunk and grown between jobs runs each on the threads it has then.
TEST(PhysThreads, CountChangesBetweenJobs) {
    PhysThreadPool *pool = phys_threads_create(8);
    for (u32 threads : {8u, 2u, 1u, 5u, 0u}) {
        phys_threads_set_count(pool, threads);
        EXPECT_EQ(phys_threads_count(pool), threads ? threads : phys_threads_available());
        VisitLog log(500, 16);
        phys_parallel_for(pool, 500, 16, visit, &log);
        u32 wrong = 0;
        for (auto &v : log.visits) wrong += v.load() != 1 ? 1u : 0u;
        EXPECT_EQ(wrong, 0u) << "threads " << threads;
    }
    phys_threads_destroy(pool);
}

namespace {

struct NestedJob {
    PhysThreadPool *pool;
    std::deque<VisitLog> *inner;
};

void nested_outer(void *ctx, u32 begin, u32 end) {
    NestedJob *job = (NestedJob *)ctx;
    for (u32 i = begin; i < end; i++) phys_parallel_for(job->pool, 10, 3, visit, &(*job->inner)[i]);
}

}  // namespace

// A pass that calls the pool from inside a job runs its chunks on its own thread.
TEST(PhysThreads, NestedCallRunsOnTheCallingThread) {
    PhysThreadPool *pool = phys_threads_create(3);
    std::deque<VisitLog> logs;
    for (u32 i = 0; i < 20; i++) logs.emplace_back(10, 3);
    NestedJob job{pool, &logs};
    phys_parallel_for(pool, 20, 2, nested_outer, &job);
    for (VisitLog &log : logs) {
        EXPECT_EQ(log.calls.load(), 4u);
        for (auto &v : log.visits) EXPECT_EQ(v.load(), 1u);
    }
    phys_threads_destroy(pool);
}

namespace {

struct SumInput {
    const f32 *values;
};

f64 sum_range(void *ctx, u32 begin, u32 end) {
    const SumInput *in = (const SumInput *)ctx;
    f64 s = 0.0;
    for (u32 i = begin; i < end; i++) s += in->values[i];
    return s;
}

u64 bits_of(f64 v) {
    u64 b;
    std::memcpy(&b, &v, sizeof(b));
    return b;
}

}  // namespace

// Values spanning many magnitudes, so that any change in the order of the additions
// changes the rounding: the sum is the chunks' partials added in chunk order, whatever
// the thread count.
TEST(PhysThreads, SumIsTheChunkPartialsInChunkOrderForEveryThreadCount) {
    const u32 count = 100003, grain = 256;
    std::vector<f32> values(count);
    u32 state = 12345;
    for (u32 i = 0; i < count; i++) {
        state = state * 1664525u + 1013904223u;
        f32 mantissa = (f32)(state >> 8) / (f32)(1u << 24);
        values[i] = ((state & 1) ? -1.0f : 1.0f) * mantissa * std::ldexp(1.0f, (i * 7) % 60 - 30);
    }
    f64 expected = 0.0;
    for (u32 begin = 0; begin < count; begin += grain) {
        f64 chunk = 0.0;
        for (u32 i = begin; i < begin + grain && i < count; i++) chunk += values[i];
        expected += chunk;
    }
    f64 straight = 0.0;
    for (f32 v : values) straight += v;
    ASSERT_NE(bits_of(straight), bits_of(expected)) << "the values do not show the order of the additions";

    SumInput in{values.data()};
    std::vector<f64> partials(phys_parallel_chunk_count(count, grain));
    for (u32 threads : kThreadCounts) {
        PhysThreadPool *pool = phys_threads_create(threads);
        for (u32 run = 0; run < 5; run++)
            EXPECT_EQ(bits_of(phys_parallel_sum(pool, count, grain, sum_range, &in, partials.data())),
                      bits_of(expected))
                << "threads " << threads;
        phys_threads_destroy(pool);
    }
    EXPECT_EQ(bits_of(phys_parallel_sum(nullptr, count, grain, sum_range, &in, partials.data())),
              bits_of(expected));
}

namespace {

f64 process_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (f64)t.tv_sec + 1e-9 * (f64)t.tv_nsec;
}

void spin_a_little(void *, u32, u32) {}

}  // namespace

// Workers of a pool whose world is not stepping block: over a quarter of a second idle,
// seven of them spinning would burn some 1.75 s of processor time; asleep, almost none.
TEST(PhysThreads, IdleWorkersDoNotSpin) {
    PhysThreadPool *pool = phys_threads_create(8);
    phys_parallel_for(pool, 64, 1, spin_a_little, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the spin before blocking
    f64 before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    f64 used = process_cpu_seconds() - before;
    EXPECT_LT(used, 0.05) << "seconds of processor time while idle";
    phys_threads_destroy(pool);
}

TEST(PhysThreads, WorldOwnsAPoolOfTheThreadsAsked) {
    PhysWorld *w = phys_world_create(PhysWorldDesc{.threads = 3});
    EXPECT_EQ(phys_world_threads(w), 3u);
    phys_world_set_threads(w, 1);
    EXPECT_EQ(phys_world_threads(w), 1u);
    phys_world_set_threads(w, 0);
    EXPECT_EQ(phys_world_threads(w), phys_threads_available());
    phys_world_set_threads(w, 100000);
    EXPECT_EQ(phys_world_threads(w), PHYS_THREADS_MAX);
    phys_world_destroy(w);

    PhysWorld *d = phys_world_create(PhysWorldDesc{});
    EXPECT_EQ(phys_world_threads(d), phys_threads_available());
    phys_world_destroy(d);
    EXPECT_EQ(phys_threads_count(nullptr), 1u);
}
