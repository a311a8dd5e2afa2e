// Fuzz target: loads arbitrary bytes as an index snapshot file, then reads
// the loaded index the way the service does.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "index/index.h"
#include "index/snapshot.h"
#include "platform/file.h"

namespace {

namespace fs = std::filesystem;

// One scratch directory per process, removed at exit; it never holds a
// journal, so only the snapshot decoder is exercised.
fs::path scratchDir;

void removeScratch() {
  std::error_code ec;
  fs::remove(scratchDir / "index.snapshot", ec);
  fs::remove(scratchDir / "index.snapshot.tmp", ec);
  fs::remove(scratchDir, ec);
}

const std::string& scratchFile() {
  static const std::string path = [] {
#if defined(_WIN32)
    // No mkdtemp: a new directory of a random name in the temporary directory.
    std::random_device seed;
    std::error_code ec;
    for (int attempt = 0; attempt < 100 && scratchDir.empty(); ++attempt) {
      const fs::path dir = fs::temp_directory_path() / ("trawld-snapshot-fuzz-" + std::to_string(seed()));
      if (fs::create_directory(dir, ec)) scratchDir = dir;
    }
    if (scratchDir.empty()) abort();
#else
    char tmpl[] = "/tmp/trawld-snapshot-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    scratchDir = tmpl;
#endif
    atexit(removeScratch);
    return (scratchDir / "index.snapshot").string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trawld;
  if (size > (1 << 20)) return 0;
  const std::string& path = scratchFile();
  if (!platform::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data), size)).ok()) return 0;
  index::SnapshotInfo info;
  auto loaded = index::LoadWithInfo(path, &info);
  if (!loaded.has_value()) return 0;
  const index::Index& ix = *loaded->index;
  (void)ix.Stats();
  (void)ix.Roots();
  // A damaged table may not find a path, but looking must be safe.
  const auto page = ix.DumpPageFrom(0, 200, 0);
  for (const auto& e : page.entries) (void)ix.Lookup(e.Path);
  return 0;
}
