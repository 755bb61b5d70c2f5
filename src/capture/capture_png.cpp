// PNG writing through libpng.
#include "capture/capture_png.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// libpng reports errors through a callback that must not return: it keeps the text and
// jumps back to the writer.
struct CapturePngError {
    jmp_buf jump;
    char text[128];
};

static void capture_png_on_error(png_structp png, png_const_charp message) {
    CapturePngError *e = (CapturePngError *)png_get_error_ptr(png);
    snprintf(e->text, sizeof e->text, "%s", message);
    longjmp(e->jump, 1);
}

static void capture_png_on_warning(png_structp, png_const_charp) {}

bool capture_png_write(const char *path, const u8 *rgb, u32 width, u32 height, char *error, u64 error_size) {
    FILE *file = fopen(path, "wb");
    if (!file) {
        snprintf(error, error_size, "%s", strerror(errno));
        return false;
    }
    CapturePngError e;  // its address is taken, so it lives in memory across the jump
    e.text[0] = 0;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &e, capture_png_on_error, capture_png_on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    if (ok && setjmp(e.jump) == 0) {
        png_init_io(png, file);
        // Level 1 with the Sub filter: a third of the time of the defaults for pictures
        // with large flat areas, at a size close to theirs.
        png_set_compression_level(png, Z_BEST_SPEED);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
        png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
        png_write_info(png, info);
        for (u32 y = 0; y < height; y++) png_write_row(png, (png_const_bytep)(rgb + (u64)y * width * 3));
        png_write_end(png, info);
    } else {
        ok = false;
    }
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    // A full disk often shows only when the buffered tail is written.
    if (fclose(file) != 0 && ok) {
        snprintf(e.text, sizeof e.text, "%s", strerror(errno));
        ok = false;
    }
    if (!ok) {
        snprintf(error, error_size, "%s", e.text[0] ? e.text : "out of memory");
        remove(path);
    }
    return ok;
}
