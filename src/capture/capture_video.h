// A video made while the run goes on: raw pictures streamed into an ffmpeg process that
// encodes H.264.
#pragma once

#include "common/common_types.h"

struct CaptureVideo {
    i32 pid;  // the encoder process; 0 when none runs
    i32 fd;   // write end of its input pipe; -1 when closed
    u32 width;
    u32 height;
    u64 frames;  // pictures handed to the encoder
    i32 failed;  // the encoder stopped taking pictures; reported once
    char path[512];
};

// Starts `ffmpeg` (looked up on the PATH) reading width x height RGB pictures at
// `rate_num` / `rate_den` pictures per second, writing `path`. It runs in a process
// group of its own, so a Ctrl-C on the terminal reaches only this program, which then
// ends the video properly. False after one line when there is no ffmpeg.
bool capture_video_open(CaptureVideo *video, const char *path, u32 width, u32 height, u32 rate_num,
                        u32 rate_den);
// Hands one picture (rows top to bottom) to the encoder. False after one line when the
// encoder has gone; later calls do nothing.
bool capture_video_write(CaptureVideo *video, const u8 *rgb);
// Ends the input and waits for the encoder to finish the file. False (after one line)
// when it did not end well.
bool capture_video_close(CaptureVideo *video);
