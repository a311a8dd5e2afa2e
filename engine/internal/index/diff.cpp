// Compaction, and merging a fresh scan of one root into the live index.
#include <thread>

#include "index/index.h"
#include "index/journal.h"
#include "index/platform.h"

namespace trawld::index {

namespace {

constexpr int kCompactAttempts = 4;
constexpr size_t kDiffBatch = 8192;

// The stored name of record `id` (in range) from a view of the tables.
template <class Recs>
std::string_view nameInArena(const Recs& recs, std::string_view arena, int32_t id) {
  const Record& r = recs[static_cast<size_t>(id)];
  return arena.substr(r.NameOff, r.NameLen);
}

// The full path of record `id` from a view of the tables, by the rules of
// Index::pathLocked.
template <class Recs>
std::string pathInArena(PathStyle style, const Recs& recs, std::string_view arena, int32_t id) {
  const size_t n = recs.size();
  if (id < 0 || static_cast<size_t>(id) >= n) return std::string();
  std::vector<int32_t> chain;
  for (int32_t cur = id; cur >= 0 && static_cast<size_t>(cur) < n && chain.size() < n;
       cur = recs[static_cast<size_t>(cur)].Parent) {
    chain.push_back(cur);
  }
  auto name = [&](int32_t k) { return nameInArena(recs, arena, k); };
  const char sep = joinSep(style);
  std::string out(name(chain.back()));
  for (size_t k = chain.size() - 1; k > 0; --k) {
    if (out.empty() || out.back() != sep) out.push_back(sep);
    out.append(name(chain[k - 1]));
  }
  return out;
}

// New ids of the surviving records: remap[i] is record i's id after
// compaction, -1 when it is deleted.
template <class Recs>
std::vector<int32_t> survivorIds(const Recs& recs) {
  std::vector<int32_t> remap(recs.size(), -1);
  int32_t next = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (!recs[i].Deleted()) remap[i] = next++;
  }
  return remap;
}

// The surviving records with their parents renumbered. A record whose
// parent is gone becomes an anchor holding its full path. With `out`, every
// kept name (or anchor path) is copied into that new arena.
template <class Recs>
chunkedVector<Record> keptRecords(PathStyle style, const Recs& recs, std::string_view arena,
                                  const std::vector<int32_t>& remap, largeVector<char>* out) {
  const size_t n = recs.size();
  chunkedVector<Record> fresh;
  for (size_t i = 0; i < n; ++i) {
    if (recs[i].Deleted()) continue;
    Record r = recs[i];
    std::string anchorPath;
    if (r.Parent >= 0 && static_cast<size_t>(r.Parent) < n) {
      const int32_t p = remap[static_cast<size_t>(r.Parent)];
      if (p >= 0) {
        r.Parent = p;
      } else {
        anchorPath = pathInArena(style, recs, arena, static_cast<int32_t>(i));
        r.Parent = -1;
      }
    } else {
      r.Parent = -1;
    }
    if (out != nullptr) {
      const std::string_view name =
          anchorPath.empty() ? nameInArena(recs, arena, static_cast<int32_t>(i)) : std::string_view(anchorPath);
      r.NameOff = static_cast<uint32_t>(out->size());
      r.NameLen = static_cast<uint32_t>(name.size());
      out->insert(out->end(), name.begin(), name.end());
    }
    fresh.push_back(r);
  }
  return fresh;
}

// The roots that survive, renumbered.
std::vector<int32_t> keptRoots(const std::vector<int32_t>& roots, const std::vector<int32_t>& remap) {
  std::vector<int32_t> out;
  for (const int32_t r : roots) {
    if (r >= 0 && static_cast<size_t>(r) < remap.size() && remap[static_cast<size_t>(r)] >= 0) {
      out.push_back(remap[static_cast<size_t>(r)]);
    }
  }
  return out;
}

}  // namespace

void Index::Compact() {
  base::MutexLock one(compactMu_);
  for (int i = 0; i < kCompactAttempts; ++i) {
    if (tryCompactOnce()) return;
    std::this_thread::yield();
  }
  compactLocked();
}

void Index::startCaptureLocked() NO_THREAD_SAFETY_ANALYSIS {
  // The caller holds the read lock, so no editor runs and no other reader
  // touches capture_; compactMu_ keeps other compactions out.
  capture_ = std::make_unique<std::vector<journalEntry>>();
  captureOverflow_ = false;
}

bool Index::tryCompactOnce() {
  std::vector<Record> recs;
  largeVector<int32_t> slots;
  std::vector<int32_t> roots;
  std::string arena;  // a copy: an edit may move the arena meanwhile
  int64_t deleted;
  bool namesInIdOrder;
  largeVector<uint64_t> hashes;  // of every path, for the new table's tags
  // Edits made from the copy on are written down, and replayed onto the
  // new tables when they go in; an attempt that ends early drops them.
  struct stopCapture {
    Index* ix;
    ~stopCapture() {
      if (ix == nullptr) return;
      base::WriterLock lock(ix->mu_);
      ix->capture_.reset();
    }
  } stop{nullptr};
  {
    base::ReaderLock lock(mu_);
    if (nDelet_ == 0) return true;
    startCaptureLocked();
    stop.ix = this;
    recs.reserve(recs_.size());
    for (size_t i = 0; i < recs_.size(); ++i) recs.push_back(recs_[i]);
    slots = table_.slots();
    roots = roots_;
    arena.assign(names_.data(), names_.size());
    deleted = nDelet_;
    namesInIdOrder = namesInIdOrder_;
    hashes = pathHashesLocked();
  }
  const size_t n = recs.size();
  if (static_cast<int64_t>(n) - deleted < 0) return false;

  uint64_t deadBytes = 0;
  bool orphan = false;
  for (const Record& r : recs) {
    if (r.Deleted()) {
      deadBytes += r.NameLen;
    } else if (r.Parent >= 0 && static_cast<size_t>(r.Parent) < n && recs[static_cast<size_t>(r.Parent)].Deleted()) {
      orphan = true;
    }
  }
  // A new arena when an orphan needs its full path stored, or when dead
  // names take more than a fifth of the arena.
  const bool newArena = orphan || arena.size() < 5 * deadBytes;
  largeVector<char> out;
  if (newArena) out.reserve(arena.size() - deadBytes + 64);

  const std::vector<int32_t> remap = survivorIds(recs);
  chunkedVector<Record> fresh = keptRecords(style_, recs, arena, remap, newArena ? &out : nullptr);
  chunkedVector<uint32_t> starts = nameStartsOf(fresh);
  chunkedVector<uint16_t> extIds = extIdsOf(fresh);
  const std::string_view freshArena = newArena ? std::string_view(out.data(), out.size()) : std::string_view(arena);
  chunkedVector<uint8_t> heads;
  std::vector<uint64_t> suffixFree;
  nameColumnsOf(fresh, freshArena, &heads, &suffixFree);

  int64_t liveSlots = 0, tombs = 0;
  for (int32_t& v : slots) {
    if (v > 0) {
      const auto id = static_cast<size_t>(v - 1);
      if (id < n && remap[id] >= 0) {
        v = remap[id] + 1;
        ++liveSlots;
      } else {
        v = -1;
        ++tombs;
      }
    } else if (v < 0) {
      ++tombs;
    }
  }
  if (liveSlots != static_cast<int64_t>(fresh.size())) return false;
  // A kept record's path, and so its hash, is what it was: the new table's
  // tags are ready before the lock, not built on the first edit under it.
  largeVector<uint64_t> freshHashes(fresh.size());
  for (size_t i = 0; i < n && i < hashes.size(); ++i) {
    if (remap[i] >= 0) freshHashes[static_cast<size_t>(remap[i])] = hashes[i];
  }
  largeVector<uint8_t> tags = pathTable::tagsOf(slots, freshHashes);
  std::vector<int32_t> newRoots = keptRoots(roots, remap);

  pinyinTable py;
  sparseTexts folded;
  // The survivors keep their names' order; a new arena holds them in id order.
  buildDerivedInto(style_, fresh, freshArena, newArena || namesInIdOrder, &py, &folded);

  base::WriterLock lock(mu_);
  stop.ix = nullptr;
  const std::unique_ptr<std::vector<journalEntry>> edits = std::move(capture_);
  // Too many edits to keep: they are in the live tables only.
  if (captureOverflow_) return false;
  // Swapped, not moved: the old tables are freed with the locals, after the
  // lock is released (handing tens of megabytes back takes a while).
  std::swap(recs_, fresh);
  std::swap(nameStarts_, starts);
  std::swap(extIds_, extIds);
  std::swap(nameHeads_, heads);
  std::swap(suffixFree_, suffixFree);
  if (newArena) {
    std::swap(names_, out);
    namesInIdOrder_ = true;
  }
  std::swap(roots_, newRoots);
  slots = table_.reset(std::move(slots), std::move(tags));
  table_.count = liveSlots;
  table_.tombs = tombs;
  std::swap(py_, py);
  std::swap(folded_, folded);
  nDelet_ = 0;
  if (!edits->empty()) {
    // As a load replays its journal: with none attached, so that nothing is
    // recorded twice.
    std::unique_ptr<journalState> journal = std::move(journal_);
    for (const journalEntry& e : *edits) applyJournalEntryLocked(e);
    journal_ = std::move(journal);
    dropDeletedRootsLocked();
  }
  ++gen_;
  return true;
}

void Index::compactLocked() {
  base::WriterLock lock(mu_);
  if (nDelet_ == 0) return;
  const std::vector<int32_t> remap = survivorIds(recs_);
  largeVector<char> out;
  out.reserve(names_.size());
  // The tables stay unchanged until the end, so the new ones are built from them.
  chunkedVector<Record> fresh = keptRecords(style_, recs_, arenaLocked(), remap, &out);
  std::vector<int32_t> newRoots = keptRoots(roots_, remap);
  recs_ = std::move(fresh);
  nameStarts_ = nameStartsOf(recs_);
  extIds_ = extIdsOf(recs_);
  names_ = std::move(out);
  nameColumnsOf(recs_, arenaLocked(), &nameHeads_, &suffixFree_);
  namesInIdOrder_ = true;
  roots_ = std::move(newRoots);
  nDelet_ = 0;
  table_ = pathTable::newPathTable(std::max<int64_t>(static_cast<int64_t>(recs_.size()), 16));
  for (size_t i = 0; i < recs_.size(); ++i) table_.set(*this, pathLocked(static_cast<int32_t>(i)), static_cast<int32_t>(i));
  buildDerivedLocked();
  ++gen_;
}

std::vector<int32_t> Index::subtreeIDsLocked(int32_t id) const {
  const size_t n = recs_.size();
  if (id < 0 || static_cast<size_t>(id) >= n) return {};
  const std::string root = pathLocked(id);
  const std::string prefix = pathEndsWithSep(style_, root) ? root : root + joinSep(style_);
  enum : uint8_t { kUnknown, kInside, kOutside };
  std::vector<uint8_t> state(n, kUnknown);
  state[static_cast<size_t>(id)] = kInside;
  std::vector<int32_t> out{id};
  std::vector<int32_t> chain;
  for (size_t i = 0; i < n; ++i) {
    if (state[i] != kUnknown || recs_[i].Deleted()) continue;
    chain.clear();
    uint8_t verdict = kOutside;
    for (int32_t cur = static_cast<int32_t>(i);;) {
      if (cur < 0 || static_cast<size_t>(cur) >= n || chain.size() > n) break;  // outside
      if (state[static_cast<size_t>(cur)] != kUnknown) {
        verdict = state[static_cast<size_t>(cur)];
        break;
      }
      chain.push_back(cur);
      const int32_t parent = recs_[static_cast<size_t>(cur)].Parent;
      if (parent < 0) {
        verdict = pathUnderOrEqual(style_, nameLocked(cur), root, prefix) ? kInside : kOutside;
        break;
      }
      cur = parent;
    }
    for (const int32_t c : chain) {
      state[static_cast<size_t>(c)] = verdict;
      if (verdict == kInside) out.push_back(c);
    }
  }
  return out;
}

std::pair<int64_t, int64_t> Index::DiffSubtree(std::string_view root, const Index* fresh) NO_THREAD_SAFETY_ANALYSIS {
  if (fresh == nullptr) return {0, 0};
  const std::string p = cleanPath(style_, root);
  std::vector<int32_t> ids;
  {
    base::ReaderLock lock(mu_);
    if (const int32_t id = table_.get(*this, p); id >= 0) ids = subtreeIDsLocked(id);
  }

  int64_t removed = 0, added = 0;
  for (size_t from = 0; from < ids.size(); from += kDiffBatch) {
    base::WriterLock live(mu_);
    base::ReaderLock other(fresh->mu_);
    bool any = false;
    for (size_t k = from; k < std::min(ids.size(), from + kDiffBatch); ++k) {
      const int32_t id = ids[k];
      if (id < 0 || static_cast<size_t>(id) >= recs_.size() || recs_[static_cast<size_t>(id)].Deleted()) continue;
      const std::string path = pathLocked(id);
      if (fresh->table_.get(*fresh, path) >= 0) continue;
      if (table_.remove(*this, path) < 0) continue;
      markDeletedLocked(id);
      if (recordingLocked()) journalDeleteLocked(path);
      ++removed;
      any = true;
    }
    if (any) ++gen_;
  }

  size_t count;
  {
    base::ReaderLock lock(fresh->mu_);
    count = fresh->recs_.size();
  }
  for (size_t from = 0; from < count; from += kDiffBatch) {
    base::WriterLock live(mu_);
    base::ReaderLock other(fresh->mu_);
    for (size_t i = from; i < std::min(count, from + kDiffBatch); ++i) {
      const Record& r = fresh->recs_[i];
      if (r.Deleted()) continue;
      const std::string path = fresh->pathLocked(static_cast<int32_t>(i));
      if (addOrUpdateLocked(path, r.Size, r.Mtime, modeFromFlags(r.Flags), r.FRN).second) ++added;
    }
  }
  return {added, removed};
}

}  // namespace trawld::index
