// TempDir: a fresh directory in the system's temporary directory for one
// test, removed with everything in it when the object goes away. Its paths
// are native paths (C:\...\Temp\trawld-tag-x\name on Windows), as the
// program under test writes them.
//
// Also the small path helpers tests need on both systems: the native form
// of a path written with '/', the '/' form of a native path, and a
// std::filesystem path from UTF-8 text.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace trawld::testutil {

#if defined(_WIN32)
inline constexpr char kNativeSeparator = '\\';
#else
inline constexpr char kNativeSeparator = '/';
#endif

// `path` with every '/' replaced by the native separator ('\' on Windows;
// unchanged elsewhere).
inline std::string NativePath(std::string path) {
  std::replace(path.begin(), path.end(), '/', kNativeSeparator);
  return path;
}

// `path` with every native separator replaced by '/', for comparing a
// native path with one written in a test (unchanged outside Windows).
inline std::string SlashPath(std::string path) {
  std::replace(path.begin(), path.end(), kNativeSeparator, '/');
  return path;
}

// A filesystem path from UTF-8 text. (A plain std::string converts through
// the ANSI code page on Windows, which garbles names outside ASCII.)
inline std::filesystem::path U8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The UTF-8 text of a filesystem path.
inline std::string PathText(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test") {
#if defined(_WIN32)
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::random_device seed;
    std::mt19937_64 gen((static_cast<uint64_t>(seed()) << 32) ^ seed());
    const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "trawld-" + tag + "-";
      for (int i = 0; i < 6; ++i) name.push_back(kChars[gen() % (sizeof(kChars) - 1)]);
      const std::filesystem::path dir = base / U8Path(name);
      // create_directory says false (no error) when the name is taken.
      if (std::filesystem::create_directory(dir, ec)) {
        dir_ = PathText(dir.lexically_normal());
        return;
      }
      if (ec) return;
    }
#else
    std::string tmpl = "/tmp/trawld-" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(U8Path(dir_), ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  // `name` (which may hold '/') below the directory, in native form.
  std::string path(const std::string& name) const { return dir_ + kNativeSeparator + NativePath(name); }

 private:
  std::string dir_;
};

}  // namespace trawld::testutil
