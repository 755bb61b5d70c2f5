// Shape transfer: bounds, scale, bake map, transfer, wave and the axis presets.
#include "mesh_bridge/mesh_bridge_shape_transfer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/common_thread.h"

namespace {

// Checks how the motion of simulated particles is carried over to a remote mesh whose axes, size
// and vertex count may differ. An axis preset first writes a 3x3 matrix into the RemoteMesh;
// sbt_prepare then uses it to derive the scale and the bake map from both rest shapes. After that,
// sbt_transfer adds each chosen particle's rotated and scaled displacement to the remote rest
// position. The order matters, because the bounds and the map depend on the axis. The fixture
// supplies a zeroed mesh per test, and tests that build their own mesh with a map free that map
// themselves.
struct SbtTest : ::testing::Test {
    RemoteMesh mesh{};
    void SetUp() override {
        // The fixture is constructed anew for each test, so a static flag keeps the thread context
        // from being initialised twice.
        static bool ctx = false;
        if (!ctx) thread_ctx_init_current();
        ctx = true;
    }
    // The map comes from the malloc family and belongs to the mesh; it is still null if no bake
    // ran, which free accepts.
    void TearDown() override { free(mesh.bake_map); }
};

}  // namespace

// swap_xy turns particle 1 at (1, 0, 0) into (0, 1, 0), which is remote vertex 1, and likewise for
// the others. Both shapes have a largest extent of 2, so the scale is exactly 1. The map is later
// overwritten with zeros: if the transfer consulted it, every vertex would follow particle 0 and
// the comparisons would fail.
TEST_F(SbtTest, SamePointSetWithEqualCountsMovesEachVertexByItsParticle) {
    sbt_axis_swap_xy(&mesh);
    // Particles (stored x, z, y) and the remote shape: the same points after the axis.
    std::vector<f32> prest = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0.5f};
    std::vector<f32> remote = {0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0.5f};
    ::testing::internal::CaptureStderr();
    sbt_prepare(&mesh, remote.data(), 4, prest.data(), 4);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mesh.scale, 1.0f);
    EXPECT_EQ(log,
              "[SBT] Scale factor: 1.0000\n"
              "[SBT] Building bake map: xpbd=4 o3de=4\n"
              "[SBT] Bake map built: 4 O3DE -> 4 XPBD\n");
    EXPECT_EQ(mesh.baked, 1u);

    // Equal counts pair vertex i with particle i, whatever the map says.
    for (u32 i = 0; i < 4; i++) mesh.bake_map[i] = 0;
    std::vector<f32> cur = prest;
    const f32 d[4][3] = {{0.1f, 0, 0}, {0, 0.2f, 0}, {0, 0, 0.3f}, {0.01f, 0.02f, 0.03f}};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 3; k++) cur[3 * i + k] += d[i][k];
    std::vector<f32> out(12);
    sbt_transfer(&mesh, cur.data(), prest.data(), 4, remote.data(), out.data(), 4);
    // Expected values use cur minus prest rather than d, because adding 0.03 to 0.5 and
    // subtracting 0.5 again rounds in float, and the comparison is exact. Particle 1 moves by 0.2
    // in its second stored component, so vertex 1 goes from (0, 1, 0) to (0.2, 1, 0).
    for (int i = 0; i < 4; i++) {
        // swap_xy: (dx, dz, dy) stored -> remote (dz, dx, dy)
        f32 dx = cur[3 * i] - prest[3 * i], dz = cur[3 * i + 1] - prest[3 * i + 1],
            dy = cur[3 * i + 2] - prest[3 * i + 2];
        EXPECT_EQ(out[3 * i], remote[3 * i] + dz) << i;
        EXPECT_EQ(out[3 * i + 1], remote[3 * i + 1] + dx) << i;
        EXPECT_EQ(out[3 * i + 2], remote[3 * i + 2] + dy) << i;
    }
}

TEST_F(SbtTest, RemoteTwiceTheSizeScalesTheDisplacementByTwo) {
    sbt_axis_identity(&mesh);
    // Particle shape: largest extent 1 (along x). Remote shape: largest extent 2 (along
    // y), with other proportions; three vertices for two particles, so the map is used.
    std::vector<f32> prest = {0, 0, 0, 1, 0.5f, 0};
    std::vector<f32> remote = {0, 0, 0, 1.8f, 1, 0.1f, 0.1f, 2, 0};
    ::testing::internal::CaptureStderr();
    sbt_prepare(&mesh, remote.data(), 3, prest.data(), 2);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[SBT] Scale factor: 2.0000\n"),
              std::string::npos);
    EXPECT_EQ(mesh.scale, 2.0f);
    EXPECT_EQ(mesh.bake_map[0], 0u);
    EXPECT_EQ(mesh.bake_map[1], 1u);  // normalised (0.9, 0.5, 0.05) is nearest (1, 0.5, 0)
    // Vertex 2 normalises to (0.05, 1, 0). Its squared distance is 1.0025 to particle 0 and 1.1525
    // to particle 1 at (1, 0.5, 0).
    EXPECT_EQ(mesh.bake_map[2], 0u);

    // Particle 0 moves 0.25 in x, which becomes 0.5 for vertices 0 and 2. Particle 1 moves -0.125
    // in z, which becomes -0.25 for vertex 1.
    std::vector<f32> cur = {0.25f, 0, 0, 1, 0.5f, -0.125f};
    std::vector<f32> out(9);
    sbt_transfer(&mesh, cur.data(), prest.data(), 2, remote.data(), out.data(), 3);
    EXPECT_EQ(out, (std::vector<f32>{0.5f, 0, 0, 1.8f, 1, 0.1f - 0.25f, 0.1f + 0.5f, 2, 0}));
}

TEST_F(SbtTest, EqualDistanceGoesToTheLowerParticleIndex) {
    sbt_axis_identity(&mesh);
    // The lower index sits at the larger x, so a search that favoured the smaller coordinate on a
    // tie would give a different answer. Both boxes are 1 wide and start at 0, so normalising
    // changes nothing.
    std::vector<f32> prest = {1, 0, 0, 0, 0, 0};  // particle 0 at x = 1, 1 at x = 0
    std::vector<f32> remote = {0, 0, 0, 0.5f, 0, 0, 1, 0, 0, 0.25f, 0, 0};
    ::testing::internal::CaptureStderr();
    sbt_prepare(&mesh, remote.data(), 4, prest.data(), 2);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mesh.bake_map[0], 1u);
    EXPECT_EQ(mesh.bake_map[1], 0u);  // the tie
    EXPECT_EQ(mesh.bake_map[2], 0u);
    EXPECT_EQ(mesh.bake_map[3], 1u);
}

// The all-pairs search the bake map must agree with: the first particle of smallest
// squared distance in the normalised boxes, computed with the same float operations.
static std::vector<u32> all_pairs_nearest(const f32 *axis, const std::vector<f32> &remote,
                                          const std::vector<f32> &particles) {
    u32 rn = (u32)remote.size() / 3, pn = (u32)particles.size() / 3;
    // The bounds come from the code under test, so this reference checks the search, not the box
    // computation.
    SbtBounds b = sbt_compute_bounds(axis, remote.data(), rn, particles.data(), pn);
    std::vector<u32> map(rn, 0);
    for (u32 i = 0; i < rn; i++) {
        // Each shape is shifted by its own minimum and divided by one size for all three axes,
        // which keeps its proportions. Remote vertices are used as they are; only particles go
        // through the axis matrix.
        f32 rx = (remote[3 * i] - b.remote_min.x) / b.remote_size;
        f32 ry = (remote[3 * i + 1] - b.remote_min.y) / b.remote_size;
        f32 rz = (remote[3 * i + 2] - b.remote_min.z) / b.remote_size;
        f32 best = 1e30f;
        for (u32 j = 0; j < pn; j++) {
            const f32 *p = &particles[3 * j];
            f32 qx = axis[0] * p[0] + axis[1] * p[1] + axis[2] * p[2];
            f32 qy = axis[3] * p[0] + axis[4] * p[1] + axis[5] * p[2];
            f32 qz = axis[6] * p[0] + axis[7] * p[1] + axis[8] * p[2];
            f32 dx = rx - (qx - b.particle_min.x) / b.particle_size;
            f32 dy = ry - (qy - b.particle_min.y) / b.particle_size;
            f32 dz = rz - (qz - b.particle_min.z) / b.particle_size;
            f32 d2 = dx * dx + dy * dy + dz * dz;
            // The strict comparison keeps the first particle found at a given distance, which is
            // the tie rule the map must follow.
            if (d2 < best) best = d2, map[i] = j;
        }
    }
    return map;
}

TEST_F(SbtTest, BakeMapIsTheAllPairsNearestParticle) {
    // A fixed seed makes the clouds repeat from run to run with the same C library.
    srand(17);
    auto uniform = [](f32 lo, f32 hi) { return lo + (hi - lo) * (f32)rand() / (f32)RAND_MAX; };
    // The y range is separate from that of x and z, so a cloud can be flat or long and thin.
    auto cloud = [&](u32 n, f32 lo, f32 hi, f32 ylo, f32 yhi) {
        std::vector<f32> p;
        for (u32 i = 0; i < n; i++) p.insert(p.end(), {uniform(lo, hi), uniform(ylo, yhi), uniform(lo, hi)});
        return p;
    };
    // The demo's cloth: a flat 66 x 34 grid, stored (x, z, y).
    std::vector<f32> cloth;
    for (u32 r = 0; r < 34; r++)
        for (u32 c = 0; c < 66; c++) cloth.insert(cloth.end(), {c * 0.03f, r * 0.03f, 0.3f});
    // A lattice, and remote vertices in the same box at cell centres and edge midpoints:
    // exact ties everywhere (the box is 4 wide, so every normalised value is exact).
    std::vector<f32> lattice, midpoints = {0, 0, 0, 4, 4, 4};
    // The two corner points already in midpoints give it the same box as the lattice; without them
    // its largest coordinate would be 3.5. A cell centre is then equally far from eight lattice
    // points and an edge midpoint from two.
    for (u32 z = 0; z < 5; z++)
        for (u32 y = 0; y < 5; y++)
            for (u32 x = 0; x < 5; x++) {
                lattice.insert(lattice.end(), {(f32)x, (f32)y, (f32)z});
                if (x < 4 && y < 4 && z < 4)
                    midpoints.insert(midpoints.end(),
                                     {x + 0.5f, y + 0.5f, z + 0.5f, x + 0.5f, (f32)y, (f32)z});
            }
    std::vector<f32> with_duplicates = cloud(300, 0, 1, 0, 1);
    with_duplicates.insert(with_duplicates.end(), with_duplicates.begin(), with_duplicates.begin() + 300);
    // The shapes cover particles with no thickness, normalised boxes that barely overlap, exact
    // ties and a single particle, where a search that skips distant candidates could most easily
    // differ from the full one.
    struct Case {
        const char *name;
        MeshBridgeHook axis;
        std::vector<f32> remote, particles;
    } cases[] = {
        {"garment over a flat cloth", sbt_axis_swap_xy, cloud(3000, -1, 1, 0, 2), cloth},
        {"3-d cloud against a 3-d cloud", sbt_axis_identity, cloud(2000, 0, 1, 0, 1), cloud(500, 0, 1, 0, 1)},
        {"flat cloud against a long thin one", sbt_axis_identity, cloud(1000, 0, 1, 0, 0),
         cloud(200, 0, 0.01f, 0, 5)},
        {"lattice midpoints (ties)", sbt_axis_identity, midpoints, lattice},
        {"duplicated particles (ties)", sbt_axis_rot_z_180, cloud(1000, 0, 1, 0, 1), with_duplicates},
        {"one particle", sbt_axis_identity, cloud(50, 0, 1, 0, 1), {0.5f, 0.5f, 0.5f}},
    };
    for (const Case &c : cases) {
        RemoteMesh m{};
        // The preset has to run before the bake, which reads the matrix from the mesh.
        c.axis(&m);
        ::testing::internal::CaptureStderr();
        sbt_build_bake_map(&m, c.remote.data(), (u32)c.remote.size() / 3, c.particles.data(),
                           (u32)c.particles.size() / 3);
        ::testing::internal::GetCapturedStderr();
        std::vector<u32> got(m.bake_map, m.bake_map + c.remote.size() / 3);
        EXPECT_EQ(got, all_pairs_nearest(m.axis, c.remote, c.particles)) << c.name;
        free(m.bake_map);
    }
}

// Both particles share one point, so their extent is zero and a plain ratio against the remote
// extent of 3 would be huge; the scale stays 1 instead. Both are equally near to every vertex, so
// the tie rule selects particle 0.
TEST_F(SbtTest, DegenerateParticleShapesGiveScaleOneAndParticleZero) {
    sbt_axis_identity(&mesh);
    std::vector<f32> remote = {0, 0, 0, 3, 1, 0, 1, 1, 1};
    std::vector<f32> point = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    ::testing::internal::CaptureStderr();
    sbt_prepare(&mesh, remote.data(), 3, point.data(), 2);
    EXPECT_EQ(mesh.scale, 1.0f);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(mesh.bake_map[i], 0u);

    // Null arrays are accepted with zero counts, and the sizes stop at the floor, so normalising
    // does not divide by zero.
    SbtBounds empty = sbt_compute_bounds(mesh.axis, nullptr, 0, nullptr, 0);
    EXPECT_EQ(empty.remote_size, SBT_SIZE_FLOOR);
    EXPECT_EQ(empty.particle_size, SBT_SIZE_FLOOR);
    EXPECT_EQ(empty.particle_extent.y, SBT_SIZE_FLOOR);

    // With no particles, a map is still allocated and filled with 0, although no particle 0
    // exists.
    RemoteMesh none{};
    sbt_prepare(&none, remote.data(), 3, nullptr, 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(none.scale, 1.0f);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(none.bake_map[i], 0u);
    free(none.bake_map);
}

// The zero matrix sends every particle to the origin, so the particle extent collapses and the
// scale is 1. Displacements of 5 and more are multiplied by the same zeros, leaving the output
// equal to the remote rest shape.
TEST_F(SbtTest, WithoutAnAxisTheMeshStaysAtRest) {
    // No hook ran: the axis is all zero.
    std::vector<f32> prest = {0, 0, 0, 1, 0, 0};
    std::vector<f32> remote = {0, 0, 0, 1, 1, 1, 2, 2, 2};
    ::testing::internal::CaptureStderr();
    sbt_prepare(&mesh, remote.data(), 3, prest.data(), 2);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mesh.scale, 1.0f);
    std::vector<f32> cur = {5, 5, 5, 6, 6, 6};
    std::vector<f32> out(9);
    sbt_transfer(&mesh, cur.data(), prest.data(), 2, remote.data(), out.data(), 3);
    EXPECT_EQ(out, remote);
}

TEST_F(SbtTest, MapBakedForMoreParticlesThanAreBoundLeavesThoseVerticesAtRest) {
    sbt_axis_identity(&mesh);
    std::vector<f32> prest = {0, 0, 0, 1, 0, 0, 2, 0, 0};
    std::vector<f32> remote = {0, 0, 0, 2, 0, 0};
    ::testing::internal::CaptureStderr();
    sbt_prepare(&mesh, remote.data(), 2, prest.data(), 3);
    ::testing::internal::GetCapturedStderr();
    // This must hold for the rest to mean anything, so a failure stops the test here.
    ASSERT_EQ(mesh.bake_map[1], 2u);
    // The transfer now gets one particle for two vertices, so it goes through the map. Vertex 1
    // points at particle 2, beyond the bound count and beyond the end of cur, and must keep its
    // rest position; vertex 0 still follows particle 0.
    std::vector<f32> cur = {0.5f, 0, 0};  // one particle bound now
    std::vector<f32> out(6);
    sbt_transfer(&mesh, cur.data(), prest.data(), 1, remote.data(), out.data(), 2);
    EXPECT_EQ(out, (std::vector<f32>{0.5f, 0, 0, 2, 0, 0}));
}

TEST(Sbt, WaveLiftsZBySineOfPositionAndTime) {
    // The second point has x = pi/4, and the wave uses twice x, so the sine is 1 and z rises by
    // the full amplitude of 0.3, from 1 to 1.3.
    const f32 rest[6] = {0, 0, 0, 0.25f * (f32)M_PI, 0, 1};
    f32 out[6];
    sbt_wave(rest, out, 2, 0.0f);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], rest[3]);
    EXPECT_NEAR(out[5], 1.3f, 1e-6f);
    const f32 p[3] = {0.1f, 0.2f, 0.3f};
    sbt_wave(p, out, 1, 0.5f);
    // The phase is 2x + 3t + 2y, here 0.2 + 1.5 + 0.4. Only z is computed and needs a tolerance; x
    // and y pass through unchanged and compare exactly.
    EXPECT_NEAR(out[2], 0.3f + 0.3f * sinf(0.2f + 1.5f + 0.4f), 1e-6f);
    EXPECT_EQ(out[1], 0.2f);
}

TEST(Sbt, AxisPresetsMapVectorsAsNamed) {
    struct Case {
        const char *name;
        MeshBridgeHook preset;
        // Three different magnitudes make any swapped axis or flipped sign show up in the result.
        f32 want[3];  // the image of (1, 2, 3)
    } cases[] = {
        {"identity", sbt_axis_identity, {1, 2, 3}},     {"swap_yz", sbt_axis_swap_yz, {1, 3, 2}},
        {"mirror_y", sbt_axis_mirror_y, {1, -2, 3}},    {"rot_z_neg90", sbt_axis_rot_z_neg90, {2, -1, 3}},
        {"rot_z_180", sbt_axis_rot_z_180, {-1, -2, 3}}, {"rot_z_pos90", sbt_axis_rot_z_pos90, {-2, 1, 3}},
        {"swap_xy", sbt_axis_swap_xy, {2, 1, 3}},       {"mirror_x", sbt_axis_mirror_x, {-1, 2, 3}},
    };
    for (const Case &c : cases) {
        // A fresh zeroed mesh per case keeps one preset's entries from standing in for those
        // another failed to write.
        RemoteMesh m{};
        c.preset(&m);
        const f32 *a = m.axis;
        f32 got[3];
        // The matrix is stored by rows. For rot_z_neg90 the first row picks y, giving 2, and the
        // second picks -x, giving -1.
        for (int r = 0; r < 3; r++) got[r] = a[3 * r] * 1 + a[3 * r + 1] * 2 + a[3 * r + 2] * 3;
        for (int r = 0; r < 3; r++) EXPECT_EQ(got[r], c.want[r]) << c.name;
    }
}
