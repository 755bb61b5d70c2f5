// The ffmpeg pipe.
#include "capture/capture_video.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char **environ;

bool capture_video_open(CaptureVideo *video, const char *path, u32 width, u32 height, u32 rate_num,
                        u32 rate_den) {
    *video = CaptureVideo{};
    video->fd = -1;
    video->width = width;
    video->height = height;
    snprintf(video->path, sizeof video->path, "%s", path);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "Video unavailable: no pipe (%s); pictures only\n", strerror(errno));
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
        return false;
    }
    // A gone encoder must show as a failed write, not end this program.
    signal(SIGPIPE, SIG_IGN);
    video->pid = pid;
    video->fd = fds[1];
    return true;
}

bool capture_video_write(CaptureVideo *video, const u8 *rgb) {
    if (video->fd < 0 || video->failed) return false;
    u64 size = (u64)video->width * video->height * 3, done = 0;
    while (done < size) {
        ssize_t n = write(video->fd, rgb + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fprintf(stderr, "Video: ffmpeg stopped taking pictures (%s); %s keeps the first %llu\n",
                    n < 0 ? strerror(errno) : "closed", video->path, (unsigned long long)video->frames);
            video->failed = 1;
            return false;
        }
        done += (u64)n;
    }
    video->frames += 1;
    return true;
}

bool capture_video_close(CaptureVideo *video) {
    if (video->fd >= 0) close(video->fd);
    video->fd = -1;
    if (video->pid <= 0) return false;
    int status = 0;
    while (waitpid(video->pid, &status, 0) < 0 && errno == EINTR) {
    }
    video->pid = 0;
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        if (WIFSIGNALED(status))
            fprintf(stderr, "Video: ffmpeg ended by signal %d; %s may not play\n", WTERMSIG(status),
                    video->path);
        else
            fprintf(stderr, "Video: ffmpeg failed (status %d); %s may not play\n", WEXITSTATUS(status),
                    video->path);
    }
    return ok && !video->failed;
}
