// Path remapping and the bridge's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mesh_bridge/mesh_bridge.h"

TEST(MeshBridgeRemap, RewritesOnlyPathsUnderThePrefix) {
    const char *from = MESH_BRIDGE_DEFAULT_REMAP_FROM;
    const char *to = MESH_BRIDGE_DEFAULT_REMAP_TO;
    struct Case {
        const char *path;
        i32 remapped;
        const char *want;
    } cases[] = {
        {"/opt/Velmora/Development/shirt.vtk", 1,
         "/home/kalden/Software/2-Install-Velmora/Development/shirt.vtk"},
        {"/opt/Velmora/Development/", 1, "/home/kalden/Software/2-Install-Velmora/Development/"},
        {"/opt/Velmora/Development", 0, "/opt/Velmora/Development"},
        {"/srv/opt/Velmora/Development/a", 0, "/srv/opt/Velmora/Development/a"},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        char path[MESH_BRIDGE_PATH_SIZE];
        strcpy(path, c.path);
        EXPECT_EQ(mesh_bridge_remap_path(path, sizeof path, from, to), c.remapped) << c.path;
        EXPECT_STREQ(path, c.want);
    }
    char path[MESH_BRIDGE_PATH_SIZE];
    strcpy(path, "/a/b");
    EXPECT_EQ(mesh_bridge_remap_path(path, sizeof path, "", to), 0);  // empty prefix: off
}

TEST(MeshBridgeRemap, KeepsAtMost511Characters) {
    char path[MESH_BRIDGE_PATH_SIZE];
    std::string longname = std::string(MESH_BRIDGE_DEFAULT_REMAP_FROM) + std::string(480, 'n');
    strcpy(path, longname.c_str());
    ASSERT_EQ(mesh_bridge_remap_path(path, sizeof path, MESH_BRIDGE_DEFAULT_REMAP_FROM,
                                     MESH_BRIDGE_DEFAULT_REMAP_TO), 1);
    EXPECT_EQ(strlen(path), 511u);
    EXPECT_EQ(std::string(path).rfind(MESH_BRIDGE_DEFAULT_REMAP_TO, 0), 0u);
}

TEST(MeshBridgeSettings, DefaultsAndOverridesFromTheEnvironment) {
    const char *names[] = {"QEL_PBD_MESH_SERVICE", "QEL_PBD_PATH_REMAP_FROM", "QEL_PBD_PATH_REMAP_TO",
                           "QEL_PBD_MESH_TIMEOUT_MS"};
    for (const char *n : names) unsetenv(n);
    MeshBridgeSettings s = mesh_bridge_settings_from_env();
    EXPECT_STREQ(s.target, "localhost:50263");
    EXPECT_STREQ(s.remap_from, "/opt/Velmora/Development/");
    EXPECT_STREQ(s.remap_to, "/home/kalden/Software/2-Install-Velmora/Development");
    EXPECT_EQ(s.timeout_ms, 0);

    setenv("QEL_PBD_MESH_SERVICE", "10.0.0.2:7000", 1);
    setenv("QEL_PBD_PATH_REMAP_FROM", "/srv/", 1);
    setenv("QEL_PBD_PATH_REMAP_TO", "/data", 1);
    setenv("QEL_PBD_MESH_TIMEOUT_MS", "250", 1);
    s = mesh_bridge_settings_from_env();
    EXPECT_STREQ(s.target, "10.0.0.2:7000");
    EXPECT_STREQ(s.remap_from, "/srv/");
    EXPECT_STREQ(s.remap_to, "/data");
    EXPECT_EQ(s.timeout_ms, 250);

    setenv("QEL_PBD_MESH_SERVICE", "", 1);
    setenv("QEL_PBD_PATH_REMAP_FROM", "", 1);
    setenv("QEL_PBD_MESH_TIMEOUT_MS", "-5", 1);
    s = mesh_bridge_settings_from_env();
    EXPECT_STREQ(s.target, "localhost:50263");
    EXPECT_STREQ(s.remap_from, "");  // remapping off
    EXPECT_EQ(s.timeout_ms, 0);
    for (const char *n : names) unsetenv(n);
}

// A timeout that is not a positive whole number says so in one line and what it does.
TEST(MeshBridgeSettings, MalformedTimeoutIsReported) {
    struct Case {
        const char *value;
        i32 timeout_ms;
        bool reported;
    } cases[] = {
        {"250", 250, false}, {"abc", 0, true}, {"-5", 0, true}, {"0", 0, true}, {"300ms", 300, true},
        {"99999999999", 0x7fffffff, false},
    };
    for (const Case &c : cases) {
        setenv("QEL_PBD_MESH_TIMEOUT_MS", c.value, 1);
        testing::internal::CaptureStderr();
        MeshBridgeSettings s = mesh_bridge_settings_from_env();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.timeout_ms, c.timeout_ms) << c.value;
        EXPECT_EQ(err.empty(), !c.reported) << c.value << ": " << err;
        if (c.reported) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
    unsetenv("QEL_PBD_MESH_TIMEOUT_MS");
}
