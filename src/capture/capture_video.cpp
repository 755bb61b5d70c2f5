// The ffmpeg pipe.
#include "capture/capture_video.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char **environ;

// At most this much memory for queued pictures, and between 2 and 8 of them: enough to
// ride out the encoder's uneven pace without holding seconds of video.
#define CAPTURE_VIDEO_QUEUE_BYTES (64ull << 20)
#define CAPTURE_VIDEO_QUEUE_MAX 8u
// Once hurried, an encoder that used no processor time for this long is not finishing.
#define CAPTURE_VIDEO_STALL_SECONDS 0.5

// The feeding thread and its queue: a ring of picture slots. The frame loop fills the
// slot after the queued ones and then counts it in; the thread writes the oldest and then
// counts it out, so neither touches a slot the other is using.
struct CaptureVideoFeed {
    u8 *slots;
    u64 slot_bytes;
    u32 slot_count;
    u32 head = 0;  // oldest queued slot
    u32 queued = 0;
    u64 taken = 0;  // pictures written into the pipe
    i32 fd;         // write end of the encoder's input pipe
    i32 write_error = 0;
    bool closing = false;
    bool done = false;  // the thread has written its last picture
    std::mutex lock;
    std::condition_variable work;
    std::thread thread;
};

static void capture_video_feed_run(CaptureVideoFeed *f) {
    std::unique_lock<std::mutex> guard(f->lock);
    for (;;) {
        f->work.wait(guard, [f] { return f->queued > 0 || f->closing; });
        if (f->queued == 0) break;
        const u8 *picture = f->slots + (u64)f->head * f->slot_bytes;
        guard.unlock();
        u64 done = 0;
        i32 error = 0;
        while (done < f->slot_bytes) {
            ssize_t n = write(f->fd, picture + done, f->slot_bytes - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EPIPE;
                break;
            }
            done += (u64)n;
        }
        guard.lock();
        if (error) {
            f->write_error = error;
            break;
        }
        f->head = (f->head + 1) % f->slot_count;
        f->queued -= 1;
        f->taken += 1;
    }
    f->done = true;
}

static f64 capture_video_clock() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

// The encoder's run state letter and processor time in clock ticks, from /proc; false
// when it cannot be read (the process has gone).
static bool capture_video_encoder_state(i32 pid, char *state, u64 *cpu_ticks) {
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *file = fopen(path, "r");
    if (!file) return false;
    size_t n = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[n] = 0;
    // The command name in parentheses may hold spaces: fields count from its end.
    const char *p = strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    if (!p ||
        sscanf(p + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", state, &utime, &stime) != 3)
        return false;
    *cpu_ticks = utime + stime;
    return true;
}

bool capture_video_open(CaptureVideo *video, const char *path, u32 width, u32 height, u32 rate_num,
                        u32 rate_den) {
    *video = CaptureVideo{};
    video->width = width;
    video->height = height;
    u64 path_size = strlen(path) + 1;
    video->path = (char *)malloc(path_size);
    memcpy(video->path, path, path_size);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "Video unavailable: no pipe (%s); pictures only\n", strerror(errno));
        free(video->path);
        video->path = nullptr;
        return false;
    }
    char size[32], rate[32];
    snprintf(size, sizeof size, "%ux%u", width, height);
    snprintf(rate, sizeof rate, "%u/%u", rate_num, rate_den);
    // yuv420p (what players expect) needs even sizes: odd ones get one white row or column.
    const char *argv[] = {"ffmpeg",     "-nostdin",    "-hide_banner",
                          "-loglevel",  "error",       "-y",
                          "-f",         "rawvideo",    "-pixel_format",
                          "rgb24",      "-video_size", size,
                          "-framerate", rate,          "-i",
                          "pipe:0",     "-vf",         "pad=ceil(iw/2)*2:ceil(ih/2)*2:color=white",
                          "-c:v",       "libx264",     "-preset",
                          "veryfast",   "-pix_fmt",    "yuv420p",
                          path,         nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "ffmpeg", &actions, &attr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        if (rc == ENOENT)
            fprintf(stderr, "Video unavailable: no ffmpeg on the PATH; pictures only\n");
        else
            fprintf(stderr, "Video unavailable: ffmpeg cannot be started (%s); pictures only\n",
                    strerror(rc));
        free(video->path);
        video->path = nullptr;
        return false;
    }
    // A gone encoder must show as a failed write, not end this program.
    signal(SIGPIPE, SIG_IGN);
    video->pid = pid;

    CaptureVideoFeed *f = new CaptureVideoFeed();
    f->slot_bytes = (u64)width * height * 3;
    u64 fit = CAPTURE_VIDEO_QUEUE_BYTES / (f->slot_bytes ? f->slot_bytes : 1);
    f->slot_count = fit < 2 ? 2u : fit > CAPTURE_VIDEO_QUEUE_MAX ? CAPTURE_VIDEO_QUEUE_MAX : (u32)fit;
    f->slots = (u8 *)malloc(f->slot_bytes * f->slot_count);
    f->fd = fds[1];
    f->thread = std::thread(capture_video_feed_run, f);
    video->feed = f;
    return true;
}

bool capture_video_write(CaptureVideo *video, const u8 *rgb) {
    CaptureVideoFeed *f = video->feed;
    if (!f || video->failed) return false;
    std::unique_lock<std::mutex> guard(f->lock);
    video->frames = f->taken;
    video->handed += 1;
    if (f->write_error) {
        fprintf(stderr, "Video: ffmpeg stopped taking pictures (%s); %s keeps the first %llu\n",
                strerror(f->write_error), video->path, (unsigned long long)f->taken);
        video->failed = 1;
        return false;
    }
    if (f->queued == f->slot_count) {
        video->dropped += 1;
        return true;
    }
    u32 slot = (f->head + f->queued) % f->slot_count;
    guard.unlock();
    memcpy(f->slots + (u64)slot * f->slot_bytes, rgb, f->slot_bytes);
    guard.lock();
    f->queued += 1;
    f->work.notify_one();
    return true;
}

bool capture_video_close(CaptureVideo *video, i32 (*hurry)()) {
    CaptureVideoFeed *f = video->feed;
    video->ok = 0;
    if (!f) {
        free(video->path);
        video->path = nullptr;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(f->lock);
        f->closing = true;
        f->work.notify_one();
    }
    // The thread writes what is queued, then the pipe closes and the encoder finishes the
    // file. Both are waited for in short polls, so that a request to hurry is seen.
    bool input_closed = false, exited = false;
    const char *given_up = nullptr;
    int status = 0;
    bool hurried = false;
    u64 cpu_seen = 0;
    f64 cpu_moved_at = 0.0;
    for (;;) {
        if (!input_closed) {
            std::unique_lock<std::mutex> guard(f->lock);
            input_closed = f->done;
            guard.unlock();
            if (input_closed) {
                f->thread.join();
                close(f->fd);
            }
        }
        if (input_closed) {
            pid_t r = waitpid(video->pid, &status, WNOHANG);
            if (r == video->pid) {
                exited = true;
                break;
            }
            if (r < 0 && errno != EINTR) break;
        }
        if (hurry && hurry()) {
            char state = 0;
            u64 cpu = 0;
            bool seen = capture_video_encoder_state(video->pid, &state, &cpu);
            f64 now = capture_video_clock();
            if (!hurried || (seen && cpu != cpu_seen)) cpu_moved_at = now;
            hurried = true;
            cpu_seen = cpu;
            if (seen && (state == 'T' || state == 't'))
                given_up = "is stopped";
            else if (now - cpu_moved_at >= CAPTURE_VIDEO_STALL_SECONDS)
                given_up = "made no progress";
            if (given_up) break;
        }
        usleep(10000);
    }
    if (given_up) {
        // Killing it breaks the pipe, which frees the thread if it is still writing.
        kill(video->pid, SIGKILL);
        if (!input_closed) {
            f->thread.join();
            close(f->fd);
        }
        while (waitpid(video->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    video->pid = 0;
    video->frames = f->taken;
    i32 write_error = f->write_error;
    free(f->slots);
    delete f;
    video->feed = nullptr;

    // Left out: those that found the queue full, and those still queued for an encoder
    // given up on. (After a failed write the failure's line says what the file keeps.)
    bool broke = (write_error || video->failed) && !given_up;  // not by the kill above
    if (video->handed > video->frames && !broke)
        fprintf(stderr, "Video: ffmpeg did not keep up; %llu of %llu pictures left out of %s\n",
                (unsigned long long)(video->handed - video->frames), (unsigned long long)video->handed,
                video->path);
    bool ended_well = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (given_up)
        fprintf(stderr, "Video: ffmpeg %s after the stop request; ended it, %s is incomplete\n", given_up,
                video->path);
    else if (!exited)
        fprintf(stderr, "Video: ffmpeg's end was not seen; %s may not play\n", video->path);
    else if (WIFSIGNALED(status))
        fprintf(stderr, "Video: ffmpeg ended by signal %d; %s may not play\n", WTERMSIG(status), video->path);
    else if (!ended_well)
        fprintf(stderr, "Video: ffmpeg failed (status %d); %s may not play\n", WEXITSTATUS(status),
                video->path);
    else if (write_error && !video->failed)
        fprintf(stderr, "Video: ffmpeg stopped taking pictures (%s); %s keeps the first %llu\n",
                strerror(write_error), video->path, (unsigned long long)video->frames);
    video->ok = ended_well && !write_error && !video->failed;
    free(video->path);
    video->path = nullptr;
    return video->ok != 0;
}
