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
  // Lowering maps ASCII to ASCII byte for byte, so an ASCII root and an
  // ASCII start of the path are compared in place.
  if (isASCII(root) && path.size() > root.size() && isASCII(path.substr(0, root.size() + 1))) {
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
  t.Reserve(records.size());
  for (const Record& r : records) {
    // Past the name limit a record is left out; the tree still resolves
    // what it holds.
    (void)t.Add(r);
  }
  return t;
}

bool Tree::Add(const Record& r) {
  if (r.Name.empty() || r.FRN == 0) return true;
  // The name behind its length.
  char len[10];
  size_t lenBytes = 0;
  for (uint64_t v = r.Name.size();; v >>= 7) {
    len[lenBytes++] = static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
    if (v < 0x80) break;
  }
  if (names_.size() + lenBytes + r.Name.size() > kMaxNameBytes) return false;
  const auto nameOff = static_cast<uint32_t>(names_.size());
  names_.append(len, lenBytes);
  names_.append(r.Name);
  const slot s{r.FRN, r.ParentFRN, r.Timestamp, r.Attributes, nameOff};

  // A file table numbers its records densely, and an enumeration comes in
  // record order; a record number far beyond the count goes to the map
  // instead of growing the table.
  const uint64_t number = r.FRN & kNumberMask;
  uint32_t* at = nullptr;
  if (number < 4 * nodes_.size() + (1 << 20)) {
    if (number >= byNumber_.size()) byNumber_.resize(std::max<uint64_t>(number + 1, byNumber_.size() * 3 / 2));
    uint32_t& d = byNumber_[number];
    if (d == 0 || nodes_[d - 1].frn == r.FRN) at = &d;
  }
  if (at == nullptr) at = &byFRN_[r.FRN];
  if (*at != 0) {
    // A later record of the same FRN replaces the earlier one.
    nodes_[*at - 1] = s;
    cache_.clear();
    return true;
  }
  nodes_.push_back(s);
  *at = static_cast<uint32_t>(nodes_.size());
  return true;
}

std::string_view Tree::nameOf(const slot& s) const {
  size_t at = s.nameOff;
  uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(names_[at++]);
    len |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return std::string_view(names_).substr(at, len);
}

Node Tree::At(size_t i) const {
  const slot& s = nodes_[i];
  return Node{std::string(nameOf(s)), s.parent, s.attributes, s.timestamp, s.frn};
}

int64_t Tree::find(uint64_t frn) const {
  const uint64_t number = frn & kNumberMask;
  if (number < byNumber_.size()) {
    const uint32_t d = byNumber_[number];
    if (d != 0 && nodes_[d - 1].frn == frn) return d - 1;
  }
  if (byFRN_.empty()) return -1;
  const auto it = byFRN_.find(frn);
  return it == byFRN_.end() ? -1 : static_cast<int64_t>(it->second) - 1;
}

std::pair<std::string, bool> Tree::Path(uint64_t frn, std::string_view volumeRoot) {
  return resolve(frn, volumeRoot, true);
}

std::string Tree::cachedPath(size_t at) const {
  const cached& c = cache_[at];
  if (c.state == cached::resolved) return paths_.substr(c.off, c.len);
  if (c.state != cached::below) return std::string();
  const cached& parent = cache_[c.off];
  std::string_view base = std::string_view(paths_).substr(parent.off, parent.len);
  while (!base.empty() && base.back() == '\\') base.remove_suffix(1);
  const std::string_view name = nameOf(nodes_[at]);
  std::string p;
  p.reserve(base.size() + 1 + name.size());
  p.append(base);
  p.push_back('\\');
  p.append(name);
  return p;
}

std::pair<std::string, bool> Tree::resolve(uint64_t frn, std::string_view volumeRoot, bool cacheSelf) {
  if (cache_.size() != nodes_.size()) {
    cache_.assign(nodes_.size(), cached{});
    paths_.clear();
  }
  const auto keep = [&](size_t at, uint16_t names, std::string_view p) {
    cache_[at] = cached{cached::resolved, names, static_cast<uint32_t>(p.size()), paths_.size()};
    paths_.append(p);
  };
  // An FRN without a node fails at once (the root aside), so only nodes'
  // answers are kept.
  const int64_t self = isRootFRN(frn) ? -1 : find(frn);
  if (self < 0 && !isRootFRN(frn)) return {std::string(), false};
  if (self >= 0) {
    const cached& c = cache_[static_cast<size_t>(self)];
    if (c.state != cached::unknown) return {cachedPath(static_cast<size_t>(self)), c.state != cached::failed};
  }
  const auto fail = [&]() -> std::pair<std::string, bool> {
    cache_[static_cast<size_t>(self)].state = cached::failed;
    return {std::string(), false};
  };
  // Walk up to the root, to a node that is its own parent, or to an
  // ancestor whose answer is known. A chain that loops meets the name
  // limit, so no set of visited FRNs is needed to end it.
  nodeChain chain;
  int64_t known = -1;
  for (uint64_t cur = frn; !isRootFRN(cur);) {
    const int64_t at = cur == frn ? self : find(cur);
    if (at < 0) return fail();
    const cached& c = cache_[static_cast<size_t>(at)];
    if (cur != frn && c.state != cached::unknown) {
      // An ancestor that does not resolve fails every chain through it.
      if (c.state == cached::failed) return fail();
      known = at;
      break;
    }
    if (chain.size() >= kMaxPathNames) return fail();
    const slot& n = nodes_[static_cast<size_t>(at)];
    if (n.parent == cur) break;  // its own parent: the chain ends here
    chain.push(static_cast<size_t>(at));
    cur = n.parent;
  }
  const size_t baseNames = known >= 0 ? cache_[static_cast<size_t>(known)].names : 0;
  if (chain.size() + baseNames > kMaxPathNames) return fail();
  if (chain.size() == 0 && known < 0) {
    if (cacheSelf && self >= 0) keep(static_cast<size_t>(self), 0, volumeRoot);
    return {std::string(volumeRoot), true};
  }
  // A known ancestor is a directory: its whole path is kept from now on.
  if (known >= 0 && cache_[static_cast<size_t>(known)].state == cached::below) {
    keep(static_cast<size_t>(known), static_cast<uint16_t>(baseNames), cachedPath(static_cast<size_t>(known)));
  }
  std::string_view base = volumeRoot;
  if (known >= 0) {
    const cached& k = cache_[static_cast<size_t>(known)];
    base = std::string_view(paths_).substr(k.off, k.len);
  }
  while (!base.empty() && base.back() == '\\') base.remove_suffix(1);
  // The ancestors' whole paths are kept on the way down (they are
  // directories, a small part of a volume). The queried FRN's answer, when
  // asked for, is kept as its parent's path and its own name.
  std::string p;
  p.reserve(base.size() + 64);
  p.append(base);
  for (size_t i = chain.size(); i-- > 0;) {
    const size_t at = chain[i];
    p.push_back('\\');
    p.append(nameOf(nodes_[at]));
    const auto names = static_cast<uint16_t>(baseNames + chain.size() - i);
    if (i > 0) {
      keep(at, names, p);
    } else if (cacheSelf) {
      const int64_t parent = chain.size() > 1 ? static_cast<int64_t>(chain[1]) : known;
      if (parent >= 0) {
        cache_[at] = cached{cached::below, names, 0, static_cast<uint64_t>(parent)};
      } else {
        keep(at, names, p);
      }
    }
  }
  return {std::move(p), true};
}

Tree::childLists Tree::children() const {
  const size_t n = nodes_.size();
  // Each node's parent: its index, n for the root, or n + 1 for none.
  std::vector<uint32_t> parentOf(n);
  childLists out;
  out.start.assign(n + 2, 0);
  const auto standsForRoot = [](const slot& s) { return isRootFRN(s.frn) || s.parent == s.frn; };
  for (size_t i = 0; i < n; ++i) {
    const slot& s = nodes_[i];
    size_t p = n + 1;
    if (standsForRoot(s)) {
      p = n + 1;
    } else if (isRootFRN(s.parent)) {
      p = n;
    } else if (const int64_t at = find(s.parent); at >= 0) {
      p = standsForRoot(nodes_[static_cast<size_t>(at)]) ? n : static_cast<size_t>(at);
    }
    parentOf[i] = static_cast<uint32_t>(p);
    if (p <= n) ++out.start[p + 1];
  }
  for (size_t i = 0; i <= n; ++i) out.start[i + 1] += out.start[i];
  out.list.resize(out.start[n + 1]);
  std::vector<uint32_t> fill(out.start.begin(), out.start.end() - 1);
  for (size_t i = 0; i < n; ++i) {
    if (parentOf[i] <= n) out.list[fill[parentOf[i]]++] = static_cast<uint32_t>(i);
  }
  return out;
}

namespace {

// The exclusion patterns that take part: trimmed, neither empty nor
// holding a separator.
std::vector<std::string_view> namePatterns(const std::vector<std::string>& patterns) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::vector<std::string_view> out;
  for (std::string_view p : patterns) {
    while (!p.empty() && blank(p.front())) p.remove_prefix(1);
    while (!p.empty() && blank(p.back())) p.remove_suffix(1);
    if (p.empty() || p.find_first_of("/\\") != std::string_view::npos) continue;
    out.push_back(p);
  }
  return out;
}

bool segmentExcluded(std::string_view seg, const std::vector<std::string_view>& patterns) {
  if (seg.empty()) return false;
  for (const std::string_view p : patterns) {
    if (platform::PathGlobMatch(platform::PathStyle::Windows, p, seg)) return true;
  }
  return false;
}

// Whether some root is `path` or lies below it: whether anything below
// `path` can be within the roots.
bool holdsARoot(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& r : roots) {
    if (Within(r, path)) return true;
  }
  return false;
}

}  // namespace

BuildCounts Tree::Walk(std::string_view volumeRoot, const std::vector<std::string>& roots,
                       const std::vector<std::string>& excludes, size_t batch,
                       const std::function<void(DirEntries&)>& add) const {
  const std::vector<std::string_view> patterns = namePatterns(excludes);
  const childLists kids = children();
  const size_t n = nodes_.size();
  // A directory waiting for its entries: its path lies in dirPaths.
  struct dir {
    uint32_t node;  // n for the root
    int32_t id;
    uint16_t names;
    bool within;    // the directory is within a root, so all below it is too
    bool excluded;  // a name on its path matches a pattern, so all below it does too
    uint64_t pathOff;
    uint32_t pathLen;
  };
  std::string dirPaths;
  std::vector<dir> queue;
  std::string_view base = volumeRoot;
  while (!base.empty() && base.back() == '\\') base.remove_suffix(1);
  dirPaths.append(base);
  queue.push_back(
      dir{static_cast<uint32_t>(n), -1, 0, withinAny(volumeRoot, roots), false, 0, static_cast<uint32_t>(base.size())});

  BuildCounts c;
  DirEntries out;
  // The items with entries of their own, by their place in out, and their
  // paths' place in dirPaths: they are queued under the ids they are given.
  struct parentItem {
    size_t item;
    uint32_t node;
    uint64_t pathOff;
    uint32_t pathLen;
  };
  std::vector<parentItem> parents;
  std::vector<std::string> spare;
  std::string path;
  const auto flush = [&](uint16_t names) {
    if (out.Items.empty()) return;
    out.Ids.assign(out.Items.size(), -1);
    add(out);
    for (const parentItem& p : parents) {
      queue.push_back(dir{p.node, out.Ids[p.item], names, true, false, p.pathOff, p.pathLen});
    }
    // The paths' buffers serve the next batches.
    for (index::AddItem& it : out.Items) spare.push_back(std::move(it.Path));
    out.Items.clear();
    parents.clear();
  };
  for (size_t q = 0; q < queue.size(); ++q) {
    const dir d = queue[q];
    const uint16_t names = d.names + 1;
    if (names > kMaxPathNames) continue;  // nothing below it resolves
    out.Parent = d.id;
    for (uint32_t k = kids.start[d.node]; k < kids.start[d.node + 1]; ++k) {
      const uint32_t child = kids.list[k];
      const slot& s = nodes_[child];
      const std::string_view name = nameOf(s);
      const std::string_view parentPath = std::string_view(dirPaths).substr(d.pathOff, d.pathLen);
      path.assign(parentPath);
      path.push_back('\\');
      path.append(name);
      const bool within = d.within || withinAny(path, roots);
      const bool excluded = d.excluded || segmentExcluded(name, patterns);
      const bool hasChildren = kids.start[child + 1] > kids.start[child];
      if (within && !excluded) {
        if (out.Items.size() >= batch) flush(names);
        if (hasChildren) {
          parents.push_back(parentItem{out.Items.size(), child, dirPaths.size(), static_cast<uint32_t>(path.size())});
          dirPaths.append(path);
        }
        index::AddItem& it = out.Items.emplace_back();
        if (!spare.empty()) {
          it.Path = std::move(spare.back());
          spare.pop_back();
        }
        it.Path.assign(path);
        it.Info = index::FileInfo{0, 0, modeFor(s.attributes)};
        it.FRN = s.frn;
        ++c.Entries;
        ++((s.attributes & kAttrDirectory) != 0 ? c.Dirs : c.Files);
        continue;  // queued once handed over, with its id
      }
      if (within) ++c.Excluded;
      if (hasChildren && (within || holdsARoot(path, roots))) {
        queue.push_back(dir{child, -1, names, within, excluded, dirPaths.size(), static_cast<uint32_t>(path.size())});
        dirPaths.append(path);
      }
    }
    flush(names);
  }
  return c;
}

ChangePaths Tree::Paths(std::string_view volumeRoot) const {
  const childLists kids = children();
  const size_t n = nodes_.size();
  ChangePaths out;
  out.reserve(n + 1);
  out.emplace(kRootRecordNumber, std::string(volumeRoot));
  // Nodes that stand for the root resolve to it.
  for (const slot& s : nodes_) {
    if (isRootFRN(s.frn) || s.parent == s.frn) out.insert_or_assign(s.frn, std::string(volumeRoot));
  }
  std::string_view base = volumeRoot;
  while (!base.empty() && base.back() == '\\') base.remove_suffix(1);
  // Breadth first, with each directory's path found in the map.
  struct dir {
    uint32_t node;
    uint16_t names;
  };
  std::vector<dir> queue{{static_cast<uint32_t>(n), 0}};
  std::string path;
  for (size_t q = 0; q < queue.size(); ++q) {
    const dir d = queue[q];
    const uint16_t names = d.names + 1;
    if (names > kMaxPathNames) continue;
    const std::string_view parentPath = d.node == n ? base : std::string_view(out.at(nodes_[d.node].frn));
    path.assign(parentPath);
    const size_t cut = path.size();
    for (uint32_t k = kids.start[d.node]; k < kids.start[d.node + 1]; ++k) {
      const uint32_t child = kids.list[k];
      path.resize(cut);
      path.push_back('\\');
      path.append(nameOf(nodes_[child]));
      out.insert_or_assign(nodes_[child].frn, path);
      if (kids.start[child + 1] > kids.start[child]) queue.push_back(dir{child, names});
    }
  }
  return out;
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
  if (patterns.empty()) return false;
  const std::vector<std::string_view> names = namePatterns(patterns);
  path.remove_prefix(platform::VolumeNameLen(platform::PathStyle::Windows, path));
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
    if (segmentExcluded(path.substr(i, j - i), names)) return true;
    i = j + 1;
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
  const Tree t = NewTree(records);
  std::vector<index::AddItem> items;
  items.reserve(t.Len());
  const BuildCounts c = t.Walk(volumeRoot, roots, excludes, t.Len() + 1, [&](DirEntries& d) {
    for (index::AddItem& it : d.Items) items.push_back(std::move(it));
  });
  return {std::move(items), c};
}

ChangePaths PathsFromRecords(const std::vector<Record>& records, std::string_view volumeRoot) {
  return NewTree(records).Paths(volumeRoot);
}

}  // namespace trawld::usn
