#include "base/fdio.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace trawld::base {

namespace {

// The C runtime counts in unsigned int; larger requests go in pieces.
constexpr size_t kMaxChunk = INT_MAX;

}  // namespace

long long ReadFD(int fd, char* p, size_t n, std::string* err) {
  const int got = _read(fd, p, static_cast<unsigned>(std::min(n, kMaxChunk)));
  if (got >= 0) return got;
  *err = std::string("read: ") + std::strerror(errno);
  return -1;
}

bool WriteAllFD(int fd, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int w = _write(fd, p + done, static_cast<unsigned>(std::min(n - done, kMaxChunk)));
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace trawld::base
