/*
 * Keeps fixed-size items in one growable array, with a parallel array of generations that tells a
 * slot's successive users apart. A generation is positive while its slot is live and negative once
 * removed. Adding takes the most recently freed hole first, then the slot at `count`, growing when
 * full. Holes are listed in nodes on the pool's arena, pushed and popped in step with the list, so
 * nothing else may push there. Growth moves the items, so pointers into them go stale, while
 * indices hold.
 */
#include "common/common_pool.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void *pool_heap_alloc(u64 bytes) {
    // malloc(0) may return null, which would pass for exhaustion here.
    void *p = malloc(bytes ? bytes : 1);
    if (!p) {
        fprintf(stderr, "pool: out of memory allocating %llu bytes\n", (unsigned long long)bytes);
        abort();
    }
    return p;
}

void pool_init(Pool *pool, u32 capacity, u32 growth, u32 item_size, Arena *arena) {
    pool->items = (u8 *)pool_heap_alloc((u64)capacity * item_size);
    pool->generations = (i32 *)pool_heap_alloc((u64)capacity * sizeof(i32));
    pool->count = 0;
    pool->used = 0;
    pool->capacity = capacity;
    pool->growth = growth;
    pool->item_size = item_size;
    pool->arena = arena;
    pool->free_head = nullptr;
}

static void *pool_grow_to(Pool *pool, u32 capacity, bool keep_old) {
    u8 *items = (u8 *)pool_heap_alloc((u64)capacity * pool->item_size);
    i32 *generations = (i32 *)pool_heap_alloc((u64)capacity * sizeof(i32));
    // Slots from `count` to `used` hold no items, but their generations must survive for the next
    // add.
    memcpy(items, pool->items, (u64)pool->count * pool->item_size);
    memcpy(generations, pool->generations, (u64)pool->used * sizeof(i32));
    void *old = pool->items;
    if (!keep_old) {
        free(old);
        old = nullptr;
    }
    free(pool->generations);
    pool->items = items;
    pool->generations = generations;
    pool->capacity = capacity;
    return old;
}

// Doubles until it fits: 100 wanted from 16 gives 128. With `keep_old` the caller must free the
// returned array; null means there is none.
void *pool_reserve(Pool *pool, u32 capacity, bool keep_old) {
    if (capacity <= pool->capacity) return nullptr;
    u64 grown = pool->capacity ? pool->capacity : 16;
    while (grown < capacity) grown *= 2;
    return pool_grow_to(pool, grown > 0xFFFFFFFFull ? capacity : (u32)grown, keep_old);
}

PhysHandle pool_add(Pool *pool) {
    if (pool->free_head) {
        PoolFreeNode *node = pool->free_head;
        u32 index = node->index;
        pool->free_head = node->next;
        // The head node is the arena's last push, so this pop removes exactly it; its fields are
        // read beforehand.
        arena_pop(pool->arena, sizeof(PoolFreeNode));
        i32 generation = -pool->generations[index];
        pool->generations[index] = generation;
        return handle_make(index, (u32)generation);
    }
    if (pool->count == pool->capacity) {
        u32 capacity = pool->capacity * (pool->growth > 1 ? pool->growth : 2);
        if (capacity == 0) capacity = 16;
        pool_grow_to(pool, capacity, false);
    }
    u32 index = pool->count++;
    i32 generation = 1;
    if (index < pool->used)
        generation = -pool->generations[index];  // the slot after the removed one's generation
    else
        pool->used = index + 1;
    pool->generations[index] = generation;
    return handle_make(index, (u32)generation);
}

void pool_remove(Pool *pool, u32 index) {
    const i32 generation = pool->generations[index];
    // Generation 1 becomes -2, which the next add negates to 2.
    pool->generations[index] = ~generation;
    // A slot whose generations are used up is never handed out again: it stays a hole
    // below `count`, so no handle it gave can come back to life.
    if (generation == INT32_MAX) return;
    if (index + 1 == pool->count) {
        pool->count--;
        return;
    }
    PoolFreeNode *node = (PoolFreeNode *)arena_push(pool->arena, sizeof(PoolFreeNode));
    node->next = pool->free_head;
    node->index = index;
    pool->free_head = node;
}

void pool_release(Pool *pool) {
    free(pool->items);
    free(pool->generations);
    pool->items = nullptr;
    pool->generations = nullptr;
    // The pool owns its arena, and the hole nodes go with it.
    if (pool->arena) arena_destroy(pool->arena);
    pool->arena = nullptr;
}
