// Disk space held ahead for a file that grows while it is written, so that a full disk
// shows before a write that would leave the file half-updated, not during it.
#pragma once

#include "common/common_types.h"

// Allocates the disk blocks behind bytes [offset, offset + bytes) of the open file
// without changing its size (blocks already there stay as they are). 0, or the errno
// value: ENOSPC when the disk is full, EOPNOTSUPP when the file system cannot.
i32 capture_space_reserve(i32 fd, u64 offset, u64 bytes);
// Gives back the blocks held past the end of the file.
void capture_space_release_tail(i32 fd, u64 bytes);
