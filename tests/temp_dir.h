// TempDir: a fresh directory under /tmp (Windows: the user's temporary
// directory) for one test, removed with everything in it when the object
// goes away. Paths are UTF-8 strings with the system's separator.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace trawld::testutil {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test") {
#ifdef _WIN32
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::random_device seed;
    std::mt19937 rng(seed());
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      const std::filesystem::path p = base / ("trawld-" + tag + "-" + std::to_string(rng() % 1000000));
      if (std::filesystem::create_directory(p, ec)) {
        const std::u8string u8 = p.u8string();
        dir_.assign(u8.begin(), u8.end());
      }
    }
#else
    std::string tmpl = "/tmp/trawld-" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(std::filesystem::path(std::u8string(dir_.begin(), dir_.end())), ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
#ifdef _WIN32
  std::string path(const std::string& name) const { return dir_ + "\\" + name; }
#else
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
#endif

 private:
  std::string dir_;
};

}  // namespace trawld::testutil
