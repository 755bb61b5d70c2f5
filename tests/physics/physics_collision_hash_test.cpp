// Particle hash and neighbour lists against hand-checked sets (expected lists worked out
// independently of this code, following the hash, the bucket order and the cell walk).
#include <gtest/gtest.h>

#include <vector>

#include "physics/physics_collision.h"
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
        world->particles = arena_push_array<PhysParticleEntry>(world->frame_arena, n);
        for (u32 m = 0; m < n; m++) world->particles[m] = PhysParticleEntry{positions[m], fake_shape(m)};
        world->particle_count = n;
        phys_world_build_neighbors(world, dt);
    }
    std::vector<u32> offsets() const {
        return std::vector<u32>(world->neighbors.offsets, world->neighbors.offsets + world->neighbors.particle_count + 1);
    }
    // Neighbour list as particle indices.
    std::vector<u32> neighbours() const {
        std::vector<u32> out;
        for (u32 k = 0; k < world->neighbors.total; k++) out.push_back(handle_index(world->neighbors.handles[k]) - 100);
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
    world->particle_cell_size = 1.0f;
    world->substeps = 4;
    world->speed_limit_length = 0.25f;
    build({{0.5f, 0.5f, 0.5f}, {1.2f, 0.5f, 0.5f}, {2.6f, 0.5f, 0.5f}, {1.5f, 0.5f, 0.5f}}, 1.0f);
    // p3 keeps p0 at exactly R and p1; p2 is 1.4 from p1 and 1.1 from p3.
    EXPECT_EQ(offsets(), (std::vector<u32>{0, 0, 1, 1, 3}));
    EXPECT_EQ(neighbours(), (std::vector<u32>{0, 0, 1}));

    const PhysParticleGrid &g = world->particle_grid;
    ASSERT_EQ(g.bucket_count, 20u);
    EXPECT_EQ(g.particle_count, 4u);
    EXPECT_EQ(g.bucket_start[g.bucket_count], 4u);
    // Bucket starts ascend, and inside a bucket later particles come first.
    for (u32 b = 0; b < g.bucket_count; b++) {
        ASSERT_LE(g.bucket_start[b], g.bucket_start[b + 1]);
        for (u32 s = g.bucket_start[b]; s + 1 < g.bucket_start[b + 1]; s++) EXPECT_GT(g.sorted[s], g.sorted[s + 1]);
    }
    EXPECT_EQ(world->neighbors.handles[0], fake_shape(0));
}

// Two cells of the search box share p0's bucket, so p0 is found twice; for p1 a third
// copy is cut off because the candidate buffer holds at most n entries.
TEST_F(HashFixture, KeepsDuplicatesFromSharedBucketsAndCapsCandidates) {
    world->particle_cell_size = 1.0f;
    world->substeps = 4;
    world->speed_limit_length = 0.25f;
    build({{0.5f, 0.5f, 0.5f},
           {1.25f, 0.5f, 0.5f},
           {2.75f, 0.5f, 0.5f},
           {1.5f, 0.5f, 0.5f},
           {0.5f, 1.25f, 0.5f}},
          1.0f);
    EXPECT_EQ(offsets(), (std::vector<u32>{0, 0, 2, 2, 5, 7}));
    EXPECT_EQ(neighbours(), (std::vector<u32>{0, 0, 0, 0, 1, 0, 0}));
}

TEST_F(HashFixture, ZeroSpeedLimitPairsOnlyCoincidentParticles) {
    world->speed_limit_length = 0.0f;
    build({{0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}, {0.3005f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}}, 1.0f / 60.0f);
    EXPECT_EQ(offsets(), (std::vector<u32>{0, 0, 1, 1, 3}));
    EXPECT_EQ(neighbours(), (std::vector<u32>{0, 1, 0}));
}

TEST_F(HashFixture, ZeroFrameTimeFallsBackToCoincidentPairs) {
    world->particle_cell_size = 1.0f;
    world->speed_limit_length = 0.25f;
    build({{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.7f, 0.5f, 0.5f}}, 0.0f);
    EXPECT_EQ(neighbours(), (std::vector<u32>{0}));
}

TEST_F(HashFixture, EmptyParticleListClearsTheLists) {
    build({}, 1.0f / 60.0f);
    EXPECT_EQ(world->neighbors.particle_count, 0u);
    EXPECT_EQ(world->neighbors.total, 0u);
}

}  // namespace
