// Disk space reserve through fallocate.
#include "capture/capture_space.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

i32 capture_space_reserve(i32 fd, u64 offset, u64 bytes) {
    if (bytes == 0) return 0;
    while (fallocate(fd, FALLOC_FL_KEEP_SIZE, (off_t)offset, (off_t)bytes) != 0) {
        if (errno == EINTR) continue;
        return errno == ENOTSUP ? EOPNOTSUPP : errno;
    }
    return 0;
}

void capture_space_release_tail(i32 fd, u64 bytes) {
    struct stat st;
    if (bytes == 0 || fstat(fd, &st) != 0) return;
    // Nothing to undo when it fails: the blocks only take room until the file goes.
    (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size, (off_t)bytes);
}
