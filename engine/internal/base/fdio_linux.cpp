#include "base/fdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trawld::base {

long long ReadFD(int fd, char* p, size_t n, std::string* err) {
  for (;;) {
    const ssize_t got = ::read(fd, p, n);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    *err = std::string("read: ") + std::strerror(errno);
    return -1;
  }
}

bool WriteAllFD(int fd, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace trawld::base
