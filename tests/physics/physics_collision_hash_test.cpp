// Particle hash and neighbour lists against hand-checked sets (expected lists worked out
// independently of this code, following the hash, the bucket order and the cell walk).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "physics/build/physics_build.h"
#include "physics/build/physics_cloth.h"
#include "physics/collision/physics_collision.h"
#include "physics_test_util.h"

namespace {

PhysHandle fake_shape(u32 m) { return handle_make(100 + m, 7); }

struct HashFixture : ::testing::Test {
    PhysWorld *world = nullptr;
    void SetUp() override {
        physics_test_thread_ctx();
        world = phys_world_create(PhysWorldDesc{});
    }
    void TearDown() override { phys_world_destroy(world); }

    // Fills `particles` the way the step does and builds the lists.
    void build(const std::vector<Vec3> &positions, f32 dt) {
        u32 n = (u32)positions.size();
        world->step.particles = arena_push_array<PhysParticleEntry>(world->frame_arena, n);
        for (u32 m = 0; m < n; m++) world->step.particles[m] = PhysParticleEntry{positions[m], fake_shape(m)};
        world->step.particle_count = n;
        phys_world_build_neighbors(world, dt);
    }
    // Settings under which the lists carry a skin: 5 mm particles in 1 cm cells, moving at
    // up to 1 m/s, with a speed limit whose reach is wider than their motion needs.
    void skin_lists_settings() {
        arena_reset(world->frame_arena);
        world->settings.particle_cell_size = 0.01f;
        world->settings.substeps = 8;
        world->settings.speed_limit_length = 0.05f;
        world->step.refs_for_step = 1;
        world->step.particle_radius_largest = 0.005f;
        world->step.particle_speed_spread = 1.0f;
    }
    std::vector<u32> offsets() const {
        return std::vector<u32>(world->step.neighbors.offsets,
                                world->step.neighbors.offsets + world->step.neighbors.particle_count + 1);
    }
    // Neighbour list as particle indices.
    std::vector<u32> neighbours() const {
        std::vector<u32> out;
        for (u32 k = 0; k < world->step.neighbors.total; k++)
            out.push_back(handle_index(world->step.neighbors.handles[k]) - 100);
        return out;
    }
};

TEST(PhysicsCellHash, MatchesHandComputedValues) {
    EXPECT_EQ(phys_cell_hash(0, 0, 0), 0xA9E1996Du);
    EXPECT_EQ(phys_cell_hash(1, 2, 3), 0x6DA49B1Du);
    EXPECT_EQ(phys_cell_hash(-1, 0, 5), 0xD28B5541u);
    EXPECT_EQ(phys_cell_hash(7, -3, -2), 0xA2BD0581u);
}

// Cell size 1; speed limit 0.25 per substep over 4 substeps of a 1 s frame: R = 1.
TEST_F(HashFixture, KeepsEarlierParticlesWithinTheRadius) {
    world->settings.particle_cell_size = 1.0f;
    world->settings.substeps = 4;
    world->settings.speed_limit_length = 0.25f;
    build({{0.5f, 0.5f, 0.5f}, {1.2f, 0.5f, 0.5f}, {2.6f, 0.5f, 0.5f}, {1.5f, 0.5f, 0.5f}}, 1.0f);
    // p3 keeps p0 at exactly R and p1; p2 is 1.4 from p1 and 1.1 from p3.
    EXPECT_EQ(offsets(), (std::vector<u32>{0, 0, 1, 1, 3}));
    EXPECT_EQ(neighbours(), (std::vector<u32>{0, 0, 1}));

    const PhysParticleGrid &g = world->step.particle_grid;
    ASSERT_EQ(g.bucket_count, 20u);
    EXPECT_EQ(g.particle_count, 4u);
    EXPECT_EQ(g.bucket_start[g.bucket_count], 4u);
    // Bucket starts ascend, and inside a bucket later particles come first.
    for (u32 b = 0; b < g.bucket_count; b++) {
        ASSERT_LE(g.bucket_start[b], g.bucket_start[b + 1]);
        for (u32 s = g.bucket_start[b]; s + 1 < g.bucket_start[b + 1]; s++)
            EXPECT_GT(g.sorted[s], g.sorted[s + 1]);
    }
    EXPECT_EQ(world->step.neighbors.handles[0], fake_shape(0));
}

// Two cells of the search box share p0's bucket, so p0 is found twice; for p1 a third
// copy is cut off because the candidate buffer holds at most n entries.
TEST_F(HashFixture, KeepsDuplicatesFromSharedBucketsAndCapsCandidates) {
    world->settings.particle_cell_size = 1.0f;
    world->settings.substeps = 4;
    world->settings.speed_limit_length = 0.25f;
    build({{0.5f, 0.5f, 0.5f},
           {1.25f, 0.5f, 0.5f},
           {2.75f, 0.5f, 0.5f},
           {1.5f, 0.5f, 0.5f},
           {0.5f, 1.25f, 0.5f}},
          1.0f);
    EXPECT_EQ(offsets(), (std::vector<u32>{0, 0, 2, 2, 5, 7}));
    EXPECT_EQ(neighbours(), (std::vector<u32>{0, 0, 0, 0, 1, 0, 0}));
}

// Two groups 1000 cells apart: only the cells around each particle are searched, never
// the space between the groups; the far pair finds each other.
TEST_F(HashFixture, FarApartGroupsSearchOnlyAroundEachParticle) {
    world->settings.particle_cell_size = 1.0f;
    world->settings.substeps = 4;
    world->settings.speed_limit_length = 0.25f;
    build({{0.5f, 0.5f, 0.5f},
           {1.25f, 0.5f, 0.5f},
           {2.75f, 0.5f, 0.5f},
           {1.5f, 0.5f, 0.5f},
           {0.5f, 1.25f, 0.5f},
           {1000.5f, 0.5f, 0.5f},
           {1000.75f, 0.5f, 0.5f}},
          1.0f);
    EXPECT_EQ(offsets(), (std::vector<u32>{0, 0, 2, 2, 5, 7, 7, 8}));
    EXPECT_EQ(neighbours(), (std::vector<u32>{0, 0, 0, 0, 1, 0, 0, 5}));
}

// Straightforward neighbour search, one hash per visited cell, as the oracle for the
// optimised build on larger sets.
std::vector<std::vector<u32>> reference_neighbours(const std::vector<Vec3> &pos, f32 c, f32 radius) {
    u32 n = (u32)pos.size(), buckets = 5 * n;
    auto bucket = [&](i64 i, i64 j, i64 k) { return phys_cell_hash((i32)i, (i32)j, (i32)k) % buckets; };
    auto cell = [](f32 v) { return (i64)floorf(v); };
    std::vector<std::vector<u32>> members(buckets);
    for (u32 m = 0; m < n; m++) {
        std::vector<u32> &list = members[bucket(cell(pos[m].x / c), cell(pos[m].y / c), cell(pos[m].z / c))];
        list.insert(list.begin(), m);  // later particles first
    }
    std::vector<std::vector<u32>> out(n);
    for (u32 m = 0; m < n; m++) {
        Vec3 p = pos[m];
        std::vector<u32> cand;
        for (i64 x = cell((p.x - radius) / c); x <= cell((p.x + radius) / c); x++)
            for (i64 y = cell((p.y - radius) / c); y <= cell((p.y + radius) / c); y++)
                for (i64 z = cell((p.z - radius) / c); z <= cell((p.z + radius) / c); z++)
                    for (u32 f : members[bucket(x, y, z)]) cand.push_back(f);
        if (cand.size() > n) cand.resize(n);
        for (u32 f : cand) {
            Vec3 d = vec3_sub(pos[f], p);
            if (f < m && vec3_dot(d, d) <= radius * radius) out[m].push_back(f);
        }
    }
    return out;
}

// A jittered cloth-like sheet in the demo's settings, alone and with two stragglers far
// away (which make the search hash cell by cell instead of through a table), and a sparse
// sheet whose search boxes hold more whole buckets than the candidate cap.
TEST_F(HashFixture, LargeSetsMatchTheStraightforwardSearch) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<f32> jitter(-0.01f, 0.01f);
    enum Layout { SHEET, SHEET_AND_STRAGGLERS, SPARSE };
    // The search runs by chunks of particles on the world's threads: the same lists for any count.
    for (u32 threads : {1u, 2u, 3u, 8u})
        for (Layout layout : {SHEET, SHEET_AND_STRAGGLERS, SPARSE}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << " layout " << layout);
            phys_world_set_threads(world, threads);
            std::vector<Vec3> pos;
            const u32 rows = layout == SPARSE ? 10 : 30, columns = layout == SPARSE ? 10 : 20;
            const f32 spacing = layout == SPARSE ? 0.15f : 0.0618f;
            for (u32 i = 0; i < rows; i++)
                for (u32 k = 0; k < columns; k++)
                    pos.push_back(
                        {spacing * i + jitter(rng), 0.3f + 3 * jitter(rng), spacing * k + jitter(rng)});
            if (layout == SHEET_AND_STRAGGLERS) {
                pos.push_back({40.0f, 0.3f, 1.0f});
                pos.push_back({-35.0f, 12.0f, -8.0f});
            }
            arena_reset(world->frame_arena);
            world->settings.particle_cell_size = 0.0618f;
            world->settings.substeps = 32;
            world->settings.speed_limit_length = 0.01545f;
            world->settings.speed_limit_factor = 0.46875f;
            build(pos, 1.0f / 60.0f);
            f32 sdt = (1.0f / 60.0f) / 32.0f;
            f32 radius = 0.46875f * 0.01545f / sdt * (1.0f / 60.0f);
            std::vector<std::vector<u32>> expected = reference_neighbours(pos, 0.0618f, radius);
            std::vector<u32> flat, got = neighbours();
            std::vector<u32> want_offsets{0};
            for (const auto &list : expected) {
                flat.insert(flat.end(), list.begin(), list.end());
                want_offsets.push_back((u32)flat.size());
            }
            EXPECT_GT(flat.size(), layout == SPARSE ? 100u : 5000u);
            EXPECT_EQ(offsets(), want_offsets);
            EXPECT_EQ(got, flat);
        }
}

// Lists made with a skin (a world whose speed limit reaches far past the particles'
// motion) hold every lower-indexed particle within their radius, each once, in ascending
// order, found here by testing every pair: for a crumpled heap (many particles a cell),
// two sheets a few millimetres apart, and a sheet with far-off stragglers (whose box the
// lists' cells could not cover).
TEST_F(HashFixture, ListsWithASkinMatchEveryPairTested) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
    enum Layout { HEAP, TWO_SHEETS, SHEET_AND_STRAGGLERS };
    for (u32 threads : {1u, 2u, 3u, 8u})
        for (Layout layout : {HEAP, TWO_SHEETS, SHEET_AND_STRAGGLERS}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads);
            phys_world_set_threads(world, threads);
            std::vector<Vec3> pos;
            if (layout == HEAP) {
                for (u32 m = 0; m < 1500; m++)
                    pos.push_back({0.2f * unit(rng), 0.1f * unit(rng), 0.2f * unit(rng)});
            } else {
                for (u32 layer = 0; layer < (layout == TWO_SHEETS ? 2u : 1u); layer++)
                    for (u32 i = 0; i < 30; i++)
                        for (u32 k = 0; k < 30; k++)
                            pos.push_back({0.015f * i + 0.002f * unit(rng), 0.3f + 0.008f * layer,
                                           0.015f * k + 0.002f * unit(rng)});
                if (layout == SHEET_AND_STRAGGLERS) {
                    pos.push_back({40.0f, 0.3f, 1.0f});
                    pos.push_back({-35.0f, 12.0f, -8.0f});
                }
            }
            skin_lists_settings();
            build(pos, 1.0f / 60.0f);
            ASSERT_GT(world->step.neighbor_skin, 0.0f) << "layout " << layout;
            const f32 radius = world->step.neighbor_search_radius;
            std::vector<u32> want_offsets{0}, want;
            for (u32 m = 0; m < (u32)pos.size(); m++) {
                for (u32 f = 0; f < m; f++) {
                    const Vec3 d = vec3_sub(pos[f], pos[m]);
                    if (vec3_dot(d, d) <= radius * radius) want.push_back(f);
                }
                want_offsets.push_back((u32)want.size());
            }
            EXPECT_GT(want.size(), 5 * pos.size()) << "layout " << layout;
            EXPECT_EQ(offsets(), want_offsets) << "layout " << layout;
            EXPECT_EQ(neighbours(), want) << "layout " << layout;
        }
}

// Lists with a skin on a sheet folded onto itself 8 mm apart (a 30 x 30 grid cloth of
// 1.5 cm spacing, jittered): every lower-indexed particle within the radius, in ascending
// order, except those joined to the particle by a distance constraint or both joined to a
// third, found here from the cloth's constraints and by testing every pair. Most of the
// particles within the radius are near on the sheet, and the fold brings far parts of the
// sheet within it.
TEST_F(HashFixture, ListsWithASkinLeaveOutParticlesNearOnTheSheet) {
    const u32 side = 30;
    PhysClothGridDesc d{};
    d.rows = d.columns = side;
    d.spacing = 0.015f;
    d.mass = 0.3f;
    d.radius = 0.005f;
    d.stretch_compliance = 1e-6f;
    d.shear_compliance = 1e-5f;
    d.bend_compliance = 0.05f;
    PhysCloth cloth;
    phys_add_cloth_grid(&cloth, world, d);
    const u32 n = cloth.particle_count;
    ASSERT_EQ(n, side * side);
    std::vector<std::vector<bool>> joined(n, std::vector<bool>(n, false));
    auto particle_of = [&](PhysHandle body) {
        for (u32 m = 0; m < n; m++)
            if (handle_index(cloth.particles[m]) == handle_index(body)) return m;
        return ~0u;
    };
    for (u32 c = 0; c < cloth.constraint_count; c++) {
        const PhysConstraint *con =
            (const PhysConstraint *)pool_get(&world->constraints, cloth.constraints[c]);
        if (con->kind != PHYS_CONSTRAINT_DISTANCE) continue;
        const u32 a = particle_of(con->body_a), b = particle_of(con->body_b);
        ASSERT_TRUE(a != ~0u && b != ~0u);
        joined[a][b] = joined[b][a] = true;
    }
    auto near_on_sheet = [&](u32 a, u32 b) {
        if (joined[a][b]) return true;
        for (u32 c = 0; c < n; c++)
            if (joined[a][c] && joined[c][b]) return true;
        return false;
    };
    std::mt19937 rng(9);
    std::uniform_real_distribution<f32> jitter(-0.001f, 0.001f);
    std::vector<Vec3> pos(n);
    for (u32 m = 0; m < n; m++) {
        const u32 i = m / side, k = m % side;
        const bool folded = i >= side / 2;
        pos[m] = Vec3{0.015f * (f32)(folded ? side - 1 - i : i) + jitter(rng),
                      0.3f + (folded ? 0.008f : 0.0f), 0.015f * (f32)k + jitter(rng)};
    }
    for (u32 threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads);
        phys_world_set_threads(world, threads);
        skin_lists_settings();
        world->step.particles = arena_push_array<PhysParticleEntry>(world->frame_arena, n);
        for (u32 m = 0; m < n; m++) world->step.particles[m] = PhysParticleEntry{pos[m], cloth.shapes[m]};
        world->step.particle_count = n;
        phys_world_build_neighbors(world, 1.0f / 60.0f);
        ASSERT_GT(world->step.neighbor_skin, 0.0f);
        const f32 radius = world->step.neighbor_search_radius;
        std::vector<u32> want_offsets{0}, want;
        u32 within = 0;
        for (u32 m = 0; m < n; m++) {
            for (u32 f = 0; f < m; f++) {
                const Vec3 dp = vec3_sub(pos[f], pos[m]);
                if (!(vec3_dot(dp, dp) <= radius * radius)) continue;
                within++;
                if (!near_on_sheet(m, f)) want.push_back(f);
            }
            want_offsets.push_back((u32)want.size());
        }
        EXPECT_GT(within - want.size(), 5 * n);
        EXPECT_GT(want.size(), 5 * n);
        EXPECT_EQ(offsets(), want_offsets);
        std::vector<u32> got(world->step.neighbor_index,
                             world->step.neighbor_index + world->step.neighbors.total);
        EXPECT_EQ(got, want);
        for (u32 k = 0; k < world->step.neighbors.total; k++)
            EXPECT_EQ(world->step.neighbors.handles[k], cloth.shapes[got[k]]);
    }
}

// No speed limit bounds the search: the particles' reach still covers touching ones, so
// a world without a speed limit keeps its particle contacts.
TEST_F(HashFixture, ZeroSpeedLimitStillPairsTouchingParticles) {
    world->settings.speed_limit_length = 0.0f;
    build({{0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}, {0.3005f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}}, 1.0f / 60.0f);
    EXPECT_EQ(offsets(), (std::vector<u32>{0, 0, 1, 3, 6}));
    EXPECT_EQ(neighbours(), (std::vector<u32>{0, 1, 0, 2, 1, 0}));
}

TEST_F(HashFixture, ZeroFrameTimeFallsBackToCoincidentPairs) {
    world->settings.particle_cell_size = 1.0f;
    world->settings.speed_limit_length = 0.25f;
    build({{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.7f, 0.5f, 0.5f}}, 0.0f);
    EXPECT_EQ(neighbours(), (std::vector<u32>{0}));
}

TEST_F(HashFixture, EmptyParticleListClearsTheLists) {
    build({}, 1.0f / 60.0f);
    EXPECT_EQ(world->step.neighbors.particle_count, 0u);
    EXPECT_EQ(world->step.neighbors.total, 0u);
}

}  // namespace

namespace {

// Particles joined by a distance constraint, or both joined to a third, are left out of
// each other's lists: a chain 0-1-2-3-4 all within the radius lists only the pairs three or
// more links apart. Joining 0 and 3 later brings 4 within two links of 0, and takes that
// pair out too,
// and a particle on a separate sheet still meets all of them.
TEST(PhysicsNeighbourLists, LeaveOutParticlesNearOnTheirSheet) {
    physics_test_thread_ctx();
    PhysWorldDesc desc{};
    desc.particle_cell_size = 1.0f;
    desc.particle_radius_max = 0.1f;
    desc.speed_limit_length = 1.0f;
    desc.substeps = 1;
    PhysWorld *w = phys_world_create(desc);
    PhysHandle bodies[6];
    for (u32 i = 0; i < 6; i++) {
        PhysSphereDesc d{};
        d.mass = 1.0f;
        d.radius = 0.05f;
        d.is_particle = 1;
        d.position = {0.1f * (f32)i, 0.0f, 0.0f};
        bodies[i] = phys_add_sphere(w, d).body;
    }
    auto join = [&](u32 a, u32 b) {
        PhysConstraint c{};
        c.kind = PHYS_CONSTRAINT_DISTANCE;
        c.body_a = bodies[a];
        c.body_b = bodies[b];
        c.distance.rest_length = 0.1f * (f32)(b - a);
        phys_constraint_add(w, c);
    };
    for (u32 i = 0; i < 4; i++) join(i, i + 1);
    auto pairs = [&]() {
        phys_world_step(w, 1.0f / 60.0f);  // the lists come from the positions at its start
        std::vector<std::pair<u32, u32>> out;
        for (u32 m = 0; m < w->step.neighbors.particle_count; m++)
            for (u32 k = w->step.neighbors.offsets[m]; k < w->step.neighbors.offsets[m + 1]; k++)
                out.push_back({w->step.neighbor_index[k], m});
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    using P = std::vector<std::pair<u32, u32>>;
    EXPECT_EQ(pairs(), (P{{0, 3}, {0, 4}, {0, 5}, {1, 4}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}));
    join(0, 3);
    EXPECT_EQ(pairs(), (P{{0, 5}, {1, 4}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}));
    phys_world_destroy(w);
}

}  // namespace

// With a speed limit whose reach over a frame is many cells (8 mm a substep, 16 and 32
// substeps: 6 to 13 cells), the lists reach only as far as the particles' motion needs,
// and the step makes them again when two particles close in: a particle sliding at 6 m/s
// along the frictionless ground onto one at rest, 0.5 m away and so in no list at first,
// closing in by more in a frame than the lists reach past contact (10 cm against 6 cm),
// meets it. The collision is perfectly inelastic: both go on at 3 m/s (momentum kept,
// within 1%), and their centres never come closer than two radii (within 5%).
TEST(NeighbourSkin, ParticlesClosingInMeetThoughFirstListedApart) {
    physics_test_thread_ctx();
    const f32 r = 0.01f, mass = 0.01f, speed = 6.0f;
    for (u32 substeps : {16u, 32u}) {
        PhysWorldDesc d{};
        d.substeps = substeps;
        d.ground_enabled = 1;
        d.speed_limit_length = 0.008f;
        d.particle_cell_size = 2.0f * r;
        d.particle_radius_max = 2.0f * r;
        PhysWorld *w = phys_world_create(d);
        PhysSphereDesc s{};
        s.mass = mass;
        s.radius = r;
        s.is_particle = 1;
        s.position = Vec3{0.0f, r, 0.0f};
        PhysHandle still = phys_add_sphere(w, s).body;
        s.position = Vec3{0.5f, r, 0.0f};
        s.velocity = Vec3{-speed, 0.0f, 0.0f};
        PhysHandle thrown = phys_add_sphere(w, s).body;
        phys_world_step(w, 1.0f / 60.0f);
        EXPECT_GT(w->step.neighbor_skin, 0.0f) << "the lists took the speed limit's reach";
        f32 closest = INFINITY;
        for (u32 f = 1; f < 40; f++) {
            phys_world_step(w, 1.0f / 60.0f);
            f32 gap = phys_body_get(w, thrown)->position.x - phys_body_get(w, still)->position.x;
            closest = gap < closest ? gap : closest;
        }
        const PhysBody *a = phys_body_get(w, still), *b = phys_body_get(w, thrown);
        EXPECT_NEAR(a->velocity.x, -0.5f * speed, 0.01f * speed) << substeps << " substeps";
        EXPECT_NEAR(b->velocity.x, -0.5f * speed, 0.01f * speed) << substeps << " substeps";
        EXPECT_GE(closest, 2.0f * r * 0.95f) << substeps << " substeps";
        phys_world_destroy(w);
    }
}

// A particle falling freely 1 m from a row of ten at rest on the ground: their moves part
// by more than the skin within a frame once it falls faster than about 3.3 m/s, but they
// are far apart, so no frame makes its lists more than once until it is about to land.
TEST(NeighbourSkin, ParticlesFarApartMovingApartKeepTheirLists) {
    physics_test_thread_ctx();
    const f32 r = 0.01f;
    PhysWorldDesc d{};
    d.substeps = 16;
    d.ground_enabled = 1;
    d.speed_limit_length = 0.008f;
    d.particle_cell_size = 2.0f * r;
    d.particle_radius_max = 2.0f * r;
    PhysWorld *w = phys_world_create(d);
    w->settings.gravity_y = -10.0f;
    PhysSphereDesc s{};
    s.mass = 0.01f;
    s.radius = r;
    s.is_particle = 1;
    for (u32 k = 0; k < 10; k++) {
        s.position = Vec3{-0.03f * (f32)k, r, 0.0f};
        phys_add_sphere(w, s);
    }
    s.position = Vec3{1.0f, 1.5f, 0.0f};
    PhysHandle falling = phys_add_sphere(w, s).body;
    const f32 frame = 1.0f / 60.0f;
    while (phys_body_get(w, falling)->velocity.y > -3.5f) phys_world_step(w, frame);
    const u64 before = w->diagnostics.neighbor_builds;
    u32 frames = 0;
    while (phys_body_get(w, falling)->position.y > 0.15f) {
        phys_world_step(w, frame);
        EXPECT_GT(w->step.neighbor_skin, 0.0f);
        frames++;
    }
    EXPECT_GE(frames, 5u);
    EXPECT_LE(w->diagnostics.neighbor_builds - before, (u64)frames);
    phys_world_destroy(w);
}

// Lists kept from one step to the next resolve every pair as lists made at every step do,
// bit for bit: two 10 x 10 cloths fall one onto the other and onto the ground and settle
// (their lists kept once they slow), beside a lone particle 1 m away; the lone one is
// then put down on the upper cloth, half into one of its particles, where no kept list
// has it. It meets that particle at
// once: after one frame their centres are two radii apart (within 5%), no closer.
TEST(NeighbourSkin, KeptListsResolveAsListsMadeEveryStep) {
    physics_test_thread_ctx();
    const f32 r = 0.015f, frame = 1.0f / 60.0f;
    PhysWorld *worlds[2];
    PhysHandle lone[2], below[2];
    for (int k = 0; k < 2; k++) {
        PhysWorldDesc d{};
        d.substeps = 8;
        d.ground_enabled = 1;
        d.speed_limit_length = 0.015f;
        d.particle_cell_size = 2.0f * r;
        d.particle_radius_max = 2.0f * r;
        PhysWorld *w = worlds[k] = phys_world_create(d);
        w->settings.gravity_y = -10.0f;
        PhysClothGridDesc g{};
        g.rows = g.columns = 10;
        g.spacing = 0.04f;
        g.mass = 0.1f;
        g.position = Vec3{0.0f, 0.1f, 0.0f};
        g.orientation = Quat{0.7071068f, 0.0f, 0.0f, 0.7071068f};
        g.radius = r;
        g.stretch_compliance = 1e-6f;
        g.bend_compliance = 0.05f;
        g.centered = 1;
        g.static_friction = 0.5f;
        g.dynamic_friction = 0.4f;
        PhysCloth cloth;
        phys_add_cloth_grid(&cloth, w, g);
        g.position = Vec3{0.02f, 0.14f, 0.02f};
        phys_add_cloth_grid(&cloth, w, g);
        below[k] = cloth.particles[55];
        PhysSphereDesc s{};
        s.mass = 0.01f;
        s.radius = r;
        s.is_particle = 1;
        s.position = Vec3{1.0f, r, 0.0f};
        lone[k] = phys_add_sphere(w, s).body;
    }
    auto same = [&](u32 f) {
        const Pool &a = worlds[0]->bodies, &b = worlds[1]->bodies;
        ASSERT_EQ(a.count, b.count);
        for (u32 i = 0; i < a.count; i++) {
            const PhysBody *x = (const PhysBody *)a.items + i, *y = (const PhysBody *)b.items + i;
            ASSERT_EQ(memcmp(&x->position, &y->position, sizeof(Vec3)), 0) << "body " << i << ", frame " << f;
            ASSERT_EQ(memcmp(&x->velocity, &y->velocity, sizeof(Vec3)), 0) << "body " << i << ", frame " << f;
        }
    };
    auto step_both = [&](u32 frames) {
        for (u32 f = 0; f < frames; f++) {
            phys_neighbors_forget(worlds[1]);
            for (PhysWorld *w : worlds) phys_world_step(w, frame);
            ASSERT_GT(worlds[0]->step.neighbor_skin, 0.0f) << "the lists took the speed limit's reach";
            same(f);
        }
    };
    step_both(90);
    EXPECT_LT(worlds[0]->diagnostics.neighbor_builds, worlds[1]->diagnostics.neighbor_builds / 2)
        << "the settled cloth's lists were kept";
    for (int k = 0; k < 2; k++) {
        PhysBody *b = phys_body_get(worlds[k], lone[k]);
        b->position = vec3_add(phys_body_get(worlds[k], below[k])->position, Vec3{0.0f, r, 0.0f});
        b->previous_position = b->position;
        b->velocity = Vec3{0, 0, 0};
    }
    step_both(1);
    const Vec3 gap =
        vec3_sub(phys_body_get(worlds[0], lone[0])->position, phys_body_get(worlds[0], below[0])->position);
    EXPECT_GE(vec3_length(gap), 0.95f * 2.0f * r);
    step_both(30);
    for (PhysWorld *w : worlds) phys_world_destroy(w);
}
