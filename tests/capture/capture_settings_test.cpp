/*
 * Checks how capture options are read from text and from the environment, and how output folders
 * are prepared. The two parsers are tested with tables in which a rejected text must leave the
 * outputs as they were. The environment test builds on that: a bad value is reported on stderr and
 * replaced by a default. Environment variables belong to the whole process, so that test removes
 * the ones it set.
 */
#include "capture/capture_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "capture_test_util.h"

TEST(CaptureSettings, SizeTexts) {
    struct Case {
        const char *text;
        bool ok;
        u32 w, h;
    };
    // 8192 is the largest accepted side and 1 the smallest. Trailing characters are refused too,
    // as the size with a space at the end shows.
    const Case cases[] = {
        {"640x360", true, 640, 360}, {"1X1", true, 1, 1},      {"8192x8192", true, 8192, 8192},
        {"8193x10", false, 0, 0},    {"0x10", false, 0, 0},    {"640", false, 0, 0},
        {"640x", false, 0, 0},       {"x360", false, 0, 0},    {"-640x360", false, 0, 0},
        {"640x360 ", false, 0, 0},   {"640*360", false, 0, 0}, {"99999999999x1", false, 0, 0},
    };
    for (const Case &c : cases) {
        u32 w = 0, h = 0;
        EXPECT_EQ(capture_parse_size(c.text, &w, &h), c.ok) << c.text;
        EXPECT_EQ(w, c.w) << c.text;
        EXPECT_EQ(h, c.h) << c.text;
    }
}

TEST(CaptureSettings, EveryTexts) {
    struct Case {
        const char *text;
        bool ok;
        u32 every;
    };
    // 4294967296 is 2^32, which would wrap to 0 in a u32, so it has to be rejected before the
    // conversion. The 9 in failing rows is the value set before the call.
    const Case cases[] = {{"6", true, 6},    {"1", true, 1},    {"0", false, 9}, {"-3", false, 9},
                          {"2.5", false, 9}, {"abc", false, 9}, {"", false, 9},  {"4294967296", false, 9}};
    for (const Case &c : cases) {
        u32 every = 9;
        EXPECT_EQ(capture_parse_every(c.text, &every), c.ok) << c.text;
        EXPECT_EQ(every, c.every) << c.text;
    }
}

TEST(CaptureSettings, EnvironmentWithDefaultsForBadAndEmptyValues) {
    setenv("QEL_PBD_CAPTURE_DIR", "", 1);
    setenv("QEL_PBD_CAPTURE_SIZE", "wide", 1);
    setenv("QEL_PBD_CAPTURE_EVERY", "0", 1);
    setenv("QEL_PBD_CAPTURE_VIDEO", "v.mp4", 1);
    unsetenv("QEL_PBD_RECORD");
    setenv("QEL_PBD_RECORD_EVERY", "3", 1);
    testing::internal::CaptureStderr();
    // 800 and 400 are the fallback size, used here because "wide" can't be parsed.
    CaptureSettings s = capture_settings_from_env(800, 400);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.dir, nullptr);
    EXPECT_EQ(s.width, 800u);
    EXPECT_EQ(s.height, 400u);
    EXPECT_EQ(s.every, 6u);
    EXPECT_STREQ(s.video_path, "v.mp4");
    EXPECT_EQ(s.record_path, nullptr);
    EXPECT_EQ(s.record_every, 3u);
    EXPECT_NE(err.find("QEL_PBD_CAPTURE_SIZE=\"wide\" is not WxH"), std::string::npos) << err;
    EXPECT_NE(err.find("QEL_PBD_CAPTURE_EVERY=\"0\""), std::string::npos) << err;
    // Two lines for two bad values: the empty folder counts as not set and draws no message.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    for (const char *v : {"QEL_PBD_CAPTURE_DIR", "QEL_PBD_CAPTURE_SIZE", "QEL_PBD_CAPTURE_EVERY",
                          "QEL_PBD_CAPTURE_VIDEO", "QEL_PBD_RECORD_EVERY"})
        unsetenv(v);
}

TEST(CaptureSettings, FoldersAreMadeWithTheirParentsAndAFileInTheWayIsReported) {
    CaptureTempDir dir;
    std::string nested = dir.file("a/b/c");
    EXPECT_TRUE(capture_make_dirs(nested.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_TRUE(capture_make_dirs(nested.c_str()));  // already there
    std::string video = dir.file("v/out.mp4");
    EXPECT_TRUE(capture_make_parent_dirs(video.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("v")));
    // A bare file name has no folder part, so there is nothing to make and the call succeeds.
    EXPECT_TRUE(capture_make_parent_dirs("plain.h5"));

    std::string file = dir.file("f");
    // Puts an empty file where the folder should go.
    fclose(fopen(file.c_str(), "w"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(capture_make_dirs(file.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot create the folder " + file), std::string::npos) << err;
}
