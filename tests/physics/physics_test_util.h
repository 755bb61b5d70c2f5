// Small helpers shared by the physics tests.
#pragma once

#include "common/common_thread.h"
#include "physics/physics_build.h"
#include "physics/physics_cloth.h"

inline void physics_test_thread_ctx() {
    if (!thread_ctx_get()) thread_ctx_init_current();
}

inline u32 physics_test_live(const Pool &pool) {
    u32 live = 0;
    for (u32 i = 0; i < pool.count; i++) live += pool_is_live(&pool, i) ? 1u : 0u;
    return live;
}

// ---- the demo's collision settings ------------------------------------------------

// A world with the demo's settings: 32 substeps, ground plane below the table, contacts
// recorded, the larger friction of a pair, and the speed limit and cell size that make
// particles half a spacing wide collide with each other.
inline PhysWorld *physics_test_demo_world() {
    PhysWorld *w = phys_world_create(PhysWorldDesc{});
    w->settings.substeps = 32;
    w->settings.ground_enabled = 1;
    w->settings.record_contacts = 1;
    w->settings.ground_height = -0.01f;
    w->settings.static_friction_combine = 1;
    w->settings.dynamic_friction_combine = 1;
    w->settings.speed_limit_length = 0.01545f;
    w->settings.speed_limit_factor = 0.46875f;
    w->settings.particle_cell_size = 0.0618f;
    w->settings.particle_radius_max = 0.0618f;
    return w;
}

// A static table like the demo's: top at y = 0.3, centred on the origin.
inline PhysBodyShape physics_test_demo_table(PhysWorld *w, f32 half_x, f32 half_z) {
    PhysBoxDesc d{};
    d.position = {0, 0.15f, 0};
    d.half_extents = {half_x, 0.15f, half_z};
    d.gravity_disabled = 1;
    d.dynamic_friction = 1.5f;
    d.static_friction = 2.0f;
    return phys_add_box(w, d);
}

// A cloth grid lying in XZ with the demo's spacing, radius, compliances and particle
// materials (friction 0.2, restitution 0.8), `rows` along x from `corner`.
inline PhysCloth physics_test_demo_cloth(PhysWorld *w, u32 rows, u32 columns, Vec3 corner, f32 mass) {
    PhysClothGridDesc cd{};
    cd.mass = mass;
    cd.position = corner;
    cd.orientation = {0.70710677f, 0, 0, 0.70710677f};  // grid plane into XZ
    cd.radius = 0.0309f;
    cd.spacing = 0.0618f;
    cd.rows = rows;
    cd.columns = columns;
    cd.stretch_compliance = 0.05f;
    cd.shear_compliance = 0.005f;
    cd.bend_compliance = 1000.0f;
    cd.static_friction = 0.2f;
    cd.dynamic_friction = 0.2f;
    cd.restitution = 0.8f;
    PhysCloth cloth{};
    phys_add_cloth_grid(&cloth, w, cd);
    return cloth;
}
