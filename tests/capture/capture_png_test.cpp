/*
 * Checks the PNG writer by decoding its output with libpng's own reader and comparing each byte,
 * and checks that a failed write reports the system's reason and leaves nothing at the path.
 */
#include "capture/capture_png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <vector>

#include "capture_test_util.h"

// Reads a PNG back as 8-bit RGB with libpng's simplified interface.
static bool read_png(const std::string &path, u32 *w, u32 *h, std::vector<u8> *rgb) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // The format must be set after the header is read, which fills in the file's own, and before
    // PNG_IMAGE_SIZE, which computes the buffer size from it.
    image.format = PNG_FORMAT_RGB;
    rgb->resize(PNG_IMAGE_SIZE(image));
    *w = image.width;
    *h = image.height;
    return png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr) != 0;
}

TEST(CapturePng, OddSizedPictureReadsBackExactlyTopRowFirst) {
    CaptureTempDir dir;
    // A row is 21 bytes, not a multiple of 4, so row padding would show.
    const u32 w = 7, h = 5;
    std::vector<u8> rgb(w * h * 3);
    // 37 is odd, so the 105 bytes all differ modulo 256 and swapped rows or channels can't go
    // unnoticed.
    for (u32 i = 0; i < rgb.size(); i++) rgb[i] = (u8)(i * 37 + 11);
    char error[160] = {};
    std::string path = dir.file("a.png");
    ASSERT_TRUE(capture_png_write(path.c_str(), rgb.data(), w, h, error, sizeof error)) << error;
    u32 rw = 0, rh = 0;
    std::vector<u8> back;
    ASSERT_TRUE(read_png(path, &rw, &rh, &back));
    EXPECT_EQ(rw, w);
    EXPECT_EQ(rh, h);
    EXPECT_EQ(back, rgb);
}

TEST(CapturePng, UnwritablePathFailsWithTheReasonAndLeavesNoFile) {
    CaptureTempDir dir;
    u8 rgb[3] = {1, 2, 3};
    char error[160] = {};
    std::string path = dir.file("missing/a.png");
    EXPECT_FALSE(capture_png_write(path.c_str(), rgb, 1, 1, error, sizeof error));
    EXPECT_STREQ(error, "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(path));
}
