// The texts the platform module gives for the file-system errors tests
// provoke, which differ by system: Linux words them after errno, Windows
// after the system's own message for its error code.
#pragma once

#include <string>

#include "platform/fileinfo.h"

namespace trawld::testutil {

enum class FsError {
  noSuchFile,    // a missing file in a directory that exists
  noSuchPath,    // a path through a directory that does not exist
  fileInTheWay,  // mkdir where a regular file holds an ancestor's name (MkdirAll names it)
};

inline std::string ErrorText(FsError e) {
  struct row {
    int win32;          // the Windows error code
    const char* posix;  // the errno text
  };
  static constexpr row kRows[] = {
      {2, "no such file or directory"},  // ERROR_FILE_NOT_FOUND, ENOENT
      {3, "no such file or directory"},  // ERROR_PATH_NOT_FOUND, ENOENT
      {183, "not a directory"},          // ERROR_ALREADY_EXISTS, ENOTDIR
  };
  const row& r = kRows[static_cast<int>(e)];
#if defined(_WIN32)
  return platform::ErrnoText(r.win32);
#else
  return r.posix;
#endif
}

}  // namespace trawld::testutil
