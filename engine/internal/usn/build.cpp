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

// The names of a chain, leaf first; the first 16 without allocating.
class nameChain {
 public:
  void push(const std::string* name) {
    if (n_ < inline_.size()) {
      inline_[n_] = name;
    } else {
      more_.push_back(name);
    }
    ++n_;
  }
  size_t size() const { return n_; }
  const std::string& operator[](size_t i) const { return i < inline_.size() ? *inline_[i] : *more_[i - inline_.size()]; }

 private:
  std::array<const std::string*, 16> inline_{};
  std::vector<const std::string*> more_;
  size_t n_ = 0;
};

}  // namespace

Tree NewTree(const std::vector<Record>& records) {
  Tree t;
  t.nodes_.reserve(records.size());
  t.cache_.reserve(records.size());
  for (const Record& r : records) {
    if (r.Name.empty() || r.FRN == 0) continue;
    t.nodes_.insert_or_assign(r.FRN, Node{r.Name, r.ParentFRN, r.Attributes, r.Timestamp});
  }
  return t;
}

std::pair<std::string, bool> Tree::Path(uint64_t frn, std::string_view volumeRoot) {
  if (const auto it = cache_.find(frn); it != cache_.end()) return {it->second, !it->second.empty()};
  const auto fail = [&]() -> std::pair<std::string, bool> {
    cache_.insert_or_assign(frn, std::string());
    return {std::string(), false};
  };
  nameChain names;
  // A chain that loops meets the name limit, so no set of visited FRNs is
  // needed to end it.
  for (uint64_t cur = frn; !isRootFRN(cur);) {
    if (names.size() >= kMaxPathNames) return fail();
    const auto it = nodes_.find(cur);
    if (it == nodes_.end()) return fail();
    if (it->second.Parent == cur) break;  // its own parent: the chain ends here
    names.push(&it->second.Name);
    cur = it->second.Parent;
  }
  if (names.size() == 0) {
    auto [it, _] = cache_.insert_or_assign(frn, std::string(volumeRoot));
    return {it->second, true};
  }
  std::string_view root = volumeRoot;
  while (!root.empty() && root.back() == '\\') root.remove_suffix(1);
  std::string p;
  p.reserve(root.size() + 64);
  p.append(root);
  for (size_t i = names.size(); i-- > 0;) {
    p.push_back('\\');
    p.append(names[i]);
  }
  auto [it, _] = cache_.insert_or_assign(frn, std::move(p));
  return {it->second, true};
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
  std::vector<index::AddItem> items;
  items.reserve(t.Len());
  BuildCounts c;
  for (const auto& [frn, node] : t.nodes()) {
    if (isRootFRN(frn)) continue;
    auto [path, ok] = t.Path(frn, volumeRoot);
    if (!ok || path == volumeRoot) continue;
    if (!withinAny(path, roots)) continue;
    if (excludedPath(path, excludes)) {
      ++c.Excluded;
      continue;
    }
    const bool dir = (node.Attributes & kAttrDirectory) != 0;
    items.push_back(index::AddItem{std::move(path), index::FileInfo{0, 0, modeFor(node.Attributes)}, frn});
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
  for (const auto& [frn, node] : t.nodes()) {
    auto [path, ok] = t.Path(frn, volumeRoot);
    if (ok) out.insert_or_assign(frn, std::move(path));
  }
  return out;
}

}  // namespace trawld::usn
