#include "index/index.h"

#include <algorithm>
#include <limits>

#include "base/gotime.h"
#include "index/normalize.h"

namespace trawld::index {

// Filled in by the change journal; no index has one yet.
struct journalState {};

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
  return std::string_view(names_).substr(r.NameOff, r.NameLen);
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

bool Index::pathMatchesLocked(int32_t id, std::string_view path) const {
  const size_t n = recs_.size();
  std::string_view rest = path;
  for (size_t steps = 0; steps <= n; ++steps) {
    if (id < 0 || static_cast<size_t>(id) >= n) return false;
    const Record& r = recs_[static_cast<size_t>(id)];
    const std::string_view name = std::string_view(names_).substr(r.NameOff, r.NameLen);
    if (r.Parent < 0) {
      if (pathsEqual(style_, name, rest)) return true;
      if (!name.empty() && isPathSepByte(style_, name.back())) {
        return pathsEqual(style_, name.substr(0, name.size() - 1), rest);
      }
      return false;
    }
    if (name.size() >= rest.size()) return false;
    const size_t cut = rest.size() - name.size();
    if (!isPathSepByte(style_, rest[cut - 1]) || !pathsEqual(style_, name, rest.substr(cut))) return false;
    rest = rest.substr(0, cut - 1);
    id = r.Parent;
  }
  return false;
}

std::string_view Index::extOfID(uint16_t id) const {
  if (id == 0 || id > exts_.size()) return std::string_view();
  return exts_[id - 1];
}

bool Index::foldedNameLocked(int32_t id, std::string_view* folded) const {
  if (!bitsTest(foldBits_, id) || !folded_) return false;
  const auto it = folded_->find(id);
  if (it == folded_->end()) return false;
  *folded = it->second;
  return true;
}

bool Index::pinyinOfLocked(int32_t id, std::string_view* full, std::string_view* initials) const {
  if (id < 0 || !py_.hasKey(id)) return false;
  return py_.get(id, full, initials);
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
  for (const Record& r : recs_) {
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
  const std::string p = cleanPath(style_, path);
  base::ReaderLock lock(mu_);
  const int32_t id = table_.get(*this, p);
  return {id, id >= 0};
}

bool Index::IsDir(std::string_view path) const {
  const std::string p = cleanPath(style_, path);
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
  const int64_t minNanos = minMtimeMs > std::numeric_limits<int64_t>::max() / base::kMillisecond
                               ? std::numeric_limits<int64_t>::max()
                               : minMtimeMs * base::kMillisecond;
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
                            uint64_t frn, const std::string* fullPath) {
  Record r;
  r.NameOff = static_cast<uint32_t>(names_.size());
  r.NameLen = static_cast<uint32_t>(name.size());
  names_.append(name);
  r.Flags = flagsFor(mode);
  // Directories never get an extension; an anchor's comes from its last element.
  if ((r.Flags & FlagDir) == 0) r.Ext = extLocked(parent < 0 ? baseNameView(style_, name) : name);
  r.Parent = parent;
  r.Size = size;
  r.Mtime = mtime;
  r.FRN = frn;
  const auto id = static_cast<int32_t>(recs_.size());
  recs_.push_back(r);
  if (fullPath != nullptr) {
    table_.set(*this, *fullPath, id);
  } else {
    table_.set(*this, pathLocked(id), id);
  }
  addDerivedLocked(id, std::string_view(names_).substr(r.NameOff, r.NameLen));
  if (journalActiveLocked()) journalPutLocked(fullPath != nullptr ? *fullPath : pathLocked(id), recs_.back());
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
    r.Flags = flags;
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
  if (journalActiveLocked()) journalPutLocked(pathLocked(id), recs_[static_cast<size_t>(id)]);
}

std::pair<int32_t, bool> Index::addOrUpdateLocked(std::string_view path, int64_t size, int64_t mtime,
                                                  uint32_t mode, uint64_t frn) {
  const std::string p = cleanPath(style_, path);
  if (const int32_t id = table_.get(*this, p); id >= 0) {
    updateLocked(id, size, mtime, mode, frn);
    return {id, false};
  }
  int32_t parent = -1;
  const std::string dir = platform::Dir(style_, p);
  if (dir != p) {
    // A parent that is absent (deleted records are not in the table) makes
    // the new record an anchor.
    parent = table_.get(*this, dir);
  }
  int32_t id;
  if (parent >= 0) {
    // With byte-exact keys the parent's path is the directory part itself,
    // so the new record's path is the cleaned path; with case-insensitive
    // keys the stored spelling may differ and the path is rebuilt.
    id = appendLocked(baseNameView(style_, p), parent, size, mtime, mode, frn,
                      style_ == PathStyle::Posix ? &p : nullptr);
  } else {
    id = appendLocked(p, -1, size, mtime, mode, frn, &p);
  }
  ++gen_;
  return {id, true};
}

std::pair<int32_t, bool> Index::addLockedFRN(std::string_view path, const FileInfo& info, uint64_t frn) {
  return addOrUpdateLocked(path, info.Size, info.Mtime, info.Mode, frn);
}

std::pair<int32_t, bool> Index::addChildLocked(std::string_view path, int32_t parent, const std::string* parentPath,
                                               int64_t size, int64_t mtime, uint32_t mode, uint64_t frn) {
  const std::string p = cleanPath(style_, path);
  if (const int32_t id = table_.get(*this, p); id >= 0) {
    updateLocked(id, size, mtime, mode, frn);
    return {id, false};
  }
  if (parent >= 0 && static_cast<size_t>(parent) < recs_.size()) {
    const Record& pr = recs_[static_cast<size_t>(parent)];
    if (pr.IsDir() && !pr.Deleted()) {
      const size_t sep = lastPathSep(style_, p);
      int32_t id;
      if (sep == std::string::npos) {
        id = appendLocked(p, -1, size, mtime, mode, frn, &p);
      } else {
        const std::string_view name = std::string_view(p).substr(sep + 1);
        // The new record's path is its parent's path joined with its name.
        std::string full;
        if (parentPath != nullptr) {
          full.reserve(parentPath->size() + 1 + name.size());
          full.append(*parentPath);
          if (full.empty() || full.back() != joinSep(style_)) full.push_back(joinSep(style_));
          full.append(name);
        }
        id = appendLocked(name, parent, size, mtime, mode, frn, parentPath != nullptr ? &full : nullptr);
      }
      ++gen_;
      return {id, true};
    }
  }
  return addOrUpdateLocked(p, size, mtime, mode, frn);
}

int32_t Index::AddRoot(std::string_view path) {
  const std::string p = cleanPath(style_, path);
  base::WriterLock lock(mu_);
  int32_t id = table_.get(*this, p);
  if (id < 0) {
    id = appendLocked(p, -1, 0, 0, kModeDir, 0, &p);
    roots_.push_back(id);
    ++gen_;
    if (journalActiveLocked()) journalAddRootLocked(p);
    return id;
  }
  if (isRootLocked(id)) return id;
  roots_.push_back(id);
  ++gen_;
  if (journalActiveLocked()) journalAddRootLocked(p);
  return id;
}

std::pair<int32_t, bool> Index::AddPathFRN(std::string_view path, const FileInfo& info, uint64_t frn) {
  const std::string p = cleanPath(style_, path);
  base::WriterLock lock(mu_);
  const bool had = table_.get(*this, p) >= 0;
  const auto [id, appended] = addLockedFRN(p, info, frn);
  (void)appended;
  return {id, !had};
}

void Index::AddBatch(const std::vector<AddItem>& items) {
  base::WriterLock lock(mu_);
  for (const AddItem& it : items) addLockedFRN(it.Path, it.Info, it.FRN);
}

void Index::AddBatchAt(int32_t parent, const std::vector<AddItem>& items) {
  base::WriterLock lock(mu_);
  // The parent's path is built once for the whole batch.
  std::string parentPath;
  const bool haveParent = parent >= 0 && static_cast<size_t>(parent) < recs_.size();
  if (haveParent) parentPath = pathLocked(parent);
  for (const AddItem& it : items) {
    addChildLocked(it.Path, parent, haveParent ? &parentPath : nullptr, it.Info.Size, it.Info.Mtime, it.Info.Mode,
                   it.FRN);
  }
}

void Index::markDeletedLocked(int32_t id) {
  recs_[static_cast<size_t>(id)].Flags |= FlagDeleted;
  ++nDelet_;
}

bool Index::RemovePath(std::string_view path) {
  const std::string p = cleanPath(style_, path);
  base::WriterLock lock(mu_);
  const int32_t id = table_.remove(*this, p);
  if (id < 0) return false;
  markDeletedLocked(id);
  ++gen_;
  if (journalActiveLocked()) journalDeleteLocked(p);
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
    if (table_.remove(*this, full) < 0) continue;
    markDeletedLocked(id);
    if (journalActiveLocked()) journalDeleteLocked(full);
    ++count;
  }
  if (count > 0) {
    std::erase_if(roots_, [&](int32_t id) {
      return id < 0 || static_cast<size_t>(id) >= recs_.size() || recs_[static_cast<size_t>(id)].Deleted();
    });
    ++gen_;
  }
  return count;
}

// ---- Derived keys ----

void Index::addDerivedLocked(int32_t id, std::string_view name) {
  if (deferDerived_) return;
  py_.grow(static_cast<int32_t>(recs_.size()) - 1);
  const std::string_view sname = searchNameLocked(id, name);
  // ASCII names have neither key; one scan of their bytes decides it.
  if (!hasNonASCII(sname)) return;
  std::string full, initials, folded;
  if (pinyinKeys(sname, &full, &initials)) py_.set(id, full, initials);
  if (foldedName(sname, &folded)) {
    if (!folded_) folded_ = std::make_unique<std::unordered_map<int32_t, std::string>>();
    bitsSet(foldBits_, id);
    (*folded_)[id] = std::move(folded);
  }
}

void Index::buildDerivedLocked() {
  py_.reset();
  folded_.reset();
  foldBits_.clear();
  if (!recs_.empty()) py_.grow(static_cast<int32_t>(recs_.size()) - 1);
  std::string full, initials, folded;
  for (size_t i = 0; i < recs_.size(); ++i) {
    if (recs_[i].Deleted()) continue;
    const auto id = static_cast<int32_t>(i);
    const std::string_view sname = searchNameLocked(id, nameLocked(id));
    if (!hasNonASCII(sname)) continue;
    if (containsHan(sname) && pinyinKeys(sname, &full, &initials)) py_.set(id, full, initials);
    if (foldedName(sname, &folded)) {
      if (!folded_) folded_ = std::make_unique<std::unordered_map<int32_t, std::string>>();
      bitsSet(foldBits_, id);
      (*folded_)[id] = folded;
    }
  }
}

size_t Index::memoryBytesLocked() const {
  size_t bytes = names_.capacity() + recs_.capacity() * sizeof(Record) + table_.slots().capacity() * sizeof(int32_t);
  for (const std::string& e : exts_) bytes += sizeof(std::string) + (e.capacity() > 15 ? e.capacity() : 0);
  bytes += extIdx_.size() * (sizeof(std::string) + 32) + extIdx_.bucket_count() * sizeof(void*);
  bytes += roots_.capacity() * sizeof(int32_t) + foldBits_.capacity() * sizeof(uint64_t) + py_.memoryBytes();
  if (folded_) {
    // A node holds the link, the key, the string and its heap text.
    bytes += folded_->bucket_count() * sizeof(void*);
    for (const auto& [id, text] : *folded_) {
      bytes += sizeof(void*) + sizeof(std::pair<const int32_t, std::string>) + (text.capacity() > 15 ? text.capacity() + 1 : 0);
    }
  }
  return bytes;
}

// ---- Change-journal hooks ----

bool Index::journalActiveLocked() const { return journal_ != nullptr; }
void Index::journalPutLocked(std::string_view, const Record&) {}
void Index::journalDeleteLocked(std::string_view) {}
void Index::journalAddRootLocked(std::string_view) {}

}  // namespace trawld::index
