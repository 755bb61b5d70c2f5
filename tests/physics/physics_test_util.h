// Small helpers shared by the physics tests.
#pragma once

#include "common/common_thread.h"
#include "physics/physics_build.h"

inline void physics_test_thread_ctx() {
    if (!thread_ctx_get()) thread_ctx_init_current();
}

inline u32 physics_test_live(const Pool &pool) {
    u32 live = 0;
    for (u32 i = 0; i < pool.count; i++) live += pool_is_live(&pool, i) ? 1u : 0u;
    return live;
}
