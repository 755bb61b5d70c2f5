// A world's state as bytes: a restored world goes on as the original did, and a state
// that does not fit is refused with the reason, changing nothing.
#include "physics/core/physics_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "physics_test_util.h"

namespace {

PhysWorld *draped_cloth(PhysCloth *cloth) {
    physics_test_thread_ctx();
    PhysWorld *w = phys_world_create(PhysWorldDesc{.speed_limit_length = 0.01f, .ground_enabled = 1});
    phys_add_cloth_grid(cloth, w,
                        PhysClothGridDesc{.mass = 0.1f,
                                          .position = {0, 0.2f, 0},
                                          .orientation = {0.70710677f, 0, 0, 0.70710677f},
                                          .radius = 0.01f,
                                          .spacing = 0.02f,
                                          .rows = 8,
                                          .columns = 8,
                                          .stretch_compliance = 1e-6f,
                                          .centered = 1});
    phys_add_sphere(w, PhysSphereDesc{.position = {0, 0.1f, 0}, .radius = 0.05f});
    return w;
}

// The state as the format before the settings held the stretch solve wrote it: magic
// "clsimws1" and the settings record's first 72 bytes, everything else as now.
std::vector<u8> format1_state(const std::vector<u8> &state) {
    const u64 settings_end = state.size() - sizeof(PhysRandom);
    const u64 settings_start = settings_end - sizeof(PhysWorldSettings);
    std::vector<u8> old(state.begin(), state.begin() + settings_start + 72);
    old.insert(old.end(), state.begin() + settings_end, state.end());
    memcpy(old.data(), "clsimws1", 8);
    return old;
}

std::vector<Vec3> positions(PhysWorld *w, const PhysCloth &c) {
    std::vector<Vec3> out;
    for (u32 k = 0; k < c.particle_count; k++) out.push_back(phys_body_get(w, c.particles[k])->position);
    return out;
}

TEST(PhysState, ARestoredWorldGoesOnBitForBit) {
    PhysCloth cloth{};
    PhysWorld *w = draped_cloth(&cloth);
    for (int f = 0; f < 10; f++) phys_world_step(w, 1.0f / 60.0f);
    std::vector<u8> state(phys_world_state_bytes(w));
    phys_world_state_write(w, state.data());
    for (int f = 0; f < 20; f++) phys_world_step(w, 1.0f / 60.0f);
    std::vector<Vec3> first = positions(w, cloth);

    char error[256] = "";
    ASSERT_EQ(phys_world_state_check(w, state.data(), state.size(), error, sizeof error), state.size())
        << error;
    phys_world_state_read(w, state.data());
    for (int f = 0; f < 20; f++) phys_world_step(w, 1.0f / 60.0f);
    std::vector<Vec3> again = positions(w, cloth);
    EXPECT_EQ(memcmp(first.data(), again.data(), first.size() * sizeof(Vec3)), 0);
    // The cloth moved in those frames: the comparison is not of a world at rest.
    std::vector<u8> later(phys_world_state_bytes(w));
    phys_world_state_write(w, later.data());
    EXPECT_NE(memcmp(state.data(), later.data(), state.size()), 0);
    phys_world_destroy(w);
}

// A state saved before the stretch solve was a setting loads into a world that solves it
// globally: every setting it holds comes back, the stretch solve is the sweeps it ran
// with, and the world goes on bit for bit as the one it was taken from.
TEST(PhysState, AStateFromBeforeTheStretchSolveLoadsWithTheSweeps) {
    PhysCloth saved_cloth{}, cloth{};
    PhysWorld *saved = draped_cloth(&saved_cloth), *w = draped_cloth(&cloth);
    for (int f = 0; f < 10; f++) phys_world_step(saved, 1.0f / 60.0f);
    std::vector<u8> state(phys_world_state_bytes(saved));
    phys_world_state_write(saved, state.data());
    const std::vector<u8> old = format1_state(state);
    PhysWorldSettings global = w->settings;
    global.stretch_solve = PHYS_STRETCH_SOLVE_GLOBAL;
    global.damping = 0.5f;
    phys_world_configure(w, &global);

    char error[256] = "";
    ASSERT_EQ(phys_world_state_check(w, old.data(), old.size(), error, sizeof error), old.size()) << error;
    phys_world_state_read(w, old.data());
    EXPECT_EQ(w->settings.stretch_solve, (u32)PHYS_STRETCH_SOLVE_SWEEPS);
    EXPECT_EQ(memcmp(&w->settings, &saved->settings, sizeof(PhysWorldSettings)), 0);
    for (int f = 0; f < 20; f++) phys_world_step(saved, 1.0f / 60.0f), phys_world_step(w, 1.0f / 60.0f);
    const std::vector<Vec3> expected = positions(saved, saved_cloth), got = positions(w, cloth);
    EXPECT_EQ(memcmp(expected.data(), got.data(), expected.size() * sizeof(Vec3)), 0);
    phys_world_destroy(saved);
    phys_world_destroy(w);
}

TEST(PhysState, AStateThatDoesNotFitIsRefused) {
    PhysCloth cloth{}, other_cloth{};
    PhysWorld *w = draped_cloth(&cloth), *other = draped_cloth(&other_cloth);
    phys_add_sphere(other, PhysSphereDesc{.radius = 0.1f});  // one body and shape more
    std::vector<u8> state(phys_world_state_bytes(w));
    phys_world_state_write(w, state.data());
    std::vector<u8> mine(phys_world_state_bytes(other));
    phys_world_state_write(other, mine.data());

    std::vector<u8> wrong_magic = state;
    wrong_magic[0] ^= 1;
    std::vector<u8> future = state;
    future[7] = '3';
    const std::vector<u8> old = format1_state(state);
    const struct {
        const char *what;
        const PhysWorld *world;
        const u8 *bytes;
        u64 size;
        const char *says;
    } cases[] = {
        {"another world's shape", other, state.data(), state.size(), "another shape"},
        {"cut short in the layout", w, state.data(), 12, "truncated"},
        {"cut short in the records", w, state.data(), state.size() - 1, "truncated"},
        {"not a state", w, wrong_magic.data(), wrong_magic.size(), "not a clothsim world state"},
        {"a later format", w, future.data(), future.size(), "format '3'"},
        {"an old state cut short", w, old.data(), old.size() - 1, "truncated"},
        {"an old state of another world", other, old.data(), old.size(), "another shape"},
    };
    for (const auto &c : cases) {
        char error[512] = "";
        EXPECT_EQ(phys_world_state_check(c.world, c.bytes, c.size, error, sizeof error), 0u) << c.what;
        EXPECT_NE(std::string(error).find(c.says), std::string::npos) << c.what << ": " << error;
    }
    // The refused world is as it was.
    std::vector<u8> after(phys_world_state_bytes(other));
    phys_world_state_write(other, after.data());
    EXPECT_EQ(after, mine);
    phys_world_destroy(w);
    phys_world_destroy(other);
}

}  // namespace
