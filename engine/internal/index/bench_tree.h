// A synthetic tree shaped like a real one, for benchmarks: directories of
// 10 to 200 entries, 3 to 10 levels deep, names of about 12 bytes, about
// 3% of them non-ASCII (a third of those Han). Deterministic; built once per
// size and cached. Benchmark-only code.
#pragma once

#include <malloc.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"

namespace trawld::index::bench {

// One directory listing: the items and the position of their parent in the
// list of directories.
struct Listing {
  size_t parentDir;
  std::vector<AddItem> items;
};

struct Tree {
  std::vector<Listing> listings;  // in the order a walk hands them over
  std::vector<std::string> paths;
  int64_t entries = 0;
  int64_t nameBytes = 0;
};

inline std::string makeName(std::mt19937_64& rng, bool dir) {
  static const char* const kWords[] = {"report", "data", "img", "src", "main", "test", "notes", "draft",
                                       "build", "lib", "photo", "x", "cfg", "util", "log", "v2"};
  static const char* const kExts[] = {".txt", ".pdf", ".jpg", ".cpp", ".h", ".json", ".md", ".png", ".go", ".log"};
  static const char* const kNonASCII[] = {"\xC3\xA9t\xC3\xA9", "M\xC3\xBCller", "\xE4\xB8\xAD\xE6\x96\x87",
                                          "\xE6\x8A\xA5\xE5\x91\x8A", "\xD0\xBF\xD1\x80\xD0\xB8"};
  std::string name = kWords[rng() % 16];
  if (rng() % 100 < 3) name += kNonASCII[rng() % 5];
  name += "_";
  name += std::to_string(rng() % 10000);
  if (!dir) name += kExts[rng() % 10];
  return name;
}

inline const Tree& treeOf(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Tree>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Tree>();
  Tree& t = *slot;
  std::mt19937_64 rng(42);
  struct Dir {
    std::string path;
    int depth;
  };
  std::vector<Dir> dirs = {{"/bench", 0}};
  for (size_t d = 0; d < dirs.size() && t.entries < n; ++d) {
    const Dir dir = dirs[d];
    Listing l{d, {}};
    const int64_t width = 10 + static_cast<int64_t>(rng() % 190);
    const int maxDepth = 3 + static_cast<int>(rng() % 8);
    std::map<std::string, bool> seen;
    for (int64_t k = 0; k < width && t.entries < n; ++k) {
      const bool isDir = dir.depth < maxDepth && rng() % 100 < 8;
      std::string name = makeName(rng, isDir);
      if (!seen.emplace(name, true).second) continue;
      std::string path = dir.path + "/" + name;
      t.nameBytes += static_cast<int64_t>(name.size());
      const FileInfo info{isDir ? 0 : static_cast<int64_t>(rng() % 1000000), 1'600'000'000'000'000'000LL,
                          isDir ? kModeDir | 0755 : 0644};
      l.items.push_back({path, info, 0});
      t.paths.push_back(path);
      if (isDir) dirs.push_back({path, dir.depth + 1});
      ++t.entries;
    }
    t.listings.push_back(std::move(l));
  }
  return t;
}

// Bytes the allocator has handed out, small blocks and mapped ones.
inline size_t heapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Builds the tree the way a scanner does: one AddBatchAt per directory,
// children's ids known from the order of appends.
inline std::unique_ptr<Index> build(const Tree& t) {
  auto ix = std::make_unique<Index>(PathStyle::Posix);
  std::vector<int32_t> dirIDs = {ix->AddRoot("/bench")};
  int32_t next = 1;
  for (const Listing& l : t.listings) {
    ix->AddBatchAt(dirIDs[l.parentDir], l.items);
    for (const AddItem& it : l.items) {
      if ((it.Info.Mode & kModeDir) != 0) dirIDs.push_back(next);
      ++next;
    }
  }
  return ix;
}

// Iteration 1 builds into memory fresh from the system (page faults
// included); later iterations reuse the memory the earlier build freed.
// A built index per size, cached.
inline const Index& builtIndex(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Index>> cache;
  auto& slot = cache[n];
  if (!slot) slot = build(treeOf(n));
  return *slot;
}

}  // namespace trawld::index::bench
