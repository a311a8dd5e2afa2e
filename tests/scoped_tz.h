// ScopedTZ: sets the TZ variable (and the C library's idea of the local
// zone) for one test, and puts the old value back.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace trawld::testutil {

class ScopedTZ {
 public:
  // `tz` in the POSIX form "NAMEoffset" (e.g. "XST-5:30"), which both the
  // C library of Linux and that of Windows read without a zone database.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~ScopedTZ() { set(old_ ? old_->c_str() : nullptr); }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  static void set(const char* tz) {
#if defined(_WIN32)
    _putenv_s("TZ", tz != nullptr ? tz : "");
    _tzset();
#else
    if (tz != nullptr) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }

  std::optional<std::string> old_;
};

}  // namespace trawld::testutil
