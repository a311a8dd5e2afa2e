#include "usn/build.h"

#include <array>

#include "index/normalize.h"
#include "index/types.h"
#include "index/unicode.h"
#include "platform/glob.h"
#include "platform/path.h"

namespace trawld::usn {

namespace {

bool isASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether lower(path) starts with lower(root) followed by a backslash.
bool hasLowerPrefix(std::string_view path, std::string_view root) {
  if (isASCII(path) && isASCII(root)) {
    if (path.size() <= root.size() || path[root.size()] != '\\') return false;
    for (size_t i = 0; i < root.size(); ++i) {
      if (lowerASCII(path[i]) != lowerASCII(root[i])) return false;
    }
    return true;
  }
  const std::string lp = index::lowerText(path);
  const std::string lr = index::lowerText(root);
  return lp.size() > lr.size() && lp.starts_with(lr) && lp[lr.size()] == '\\';
}

// The node indices of a chain, leaf first; the first 16 without allocating.
class nodeChain {
 public:
  void push(size_t n) {
    if (n_ < inline_.size()) {
      inline_[n_] = n;
    } else {
      more_.push_back(n);
    }
    ++n_;
  }
  size_t size() const { return n_; }
  size_t operator[](size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }

 private:
  std::array<size_t, 16> inline_{};
  std::vector<size_t> more_;
  size_t n_ = 0;
};

constexpr uint64_t kNumberMask = (uint64_t{1} << 48) - 1;

}  // namespace

Tree NewTree(const std::vector<Record>& records) {
  Tree t;
  t.nodes_.reserve(records.size());
  // A file table numbers its records densely; a record number far beyond
  // the count goes to the map instead of growing the table.
  const uint64_t denseLimit = 4 * static_cast<uint64_t>(records.size()) + 1024;
  for (const Record& r : records) {
    if (r.Name.empty() || r.FRN == 0) continue;
    const uint64_t number = r.FRN & kNumberMask;
    uint32_t* slot = nullptr;
    if (number < denseLimit) {
      if (number >= t.byNumber_.size()) t.byNumber_.resize(std::max<uint64_t>(number + 1, t.byNumber_.size() * 2));
      uint32_t& d = t.byNumber_[number];
      if (d == 0 || t.nodes_[d - 1].FRN == r.FRN) slot = &d;
    }
    if (slot == nullptr) slot = &t.byFRN_[r.FRN];
    if (*slot != 0) {
      // A later record of the same FRN replaces the earlier one.
      t.nodes_[*slot - 1] = Node{r.Name, r.ParentFRN, r.Attributes, r.Timestamp, r.FRN};
      continue;
    }
    t.nodes_.push_back(Node{r.Name, r.ParentFRN, r.Attributes, r.Timestamp, r.FRN});
    *slot = static_cast<uint32_t>(t.nodes_.size());
  }
  return t;
}

int64_t Tree::find(uint64_t frn) const {
  const uint64_t number = frn & kNumberMask;
  if (number < byNumber_.size()) {
    const uint32_t d = byNumber_[number];
    if (d != 0 && nodes_[d - 1].FRN == frn) return d - 1;
  }
  if (byFRN_.empty()) return -1;
  const auto it = byFRN_.find(frn);
  return it == byFRN_.end() ? -1 : static_cast<int64_t>(it->second) - 1;
}

std::pair<std::string, bool> Tree::Path(uint64_t frn, std::string_view volumeRoot) {
  return resolve(frn, volumeRoot, true);
}

std::pair<std::string, bool> Tree::resolve(uint64_t frn, std::string_view volumeRoot, bool cacheSelf) {
  if (cache_.size() != nodes_.size()) cache_.resize(nodes_.size());
  // An FRN without a node fails at once (the root aside), so only nodes'
  // answers are kept.
  const int64_t self = isRootFRN(frn) ? -1 : find(frn);
  if (self < 0 && !isRootFRN(frn)) return {std::string(), false};
  if (self >= 0) {
    const cached& c = cache_[static_cast<size_t>(self)];
    if (c.state != cached::unknown) return {c.path, c.state == cached::resolved};
  }
  const auto fail = [&]() -> std::pair<std::string, bool> {
    cache_[static_cast<size_t>(self)] = cached{cached::failed, 0, {}};
    return {std::string(), false};
  };
  // Walk up to the root, to a node that is its own parent, or to an
  // ancestor whose answer is known. A chain that loops meets the name
  // limit, so no set of visited FRNs is needed to end it.
  nodeChain chain;
  const cached* known = nullptr;
  for (uint64_t cur = frn; !isRootFRN(cur);) {
    const int64_t at = cur == frn ? self : find(cur);
    if (at < 0) return fail();
    const cached& c = cache_[static_cast<size_t>(at)];
    if (cur != frn && c.state != cached::unknown) {
      // An ancestor that does not resolve fails every chain through it.
      if (c.state == cached::failed) return fail();
      known = &c;
      break;
    }
    if (chain.size() >= kMaxPathNames) return fail();
    const Node& n = nodes_[static_cast<size_t>(at)];
    if (n.Parent == cur) break;  // its own parent: the chain ends here
    chain.push(static_cast<size_t>(at));
    cur = n.Parent;
  }
  const size_t baseNames = known != nullptr ? known->names : 0;
  if (chain.size() + baseNames > kMaxPathNames) return fail();
  if (chain.size() == 0 && known == nullptr) {
    std::string p(volumeRoot);
    if (cacheSelf && self >= 0) cache_[static_cast<size_t>(self)] = cached{cached::resolved, 0, p};
    return {std::move(p), true};
  }
  std::string_view base = known != nullptr ? std::string_view(known->path) : volumeRoot;
  while (!base.empty() && base.back() == '\\') base.remove_suffix(1);
  // The ancestors' answers are kept on the way down (they are directories,
  // a small part of a volume); the queried FRN's only when asked.
  std::string p;
  p.reserve(base.size() + 64);
  p.append(base);
  for (size_t i = chain.size(); i-- > 0;) {
    const size_t at = chain[i];
    p.push_back('\\');
    p.append(nodes_[at].Name);
    const auto names = static_cast<uint32_t>(baseNames + chain.size() - i);
    if (i > 0) {
      cache_[at] = cached{cached::resolved, names, p};
    } else if (cacheSelf) {
      cache_[at] = cached{cached::resolved, names, p};
    }
  }
  return {std::move(p), true};
}

bool Within(std::string_view path, std::string_view root) {
  while (!root.empty() && root.back() == '\\') root.remove_suffix(1);
  return index::equalFold(path, root) || hasLowerPrefix(path, root);
}

bool withinAny(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& r : roots) {
    if (Within(path, r)) return true;
  }
  return false;
}

bool excludedPath(std::string_view path, const std::vector<std::string>& patterns) {
  constexpr platform::PathStyle kWin = platform::PathStyle::Windows;
  path.remove_prefix(platform::VolumeNameLen(kWin, path));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
    const std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty()) continue;
    for (std::string_view p : patterns) {
      while (!p.empty() && blank(p.front())) p.remove_prefix(1);
      while (!p.empty() && blank(p.back())) p.remove_suffix(1);
      if (p.empty() || p.find_first_of("/\\") != std::string_view::npos) continue;
      if (platform::PathGlobMatch(kWin, p, seg)) return true;
    }
  }
  return false;
}

uint32_t modeFor(uint32_t attributes) {
  uint32_t mode;
  if ((attributes & kAttrReparsePoint) != 0) {
    mode = index::kModeSymlink | 0777;
  } else if ((attributes & kAttrDirectory) != 0) {
    mode = index::kModeDir | 0755;
  } else {
    mode = 0644;
  }
  if ((attributes & kAttrReadOnly) != 0) mode &= ~uint32_t{0222};
  return mode;
}

std::string joinPath(std::string_view parent, std::string_view name) {
  const char sep = parent.find('/') != std::string_view::npos ? '/' : '\\';
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent);
  if (parent.empty() || parent.back() != sep) out.push_back(sep);
  out.append(name);
  return out;
}

std::pair<std::vector<index::AddItem>, BuildCounts> BuildItems(const std::vector<Record>& records,
                                                               std::string_view volumeRoot,
                                                               const std::vector<std::string>& roots,
                                                               const std::vector<std::string>& excludes) {
  Tree t = NewTree(records);
  const size_t n = t.nodes_.size();
  // The nodes breadth first from the root: parents before their children,
  // each directory's entries together, which is the order an index takes
  // them in fastest. A node the walk never reaches has a chain that breaks
  // or loops, and no path.
  std::vector<int64_t> parentOf(n);
  std::vector<uint32_t> childStart(n + 1, 0);
  std::vector<uint32_t> queue;
  queue.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Node& node = t.nodes_[i];
    parentOf[i] = -1;
    if (isRootFRN(node.FRN)) continue;
    if (isRootFRN(node.Parent) || node.Parent == node.FRN) {
      queue.push_back(static_cast<uint32_t>(i));
      continue;
    }
    parentOf[i] = t.find(node.Parent);
    if (parentOf[i] >= 0) ++childStart[static_cast<size_t>(parentOf[i]) + 1];
  }
  for (size_t i = 0; i < n; ++i) childStart[i + 1] += childStart[i];
  std::vector<uint32_t> children(childStart[n]);
  {
    std::vector<uint32_t> fill(childStart.begin(), childStart.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      if (parentOf[i] >= 0) children[fill[static_cast<size_t>(parentOf[i])]++] = static_cast<uint32_t>(i);
    }
  }
  std::vector<index::AddItem> items;
  items.reserve(n);
  BuildCounts c;
  for (size_t q = 0; q < queue.size(); ++q) {
    const uint32_t i = queue[q];
    const bool hasChildren = childStart[i + 1] > childStart[i];
    for (uint32_t k = childStart[i]; k < childStart[i + 1]; ++k) queue.push_back(children[k]);
    const Node& node = t.nodes_[i];
    // Directories' answers are kept for their children.
    auto [path, ok] = t.resolve(node.FRN, volumeRoot, hasChildren);
    if (!ok || path == volumeRoot) continue;
    if (!withinAny(path, roots)) continue;
    if (excludedPath(path, excludes)) {
      ++c.Excluded;
      continue;
    }
    const bool dir = (node.Attributes & kAttrDirectory) != 0;
    items.push_back(index::AddItem{std::move(path), index::FileInfo{0, 0, modeFor(node.Attributes)}, node.FRN});
    ++c.Entries;
    ++(dir ? c.Dirs : c.Files);
  }
  return {std::move(items), c};
}

ChangePaths PathsFromRecords(const std::vector<Record>& records, std::string_view volumeRoot) {
  Tree t = NewTree(records);
  ChangePaths out;
  out.reserve(t.Len() + 1);
  out.emplace(kRootRecordNumber, std::string(volumeRoot));
  for (const Node& node : t.nodes()) {
    auto [path, ok] = t.resolve(node.FRN, volumeRoot, false);
    if (ok) out.insert_or_assign(node.FRN, std::move(path));
  }
  return out;
}

}  // namespace trawld::usn
