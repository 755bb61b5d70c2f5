// Per-thread context with two scratch arenas for temporary memory inside one call.
#pragma once

#include "common/common_arena.h"

struct ThreadCtx {
    Arena *scratch[2];
};

struct ArenaMark {
    Arena *arena;
    u64 position;
};

void thread_ctx_set(ThreadCtx *ctx);
ThreadCtx *thread_ctx_get();

// Creates the two scratch arenas of the running thread (once) and installs its
// context. The context lives as long as the thread. Optional: the first scratch
// acquisition on a thread without a context does the same.
void thread_ctx_init_current();

// A mark on a scratch arena that is not one of `conflicts` (the arenas the caller's
// results live in). At most one conflict can be honoured.
ArenaMark scratch_acquire(Arena *const *conflicts, u32 count);
void scratch_release(ArenaMark mark);

// Releases the scratch mark when the scope ends.
struct ScratchScope {
    ArenaMark mark;
    explicit ScratchScope(Arena *conflict = nullptr) : mark(scratch_acquire(&conflict, conflict ? 1u : 0u)) {}
    ~ScratchScope() { scratch_release(mark); }
    ScratchScope(const ScratchScope &) = delete;
    ScratchScope &operator=(const ScratchScope &) = delete;
    Arena *arena() const { return mark.arena; }
};
