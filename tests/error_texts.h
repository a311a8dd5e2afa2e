// The texts the platform module gives for the file-system errors tests
// provoke, which differ by system: Linux words them after errno, Windows
// after the system's own message for its error code.
#pragma once

#include <string>

#include "platform/fileinfo.h"

namespace trawld::testutil {

// A missing file in a directory that exists.
inline std::string NoSuchFileText() {
#if defined(_WIN32)
  return platform::ErrnoText(2);  // ERROR_FILE_NOT_FOUND
#else
  return "no such file or directory";
#endif
}

// A path through a directory that does not exist.
inline std::string NoSuchPathText() {
#if defined(_WIN32)
  return platform::ErrnoText(3);  // ERROR_PATH_NOT_FOUND
#else
  return "no such file or directory";
#endif
}

// Making a directory where a regular file holds the name of one of its
// ancestors (MkdirAll names that ancestor).
inline std::string FileInTheWayText() {
#if defined(_WIN32)
  return platform::ErrnoText(183);  // ERROR_ALREADY_EXISTS
#else
  return "not a directory";
#endif
}

}  // namespace trawld::testutil
