// Fuzz target: replays arbitrary bytes as a journal file onto a small
// index. The base id is taken from the input so that headers that name it
// reach the frame decoder.
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "index/index.h"
#include "index/journal.h"
#include "platform/file.h"

namespace {

const std::string& scratchFile() {
  static const std::string path = [] {
#if defined(_WIN32)
    // No mkdtemp: a new directory of a random name in the temporary directory.
    namespace fs = std::filesystem;
    std::random_device seed;
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path dir = fs::temp_directory_path() / ("trawld-journal-fuzz-" + std::to_string(seed()));
      if (fs::create_directory(dir, ec)) return (dir / "index.journal").string();
    }
    std::abort();
#else
    char tmpl[] = "/tmp/trawld-journal-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    return std::string(dir) + "/index.journal";
#endif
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
