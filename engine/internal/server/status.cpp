// The status object: the service's one self-description, sent as the
// result of "status" and with the "ready", "rebuilt" and "stats" events.
#include <algorithm>

#include "base/gotime.h"
#include "platform/fileinfo.h"
#include "platform/memory.h"
#include "server/server.h"
#include "server/wire.h"

namespace trawld::server {

namespace {

int64_t unixMilliOrZero(int64_t t) { return t == 0 ? 0 : t / base::kMillisecond; }

// Whole milliseconds left until due, rounded down: 1.5 ms ahead gives 1. The result is 0 both when
// no time is set (due is 0) and when the time has passed, so 0 alone does not tell the two apart.
int64_t refreshNextIn(int64_t now, int64_t due) {
  if (due == 0 || due < now) return 0;
  return (due - now) / base::kMillisecond;
}

}  // namespace

// The counter is atomic and is raised before the lock is taken, so a reader running at the same
// moment may see a count one ahead of the recent times. Times are cut to whole milliseconds: a
// query of 900 microseconds is stored as 0.
void Server::recordQuery(int64_t tookNanos) {
  queryCount_.fetch_add(1);
  base::MutexLock lock(queryMu_);
  // A ring of 16 slots: the 17th query, with recentQueryN_ at 16, lands in slot 0 and overwrites
  // the oldest time.
  recentQueryMs_[recentQueryN_ % 16] = tookNanos / base::kMillisecond;
  ++recentQueryN_;
}

// Returns up to 16 of the latest query times, oldest first, along with the total count, which
// keeps growing after the ring is full.
Server::queryFigures Server::queryStats() {
  queryFigures q;
  q.count = queryCount_.load();
  base::MutexLock lock(queryMu_);
  // recentQueryN_ counts all writes, not slots. After 20 queries j runs from 4 to 19, which reads
  // slots 4 to 15 and then 0 to 3; after 3 queries it runs from 0 to 2, so slots not yet written
  // are left out.
  for (int64_t j = std::max<int64_t>(0, recentQueryN_ - 16); j < recentQueryN_; ++j) {
    q.recent.push_back(recentQueryMs_[j % 16]);
  }
  // Before the first query there is no back() to read, so last keeps its initial value.
  if (!q.recent.empty()) q.last = q.recent.back();
  return q;
}

// Reads the memory figures and the snapshot size at most about once a second, however often status
// is asked for. The lock is held during the reading, so callers arriving together wait for one
// result instead of each reading anew.
Server::statusMetrics Server::metrics() {
  base::MutexLock lock(metricsMu_);
  const int64_t now = base::MonotonicNanos();
  // metricsAt_ is 0 until the first reading. The age is taken from the monotonic clock, so setting
  // the system time neither freezes nor expires the cached figures.
  if (metricsAt_ != 0 && now - metricsAt_ < base::kSecond) return metrics_;
  const platform::MemoryFigures mem = platform::ReadMemoryFigures();
  statusMetrics m;
  m.rss = mem.residentBytes;
  m.hwm = mem.peakResidentBytes;
  m.heap = mem.heapBytes;
  m.numGC = 0;  // no collector: memory is freed as it goes
  // A snapshot that cannot be examined, such as one not saved yet, counts as 0 bytes.
  auto st = platform::Stat(store::Paths(opt_.StateDir).snapshot);
  m.snapshotBytes = st ? st->size : 0;
  metrics_ = m;
  metricsAt_ = now;
  return m;
}

// Copies what mu_ guards in one short hold, then collects the metrics, query and save figures
// after releasing it, so a slow file or memory reading does not block writers of the service
// state. The groups may therefore stem from slightly different moments.
std::string Server::statusPayload() {
  const int64_t now = base::NowNanos();
  // Holding the pointer keeps this index alive, and the entry counts and the roots below come from
  // the same index even if another is installed meanwhile.
  const std::shared_ptr<index::Index> ix = current();
  const index::Stats st = ix->Stats();
  store::Meta meta;
  bool usnActive, scanning, watchInit, watcherRuns, refreshRuns;
  watch::Health wh;
  std::optional<refreshReport> last;
  catchUpReport cu;
  int64_t refreshIdle, refreshDelay, refreshNextAt, refreshRounds, refreshSkipped;
  {
    base::ReaderLock lock(mu_);
    meta = meta_;
    watcherRuns = watcher_ != nullptr;
    wh = watch_;
    refreshRuns = refreshCancel_ != nullptr;
    last = lastRefresh_;
    cu = catchUp_;
    usnActive = usnActive_;
    scanning = scanning_;
    watchInit = watchInit_;
    refreshIdle = refreshIdle_;
    refreshDelay = refreshDelay_;
    refreshNextAt = refreshNextAt_;
    refreshRounds = refreshRounds_;
    refreshSkipped = refreshSkippedByPressure_;
  }
  const statusMetrics m = metrics();
  const queryFigures q = queryStats();
  const snapshotStats s = saveStats();

  jsonMap o;
  o.putString("version", opt_.Version);
  o.putString("platform", meta.Platform);
  o.putStrings("roots", ix->Roots());
  o.putInt("entries", st.Entries);
  o.putInt("files", st.Files);
  o.putInt("dirs", st.Dirs);
  o.putInt("nameBytes", st.NameBytes);
  o.putInt("deleted", st.Deleted);
  o.putUint("generation", st.Generation);
  o.putInt("builtAt", st.BuiltAt / base::kMillisecond);
  // Either source of live updates counts as watching: the change journal or the directory watcher.
  o.putBool("watching", usnActive || watcherRuns);
  o.putBool("watchInitializing", watchInit);
  o.putBool("watchDegraded", wh.Degraded);
  o.putString("watchReason", wh.Reason);
  o.putInt("watchRoots", wh.Watching);
  o.putInt("watchDirs", wh.Dirs);
  o.putInt("watchLimit", wh.Limit);
  o.putBool("watchLimited", wh.Limited);
  o.putStrings("watchUnwatchedRoots", unwatchedRoots(wh));
  o.putBool("refreshFallback", refreshRuns);
  o.putBool("incrementalRefresh", !opt_.DisableIncrementalRefresh);
  // Before the first refresh report an empty one stands in, so the refresh keys are present in
  // each payload.
  const refreshReport r = last.value_or(refreshReport{});
  o.putString("refreshMode", r.Mode);
  o.putString("refreshReason", r.Reason);
  o.putStrings("refreshScannedRoots", r.Scanned);
  o.putStrings("refreshSkippedRoots", r.Skipped);
  o.putInt("refreshEntries", r.Entries);
  o.putInt("refreshTookMs", r.Took / base::kMillisecond);
  o.putInt("refreshAt", unixMilliOrZero(r.At));
  o.putInt("refreshAdded", r.Added);
  o.putInt("refreshRemoved", r.Removed);
  o.putBool("refreshChanged", r.Changed);
  o.putBool("usnActive", usnActive);
  o.putBool("scanning", scanning);
  o.putString("catchUp", cu.State);
  o.putInt("catchUpAdded", cu.Added);
  o.putInt("catchUpRemoved", cu.Removed);
  o.putInt("catchUpTookMs", cu.Took / base::kMillisecond);
  o.putBool("usn", meta.Stats.USN);
  o.putInt("uptimeSec", (now - started_) / base::kSecond);
  o.putString("stateDir", opt_.StateDir);
  o.putInt("rssBytes", m.rss);
  o.putInt("hwmBytes", m.hwm);
  o.putInt("heapBytes", m.heap);
  o.putUint("numGC", m.numGC);
  o.putInt("snapshotBytes", m.snapshotBytes);
  o.putInt("queryCount", q.count);
  o.putInt("lastQueryMs", q.last);
  o.putInts("recentQueryMs", q.recent);
  o.putInt("refreshIdle", refreshIdle);
  o.putInt("refreshBackoffMs", refreshDelay / base::kMillisecond);
  // This and nextRefreshAt come from the same copied due time: one as the time left from now, the
  // other as an absolute time.
  o.putInt("refreshNextInMs", refreshNextIn(now, refreshNextAt));
  o.putInt("unwatchedRefreshMs", cadenceOf().unwatched() / base::kMillisecond);
  o.putInt("nextRefreshAt", unixMilliOrZero(refreshNextAt));
  o.putInt("refreshRounds", refreshRounds);
  o.putInt("refreshSkippedByPressure", refreshSkipped);
  o.putUint("snapshotFormat", s.snapshotFormat);
  o.putInt("saveCount", s.saveCount);
  o.putInt("saveBytes", s.saveBytes);
  o.putInt("saveMs", s.saveMs);
  o.putBool("saveLastFull", s.saveLastFull);
  o.putInt("lastSaveAt", unixMilliOrZero(s.lastSaveAt));
  o.putInt("journalEntries", s.journalEntries);
  o.putInt("journalBytes", s.journalBytes);
  o.putInt("compactCount", s.compactCount);
  o.putInt("compactMs", s.compactMs);
  o.putInt("compactAt", unixMilliOrZero(s.compactAt));
  return o.str();
}

void Server::emitStats() { event("stats", statusPayload()); }

}  // namespace trawld::server
