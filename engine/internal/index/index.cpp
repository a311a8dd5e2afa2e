#include "index/index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "base/gotime.h"
#include "index/normalize.h"
#include "platform/system.h"

namespace trawld::index {

namespace {

// Extension ids are 16 bits wide and id 0 means "no extension", so at most
// 65,535 distinct extensions get an id. Further new extension texts get no
// id (their records carry 0, as if they had no extension): ids are never
// reused and never point at another extension's text.
constexpr size_t kMaxExtensions = std::numeric_limits<uint16_t>::max();

// Chains up to this depth are collected without allocating.
constexpr int kChainBuffer = 32;

}  // namespace

Index::Index(PathStyle style)
    : style_(style), table_(pathTable::newPathTable(1024)), built_(base::NowNanos()) {}

Index::~Index() = default;

// ---- Names and paths ----

std::string_view Index::nameLocked(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= recs_.size()) return std::string_view();
  const Record& r = recs_[static_cast<size_t>(id)];
  return arenaLocked().substr(r.NameOff, r.NameLen);
}

std::string Index::pathLocked(int32_t id) const {
  const size_t n = recs_.size();
  if (id < 0 || static_cast<size_t>(id) >= n) return std::string();
  int32_t fixed[kChainBuffer];
  std::vector<int32_t> more;
  size_t depth = 0;
  // At most n steps: a longer walk can only come from corrupt parent ids.
  for (int32_t cur = id; cur >= 0 && static_cast<size_t>(cur) < n && depth < n; ++depth) {
    if (depth < kChainBuffer) {
      fixed[depth] = cur;
    } else {
      if (more.empty()) more.assign(fixed, fixed + kChainBuffer);
      more.push_back(cur);
    }
    cur = recs_[static_cast<size_t>(cur)].Parent;
  }
  auto at = [&](size_t k) { return depth <= kChainBuffer ? fixed[k] : more[k]; };
  const char sep = joinSep(style_);
  std::string out;
  const std::string_view anchor = nameLocked(at(depth - 1));
  out.reserve(anchor.size() + 32 * (depth - 1));
  out.append(anchor);
  for (size_t k = depth - 1; k > 0; --k) {
    if (out.empty() || out.back() != sep) out.push_back(sep);
    out.append(nameLocked(at(k - 1)));
  }
  return out;
}

std::string_view Index::searchNameLocked(int32_t id, std::string_view name) const {
  if (id >= 0 && static_cast<size_t>(id) < recs_.size() && recs_[static_cast<size_t>(id)].Parent < 0) {
    return baseNameView(style_, name);
  }
  return name;
}

std::pair<std::string_view, std::string_view> Index::matchNameLocked(int32_t id) const {
  const std::string_view name = nameLocked(id);
  return {searchNameLocked(id, name), name};
}

template <typename Equal>
bool Index::chainMatchesLocked(int32_t id, std::string_view path, const Equal& equal) const {
  const size_t n = recs_.size();
  std::string_view rest = path;
  for (size_t steps = 0; steps <= n; ++steps) {
    if (id < 0 || static_cast<size_t>(id) >= n) return false;
    const Record& r = recs_[static_cast<size_t>(id)];
    if (r.Parent < 0) {
      const std::string_view name = arenaLocked().substr(r.NameOff, r.NameLen);
      if (equal(name, rest)) return true;
      if (!name.empty() && isPathSepByte(style_, name.back())) {
        return equal(name.substr(0, name.size() - 1), rest);
      }
      return false;
    }
    // The length and the separator before the last element are known from
    // the record and the probe alone; only then is the name itself read.
    if (r.NameLen >= rest.size()) return false;
    const size_t cut = rest.size() - r.NameLen;
    if (!isPathSepByte(style_, rest[cut - 1])) return false;
    if (!equal(arenaLocked().substr(r.NameOff, r.NameLen), rest.substr(cut))) return false;
    rest = rest.substr(0, cut - 1);
    id = r.Parent;
  }
  return false;
}

bool Index::pathMatchesLocked(int32_t id, std::string_view path) const {
  return chainMatchesLocked(id, path,
                            [this](std::string_view a, std::string_view b) { return pathsEqual(style_, a, b); });
}

bool Index::pathSpelledLocked(int32_t id, std::string_view path) const {
  return chainMatchesLocked(id, path, [](std::string_view a, std::string_view b) { return a == b; });
}

std::string_view Index::extOfID(uint16_t id) const {
  if (id == 0 || id > exts_.size()) return std::string_view();
  return exts_[id - 1];
}

bool Index::isRootLocked(int32_t id) const { return std::find(roots_.begin(), roots_.end(), id) != roots_.end(); }

// ---- Reads ----

int64_t Index::Len() const {
  base::ReaderLock lock(mu_);
  return static_cast<int64_t>(recs_.size()) - nDelet_;
}

std::vector<std::string> Index::Roots() const {
  base::ReaderLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(roots_.size());
  for (const int32_t id : roots_) out.push_back(pathLocked(id));
  return out;
}

bool Index::HasRoot(std::string_view path) const {
  const std::string p = cleanPath(style_, path);
  base::ReaderLock lock(mu_);
  for (const int32_t id : roots_) {
    if (pathsEqual(style_, pathLocked(id), p)) return true;
  }
  return false;
}

index::Stats Index::Stats() const {
  base::MutexLock statsLock(statsMu_);
  base::ReaderLock lock(mu_);
  if (statsValid_ && statsGen_ == gen_) return statsCache_;
  index::Stats s;
  for (size_t i = 0; i < recs_.size(); ++i) {
    const Record& r = recs_[i];
    if (r.Deleted()) continue;
    if (r.IsDir()) {
      ++s.Dirs;
    } else {
      ++s.Files;
    }
  }
  s.Entries = s.Files + s.Dirs;
  s.Roots = static_cast<int64_t>(roots_.size());
  s.NameBytes = static_cast<int64_t>(names_.size());
  s.Records = static_cast<int64_t>(recs_.size());
  s.Deleted = nDelet_;
  s.BuiltAt = built_;
  s.Generation = gen_;
  statsCache_ = s;
  statsGen_ = gen_;
  statsValid_ = true;
  return s;
}

uint64_t Index::Generation() const {
  base::ReaderLock lock(mu_);
  return gen_;
}

std::pair<int32_t, bool> Index::Lookup(std::string_view path) const {
  std::string buf;
  const std::string_view p = cleanedPath(style_, path, &buf);
  base::ReaderLock lock(mu_);
  const int32_t id = table_.get(*this, p);
  return {id, id >= 0};
}

bool Index::IsDir(std::string_view path) const {
  std::string buf;
  const std::string_view p = cleanedPath(style_, path, &buf);
  base::ReaderLock lock(mu_);
  const int32_t id = table_.get(*this, p);
  return id >= 0 && recs_[static_cast<size_t>(id)].IsDir();
}

std::unordered_map<uint64_t, std::string> Index::FRNPaths() const {
  base::ReaderLock lock(mu_);
  std::unordered_map<uint64_t, std::string> out;
  out.reserve(recs_.size());
  for (size_t i = 0; i < recs_.size(); ++i) {
    const Record& r = recs_[i];
    if (r.Deleted() || r.FRN == 0) continue;
    out[r.FRN] = pathLocked(static_cast<int32_t>(i));
  }
  return out;
}

DumpPage Index::DumpPageFrom(int64_t first, int pageSize, int64_t minMtimeMs) const {
  constexpr int kDefaultPage = 1000;
  if (pageSize <= 0) pageSize = kDefaultPage;
  if (first < 0) first = 0;
  // A minimum beyond what nanoseconds can hold skips every record.
  const int64_t minNanos = base::MulSat(minMtimeMs, base::kMillisecond);
  DumpPage page;
  base::ReaderLock lock(mu_);
  const int64_t n = static_cast<int64_t>(recs_.size());
  int64_t id = first;
  for (; id < n && static_cast<int64_t>(page.entries.size()) < pageSize; ++id) {
    const Record& r = recs_[static_cast<size_t>(id)];
    if (r.Deleted()) continue;
    if (minMtimeMs > 0 && r.Mtime < minNanos) continue;
    DumpEntry e;
    e.Path = pathLocked(static_cast<int32_t>(id));
    e.Name = platform::Base(style_, e.Path);
    e.Size = r.Size;
    e.Mtime = r.Mtime / base::kMillisecond;
    e.Ext = std::string(extOfID(r.Ext));
    e.Dir = r.IsDir();
    page.entries.push_back(std::move(e));
  }
  page.next = id;
  page.done = id >= n;
  return page;
}

// ---- Edits ----

uint16_t Index::extLocked(std::string_view name) {
  std::string ext = extOf(name);
  if (ext.empty()) return 0;
  if (const auto it = extIdx_.find(ext); it != extIdx_.end()) return it->second;
  if (exts_.size() >= kMaxExtensions) return 0;
  exts_.push_back(ext);
  const auto id = static_cast<uint16_t>(exts_.size());
  extIdx_.emplace(std::move(ext), id);
  return id;
}

int32_t Index::appendLocked(std::string_view name, int32_t parent, int64_t size, int64_t mtime, uint32_t mode,
                            uint64_t frn, const newKey& key) {
  Record r;
  r.NameOff = appendNameLocked(name);
  r.NameLen = static_cast<uint32_t>(name.size());
  r.Flags = flagsFor(mode);
  // Directories never get an extension; an anchor's comes from its last element.
  if ((r.Flags & FlagDir) == 0) r.Ext = extLocked(parent < 0 ? baseNameView(style_, name) : name);
  r.Parent = parent;
  r.Size = size;
  r.Mtime = mtime;
  r.FRN = frn;
  const auto id = static_cast<int32_t>(recs_.size());
  recs_.push_back(r);
  nameStarts_.push_back(r.NameOff);
  extIds_.push_back(r.Ext);
  nameHeads_.push_back(nameHeadOf(r, arenaLocked()));
  if ((static_cast<size_t>(id) >> 6) >= suffixFree_.size()) suffixFree_.push_back(0);
  if (suffixFreeOf(r, arenaLocked())) bitsSet(suffixFree_, id);
  std::string rebuilt;
  if (key.path == nullptr) rebuilt = pathLocked(id);
  const std::string_view full = key.path != nullptr ? *key.path : std::string_view(rebuilt);
  if (key.path != nullptr && key.absent) {
    table_.insertAbsent(*this, key.hash, id);
  } else {
    table_.set(*this, full, id);
  }
  addDerivedLocked(id, arenaLocked().substr(r.NameOff, r.NameLen));
  if (recordingLocked()) journalPutLocked(full, recs_.back());
  return id;
}

bool Index::updateFieldsLocked(int32_t id, int64_t size, int64_t mtime, uint32_t mode, uint64_t frn) {
  Record& r = recs_[static_cast<size_t>(id)];
  bool changed = false;
  if (r.Size != size) {
    r.Size = size;
    changed = true;
  }
  if (r.Mtime != mtime) {
    r.Mtime = mtime;
    changed = true;
  }
  constexpr Flags kFromMode = FlagDir | FlagSymlink | FlagReadOnly;
  const auto flags = static_cast<uint8_t>((r.Flags & ~kFromMode) | flagsFor(mode));
  if (flags != r.Flags) {
    const bool kindChanged = ((flags ^ r.Flags) & FlagDir) != 0;
    if (kindChanged) {
      // A directory replaced by a file under the same path (or the other
      // way round) takes the extension it would get if added anew.
      r.Ext = (flags & FlagDir) != 0 ? 0 : extLocked(matchNameLocked(id).first);
      if (static_cast<size_t>(id) < extIds_.size()) extIds_[static_cast<size_t>(id)] = r.Ext;
    }
    r.Flags = flags;
    if (const size_t w = static_cast<size_t>(id) >> 6; kindChanged && w < suffixFree_.size()) {
      const uint64_t bit = uint64_t{1} << (id & 63);
      suffixFree_[w] = suffixFreeOf(r, arenaLocked()) ? suffixFree_[w] | bit : suffixFree_[w] & ~bit;
    }
    changed = true;
  }
  // An FRN of 0 means "not known" and never erases a known one.
  if (frn != 0 && frn != r.FRN) {
    r.FRN = frn;
    changed = true;
  }
  return changed;
}

void Index::updateLocked(int32_t id, int64_t size, int64_t mtime, uint32_t mode, uint64_t frn) {
  if (!updateFieldsLocked(id, size, mtime, mode, frn)) return;
  ++gen_;
  if (recordingLocked()) journalPutLocked(pathLocked(id), recs_[static_cast<size_t>(id)]);
}

std::pair<int32_t, bool> Index::addOrUpdateLocked(std::string_view path, int64_t size, int64_t mtime,
                                                  uint32_t mode, uint64_t frn) {
  std::string buf;
  const std::string_view p = cleanedPath(style_, path, &buf);
  const uint64_t hash = pathHash(p);
  if (const int32_t id = table_.get(*this, p, hash); id >= 0) {
    updateLocked(id, size, mtime, mode, frn);
    return {id, false};
  }
  int32_t parent = -1;
  std::string dirBuf;
  const std::string_view dir = cleanDir(style_, p, &dirBuf);
  if (dir != p) {
    // A parent that is absent (deleted records are not in the table) makes
    // the new record an anchor.
    parent = table_.get(*this, dir);
  }
  int32_t id;
  if (parent >= 0) {
    // The new record's path is its parent's stored path and its name. That
    // is the cleaned path itself when the parent is spelled as its
    // directory part, always so with byte-exact keys; with case-insensitive
    // keys a parent spelled otherwise makes the path be rebuilt.
    newKey key;
    if (style_ == PathStyle::Posix || pathSpelledLocked(parent, dir)) key = {&p, true, hash};
    id = appendLocked(baseNameView(style_, p), parent, size, mtime, mode, frn, key);
  } else {
    id = appendLocked(p, -1, size, mtime, mode, frn, {&p, true, hash});
  }
  ++gen_;
  return {id, true};
}

std::pair<int32_t, bool> Index::addLockedFRN(std::string_view path, const FileInfo& info, uint64_t frn) {
  return addOrUpdateLocked(path, info.Size, info.Mtime, info.Mode, frn);
}

std::pair<int32_t, bool> Index::addChildLocked(std::string_view path, int32_t parent, const std::string* parentPath,
                                               int64_t size, int64_t mtime, uint32_t mode, uint64_t frn,
                                               const uint64_t* hashHint) {
  std::string buf;
  const std::string_view p = hashHint != nullptr ? path : cleanedPath(style_, path, &buf);
  const uint64_t hash = hashHint != nullptr ? *hashHint : pathHash(p);
  if (const int32_t id = table_.get(*this, p, hash); id >= 0) {
    updateLocked(id, size, mtime, mode, frn);
    return {id, false};
  }
  if (parent >= 0 && static_cast<size_t>(parent) < recs_.size()) {
    const Record& pr = recs_[static_cast<size_t>(parent)];
    if (pr.IsDir() && !pr.Deleted()) {
      const size_t sep = lastPathSep(style_, p);
      int32_t id;
      if (sep == std::string::npos) {
        id = appendLocked(p, -1, size, mtime, mode, frn, {&p, true, hash});
      } else {
        const std::string_view name = p.substr(sep + 1);
        // The new record's path is its parent's path joined with its name.
        // When that is the given path itself (the usual case), the key is
        // known to be absent; otherwise it is built and set.
        const char js = joinSep(style_);
        std::string full;
        std::string_view fullView;
        newKey key;
        if (parentPath != nullptr) {
          const bool parentEndsWithSep = !parentPath->empty() && parentPath->back() == js;
          const size_t want = parentPath->size() + (parentEndsWithSep ? 0 : 1) + name.size();
          if (p.size() == want && p.compare(0, parentPath->size(), *parentPath) == 0 &&
              (parentEndsWithSep || p[parentPath->size()] == js)) {
            key = {&p, true, hash};
          } else {
            full.reserve(want);
            full.append(*parentPath);
            if (!parentEndsWithSep) full.push_back(js);
            full.append(name);
            fullView = full;
            key = {&fullView, false, 0};
          }
        }
        id = appendLocked(name, parent, size, mtime, mode, frn, key);
      }
      ++gen_;
      return {id, true};
    }
  }
  return addOrUpdateLocked(p, size, mtime, mode, frn);
}

int32_t Index::AddRoot(std::string_view path) {
  const std::string p = cleanPath(style_, path);
  const std::string_view pv = p;
  const uint64_t hash = pathHash(p);
  base::WriterLock lock(mu_);
  int32_t id = table_.get(*this, p, hash);
  if (id < 0) {
    id = appendLocked(p, -1, 0, 0, kModeDir, 0, {&pv, true, hash});
    roots_.push_back(id);
    ++gen_;
    if (recordingLocked()) journalAddRootLocked(p);
    return id;
  }
  if (isRootLocked(id)) return id;
  roots_.push_back(id);
  ++gen_;
  if (recordingLocked()) journalAddRootLocked(p);
  return id;
}

std::pair<int32_t, bool> Index::AddPathFRN(std::string_view path, const FileInfo& info, uint64_t frn) {
  std::string buf;
  const std::string_view p = cleanedPath(style_, path, &buf);
  base::WriterLock lock(mu_);
  return addLockedFRN(p, info, frn);
}

void Index::AddBatch(const std::vector<AddItem>& items) {
  base::WriterLock lock(mu_);
  for (const AddItem& it : items) addLockedFRN(it.Path, it.Info, it.FRN);
}

void Index::AddBatchAt(int32_t parent, const std::vector<AddItem>& items, std::vector<int32_t>* ids) {
  std::vector<childRef> refs;
  refs.reserve(items.size());
  for (const AddItem& it : items) refs.push_back(childRef{it.Path, &it.Info, it.FRN});
  addChildren(parent, refs, ids);
}

void Index::AddChildren(int32_t parent, std::string_view dir, const ChildBatch& batch) {
  // All the paths go into one buffer, sized first so that views into it
  // stay valid.
  const bool dirEndsWithSep = pathEndsWithSep(style_, dir);
  const size_t each = dir.size() + (dirEndsWithSep ? 0 : 1);
  std::string paths;
  paths.reserve(each * batch.size() + batch.Names.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    paths.append(dir);
    if (!dirEndsWithSep) paths.push_back(joinSep(style_));
    paths.append(batch.Name(i));
  }
  std::vector<childRef> refs;
  refs.reserve(batch.size());
  size_t off = 0;
  for (const ChildBatch::Entry& e : batch.Entries) {
    refs.push_back(childRef{std::string_view(paths).substr(off, each + e.NameLen), &e.Info, e.FRN});
    off += each + e.NameLen;
  }
  addChildren(parent, refs, nullptr);
}

void Index::addChildren(int32_t parent, const std::vector<childRef>& items, std::vector<int32_t>* ids) {
  // Hash the (already clean) paths first so that the table slots of a
  // group of items can be read together: a large table's slots are all
  // cache misses, and overlapping them is most of a batch's speed.
  constexpr size_t kGroup = 32;
  constexpr uint64_t kNoHint = 0;
  std::vector<uint64_t> hashes(items.size(), kNoHint);
  std::vector<bool> hinted(items.size(), false);
  // The items of one directory share all up to their last separator, so
  // that part is checked and hashed once: a clean prefix and a clean last
  // element make a clean path, and the hash runs left to right.
  std::string_view prefix;
  uint64_t prefixHash = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string_view p = items[i].path;
    if (!prefix.empty() && p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
        isCleanElement(style_, p.substr(prefix.size()))) {
      hashes[i] = pathHashAppend(prefixHash, p.substr(prefix.size()));
      hinted[i] = true;
    } else if (isCleanFast(style_, p)) {
      const size_t sep = p.rfind(joinSep(style_));
      prefix = p.substr(0, sep + 1);
      prefixHash = pathHash(prefix);
      hashes[i] = pathHashAppend(prefixHash, p.substr(prefix.size()));
      hinted[i] = true;
    }
  }
  if (ids != nullptr) ids->resize(items.size());
  base::WriterLock lock(mu_);
  // The parent's path is built once for the whole batch.
  std::string parentPath;
  const bool haveParent = parent >= 0 && static_cast<size_t>(parent) < recs_.size();
  if (haveParent) parentPath = pathLocked(parent);
  uint32_t sink = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i % kGroup == 0) {
      // Read the first slots of the next group in one go, so that their
      // misses overlap instead of stalling one lookup at a time (prefetch
      // hints may be dropped; loads are not).
      const size_t end = std::min(items.size(), i + kGroup);
      for (size_t j = i; j < end; ++j) {
        if (hinted[j]) sink += table_.warm(hashes[j]);
      }
    }
    const childRef& it = items[i];
    const int32_t id = addChildLocked(it.path, parent, haveParent ? &parentPath : nullptr, it.info->Size,
                                      it.info->Mtime, it.info->Mode, it.frn, hinted[i] ? &hashes[i] : nullptr)
                           .first;
    if (ids != nullptr) (*ids)[i] = id;
  }
  // Consumes the loads above, which would otherwise be dead code.
  [[maybe_unused]] volatile uint32_t keep = sink;
}

void Index::markDeletedLocked(int32_t id) {
  recs_[static_cast<size_t>(id)].Flags |= FlagDeleted;
  if (static_cast<size_t>(id) < extIds_.size()) extIds_[static_cast<size_t>(id)] = 0;
  ++nDelet_;
}

bool Index::removeRecordLocked(int32_t id, const std::string& full) {
  if (table_.remove(*this, full) < 0) return false;
  markDeletedLocked(id);
  if (recordingLocked()) journalDeleteLocked(full);
  return true;
}

bool Index::RemovePath(std::string_view path) {
  std::string buf;
  const std::string_view p = cleanedPath(style_, path, &buf);
  base::WriterLock lock(mu_);
  const int32_t id = table_.remove(*this, p);
  if (id < 0) return false;
  markDeletedLocked(id);
  ++gen_;
  if (recordingLocked()) journalDeleteLocked(p);
  return true;
}

int64_t Index::RemoveSubtree(std::string_view path) {
  const std::string p = cleanPath(style_, path);
  base::WriterLock lock(mu_);
  const std::string prefix = pathEndsWithSep(style_, p) ? p : p + joinSep(style_);
  int64_t count = 0;
  for (size_t i = 0; i < recs_.size(); ++i) {
    if (recs_[i].Deleted()) continue;
    const auto id = static_cast<int32_t>(i);
    const std::string full = pathLocked(id);
    // Byte for byte: a differently spelled path removes nothing.
    if (full != p && full.compare(0, prefix.size(), prefix) != 0) continue;
    if (removeRecordLocked(id, full)) ++count;
  }
  if (count > 0) {
    dropDeletedRootsLocked();
    ++gen_;
  }
  return count;
}

int64_t Index::RemoveTree(std::string_view path, bool dir) {
  const std::string p = cleanPath(style_, path);
  if (p.empty()) return 0;  // names nothing, and would prefix every path
  base::WriterLock lock(mu_);
  std::vector<int32_t> ids;
  const int32_t held = table_.get(*this, p);
  if (held >= 0 && !dir && !recs_[static_cast<size_t>(held)].IsDir()) {
    ids.push_back(held);  // a file: nothing lies below it
  } else {
    ids = treeIDsLocked(p);
  }
  return removeIDsLocked(ids);
}

int64_t Index::removeIDsLocked(const std::vector<int32_t>& ids) {
  int64_t count = 0;
  for (const int32_t id : ids) {
    if (recs_[static_cast<size_t>(id)].Deleted()) continue;
    if (removeRecordLocked(id, pathLocked(id))) ++count;
  }
  if (count > 0) {
    dropDeletedRootsLocked();
    ++gen_;
  }
  return count;
}

int64_t Index::RemoveTrees(const std::vector<std::string>& paths) {
  std::vector<std::string> clean;
  clean.reserve(paths.size());
  for (const std::string& p : paths) {
    std::string c = cleanPath(style_, p);
    if (!c.empty()) clean.push_back(std::move(c));  // an empty path names nothing
  }
  if (clean.empty()) return 0;
  base::WriterLock lock(mu_);
  return removeIDsLocked(treeIDsLocked(clean));
}

std::vector<int32_t> Index::treeIDsLocked(std::string_view p) const {
  return treeIDsLocked(std::vector<std::string>{std::string(p)});
}

std::vector<int32_t> Index::treeIDsLocked(const std::vector<std::string>& paths) const {
  const size_t n = recs_.size();
  struct top {
    std::string_view path;
    std::string prefix;     // the path and a separator
    std::string_view base;  // its last element
  };
  std::vector<top> want;
  want.reserve(paths.size());
  // The paths by the length and the (ASCII-folded) first byte of their last
  // element, longer ones sharing the last length and non-ASCII bytes one
  // list: a record is compared only with the paths its name may equal.
  constexpr size_t kLens = 256;
  constexpr size_t kFirsts = 129;
  const auto keyOf = [](std::string_view name) {
    const auto first = static_cast<unsigned char>(name.empty() ? 0 : foldByte(name[0]));
    return std::min(name.size(), kLens - 1) * kFirsts + std::min<size_t>(first, kFirsts - 1);
  };
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> head(kLens * kFirsts, kNone);
  std::vector<uint32_t> next;
  for (const std::string& p : paths) {
    top t{p, pathEndsWithSep(style_, p) ? p : p + joinSep(style_), baseNameView(style_, p)};
    uint32_t& h = head[keyOf(t.base)];
    next.push_back(h);
    h = static_cast<uint32_t>(want.size());
    want.push_back(std::move(t));
  }
  const std::string_view arena = arenaLocked();
  // The tops: every record whose own path is one of the paths (a removed
  // record's children still hang from it) and every anchor stored at or
  // below one. Only anchors and records named like a last element are
  // compared.
  std::vector<int32_t> tops;
  for (size_t i = 0; i < n; ++i) {
    const Record& r = recs_[i];
    const std::string_view name = arena.substr(r.NameOff, r.NameLen);
    const auto id = static_cast<int32_t>(i);
    if (r.Parent < 0) {
      for (const top& t : want) {
        if (pathUnderOrEqual(style_, name, t.path, t.prefix)) {
          tops.push_back(id);
          break;
        }
      }
    } else {
      for (uint32_t k = head[keyOf(name)]; k != kNone; k = next[k]) {
        const top& t = want[k];
        if (r.NameLen == t.base.size() && pathsEqual(style_, name, t.base) && pathMatchesLocked(id, t.path)) {
          tops.push_back(id);
          break;
        }
      }
    }
  }
  if (tops.empty()) return tops;
  // Every other record lies below a top exactly when its parent chain
  // reaches one; each chain is walked once, its verdict kept for every
  // record on it.
  enum : uint8_t { kUnknown, kInside, kOutside };
  std::vector<uint8_t> state(n, kUnknown);
  for (const int32_t t : tops) state[static_cast<size_t>(t)] = kInside;
  std::vector<int32_t> chain;
  for (size_t i = 0; i < n; ++i) {
    if (state[i] != kUnknown) continue;
    chain.clear();
    uint8_t verdict = kOutside;  // an anchor that is no top, or a broken link
    for (int32_t cur = static_cast<int32_t>(i); cur >= 0 && static_cast<size_t>(cur) < n && chain.size() <= n;) {
      if (state[static_cast<size_t>(cur)] != kUnknown) {
        verdict = state[static_cast<size_t>(cur)];
        break;
      }
      chain.push_back(cur);
      cur = recs_[static_cast<size_t>(cur)].Parent;
    }
    for (const int32_t c : chain) state[static_cast<size_t>(c)] = verdict;
  }
  std::vector<int32_t> out;
  for (size_t i = 0; i < n; ++i) {
    if (state[i] == kInside) out.push_back(static_cast<int32_t>(i));
  }
  return out;
}

void Index::dropDeletedRootsLocked() {
  std::vector<int32_t> kept;
  for (const int32_t id : roots_) {
    if (id >= 0 && static_cast<size_t>(id) < recs_.size() && !recs_[static_cast<size_t>(id)].Deleted()) {
      kept.push_back(id);
    }
  }
  roots_.swap(kept);
}

// ---- Derived keys ----

void Index::addDerivedLocked(int32_t id, std::string_view name) {
  if (deferDerived_) return;
  py_.grow(static_cast<int32_t>(recs_.size()) - 1);
  const std::string_view sname = searchNameLocked(id, name);
  // ASCII names have neither key; one scan of their bytes decides it.
  if (!hasNonASCII(sname)) return;
  std::string full, initials, folded;
  bool han = false;
  const bool hasFolded = foldedName(sname, &folded, &han);
  if (han && pinyinKeys(sname, &full, &initials)) py_.set(id, full, initials);
  if (hasFolded) folded_.set(id, folded);
}

std::vector<uint64_t> Index::takeScratch(size_t words) const {
  std::vector<uint64_t> v;
  {
    base::MutexLock lock(scratchMu_);
    if (!scratch_.empty()) {
      v = std::move(scratch_.back());
      scratch_.pop_back();
    }
  }
  v.assign(words, 0);
  return v;
}

byteCounts Index::arenaByteCountsLocked(bool fold) const {
  const std::string_view arena = arenaLocked();
  base::MutexLock lock(sampleMu_);
  sampledBytes& s = samples_[fold ? 1 : 0];
  const size_t drift = s.arenaBytes > arena.size() ? s.arenaBytes - arena.size() : arena.size() - s.arenaBytes;
  if (!s.valid || drift > s.arenaBytes / 8) {
    s.counts = sampleBytes(arena, fold);
    s.arenaBytes = arena.size();
    s.valid = true;
  }
  return s.counts;
}

void Index::giveScratch(std::vector<uint64_t> v) const {
  // One or two searches' worth (a bit set over the arena is an eighth of
  // it, about 1.5 bytes per entry); a busier moment allocates afresh.
  constexpr size_t kKept = 4;
  if (v.capacity() == 0) return;
  base::MutexLock lock(scratchMu_);
  if (scratch_.size() < kKept) scratch_.push_back(std::move(v));
}

chunkedVector<uint32_t> nameStartsOf(const chunkedVector<Record>& recs) {
  chunkedVector<uint32_t> out;
  for (size_t i = 0; i < recs.size(); ++i) out.push_back(recs[i].NameOff);
  return out;
}

chunkedVector<uint16_t> extIdsOf(const chunkedVector<Record>& recs) {
  chunkedVector<uint16_t> out;
  for (size_t i = 0; i < recs.size(); ++i) out.push_back(extColumnOf(recs[i]));
  return out;
}

void nameColumnsOf(const chunkedVector<Record>& recs, std::string_view arena, chunkedVector<uint8_t>* heads,
                   std::vector<uint64_t>* suffixFree) {
  chunkedVector<uint8_t> h;
  std::vector<uint64_t> free((recs.size() + 63) / 64, 0);
  for (size_t i = 0; i < recs.size(); ++i) {
    h.push_back(nameHeadOf(recs[i], arena));
    if (suffixFreeOf(recs[i], arena)) free[i >> 6] |= uint64_t{1} << (i & 63);
  }
  *heads = std::move(h);
  *suffixFree = std::move(free);
}

void Index::buildDerivedLocked() { buildDerivedInto(style_, recs_, arenaLocked(), namesInIdOrder_, &py_, &folded_); }

void buildDerivedInto(PathStyle style, const chunkedVector<Record>& recs, std::string_view arena, bool namesInIdOrder,
                      pinyinTable* py, sparseTexts* foldedNames) {
  py->reset();
  foldedNames->reset();
  if (recs.empty()) return;
  py->grow(static_cast<int32_t>(recs.size()) - 1);
  // The keys of one stretch of records, in id order; the texts lie back to
  // back in `bytes`.
  struct keys {
    int32_t id;
    uint32_t fullLen, initialsLen, foldedLen;  // foldedLen 0: no folded name
    bool pinyin;
  };
  struct part {
    std::vector<keys> found;
    std::string bytes;
  };
  auto deriveOne = [&](size_t i, part* out, std::string& full, std::string& initials, std::string& folded) {
    const Record& r = recs[i];
    if (r.Deleted()) return;
    const std::string_view name = arena.substr(r.NameOff, r.NameLen);
    // What queries match: an anchor's last element, else the stored name.
    const std::string_view sname = r.Parent < 0 ? baseNameView(style, name) : name;
    if (!hasNonASCII(sname)) return;
    keys k{static_cast<int32_t>(i), 0, 0, 0, false};
    bool han = false;
    const bool hasFolded = foldedName(sname, &folded, &han);
    if (han && pinyinKeys(sname, &full, &initials)) {
      k.pinyin = true;
      k.fullLen = static_cast<uint32_t>(full.size());
      k.initialsLen = static_cast<uint32_t>(initials.size());
      out->bytes += full;
      out->bytes += initials;
    }
    if (hasFolded) {
      k.foldedLen = static_cast<uint32_t>(folded.size());
      out->bytes += folded;
    }
    if (k.pinyin || k.foldedLen > 0) out->found.push_back(k);
  };
  const size_t n = recs.size();
  auto derive = [&](size_t from, size_t to, part* out) {
    std::string full, initials, folded;
    if (!namesInIdOrder) {
      for (size_t i = from; i < to; ++i) deriveOne(i, out, full, initials, folded);
      return;
    }
    // Names lie back to back in id order (gaps aside), so the stretch's
    // names are one run of the arena: find its non-ASCII bytes there, and
    // walk the rows alongside (in order, as the memory prefetches best) only
    // to learn whose names they are. Most names are ASCII.
    const char* const base = arena.data();
    const char* const stop = base + (to < n ? recs[to].NameOff : arena.size());
    const char* at = base + recs[from].NameOff;
    size_t i = from;
    while ((at = findNonASCII(at, stop)) != stop) {
      const size_t q = static_cast<size_t>(at - base);
      while (i < to && size_t{recs[i].NameOff} + recs[i].NameLen <= q) ++i;
      if (i == to) break;
      if (recs[i].NameOff > q) {  // in a gap between names
        ++at;
        continue;
      }
      deriveOne(i, out, full, initials, folded);
      at = base + recs[i].NameOff + recs[i].NameLen;
      ++i;
    }
  };
  // Reading every name and folding the non-ASCII ones is the bulk of
  // opening a snapshot; stretches of records go to threads of their own.
  constexpr size_t kPerThread = 1 << 17;
  const size_t threads = std::clamp<size_t>(n / kPerThread, 1, std::clamp<size_t>(platform::NumCPU(), 1, 4));
  std::vector<part> parts(threads);
  std::vector<std::thread> workers;
  for (size_t t = 1; t < threads; ++t) workers.emplace_back(derive, n * t / threads, n * (t + 1) / threads, &parts[t]);
  derive(0, n / threads, &parts[0]);
  for (std::thread& w : workers) w.join();
  size_t pinyinCount = 0, pinyinBytes = 0, foldedCount = 0, foldedBytes = 0;
  for (const part& pt : parts) {
    for (const keys& k : pt.found) {
      pinyinCount += k.pinyin ? 1 : 0;
      pinyinBytes += k.fullLen + k.initialsLen;
      foldedCount += k.foldedLen > 0 ? 1 : 0;
      foldedBytes += k.foldedLen;
    }
  }
  py->reserve(static_cast<int32_t>(n), pinyinCount, pinyinBytes);
  foldedNames->reserve(static_cast<int64_t>(n), foldedCount, foldedBytes);
  for (const part& pt : parts) {
    size_t at = 0;
    for (const keys& k : pt.found) {
      const std::string_view b(pt.bytes);
      if (k.pinyin) {
        py->set(k.id, b.substr(at, k.fullLen), b.substr(at + k.fullLen, k.initialsLen));
        at += k.fullLen + k.initialsLen;
      }
      if (k.foldedLen > 0) {
        foldedNames->set(k.id, b.substr(at, k.foldedLen));
        at += k.foldedLen;
      }
    }
  }
}

size_t Index::memoryBytesLocked() const {
  size_t bytes = names_.capacity() + recs_.memoryBytes() + nameStarts_.memoryBytes() + extIds_.memoryBytes() +
                 nameHeads_.memoryBytes() + suffixFree_.capacity() * sizeof(uint64_t) + table_.memoryBytes();
  for (const std::string& e : exts_) bytes += sizeof(std::string) + (e.capacity() > 15 ? e.capacity() + 1 : 0);
  // A node of the extension map: its link, cached hash, key and id.
  bytes += extIdx_.size() * (2 * sizeof(void*) + sizeof(std::string) + sizeof(uint16_t)) +
           extIdx_.bucket_count() * sizeof(void*);
  bytes += roots_.capacity() * sizeof(int32_t) + folded_.memoryBytes() + py_.memoryBytes();
  return bytes;
}

uint32_t Index::appendNameLocked(std::string_view name) {
  const size_t off = names_.size();
  if (off + name.size() > names_.capacity()) {
    // Grown by hand: the vector would move the bytes one at a time through
    // the allocator.
    decltype(names_) grown;
    grown.reserve(std::max(off + name.size(), names_.capacity() + names_.capacity() / 4 + 4096));
    grown.resize(off);
    if (off > 0) std::memcpy(grown.data(), names_.data(), off);
    names_.swap(grown);
  }
  names_.insert(names_.end(), name.begin(), name.end());
  return static_cast<uint32_t>(off);
}

largeVector<uint64_t> Index::pathHashesLocked() const {
  // FNV-1a runs left to right, so a record's hash continues its parent's:
  // parent path, a separator unless the parent's path ends with one, name.
  // Parents come before their children, so one pass in id order suffices.
  const size_t n = recs_.size();
  const char sep = joinSep(style_);
  largeVector<uint64_t> hashes(n);
  std::vector<bool> endsWithSep(n);
  auto step = [](uint64_t h, std::string_view bytes) {
    for (const char c : bytes) {
      h ^= static_cast<uint8_t>(foldByte(c));
      h *= 0x100000001b3ull;
    }
    return h;
  };
  for (size_t i = 0; i < n; ++i) {
    const Record& r = recs_[i];
    const std::string_view name = arenaLocked().substr(r.NameOff, r.NameLen);
    if (r.Parent < 0) {
      hashes[i] = pathHash(name);
      endsWithSep[i] = !name.empty() && name.back() == sep;
    } else if (static_cast<size_t>(r.Parent) < i) {
      const auto p = static_cast<size_t>(r.Parent);
      uint64_t h = hashes[p];
      if (!endsWithSep[p]) h = step(h, std::string_view(&sep, 1));
      hashes[i] = step(h, name);
      endsWithSep[i] = name.empty() || name.back() == sep;
    } else {
      // Only a damaged parent id points forward: build that path in full.
      const std::string full = pathLocked(static_cast<int32_t>(i));
      hashes[i] = pathHash(full);
      endsWithSep[i] = !full.empty() && full.back() == sep;
    }
  }
  return hashes;
}

}  // namespace trawld::index
