#include "common/common_arena.h"

#include <cstdio>
#include <cstdlib>

// ---- block allocation ------------------------------------------------------

static Arena *arena_block_alloc(u64 size, const char *file, i32 line) {
    Arena *block = (Arena *)malloc(size);
    if (!block) {
        // Out of memory has no sensible recovery for a simulator: say so and stop.
        fprintf(stderr, "arena: out of memory allocating a %llu-byte block (%s:%d)\n",
                (unsigned long long)size, file ? file : "?", line);
        abort();
    }
    block->prev = nullptr;
    block->current = block;
    block->free_list = nullptr;
    block->pos = ARENA_HEADER_SIZE;
    block->size = size;
    block->base = 0;
    block->file = file;
    block->line = line;
    return block;
}

static u64 align_up(u64 x, u64 a) { return (x + a - 1) & ~(a - 1); }

// ---- interface ---------------------------------------------------------------

Arena *arena_create(u64 block_size, const char *file, i32 line) {
    return arena_block_alloc(block_size, file, line);
}

void *arena_push_aligned(Arena *arena, u64 n, u64 align) {
    Arena *cur = arena->current;
    u64 off = align_up(cur->pos, align);
    u64 end = off + n;
    if (end <= cur->size) {
        cur->pos = end;
        return (u8 *)cur + off;
    }

    u64 need = n + ARENA_HEADER_SIZE;
    Arena *block = nullptr;
    Arena *parked = arena->free_list;
    if (parked && parked->size >= need) {
        arena->free_list = (parked->prev == arena) ? nullptr : parked->prev;
        block = parked;
        block->current = block;
        block->free_list = nullptr;
        block->pos = ARENA_HEADER_SIZE;
        block->file = cur->file;
        block->line = cur->line;
    } else {
        u64 size = cur->size >= need ? cur->size : align_up(need, align);
        block = arena_block_alloc(size, cur->file, cur->line);
    }
    block->prev = cur;
    block->base = cur->base + cur->size;
    arena->current = block;

    off = align_up(ARENA_HEADER_SIZE, align);
    block->pos = off + n;
    return (u8 *)block + off;
}

void *arena_push(Arena *arena, u64 n) { return arena_push_aligned(arena, n, 8); }

u64 arena_position(Arena *arena) {
    Arena *cur = arena->current;
    return cur->base + cur->pos;
}

void arena_rewind(Arena *arena, u64 position) {
    Arena *cur = arena->current;
    while (cur != arena && position < cur->base + ARENA_HEADER_SIZE) {
        Arena *below = cur->prev;
        free(cur);
        cur = below;
    }
    arena->current = cur;
    u64 local = position >= cur->base ? position - cur->base : 0;
    cur->pos = local < ARENA_HEADER_SIZE ? ARENA_HEADER_SIZE : local;
}

void arena_pop(Arena *arena, u64 n) {
    // Counted within blocks, not in absolute positions: the bytes below a block's start
    // are its header and the unused tail of the block before, never pushed data. So an
    // emptied block goes first, and the pop takes the last bytes pushed into the one below.
    Arena *cur = arena->current;
    while (cur != arena && cur->pos <= ARENA_HEADER_SIZE) {
        Arena *below = cur->prev;
        free(cur);
        cur = below;
    }
    arena->current = cur;
    cur->pos = cur->pos >= ARENA_HEADER_SIZE + n ? cur->pos - n : ARENA_HEADER_SIZE;
}

void arena_reset(Arena *arena) {
    arena->pos = ARENA_HEADER_SIZE;
    if (arena->current != arena) {
        // The parked chain runs down through `prev` to the first block, which ends it.
        // Blocks parked by an earlier reset are reachable only if they sit on this chain,
        // so free any previous parked list that is not part of it first.
        Arena *old = arena->free_list;
        while (old && old != arena) {
            Arena *below = old->prev;
            free(old);
            old = below;
        }
        arena->free_list = arena->current;
        arena->current = arena;
    }
}

void arena_destroy(Arena *arena) {
    Arena *parked = arena->free_list;
    while (parked && parked != arena) {
        Arena *below = parked->prev;
        free(parked);
        parked = below;
    }
    Arena *cur = arena->current;
    while (cur) {
        Arena *below = cur->prev;
        free(cur);
        cur = below;
    }
}
