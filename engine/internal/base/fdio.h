// Reading and writing the C runtime's numbered descriptors, such as the
// standard input and output the service speaks on. One implementation per
// system: fdio_linux.cpp (read, write) and fdio_windows.cpp (_read, _write
// of the C runtime; the caller puts the descriptors in binary mode).
#pragma once

#include <cstddef>
#include <string>

namespace trawld::base {

// Reads up to `n` bytes from `fd` into `p`, retrying interrupted calls: the
// number of bytes read, 0 at the end of the input, or -1 on failure with
// `*err` set to the reason ("read: ...").
long long ReadFD(int fd, char* p, size_t n, std::string* err);

// Writes all `n` bytes of `p` to `fd`, retrying interrupted calls; false
// when the descriptor fails or takes nothing.
bool WriteAllFD(int fd, const char* p, size_t n);

}  // namespace trawld::base
