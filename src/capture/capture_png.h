// Pictures as PNG files.
#pragma once

#include "common/common_types.h"

// Writes `rgb` (width * height * 3 bytes, rows top to bottom) to `path`. Fast zlib
// settings: a sequence of pictures is written while the run goes on. On failure returns
// false with the reason in `error` (at least 128 bytes); the file is removed.
bool capture_png_write(const char *path, const u8 *rgb, u32 width, u32 height, char *error, u64 error_size);
