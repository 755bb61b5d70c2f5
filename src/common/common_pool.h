// Generational pools of fixed-size records.
//
// A handle (PhysHandle) is the slot index in the low 32 bits and the slot's generation
// in the high 32 bits. Live generations are >= 1, so 0 never names a live record.
// Removed slots keep the bitwise complement of their last generation (a negative value).
// Removing the highest used slot shrinks the pool instead of freeing the slot; the slot
// keeps its removed generation, so the next add there takes the generation after it and
// a handle to a removed record stays dead whichever way its slot comes back. A slot
// removed at the last generation (2^31 - 1) is retired: never reused, nor trimmed.
#pragma once

#include "common/common_arena.h"

typedef u64 PhysHandle;

inline PhysHandle handle_make(u32 index, u32 generation) { return ((u64)generation << 32) | (u64)index; }
inline u32 handle_index(PhysHandle h) { return (u32)(h & 0xffffffffu); }
inline u32 handle_generation(PhysHandle h) { return (u32)(h >> 32); }

struct PoolFreeNode {
    PoolFreeNode *next;
    u32 index;
};

struct Pool {
    u8 *items;         // capacity * item_size bytes
    i32 *generations;  // > 0 live, < 0 removed (complement of the last generation)
    u32 count;         // slots below this may be live; the pool walks [0, count)
    u32 used;          // slots that have ever held a record (their generations mean something)
    u32 capacity;
    u32 growth;
    u32 item_size;
    Arena *arena;  // holds the free-list nodes only
    PoolFreeNode *free_head;
};

void pool_init(Pool *pool, u32 capacity, u32 growth, u32 item_size, Arena *arena);
PhysHandle pool_add(Pool *pool);
void pool_remove(Pool *pool, u32 index);
// Makes room for at least `capacity` records (doubling), so the records stay where they
// are until then. When `keep_old` is set the old record array is handed back instead of
// freed: whoever still reads records through pointers into it frees it (free()) later.
// Returns null when nothing moved or the old array was freed.
void *pool_reserve(Pool *pool, u32 capacity, bool keep_old);
inline void *pool_at(Pool *pool, u32 index) { return pool->items + (u64)index * pool->item_size; }
inline void *pool_get(Pool *pool, PhysHandle handle) {
    u32 index = handle_index(handle);
    if (pool->generations[index] != (i32)handle_generation(handle)) return nullptr;
    return pool_at(pool, index);
}
inline bool pool_is_live(const Pool *pool, u32 index) { return pool->generations[index] > 0; }
void pool_release(Pool *pool);
