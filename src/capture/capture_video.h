// A video made while the run goes on: raw pictures streamed into an ffmpeg process that
// encodes H.264. A thread of its own feeds the encoder from a short queue, so the frame
// loop never waits for it: a picture that finds the queue full is left out and counted.
#pragma once

#include "common/common_types.h"

struct CaptureVideoFeed;

struct CaptureVideo {
    i32 pid;  // the encoder process; 0 when none runs
    u32 width;
    u32 height;
    u64 frames;   // pictures the encoder took (updated by write and close)
    u64 handed;   // pictures given to capture_video_write
    u64 dropped;  // pictures that found the queue full
    i32 failed;   // the encoder stopped taking pictures; reported once
    i32 ok;       // set by the close: the encoder finished the file and exited well
    char *path;   // own copy; freed by the close
    CaptureVideoFeed *feed;
};

// Starts `ffmpeg` (looked up on the PATH) reading width x height RGB pictures at
// `rate_num` / `rate_den` pictures per second, writing `path`. It runs in a process
// group of its own, so a Ctrl-C on the terminal reaches only this program, which then
// ends the video properly. False after one line when there is no ffmpeg.
bool capture_video_open(CaptureVideo *video, const char *path, u32 width, u32 height, u32 rate_num,
                        u32 rate_den);
// Queues one picture (rows top to bottom) for the encoder without waiting for it; a full
// queue leaves the picture out. False after one line when the encoder has gone; later
// calls do nothing.
bool capture_video_write(CaptureVideo *video, const u8 *rgb);
// Ends the input and waits for the encoder to finish the file. Once `hurry` (may be
// null) answers non-zero, an encoder that is stopped (SIGSTOP) or has used no processor
// time for half a second is killed instead of waited for. True when the file is complete;
// else false after one line. A line also counts the pictures left out, if any.
bool capture_video_close(CaptureVideo *video, i32 (*hurry)());
