// Facts about the machine and the user that the program needs: the build
// target's words, the logical processor count, and the cache, temporary and
// default state directories. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace trawld::platform {

// The operating system and processor architecture we were built for, in the
// words of the version line: "linux" or "windows"; "amd64" or "arm64".
const char* TargetOS();
const char* TargetArch();

// Logical processors this process may run on (at least 1).
int NumCPU();

// This process's id.
int64_t ProcessID();

// The user's cache directory: $XDG_CACHE_HOME when it is an absolute path,
// else $HOME/.cache; an error when neither is available.
base::Result<std::string> UserCacheDir();

// The temporary directory: $TMPDIR when set, else /tmp.
std::string TempDir();

// "osn-locator" in the user's cache directory, or in the temporary
// directory when there is no cache directory.
std::string DefaultStateDir();

}  // namespace trawld::platform
