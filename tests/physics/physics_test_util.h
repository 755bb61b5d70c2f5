// Small helpers shared by the physics tests.
#pragma once

#include <string>
#include <vector>

#include "common/common_thread.h"
#include "content/content_fold_scene.h"
#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth.h"
#include "physics/core/physics_log.h"

inline void physics_test_thread_ctx() {
    if (!thread_ctx_get()) thread_ctx_init_current();
}

// The engine's log lines while it lives (the sink is the process's own: one at a time).
struct PhysicsTestLogLines {
    std::vector<std::string> lines;
    PhysicsTestLogLines() {
        phys_log_set_sink([](PhysLogLevel, const char *message,
                             void *user) { ((PhysicsTestLogLines *)user)->lines.push_back(message); },
                          this);
    }
    ~PhysicsTestLogLines() { phys_log_set_sink(nullptr, nullptr); }
    PhysicsTestLogLines(const PhysicsTestLogLines &) = delete;
    PhysicsTestLogLines &operator=(const PhysicsTestLogLines &) = delete;
};

inline u32 physics_test_live(const Pool &pool) {
    u32 live = 0;
    for (u32 i = 0; i < pool.count; i++) live += pool_is_live(&pool, i) ? 1u : 0u;
    return live;
}

// A strip of `material` `n` particles long and one spacing `h` wide, hanging down from
// (0, 2, 0) (its rows point down); nothing holds it yet.
inline PhysCloth physics_test_hanging_strip(PhysWorld *w, const PhysClothMaterial *material, u32 n, f32 h) {
    PhysClothGridDesc d{};
    d.rows = n;
    d.columns = 1;
    d.spacing = h;
    d.position = {0, 2, 0};
    d.orientation = {0, 0, -0.70710677f, 0.70710677f};
    d.material = material;
    PhysCloth strip{};
    phys_add_cloth_grid(&strip, w, d);
    return strip;
}

// ---- the fold scene's parts ----------------------------------------------------

// A world with the fold scene's settings: 32 substeps, ground plane below the table,
// contacts recorded, the larger friction of a pair, and the speed limit and cell size that
// make particles half a spacing wide collide with each other; the default seed.
inline PhysWorld *physics_test_demo_world() {
    return phys_world_create(fold_scene_world_desc(PhysWorldDesc{}.seed));
}

// A static table like the scene's: top at y = 0.3, centred on the origin.
inline PhysBodyShape physics_test_demo_table(PhysWorld *w, f32 half_x, f32 half_z) {
    PhysBoxDesc d = fold_scene_table_desc();
    d.half_extents = {half_x, 0.15f, half_z};
    return phys_add_box(w, d);
}

// A cloth grid lying in XZ with the scene's spacing, radius, compliances and particle
// materials (friction 0.2, restitution 0.8), `rows` along x from `corner`.
inline PhysCloth physics_test_demo_cloth(PhysWorld *w, u32 rows, u32 columns, Vec3 corner, f32 mass) {
    PhysClothGridDesc cd = fold_scene_cloth_desc();
    cd.mass = mass;
    cd.position = corner;
    cd.rows = rows;
    cd.columns = columns;
    PhysCloth cloth{};
    phys_add_cloth_grid(&cloth, w, cd);
    return cloth;
}
