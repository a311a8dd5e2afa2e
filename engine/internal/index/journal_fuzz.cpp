// Fuzz target: replays arbitrary bytes as a journal file onto a small
// index. The base id is taken from the input so that headers that name it
// reach the frame decoder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "index/index.h"
#include "index/journal.h"
#include "platform/file.h"

namespace {

const std::string& scratchFile() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/trawld-journal-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    return std::string(dir) + "/index.journal";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trawld;
  if (size > (1 << 20)) return 0;
  const std::string& path = scratchFile();
  if (!platform::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data), size)).ok()) return 0;
  uint64_t base = 0;
  if (size >= 16) std::memcpy(&base, data + 8, 8);
  index::Index ix(platform::PathStyle::Posix);
  ix.AddRoot("/r");
  auto res = index::loadJournal(path, ix, base);
  if (res.has_value()) {
    // The index stays consistent: every live path resolves to itself.
    const auto page = ix.DumpPageFrom(0, 1000, 0);
    for (const auto& e : page.entries) {
      if (!ix.Lookup(e.Path).second) std::abort();
    }
  }
  return 0;
}
