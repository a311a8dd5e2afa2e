// What an index holds, as tests compare it with the tree it should mirror.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "index/index.h"

namespace trawld::testutil {

// Every live entry of the index other than its roots, as {path, isDir},
// sorted.
inline std::vector<std::pair<std::string, bool>> IndexEntries(const index::Index& ix) {
  std::vector<std::pair<std::string, bool>> out;
  for (int64_t next = 0;;) {
    const index::DumpPage page = ix.DumpPageFrom(next, 1000, 0);
    for (const auto& e : page.entries) {
      if (!ix.HasRoot(e.Path)) out.emplace_back(e.Path, e.Dir);
    }
    if (page.done) break;
    next = page.next;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace trawld::testutil
