#include "common/common_thread.h"

static thread_local ThreadCtx *tls_thread_ctx = nullptr;

// The context a thread makes for itself; its arenas go with the thread.
struct OwnedThreadCtx {
    ThreadCtx ctx;
    bool made;
    ~OwnedThreadCtx() {
        if (!made) return;
        if (tls_thread_ctx == &ctx) tls_thread_ctx = nullptr;
        arena_destroy(ctx.scratch[1]);
        arena_destroy(ctx.scratch[0]);
    }
};
static thread_local OwnedThreadCtx tls_owned_ctx;

void thread_ctx_set(ThreadCtx *ctx) { tls_thread_ctx = ctx; }

ThreadCtx *thread_ctx_get() { return tls_thread_ctx; }

void thread_ctx_init_current() {
    if (!tls_owned_ctx.made) {
        tls_owned_ctx.ctx.scratch[0] = arena_create(1024, "src/common/common_thread", 3);
        tls_owned_ctx.ctx.scratch[1] = arena_create(1024, "src/common/common_thread", 3);
        tls_owned_ctx.made = true;
    }
    thread_ctx_set(&tls_owned_ctx.ctx);
}

ArenaMark scratch_acquire(Arena *const *conflicts, u32 count) {
    ThreadCtx *ctx = thread_ctx_get();
    // A thread nobody set up (a caller's own thread, a worker of a pool) gets its
    // context on first use.
    if (!ctx) {
        thread_ctx_init_current();
        ctx = thread_ctx_get();
    }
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
