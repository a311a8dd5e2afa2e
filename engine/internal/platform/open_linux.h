// Steps the Linux files of the platform module share when they open files
// by name. Internal to the module. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace trawld::platform {

// Refuses a path that the system call would cut at a NUL byte, naming the
// operation ("stat: path … contains a NUL byte").
base::Error checkPathFor(std::string_view op, std::string_view path);

// Opens `path` with `flags` (and `mode` when they create it) without
// waiting on a pipe, refuses anything but a regular file with
// kErrNotRegular, and returns the descriptor in blocking mode; on failure
// nothing stays open.
base::Result<int> openRegularFD(const std::string& path, int flags, mode_t mode = 0);

}  // namespace trawld::platform
