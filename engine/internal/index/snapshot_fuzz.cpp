// Fuzz target: loads arbitrary bytes as an index snapshot file, then reads
// the loaded index the way the service does.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "index/index.h"
#include "index/snapshot.h"
#include "platform/file.h"

namespace {

// One scratch directory per process, removed at exit; it never holds a
// journal, so only the snapshot decoder is exercised.
char scratchDir[] = "/tmp/trawld-snapshot-fuzz-XXXXXX";

void removeScratch() {
  const std::string dir = scratchDir;
  ::unlink((dir + "/index.snapshot").c_str());
  ::unlink((dir + "/index.snapshot.tmp").c_str());
  ::rmdir(dir.c_str());
}

const std::string& scratchFile() {
  static const std::string path = [] {
    if (mkdtemp(scratchDir) == nullptr) abort();
    atexit(removeScratch);
    return std::string(scratchDir) + "/index.snapshot";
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
