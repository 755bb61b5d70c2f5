// Path remapping and the bridge's settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mesh_bridge/mesh_bridge.h"

// Exercises the path rewrite and the settings read from environment variables.
// mesh_bridge_remap_path edits a caller's buffer in place and returns 1 when it rewrote the path,
// 0 when it left it alone. mesh_bridge_settings_from_env reads the environment again on each call,
// so the tests set variables, call it and compare the returned struct. The environment is shared
// by the whole process, which is why the settings tests unset their variables before they end.
TEST(MeshBridgeRemap, RewritesOnlyPathsUnderThePrefix) {
    const char *from = MESH_BRIDGE_DEFAULT_REMAP_FROM;
    const char *to = MESH_BRIDGE_DEFAULT_REMAP_TO;
    // The prefix ends in a slash and the replacement does not, yet the result keeps one slash
    // between directory and file name. A directory without its trailing slash does not match, and
    // neither does the prefix found further inside a path.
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
        // The rewrite happens in place, so each case needs its own writable copy.
        char path[MESH_BRIDGE_PATH_SIZE];
        strcpy(path, c.path);
        EXPECT_EQ(mesh_bridge_remap_path(path, sizeof path, from, to), c.remapped) << c.path;
        EXPECT_STREQ(path, c.want);
    }
    char path[MESH_BRIDGE_PATH_SIZE];
    strcpy(path, "/a/b");
    EXPECT_EQ(mesh_bridge_remap_path(path, sizeof path, "", to), 0);  // empty prefix: off
}

// The 25-character prefix plus 480 letters makes 505 characters, which fits the buffer. The
// 51-character replacement, a slash and the 480 letters would make 532, so the result is cut to
// 511 plus the terminator. A cut path still counts as remapped and returns 1.
TEST(MeshBridgeRemap, KeepsAtMost511Characters) {
    char path[MESH_BRIDGE_PATH_SIZE];
    std::string longname = std::string(MESH_BRIDGE_DEFAULT_REMAP_FROM) + std::string(480, 'n');
    strcpy(path, longname.c_str());
    ASSERT_EQ(mesh_bridge_remap_path(path, sizeof path, MESH_BRIDGE_DEFAULT_REMAP_FROM,
                                     MESH_BRIDGE_DEFAULT_REMAP_TO),
              1);
    EXPECT_EQ(strlen(path), 511u);
    // The cut takes characters off the end, so the new prefix survives whole.
    EXPECT_EQ(std::string(path).rfind(MESH_BRIDGE_DEFAULT_REMAP_TO, 0), 0u);
}

TEST(MeshBridgeSettings, DefaultsAndOverridesFromTheEnvironment) {
    const char *names[] = {"QEL_PBD_MESH_SERVICE", "QEL_PBD_PATH_REMAP_FROM", "QEL_PBD_PATH_REMAP_TO",
                           "QEL_PBD_MESH_TIMEOUT_MS"};
    // Values inherited from the shell would otherwise hide the defaults.
    for (const char *n : names) unsetenv(n);
    MeshBridgeSettings s = mesh_bridge_settings_from_env();
    EXPECT_STREQ(s.target, "localhost:50263");
    EXPECT_STREQ(s.remap_from, "/opt/Velmora/Development/");
    EXPECT_STREQ(s.remap_to, "/home/kalden/Software/2-Install-Velmora/Development");
    EXPECT_EQ(s.connect_timeout_ms, 2000);
    EXPECT_EQ(s.update_timeout_ms, 1000);

    setenv("QEL_PBD_MESH_SERVICE", "10.0.0.2:7000", 1);
    setenv("QEL_PBD_PATH_REMAP_FROM", "/srv/", 1);
    setenv("QEL_PBD_PATH_REMAP_TO", "/data", 1);
    // One variable sets both deadlines, replacing the separate defaults of 2000 and 1000.
    setenv("QEL_PBD_MESH_TIMEOUT_MS", "250", 1);
    s = mesh_bridge_settings_from_env();
    EXPECT_STREQ(s.target, "10.0.0.2:7000");
    EXPECT_STREQ(s.remap_from, "/srv/");
    EXPECT_STREQ(s.remap_to, "/data");
    EXPECT_EQ(s.connect_timeout_ms, 250);
    EXPECT_EQ(s.update_timeout_ms, 250);

    // Empty values differ by variable: an empty service or timeout falls back to its default,
    // while an empty prefix is kept.
    setenv("QEL_PBD_MESH_SERVICE", "", 1);
    setenv("QEL_PBD_PATH_REMAP_FROM", "", 1);
    setenv("QEL_PBD_MESH_TIMEOUT_MS", "", 1);
    s = mesh_bridge_settings_from_env();
    EXPECT_STREQ(s.target, "localhost:50263");
    EXPECT_STREQ(s.remap_from, "");  // remapping off
    EXPECT_EQ(s.connect_timeout_ms, 2000);
    for (const char *n : names) unsetenv(n);
}

// A timeout not taken exactly as written says so in one line: what was read and why.
TEST(MeshBridgeSettings, TimeoutNotTakenAsWrittenIsReported) {
    struct Case {
        const char *value;
        i32 connect_ms, update_ms;
        const char *said;
    } cases[] = {
        {"250", 250, 250, ""},
        {"abc", 2000, 1000,
         "QEL_PBD_MESH_TIMEOUT_MS: \"abc\" is not a positive whole number of milliseconds; "
         "using the defaults (2000 ms to connect, 1000 ms per update)\n"},
        {"-5", 2000, 1000,
         "QEL_PBD_MESH_TIMEOUT_MS: \"-5\" is not a positive whole number of milliseconds; "
         "using the defaults (2000 ms to connect, 1000 ms per update)\n"},
        {"0", 2000, 1000,
         "QEL_PBD_MESH_TIMEOUT_MS: \"0\" is not a positive whole number of milliseconds; "
         "using the defaults (2000 ms to connect, 1000 ms per update)\n"},
        {"300ms", 300, 300,
         "QEL_PBD_MESH_TIMEOUT_MS: \"300ms\" read as 300 ms (text after the number ignored)\n"},
        {"99999999999", 0x7fffffff, 0x7fffffff,
         "QEL_PBD_MESH_TIMEOUT_MS: \"99999999999\" read as 2147483647 ms (clamped to the largest "
         "deadline)\n"},
        {"99999999999999999999 ms", 0x7fffffff, 0x7fffffff,
         "QEL_PBD_MESH_TIMEOUT_MS: \"99999999999999999999 ms\" read as 2147483647 ms (clamped to the largest "
         "deadline, text after the number ignored)\n"},
    };
    for (const Case &c : cases) {
        setenv("QEL_PBD_MESH_TIMEOUT_MS", c.value, 1);
        // Capture starts just before the call, so the comparison covers the whole output: a valid
        // "250" must print nothing.
        testing::internal::CaptureStderr();
        MeshBridgeSettings s = mesh_bridge_settings_from_env();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.value;
        EXPECT_EQ(s.connect_timeout_ms, c.connect_ms) << c.value;
        EXPECT_EQ(s.update_timeout_ms, c.update_ms) << c.value;
    }
    unsetenv("QEL_PBD_MESH_TIMEOUT_MS");
}
