#include "common/common_thread.h"

#include <cassert>

static thread_local ThreadCtx *tls_thread_ctx = nullptr;

void thread_ctx_set(ThreadCtx *ctx) { tls_thread_ctx = ctx; }

ThreadCtx *thread_ctx_get() { return tls_thread_ctx; }

void thread_ctx_init_current() {
    static thread_local ThreadCtx ctx;
    ctx.scratch[0] = arena_create(1024, "src/common/common_thread", 3);
    ctx.scratch[1] = arena_create(1024, "src/common/common_thread", 3);
    thread_ctx_set(&ctx);
}

ArenaMark scratch_acquire(Arena *const *conflicts, u32 count) {
    ThreadCtx *ctx = thread_ctx_get();
    assert(ctx && "scratch_acquire on a thread without a context");
    Arena *chosen = ctx->scratch[0];
    for (u32 i = 0; i < count; i++) {
        if (conflicts[i] == chosen) {
            chosen = ctx->scratch[1];
            break;
        }
    }
    return ArenaMark{chosen, arena_position(chosen)};
}

void scratch_release(ArenaMark mark) { arena_rewind(mark.arena, mark.position); }
