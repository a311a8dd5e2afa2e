// Turning master-file-table records into paths and index items. USN
// records name an entry only by its own name and its parent's file
// reference number (FRN); a Tree resolves any FRN to its full path by
// following parent links up to the volume's root directory.
//
// Pure logic over records and strings. A Tree or a ChangePaths belongs to
// the thread that made it; the free functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/types.h"
#include "usn/record.h"

namespace trawld::usn {

// The MFT record number of a volume's root directory.
inline constexpr uint64_t kRootRecordNumber = 5;
// The most names a path may have; a longer chain does not resolve.
inline constexpr size_t kMaxPathNames = 512;

// A map from FRN to full path, kept current by ApplyChanges. Owned by one
// caller at a time.
using ChangePaths = std::unordered_map<uint64_t, std::string>;

// What BuildItems counts.
struct BuildCounts {
  int64_t Entries = 0;
  int64_t Files = 0;
  int64_t Dirs = 0;
  int64_t Excluded = 0;  // left out by the patterns
};

// One entry of the tree.
struct Node {
  std::string Name;
  uint64_t Parent = 0;
  uint32_t Attributes = 0;
  int64_t Timestamp = 0;
  uint64_t FRN = 0;
};

class Tree {
 public:
  // The number of nodes.
  size_t Len() const { return nodes_.size(); }
  // The full path of `frn` below `volumeRoot` (C:\), and whether it could
  // be resolved: a chain that breaks, loops or passes kMaxPathNames names
  // does not. The answer is cached for the FRN asked about, and so are the
  // paths of the directories met on the way.
  std::pair<std::string, bool> Path(uint64_t frn, std::string_view volumeRoot);

  // The nodes, in the order their records first came.
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  friend Tree NewTree(const std::vector<Record>& records);
  friend std::pair<std::vector<index::AddItem>, BuildCounts> BuildItems(const std::vector<Record>&, std::string_view,
                                                                        const std::vector<std::string>&,
                                                                        const std::vector<std::string>&);
  friend ChangePaths PathsFromRecords(const std::vector<Record>& records, std::string_view volumeRoot);

  // The node's index in nodes_, or -1.
  int64_t find(uint64_t frn) const;
  // Path, caching the answer for `frn` itself only when `cacheSelf`.
  std::pair<std::string, bool> resolve(uint64_t frn, std::string_view volumeRoot, bool cacheSelf);

  std::vector<Node> nodes_;
  // Node index + 1 by record number, for the dense record numbers of a
  // file table; the rest (and a second FRN of one record number) by FRN.
  std::vector<uint32_t> byNumber_;
  std::unordered_map<uint64_t, uint32_t> byFRN_;
  // The answer for a node, once known.
  struct cached {
    enum : uint8_t { unknown, resolved, failed } state = unknown;
    uint32_t names = 0;  // how many names the path has below the root
    std::string path;
  };
  std::vector<cached> cache_;  // by node, sized on first use
};

// The tree of the records that have a name and an FRN; a later record of
// the same FRN replaces an earlier one.
Tree NewTree(const std::vector<Record>& records);

// Whether the FRN's record number (its low 48 bits) is the root's, 5.
inline bool isRootFRN(uint64_t frn) { return (frn & ((uint64_t{1} << 48) - 1)) == kRootRecordNumber; }

// Whether `path` is `root` or lies below it, ignoring letter case.
bool Within(std::string_view path, std::string_view root);
bool withinAny(std::string_view path, const std::vector<std::string>& roots);

// Whether any segment of `path` (its volume name aside) matches one of the
// name patterns by the Windows path-glob rules; patterns that are empty or
// hold a separator play no part.
bool excludedPath(std::string_view path, const std::vector<std::string>& patterns);

// The index mode word for NTFS attributes.
uint32_t modeFor(uint32_t attributes);

// `name` below `parent`, with '/' when the parent holds one, else '\'.
std::string joinPath(std::string_view parent, std::string_view name);

// The items below `roots` that `records` describe (size and time 0, the
// mode from the attributes, the FRN), parents before their children and
// each directory's entries together.
std::pair<std::vector<index::AddItem>, BuildCounts> BuildItems(const std::vector<Record>& records,
                                                               std::string_view volumeRoot,
                                                               const std::vector<std::string>& roots,
                                                               const std::vector<std::string>& excludes);

// The path of every record that resolves, and the root directory (FRN 5).
ChangePaths PathsFromRecords(const std::vector<Record>& records, std::string_view volumeRoot);

}  // namespace trawld::usn
