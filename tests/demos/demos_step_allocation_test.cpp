// The world step takes its memory from arenas and grow-only buffers that it keeps from one
// step to the next, so a step calls the heap allocator only when the scene's load passes
// every earlier one (a buffer grows by half again), never as a matter of course. This program replaces the C
// allocator to count the calls made inside phys_world_step over the whole fold.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "common/common_thread.h"
#include "demos/demos_scene.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
std::atomic<u64> g_allocations{0};
thread_local bool t_counting = false;
inline void count_one() {
    if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void *malloc(size_t n) {
    count_one();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    count_one();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    count_one();
    return __libc_realloc(p, n);
}
void *memalign(size_t align, size_t n) {
    count_one();
    return __libc_memalign(align, n);
}
void *aligned_alloc(size_t align, size_t n) {
    count_one();
    return __libc_memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n) {
    count_one();
    void *p = __libc_memalign(align, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void *p) { __libc_free(p); }
}

namespace {

// Heap calls made by one world step.
u64 step_allocations(PhysWorld *world) {
    u64 before = g_allocations.load();
    t_counting = true;
    phys_world_step(world, APP_FRAME_DT);
    t_counting = false;
    return g_allocations.load() - before;
}

TEST(StepAllocation, CounterSeesTheAllocator) {
    u64 before = g_allocations.load();
    t_counting = true;
    std::vector<int> *v = new std::vector<int>(100);
    void *p = malloc(64);
    t_counting = false;
    free(p);
    delete v;
    EXPECT_GE(g_allocations.load() - before, 3u);
}

// The fold from its first frame to the grippers' release: the cloth falls, settles,
// is gripped, lifted, folded and let go, so the contact load goes through its whole
// range. After the first second the heap is touched only when the folded cloth's
// neighbour lists pass their earlier peak: a few frames of the 2160.
TEST(StepAllocation, FoldStepsAllocateOnlyWhenTheLoadPeaks) {
    if (!thread_ctx_get()) thread_ctx_init_current();
    AppState app = {};
    app.headless = 1;
    *app_mesh_bridge() = MeshBridge{};
    testing::internal::CaptureStderr();
    dual_gripper_rect(&app);
    u64 first = 0, later = 0;
    u32 frames_allocating = 0, frame = 0, last_allocating = 0;
    while (app.sim_time < 36.0f) {
        dual_gripper_rect_update(&app);
        u64 n = step_allocations(app.world);
        app.sim_time += APP_FRAME_DT;
        if (frame < 60) {
            first += n;
        } else if (n) {
            later += n;
            frames_allocating++;
            last_allocating = frame;
        }
        frame++;
    }
    testing::internal::GetCapturedStderr();
    phys_world_destroy(app.world);
    EXPECT_GT(first, 0u) << "the first steps set up the step's buffers";
    EXPECT_LE(frames_allocating, 6u) << later << " heap calls after the first second, the last at frame "
                                     << last_allocating;
}

}  // namespace
