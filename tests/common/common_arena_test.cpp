#include "common/common_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/common_thread.h"

namespace {

struct ArenaTest : ::testing::Test {
    Arena *arena = nullptr;
    void SetUp() override { arena = arena_create(1024, __FILE__, __LINE__); }
    void TearDown() override { arena_destroy(arena); }
    u64 offset_in_block(void *p) { return (u64)((u8 *)p - (u8 *)arena->current); }
};

TEST_F(ArenaTest, FirstBlockServesItsBytesAfterTheHeader) {
    void *p = arena_push(arena, 8);
    EXPECT_EQ((u8 *)p, (u8 *)arena + 128);
    arena_push(arena, 896 - 8);
    EXPECT_EQ(arena->current, arena) << "896 bytes fit the first block";
    EXPECT_EQ(arena_position(arena), 1024u);
}

TEST_F(ArenaTest, OffsetsRoundUpToEightAndToRequestedAlignment) {
    u8 *a = (u8 *)arena_push(arena, 1);
    u8 *b = (u8 *)arena_push(arena, 8);
    EXPECT_EQ(b - a, 8);
    // pos is now 144; push 8 more to reach 152... set up pos 136 explicitly instead.
    arena_rewind(arena, 136);
    void *c = arena_push_aligned(arena, 4, 16);
    EXPECT_EQ(offset_in_block(c), 144u);
}

TEST_F(ArenaTest, OversizedPushMakesEveryLaterBlockAtLeastThatLarge) {
    arena_push(arena, 100);
    arena_push(arena, 2000);
    Arena *big = arena->current;
    EXPECT_EQ(big->size, 2128u);
    EXPECT_EQ(big->base, 1024u);
    EXPECT_EQ(arena_position(arena), 1024u + 128 + 2000) << "rest of the old block stays empty";
    arena_push(arena, 100);  // overflows the 2128-byte block
    EXPECT_EQ(arena->current->size, 2128u);
    EXPECT_EQ(arena->current->prev, big);
}

TEST_F(ArenaTest, RewindFreesBlocksAboveThePosition) {
    u64 start = arena_position(arena);
    EXPECT_EQ(start, 128u);
    arena_push(arena, 800);
    u64 before_second = arena_position(arena);
    arena_push(arena, 500);  // second block
    ASSERT_NE(arena->current, arena);
    arena_rewind(arena, before_second);
    EXPECT_EQ(arena->current, arena);
    EXPECT_EQ(arena_position(arena), before_second);
    arena_push(arena, 500);
    arena_rewind(arena, start);
    EXPECT_EQ(arena->current, arena);
    EXPECT_EQ(arena->pos, 128u);
}

TEST_F(ArenaTest, PopRewindsByCount) {
    arena_push(arena, 64);
    u64 p = arena_position(arena);
    arena_push(arena, 32);
    arena_pop(arena, 32);
    EXPECT_EQ(arena_position(arena), p);
}

// A free list kept as a stack of 16-byte nodes (as the pools keep theirs) crosses many
// block boundaries: popping every node must come back to the first block, and pushing
// them all again must not take more blocks than the first time.
TEST_F(ArenaTest, PopsAcrossBlocksReturnToTheStartAndReuseNoMoreBlocks) {
    auto blocks = [&] {
        u32 n = 0;
        for (Arena *b = arena->current; b; b = b->prev) n++;
        return n;
    };
    u64 start = arena_position(arena);
    u32 most = 0;
    for (int cycle = 0; cycle < 20; cycle++) {
        for (int k = 0; k < 500; k++) *(u64 *)arena_push(arena, 16) = (u64)k;
        if (cycle == 0) most = blocks();
        EXPECT_EQ(blocks(), most) << "cycle " << cycle;
        for (int k = 499; k >= 0; k--) {
            u64 *top = (u64 *)((u8 *)arena->current + arena->current->pos - 16);
            if (arena->current->pos > ARENA_HEADER_SIZE) {
                ASSERT_EQ(*top, (u64)k) << "cycle " << cycle;
            }
            arena_pop(arena, 16);
        }
        EXPECT_EQ(arena->current, arena);
        EXPECT_EQ(arena_position(arena), start);
    }
}

TEST_F(ArenaTest, ResetParksBlocksAndReusesTheTopOneFirst) {
    arena_push(arena, 800);
    arena_push(arena, 800);
    Arena *second = arena->current;
    arena_push(arena, 800);
    Arena *third = arena->current;
    ASSERT_EQ(third->prev, second);
    arena_reset(arena);
    EXPECT_EQ(arena->current, arena);
    EXPECT_EQ(arena_position(arena), 128u);
    EXPECT_EQ(arena->free_list, third);

    arena_push(arena, 800);
    arena_push(arena, 800);  // overflows: takes the most recent parked block
    EXPECT_EQ(arena->current, third);
    EXPECT_EQ(arena->free_list, second) << "parked list continues with the block below";
    EXPECT_EQ(arena->current->base, 1024u);
    arena_push(arena, 800);
    EXPECT_EQ(arena->current, second);
    EXPECT_EQ(arena->free_list, nullptr) << "the first block ends the parked list";
}

TEST_F(ArenaTest, RepeatedResetsDoNotLoseParkedBlocks) {
    // Frame-style use: reset, then push a varying amount (1 to 4 blocks of 900 bytes).
    // Each frame must take the blocks parked by the previous reset before making new
    // ones, and the arena must never hold more blocks than its busiest frame needs. Leak
    // checking in the sanitizer build catches blocks that drop off both chains.
    auto blocks = [&](Arena *top) {
        std::set<Arena *> out;
        for (Arena *b = top; b; b = b->prev)
            if (b != arena) out.insert(b);
        return out;
    };
    std::set<Arena *> before;
    for (int frame = 0; frame < 20; frame++) {
        arena_reset(arena);
        size_t need = (size_t)(frame % 4) + 1;
        for (size_t i = 0; i < need; i++) arena_push(arena, 900);
        std::set<Arena *> in_use = blocks(arena->current), parked = blocks(arena->free_list);
        EXPECT_EQ(in_use.size(), need) << "frame " << frame;  // the first block holds none
        size_t reused = 0;
        for (Arena *b : in_use) reused += before.count(b);
        EXPECT_EQ(reused, std::min(need, before.size())) << "frame " << frame;
        std::set<Arena *> live = in_use;
        live.insert(parked.begin(), parked.end());
        EXPECT_LE(live.size(), 4u) << "frame " << frame;
        before = in_use;  // what the next reset parks
    }
}

TEST(ScratchTest, ConflictSelectsTheOtherArena) {
    if (!thread_ctx_get()) thread_ctx_init_current();
    ThreadCtx *ctx = thread_ctx_get();
    ArenaMark none = scratch_acquire(nullptr, 0);
    EXPECT_EQ(none.arena, ctx->scratch[0]);
    Arena *conflict = ctx->scratch[0];
    ArenaMark other = scratch_acquire(&conflict, 1);
    EXPECT_EQ(other.arena, ctx->scratch[1]);

    u64 before = arena_position(other.arena);
    arena_push(other.arena, 4000);
    scratch_release(other);
    EXPECT_EQ(arena_position(other.arena), before);
    {
        ScratchScope scope(ctx->scratch[1]);
        EXPECT_EQ(scope.arena(), ctx->scratch[0]);
        arena_push(scope.arena(), 64);
    }
    EXPECT_EQ(arena_position(ctx->scratch[0]), none.position);
}

}  // namespace
