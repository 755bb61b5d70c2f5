// Arenas: chains of heap blocks that are pushed into and given back all at once.
//
// Every block starts with a 128-byte header; positions are counted from the block
// start (header included), so the first usable byte of a block is at offset 128.
// The first block is the arena itself. Arenas never zero memory.
#pragma once

#include <cstring>

#include "common/common_types.h"

#define ARENA_HEADER_SIZE 128ull

struct Arena {
    Arena *prev;       // block below this one; null in the first block
    Arena *current;    // first block only: the block that receives pushes
    Arena *free_list;  // first block only: most recently parked block
    u64 pos;           // next free byte, from the block start
    u64 size;          // capacity of this block, header included
    u64 base;          // absolute position of this block's start
    const char *file;  // creation tag (bookkeeping only)
    i32 line;
};
static_assert(sizeof(Arena) <= ARENA_HEADER_SIZE, "arena header must fit its reserved bytes");

Arena *arena_create(u64 block_size, const char *file, i32 line);
void *arena_push(Arena *arena, u64 n);
void *arena_push_aligned(Arena *arena, u64 n, u64 align);
u64 arena_position(Arena *arena);
void arena_rewind(Arena *arena, u64 position);
// Gives back the last `n` bytes pushed; a stack of pushes is popped one push at a time
// (each push lies within one block).
void arena_pop(Arena *arena, u64 n);
void arena_reset(Arena *arena);
void arena_destroy(Arena *arena);

// Typed helpers. `T` must be trivially constructible: arenas hand out raw bytes.
template <typename T>
inline T *arena_push_array(Arena *arena, u64 count) {
    static_assert(alignof(T) <= 16, "arena pushes align to at most 16 here");
    if (alignof(T) > 8) return (T *)arena_push_aligned(arena, sizeof(T) * count, alignof(T));
    return (T *)arena_push(arena, sizeof(T) * count);
}

template <typename T>
inline T *arena_push_array_zero(Arena *arena, u64 count) {
    T *p = arena_push_array<T>(arena, count);
    memset((void *)p, 0, sizeof(T) * count);
    return p;
}

template <typename T>
inline T *arena_push_struct_zero(Arena *arena) {
    return arena_push_array_zero<T>(arena, 1);
}
