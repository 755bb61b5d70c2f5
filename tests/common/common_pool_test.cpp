/*
 * Exercises a slot pool whose records are named by handles made of slot index and generation. The
 * fixture writes a u64 into each record it adds, so a later read through a handle shows whether
 * the right record came back. The tests add, remove and re-add, then check that old handles read
 * as null while slots are used again, and that growing past the initial 16 records keeps both
 * values and generations.
 */
#include "common/common_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct PoolTest : ::testing::Test {
    Pool pool{};
    void SetUp() override { pool_init(&pool, 16, 2, 8, arena_create(1024, __FILE__, __LINE__)); }
    void TearDown() override { pool_release(&pool); }
    PhysHandle add(u64 value) {
        // pool_add may move the items array, so the record's address is looked up from the index
        // only afterwards.
        PhysHandle h = pool_add(&pool);
        *(u64 *)pool_at(&pool, handle_index(h)) = value;
        return h;
    }
};

TEST(PoolHandle, RoundTrip) {
    PhysHandle h = handle_make(7, 3);
    // The generation sits in the high 32 bits and the slot index in the low 32.
    EXPECT_EQ(h, (3ull << 32) | 7ull);
    EXPECT_EQ(handle_index(h), 7u);
    EXPECT_EQ(handle_generation(h), 3u);
}

TEST_F(PoolTest, FreshAddsAppendWithGenerationOne) {
    EXPECT_EQ(add(0), handle_make(0, 1));
    EXPECT_EQ(add(0), handle_make(1, 1));
    EXPECT_EQ(pool.count, 2u);
}

TEST_F(PoolTest, RemovedSlotIsReusedWithNextGeneration) {
    PhysHandle a = add(10);
    add(11);
    pool_remove(&pool, 0);
    EXPECT_EQ(pool_get(&pool, a), nullptr);
    PhysHandle c = add(12);
    EXPECT_EQ(c, handle_make(0, 2));
    EXPECT_EQ(pool.count, 2u);
    EXPECT_EQ(pool_get(&pool, a), nullptr) << "stale handle stays stale after reuse";
    EXPECT_EQ(*(u64 *)pool_get(&pool, c), 12u);
}

TEST_F(PoolTest, RemovingTheLastSlotShrinksCountAndKeepsTheHandleDead) {
    add(1);
    PhysHandle b = add(2);
    pool_remove(&pool, 1);
    EXPECT_EQ(pool.count, 1u);
    EXPECT_EQ(pool.free_head, nullptr);
    PhysHandle c = add(3);
    EXPECT_EQ(c, handle_make(1, 2));
    EXPECT_EQ(pool_get(&pool, b), nullptr) << "the removed record's handle names the new one";
    // Shrinking past several removed tail slots and growing over them again (with a
    // reallocation in between) keeps every old handle dead.
    PhysHandle olds[20];
    for (u32 i = 0; i < 20; i++) olds[i] = add(10 + i);
    // Highest slot first, so that each removal hits the current tail and shrinks the count: slots
    // 21 down to 2, then slot 1 through c.
    for (u32 i = 20; i-- > 0;) pool_remove(&pool, handle_index(olds[i]));
    pool_remove(&pool, handle_index(c));
    for (u32 i = 0; i < 24; i++) add(100 + i);
    for (PhysHandle h : olds) EXPECT_EQ(pool_get(&pool, h), nullptr);
    EXPECT_EQ(pool_get(&pool, c), nullptr);
    // Slot 1 had generation 1 for b and 2 for c, so the first of the 24 adds gets generation 3 and
    // the value 100.
    EXPECT_EQ(*(u64 *)pool_get(&pool, handle_make(1, 3)), 100u);
}

// A slot that reaches the last generation is retired when its record goes, from the
// middle of the pool or from its end: its handles stay dead and it is never reused.
TEST_F(PoolTest, SlotAtTheLastGenerationIsRetired) {
    for (bool at_end : {false, true}) {
        pool_release(&pool);
        SetUp();
        add(1);
        PhysHandle worn = add(2);
        if (!at_end) add(3);
        const u32 slot = handle_index(worn);
        pool.generations[slot] = 0x7FFFFFFE;  // as after 2^31 - 2 reuses
        // The removal steps the generation to 0x7FFFFFFF, the last one, which the next add hands
        // out.
        pool_remove(&pool, slot);
        PhysHandle last = add(4);
        ASSERT_EQ(last, handle_make(slot, 0x7FFFFFFFu)) << at_end;
        pool_remove(&pool, slot);
        // Taken with the slot already retired, so the next add must append. At the end of the pool
        // the count still has to cover the dead slot, or the append would land on it.
        const u32 count = pool.count;
        PhysHandle next = add(5);
        EXPECT_NE(handle_index(next), slot) << at_end;
        EXPECT_EQ(pool.count, count + 1) << at_end;
        EXPECT_EQ(pool_get(&pool, last), nullptr) << at_end;
        EXPECT_EQ(pool_get(&pool, worn), nullptr) << at_end;
        EXPECT_FALSE(pool_is_live(&pool, slot)) << at_end;
    }
}

TEST_F(PoolTest, MostRecentlyRemovedSlotIsReusedFirst) {
    add(0);
    add(1);
    // Slot 2 stays live, so slots 0 and 1 leave free nodes instead of shrinking the count.
    add(2);
    u64 arena_before = arena_position(pool.arena);
    pool_remove(&pool, 0);
    pool_remove(&pool, 1);
    EXPECT_EQ(handle_index(pool_add(&pool)), 1u);
    EXPECT_EQ(handle_index(pool_add(&pool)), 0u);
    EXPECT_EQ(arena_position(pool.arena), arena_before) << "free nodes are popped off the arena";
}

TEST_F(PoolTest, ReserveMovesRecordsOnceAndCanHandBackTheOldArray) {
    PhysHandle a = add(5);
    PhysHandle b = add(6);
    pool_remove(&pool, handle_index(b));  // a removed tail slot keeps its generation across the move
    EXPECT_EQ(pool_reserve(&pool, 16, true), nullptr) << "room enough: nothing moves";
    u8 *before = pool.items;
    // With true as the last argument the caller receives the old array and has to free it.
    void *old = pool_reserve(&pool, 40, true);
    ASSERT_EQ(old, (void *)before);
    EXPECT_EQ(*(u64 *)old, 5u) << "views into the old array still read the records";
    EXPECT_EQ(pool.capacity, 64u);
    EXPECT_EQ(*(u64 *)pool_get(&pool, a), 5u);
    EXPECT_EQ(add(7), handle_make(1, 2));
    EXPECT_EQ(pool_get(&pool, b), nullptr);
    free(old);
}

TEST_F(PoolTest, GrowthCopiesRecords) {
    for (u64 i = 0; i < 16; i++) add(100 + i);
    EXPECT_EQ(pool.capacity, 16u);
    PhysHandle h = add(116);
    EXPECT_EQ(pool.capacity, 32u);
    EXPECT_EQ(handle_index(h), 16u);
    for (u32 i = 0; i < 17; i++) EXPECT_EQ(*(u64 *)pool_at(&pool, i), 100u + i);
}

}  // namespace
