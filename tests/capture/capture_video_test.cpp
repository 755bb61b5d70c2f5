/*
 * Encodes a short clip through the video writer and has ffprobe decode it again, then checks how
 * the writer behaves when no encoder can be found. Both tests write into a temporary folder of
 * their own, and the second points the process's PATH at that folder while the open runs.
 */
#include "capture/capture_video.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_test_util.h"

// Frames in a video as ffprobe counts them by decoding; -1 when it cannot read it.
static int probe_frames(const std::string &path) {
    std::string cmd =
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 '" +
        path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    int n = -1;
    // When ffprobe fails it prints no number, so the match count is not 1 and the result stays -1.
    if (fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
    return n;
}

TEST(CaptureVideo, OddSizedPicturesMakeAPlayableVideoWithEveryFrame) {
    CaptureTempDir dir;
    std::string path = dir.file("v.mp4");
    CaptureVideo video;
    ASSERT_TRUE(capture_video_open(&video, path.c_str(), 33, 17, 60, 6));
    std::vector<u8> rgb(33 * 17 * 3);
    for (u32 f = 0; f < 5; f++) {
        for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (u8)(i + 40 * f);
        ASSERT_TRUE(capture_video_write(&video, rgb.data()));
    }
    // The close has to come before the probe, because an mp4 is complete only once the encoder has
    // finished it.
    EXPECT_TRUE(capture_video_close(&video, nullptr));
    EXPECT_EQ(video.frames, 5u);
    EXPECT_EQ(probe_frames(path), 5);
}

TEST(CaptureVideo, NoEncoderOnThePathIsOneLine) {
    CaptureTempDir dir;
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir.path.c_str(), 1);
    CaptureVideo video;
    testing::internal::CaptureStderr();
    bool ok = capture_video_open(&video, dir.file("v.mp4").c_str(), 8, 8, 60, 6);
    std::string err = testing::internal::GetCapturedStderr();
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Video unavailable: no ffmpeg on the PATH; pictures only\n");
    u8 rgb[8 * 8 * 3] = {};
    EXPECT_FALSE(capture_video_write(&video, rgb));
}
