// Turning master-file-table records into paths and index items. USN
// records name an entry only by its own name and its parent's file
// reference number (FRN); a Tree resolves any FRN to its full path by
// following parent links up to the volume's root directory.
//
// Pure logic over records and strings. A Tree or a ChangePaths belongs to
// the thread that made it; the free functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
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

// One directory's entries on their way into an index, as Tree::Walk hands
// them over.
struct DirEntries {
  // The caller's id for the directory (what it answered in Ids when the
  // directory itself came), or -1 when it has none, as for the volume root.
  int32_t Parent = -1;
  // The entries, with full paths; at most the walk's batch size of them.
  std::vector<index::AddItem> Items;
  // The caller's answer, one per item: an id that comes back as Parent
  // with the entry's own entries, or -1.
  std::vector<int32_t> Ids;
};

class Tree {
 public:
  // Adds a record, as NewTree does each of its records; false, adding
  // nothing, when the names would pass kMaxNameBytes.
  bool Add(const Record& r);
  // Room for n nodes and their names (room that is never used costs
  // address space only).
  void Reserve(size_t n) {
    nodes_.reserve(n);
    names_.reserve(n * kNameBytesPerNode);
  }
  // The number of nodes.
  size_t Len() const { return nodes_.size(); }
  // The i-th node, in the order their records first came.
  Node At(size_t i) const;
  // The full path of `frn` below `volumeRoot` (C:\), and whether it could
  // be resolved: a chain that breaks, loops or passes kMaxPathNames names
  // does not. The answer is cached for the FRN asked about, and so are the
  // paths of the directories met on the way.
  std::pair<std::string, bool> Path(uint64_t frn, std::string_view volumeRoot);

  // Every node that resolves to a path below `volumeRoot`, breadth first
  // from the root: parents before their children, each directory's entries
  // together. Those within `roots` and not excluded by `excludes` (as
  // excludedPath) are handed to `add` a directory at a time, in batches of
  // at most `batch`; the counts are BuildItems'. Subtrees that can hold no
  // root are not walked.
  BuildCounts Walk(std::string_view volumeRoot, const std::vector<std::string>& roots,
                   const std::vector<std::string>& excludes, size_t batch,
                   const std::function<void(DirEntries&)>& add) const;
  // The path of every node that resolves, and of the root directory (FRN 5).
  ChangePaths Paths(std::string_view volumeRoot) const;

  // How many bytes of names a tree holds at most.
  static constexpr uint64_t kMaxNameBytes = uint64_t{1} << 32;
  // The room Reserve makes for each node's name.
  static constexpr size_t kNameBytesPerNode = 32;

 private:
  // A node: names live in names_, each behind its length (LEB128).
  struct slot {
    uint64_t frn;
    uint64_t parent;
    int64_t timestamp;
    uint32_t attributes;
    uint32_t nameOff;
  };
  // Each node's children, and the entries right below the root. Nodes that
  // stand for the root (record 5, or a node that is its own parent) and
  // nodes whose parent is unknown belong to no list.
  struct childLists {
    std::vector<uint32_t> start;  // node i's children are list[start[i], start[i + 1]); index Len() is the root's
    std::vector<uint32_t> list;
  };

  // The node's index, or -1.
  int64_t find(uint64_t frn) const;
  std::string_view nameOf(const slot& s) const;
  childLists children() const;
  // Path, caching the answer for `frn` itself only when `cacheSelf`.
  std::pair<std::string, bool> resolve(uint64_t frn, std::string_view volumeRoot, bool cacheSelf);

  std::vector<slot> nodes_;
  std::string names_;
  // Node index + 1 by record number, for the dense record numbers of a
  // file table; the rest (and a second FRN of one record number) by FRN.
  std::vector<uint32_t> byNumber_;
  std::unordered_map<uint64_t, uint32_t> byFRN_;
  // The answer for a node, once known: a path that lies in paths_, or one
  // that is its parent's (resolved) path and its own name.
  struct cached {
    enum : uint8_t { unknown, resolved, below, failed } state = unknown;
    uint16_t names = 0;  // how many names the path has below the root
    uint32_t len = 0;    // resolved: the path's length
    uint64_t off = 0;    // resolved: where the path starts; below: the parent's node
  };
  // The path a cached answer gives.
  std::string cachedPath(size_t at) const;
  std::vector<cached> cache_;  // by node, sized on first use
  std::string paths_;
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
// mode from the attributes, the FRN), in Tree::Walk's order.
std::pair<std::vector<index::AddItem>, BuildCounts> BuildItems(const std::vector<Record>& records,
                                                               std::string_view volumeRoot,
                                                               const std::vector<std::string>& roots,
                                                               const std::vector<std::string>& excludes);

// The path of every record that resolves, and the root directory (FRN 5):
// Tree::Paths of the records' tree.
ChangePaths PathsFromRecords(const std::vector<Record>& records, std::string_view volumeRoot);

}  // namespace trawld::usn
