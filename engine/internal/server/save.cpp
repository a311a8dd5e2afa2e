// Saving on a schedule: the scheduler notices new index generations at a
// fixed tick and saves once the index has been quiet for the debounce time,
// or when changes have waited the longest allowed; a save writes only the
// change journal when it can.
#include <algorithm>

#include "base/gotime.h"
#include "base/text.h"
#include "platform/memory.h"
#include "server/server.h"

namespace trawld::server {

namespace {
constexpr int64_t kCompactFloor = 1024;  // fewer deleted records are never compacted
constexpr int64_t kCompactRatio = 20;    // compact when live entries < ratio x deleted
}  // namespace

int64_t saveTick(int64_t debounce) {
  return std::clamp<int64_t>(debounce / 4, 500 * base::kMillisecond, 5 * base::kSecond);
}

void Server::markDirty() {
  base::MutexLock lock(saveMu_);
  dirty_ = true;
  lastDirtyAt_ = base::NowNanos();
}

void Server::observeGeneration(uint64_t gen) {
  base::MutexLock lock(saveMu_);
  if (gen == observedGen_) return;
  observedGen_ = gen;
  dirty_ = true;
  lastDirtyAt_ = base::NowNanos();
}

bool Server::saveDue() {
  base::MutexLock lock(saveMu_);
  if (!dirty_) return false;
  const int64_t now = base::NowNanos();
  if (now - lastDirtyAt_ >= opt_.SaveDebounce) return true;
  return now - lastSaveAt_.load() >= opt_.SaveMaxInterval;
}

void Server::autosave() {
  const int64_t tick = saveTick(opt_.SaveDebounce);
  // A fixed period measured from the start: after a long save the next
  // round runs at once and the loop then keeps its period, with no backlog.
  int64_t next = base::NowNanos() + tick;
  for (;;) {
    const int64_t wait = std::max<int64_t>(0, next - base::NowNanos());
    if (runCtx_->Wait(wait)) return;
    const int64_t now = base::NowNanos();
    next += tick;
    if (next <= now) next = now + tick - (now - next) % tick;
    if (isScanning()) continue;
    observeGeneration(current()->Generation());
    if (saveDue()) save();
  }
}

bool Server::save() {
  base::MutexLock lock(saveMu_);
  const std::shared_ptr<index::Index> ix = current();
  bool incomplete;
  store::Meta meta;
  std::vector<std::string> excludes;
  {
    base::ReaderLock m(mu_);
    incomplete = scanning_ || meta_.Incomplete;
    meta = meta_;
    excludes = opt_.Excludes;
  }
  // Journal positions recorded so far describe changes the index already
  // holds; they are stored once a save holds those changes too.
  std::vector<scan::USNState> positions = takePendingUSNStates();
  const auto keepPositions = [&] {
    for (const scan::USNState& st : positions) {
      base::MutexLock pending(usnPendingMu_);
      usnPending_.try_emplace(st.Volume, st);  // a newer position may have come meanwhile
    }
  };
  uint64_t gen = ix->Generation();
  if (!dirty_ && gen == savedGen_ && incomplete == savedIncomplete_ && saveOK_) {
    flushUSNStates(positions);  // the stored index holds everything already
    return false;
  }
  if (incomplete && storedEntries_ >= 0) {
    // A scan that failed or has not finished must not cost the index that
    // was stored before it.
    const int64_t entries = ix->Stats().Entries;
    if (entries < storedEntries_) {
      if (!keptStoredLogged_) {
        logf(base::StrCat("keeping the stored index in ", opt_.StateDir, " (", storedEntries_,
                          " entries): the new index holds ", entries, " and its scan has not completed"));
        keptStoredLogged_ = true;
      }
      keepPositions();
      return false;
    }
  }

  // Compact an index that carries many deleted records; new record ids
  // need a new base, which the old journal cannot describe. A refresh
  // round's subtree diff works on record ids it collected beforehand, so
  // compaction also holds the rebuild lock: a round cannot start meanwhile,
  // and a running one postpones the compaction to a later save.
  bool compacting = false;
  if (!isScanning() && rebuildMu_.TryLock()) {
    const index::Stats st = ix->Stats();
    if (st.Deleted >= kCompactFloor && st.Entries < kCompactRatio * st.Deleted) {
      const int64_t start = base::NowNanos();
      const uint64_t before = ix->Generation();
      ix->Compact();
      if (ix->Generation() != before) {
        compacting = true;
        base::MutexLock stats(saveStatsMu_);
        ++stats_.compactCount;
        stats_.compactMs = (base::NowNanos() - start) / base::kMillisecond;
        stats_.compactAt = base::NowNanos();
      }
    }
    rebuildMu_.Unlock();
  }

  if (!ix->JournalEnabled()) ix->SetJournalEnabled(true);
  // An overflowed journal records nothing; it starts again before the
  // marker, so the edits made while the full base is written are kept as
  // its journal. Until a full save succeeds, no save may be a journal alone.
  if (ix->JournalReopen()) needsFullSave_ = true;
  const uint64_t marker = ix->JournalMarker();
  gen = ix->Generation();
  meta.Version = opt_.Version;
  meta.Excludes.reset();
  if (!excludes.empty()) meta.Excludes = excludes;
  meta.Incomplete = incomplete;

  const bool forceFull = needsFullSave_ || compacting;
  auto res = store::SaveWith(opt_.StateDir, *ix, forceFull, opt_.SnapshotCompression, marker, meta);
  if (!res && !forceFull) {
    // A journal can fail where a full base fits (a journal over its size
    // budget, or a disk too full for the journal beside the files it
    // replaces): write the base at once rather than the same journal at
    // every tick.
    logf("save failed: " + res.error().message() + "; writing a full snapshot instead");
    needsFullSave_ = true;
    res = store::SaveWith(opt_.StateDir, *ix, true, opt_.SnapshotCompression, marker, meta);
  }
  if (!res) {
    logf("save failed: " + res.error().message());
    lastSaveFailed_ = true;
    keepPositions();
    return false;
  }
  lastSaveFailed_ = false;
  flushUSNStates(positions);
  if (res->full) {
    // The new base holds everything up to the marker.
    ix->JournalResetAfter(marker);
    needsFullSave_ = false;
  }
  const index::Index::JournalStatsResult js = ix->JournalStats();
  savedGen_ = observedGen_ = gen;
  savedIncomplete_ = incomplete;
  saveOK_ = true;
  dirty_ = false;
  {
    base::MutexLock stats(saveStatsMu_);
    lastSaveAt_.store(base::NowNanos());
    ++stats_.saveCount;
    stats_.saveBytes += res->snapshotBytes + res->journalBytes;
    stats_.saveMs = res->tookNanos / base::kMillisecond;
    stats_.saveLastFull = res->full;
    stats_.snapshotFormat = res->version;
    stats_.journalEntries = js.entries;
    stats_.journalBytes = js.bytes;
  }
  // A full save leaves large encoding buffers behind; give them back when
  // a memory budget asks for it.
  platform::TrimIfOverSoftLimit();
  return true;
}

Server::snapshotStats Server::saveStats() {
  base::MutexLock lock(saveStatsMu_);
  snapshotStats s = stats_;
  s.lastSaveAt = lastSaveAt_.load();
  return s;
}

void Server::shutdown() {
  stopUSN();
  stopCatchUp();
  stopWatcher();
  stopRefreshFallback();
  save();
  base::MutexLock lock(saveMu_);
  if (lastSaveFailed_) {
    logf("stopping with changes that are not stored in " + opt_.StateDir + ": the final save failed");
  }
}

}  // namespace trawld::server
