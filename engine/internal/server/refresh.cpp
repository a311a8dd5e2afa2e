// The periodic refresh: where the watcher does not cover every root, a
// timer rescans the uncovered roots (or rebuilds everything when no partial
// plan is trustworthy), backing off while nothing changes and waiting while
// the machine is busy.
#include "server/refresh.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "base/gotime.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/path.h"
#include "platform/system.h"
#include "server/server.h"
#include "server/wire.h"

namespace trawld::server {

namespace {

// Matches the largest shift in nextDelay, so counting further idle rounds would change nothing.
constexpr int64_t kIdleMax = 3;
// Stands in for a period of zero or less, which would otherwise make the loop run without a pause.
constexpr int64_t kNoCadence = 60 * base::kSecond;

// Brings paths to one spelling, so that roots from the options, the index and the watcher can be
// compared as strings.
std::string cleaned(const std::string& p) { return platform::Clean(platform::NativePathStyle(), p); }

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Accepts the text only if all of it is a number in range: "0.5x" fails because strtod stops
// before the end. On failure *out keeps its old value.
bool parseDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno != 0) return false;
  *out = v;
  return true;
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", digits, v);
  return buf;
}

}  // namespace

// ---- planning ----

bool sameRootSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // Counts occurrences, so order does not matter but duplicates do: {a, a, b} and {a, b, b} have
  // equal sizes, yet the second b finds its count used up and the sets differ.
  std::map<std::string, int> count;
  for (const std::string& p : a) ++count[cleaned(p)];
  for (const std::string& p : b) {
    auto it = count.find(cleaned(p));
    if (it == count.end() || it->second == 0) return false;
    --it->second;
  }
  return true;
}

// Without a per-root report no root is known to be watched, so an empty coverage counts as having
// unwatched roots.
bool coverageServesUnwatched(const watch::Health& h) {
  if (h.Coverage.empty()) return true;
  for (const watch::RootCoverage& c : h.Coverage) {
    if (!c.Watched) return true;
  }
  return false;
}

// Tells whether running the plan would rescan a root that has no watcher. The answer selects the
// short or the long cadence in nextDelay.
bool planServesUnwatched(const refreshPlan& p, const watch::Health& h) {
  switch (p.mode) {
    case planMode::Incremental: return !p.rescan.empty();
    case planMode::Full: return coverageServesUnwatched(h);
    case planMode::None: return false;
  }
  return false;
}

std::vector<std::string> unwatchedRoots(const watch::Health& h) {
  std::vector<std::string> out;
  for (const watch::RootCoverage& c : h.Coverage) {
    if (!c.Watched) out.push_back(c.Path);
  }
  return out;
}

// Splits the configured roots into those to rescan and those the watcher keeps current. With A
// watched and B not, reuse is {A}, rescan is {B} and the plan is incremental. Whenever the split
// cannot be trusted, or would save nothing, the plan is a full rebuild with the reason to log.
refreshPlan planRefresh(const std::vector<std::string>& roots, const watch::Health& h, bool incremental,
                        const std::vector<std::string>& indexRoots) {
  refreshPlan p;
  auto full = [&](std::string reason) {
    p.mode = planMode::Full;
    p.reason = std::move(reason);
    // The loop below may have sorted some roots before it meets one without coverage; a full plan
    // must not carry that partial split.
    p.rescan.clear();
    p.reuse.clear();
    return p;
  };
  if (roots.empty()) {
    p.reason = "no roots configured";
    return p;
  }
  if (!incremental) return full("incremental refresh disabled");
  if (!sameRootSet(roots, indexRoots)) return full("configured roots changed");
  if (h.Watching == 0 || h.Coverage.size() != roots.size()) return full("watcher did not report per-root coverage");
  for (const std::string& r : roots) {
    const std::string c = cleaned(r);
    const watch::RootCoverage* found = nullptr;
    for (const watch::RootCoverage& cov : h.Coverage) {
      if (found == nullptr && cleaned(cov.Path) == c) found = &cov;
    }
    if (found == nullptr) return full("watcher coverage does not include " + r);
    (found->Watched ? p.reuse : p.rescan).push_back(r);
  }
  if (p.reuse.empty()) return full("no healthy watched root to preserve");
  if (!p.rescan.empty()) {
    p.mode = planMode::Incremental;
    p.reason = "rescanning unwatched roots only";
    return p;
  }
  // Nothing in the coverage says which root has fallen behind, so no partial rescan could be
  // trusted to repair it.
  if (h.Degraded) return full("watcher is degraded but every root is still watched");
  p.reuse.clear();
  p.reason = "all roots have a live watcher";
  return p;
}

// ---- cadences ----

int64_t cadence::unwatched() const {
  // Gives U when it is set and no longer than R, otherwise R: with R one hour, a U of 10 minutes
  // gives 10 minutes, while a U of 0 or 2 hours gives one hour. 0 means there is no such cadence.
  if (R <= 0 || !watch) return 0;
  return U > 0 && U <= R ? U : R;
}

// The period that suits the present coverage: the short one while a root lacks a watcher,
// otherwise R.
int64_t cadence::fallback(const watch::Health& h) const {
  if (coverageServesUnwatched(h)) {
    const int64_t u = unwatched();
    return u > 0 ? u : R;
  }
  return R;
}

// The first round comes after the short period even when coverage calls for the long one.
int64_t cadence::initial(const watch::Health& h) const {
  const int64_t c = fallback(h);
  const int64_t u = unwatched();
  return u > 0 && u < c ? u : c;
}

// A quarter of the period, held between 1 and 60 seconds: a 2-minute period retries after 30
// seconds, a 10-minute one after 60. Catch-up waits by it as well.
int64_t cadence::pressureRetry(const watch::Health& h) const {
  return std::clamp<int64_t>(fallback(h) / 4, base::kSecond, 60 * base::kSecond);
}

// Doubles the period for each idle round, up to 8 times R, or up to twice the short period when
// unwatched roots were served. With R one hour and idle 2 the delay is 4 hours before jitter; with
// a served period of 10 minutes it never passes 20 from idling alone.
int64_t cadence::nextDelay(bool served, int64_t idle, int64_t took, double jitter) const {
  int64_t period = R;
  int64_t shiftLimit = 3;
  if (served) {
    const int64_t u = unwatched();
    period = u > 0 ? u : R;
    shiftLimit = 1;
  }
  if (period <= 0) period = kNoCadence;
  int64_t delay = base::MulSat(period, int64_t{1} << std::min(shiftLimit, idle));
  // Keeps slow rounds from filling the machine's time: a 10-minute period with a round of 8
  // minutes and no idling waits 16 minutes, not 10.
  if (took > period / 2) delay = std::max(delay, base::MulSat(2, took));
  // Computed in floating point and clamped, so that a cadence of centuries
  // saturates instead of wrapping.
  const double jittered = static_cast<double>(delay) * jitter;
  // Converting a double outside the range of int64_t is undefined, and jitter can push a saturated
  // delay past it, so the comparison is made before the cast.
  return jittered >= 0x1p62 ? int64_t{1} << 62 : static_cast<int64_t>(jittered);
}

// ---- pressure ----

pressureInput samplePressure() {
  // A source that cannot be read leaves its fields without a finding, and pressureReasons then
  // draws nothing from it. That is how platforms without /proc get by on the busy sample.
  pressureInput in;
  in.cpuCores = platform::NumCPU();
  if (auto text = platform::ReadFile("/proc/loadavg", 4096)) {
    const std::vector<std::string> f = fields(*text);
    if (!f.empty() && parseDouble(f[0], &in.load)) in.loadOK = true;
    if (!in.loadOK) in.load = 0;
  }
  if (auto text = platform::ReadFile("/proc/pressure/io", 65536)) in.ioPSI = *text;
  if (auto text = platform::ReadFile("/proc/pressure/cpu", 65536)) in.cpuPSI = *text;
  const platform::BusySample busy = platform::SampleBusy(kBusySampleInterval);
  in.cpuBusyOK = busy.cpuOK;
  in.cpuBusy = busy.cpuBusyPercent;
  in.batterySaver = busy.powerOK && busy.batterySaver;
  return in;
}

// Reads the share from the "some" line of a Linux pressure file: "some avg10=1.50 avg60=32.10"
// gives 32.1. The "full" line is passed over. The result is 0 with *found false when the value is
// missing or malformed, so a caller can tell that from a real 0.
double pressureAvg60(const std::string& text, bool* found) {
  *found = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> f = fields(line);
    if (f.empty() || f[0] != "some") continue;
    for (size_t i = 1; i < f.size(); ++i) {
      if (f[i].rfind("avg60=", 0) != 0) continue;
      double v;
      if (!parseDouble(f[i].substr(6), &v)) return 0;
      *found = true;
      return v;
    }
  }
  return 0;
}

// An empty result means the machine is free enough for a round. Load must exceed its limit, which
// for 8 cpus is 6.40, while the percentages already count when they equal theirs.
std::vector<std::string> pressureReasons(const pressureInput& in) {
  std::vector<std::string> out;
  if (in.loadOK && in.cpuCores > 0 && in.load > 0.8 * static_cast<double>(in.cpuCores)) {
    out.push_back(base::StrCat("load ", fixed(in.load, 2), " over ", fixed(0.8 * static_cast<double>(in.cpuCores), 2),
                               " (0.8 x ", in.cpuCores, " cpus)"));
  }
  bool found;
  if (const double io = pressureAvg60(in.ioPSI, &found); found && io >= 30) {
    out.push_back("io pressure avg60 " + fixed(io, 1) + "% >= 30%");
  }
  if (const double cpu = pressureAvg60(in.cpuPSI, &found); found && cpu >= 60) {
    out.push_back("cpu pressure avg60 " + fixed(cpu, 1) + "% >= 60%");
  }
  if (in.cpuBusyOK && in.cpuBusy >= 80) out.push_back("cpu busy " + fixed(in.cpuBusy, 1) + "% >= 80%");
  if (in.batterySaver) out.push_back("battery saver is on");
  return out;
}

// ---- the loop ----

cadence Server::cadenceOf() const { return cadence{opt_.RefreshInterval, opt_.UnwatchedRefreshInterval, opt_.Watch}; }

// The probe, when set, replaces the real measurements, which lets a test decide how busy the
// machine looks. Catch-up asks here too.
std::vector<std::string> Server::pressureVerdict() {
  return pressureReasons(pressureProbe_ ? pressureProbe_() : samplePressure());
}

// A changed round sets the idle count back to 0; an unchanged one raises it first, so the first
// quiet round already doubles the period.
int64_t Server::nextRefreshDelayFor(bool served, bool changed, int64_t took) {
  int64_t idle;
  {
    base::WriterLock lock(mu_);
    refreshIdle_ = changed ? 0 : std::min<int64_t>(refreshIdle_ + 1, kIdleMax);
    idle = refreshIdle_;
  }
  double r;
  {
    base::MutexLock lock(randMu_);
    r = std::uniform_real_distribution<double>(0.0, 1.0)(rand_);
  }
  // Spreads the delay by up to 12% either way, so 10 minutes becomes 8.8 to 11.2.
  return cadenceOf().nextDelay(served, idle, took, 0.88 + 0.24 * r);
}

// Returns false once stopRefreshFallback has taken the context, which tells the loop to end. The
// sum saturates because nextDelay can return up to 2^62.
bool Server::setRefreshSchedule(int64_t delay) {
  base::WriterLock lock(mu_);
  if (!refreshCancel_) return false;
  refreshDelay_ = delay;
  refreshNextAt_ = base::AddSat(base::NowNanos(), delay);
  return true;
}

void Server::startRefreshFallback(const base::ContextPtr& ctx) {
  const cadence c = cadenceOf();
  if (!opt_.Watch || c.R <= 0) {
    logf("periodic refresh fallback is disabled; the index only changes on rebuild");
    return;
  }
  base::ContextPtr loopCtx;
  uint64_t seq;
  {
    base::WriterLock lock(mu_);
    // A context in place means a loop is already running, so a second start does nothing.
    if (refreshCancel_) return;
    loopCtx = base::Context::WithCancel(ctx);
    refreshCancel_ = loopCtx;
    // The number identifies this loop, so that on its way out it can tell whether refreshCancel_
    // is still its own.
    seq = ++refreshSeq_;
  }
  const int64_t u = c.unwatched();
  if (opt_.DisableIncrementalRefresh) {
    logf("no complete native watcher; rebuilding the whole index every " + base::FormatDuration(c.R) +
         " (incremental refresh disabled)");
  } else if (u > 0 && u < c.R) {
    logf("no complete native watcher; refreshing unwatched roots every " + base::FormatDuration(u) + " (base " +
         base::FormatDuration(c.R) + "; only unwatched/degraded roots are rescanned)");
  } else {
    logf("no complete native watcher; refreshing every " + base::FormatDuration(c.R) +
         " (only unwatched/degraded roots are rescanned)");
  }
  spawn([this, loopCtx, seq] { refreshLoop(loopCtx, seq); });
}

// Does not wait for the loop to finish. Raising the number keeps the old loop from clearing the
// context of one started after it, and Cancel is called once mu_ is released.
void Server::stopRefreshFallback() {
  base::ContextPtr taken;
  {
    base::WriterLock lock(mu_);
    taken.swap(refreshCancel_);
    ++refreshSeq_;
  }
  if (taken) taken->Cancel();
}

// Waits, asks the pressure gate, then tries the rebuild lock, and sets the next delay according to
// how far it got. It ends when its context is cancelled or the schedule has been withdrawn.
void Server::refreshLoop(const base::ContextPtr& ctx, uint64_t seq) {
  const cadence c = cadenceOf();
  int64_t d = c.initial(watcherHealth());
  if (d <= 0) d = c.R;
  // When the first round the gate held off was due; 0 while none waits.
  int64_t yieldingSince = 0;
  if (setRefreshSchedule(d)) {
    for (;;) {
      if (ctx->Wait(d)) break;
      std::vector<std::string> reasons = pressureVerdict();
      if (!reasons.empty()) {
        if (yieldingSince == 0) yieldingSince = base::MonotonicNanos();
        // A machine that is never idle must not hold refreshes off forever. After
        // pressureMaxYield_ the reasons are dropped, which sends this pass on to the lock below.
        if (base::MonotonicNanos() - yieldingSince >= pressureMaxYield_) {
          logf("periodic refresh runs despite system pressure after waiting " +
               base::FormatDuration(pressureMaxYield_) + ": " + base::Join(reasons, ", "));
          reasons.clear();
        }
      }
      if (!reasons.empty()) {
        recordPressureSkip(reasons);
        d = c.pressureRetry(watcherHealth());
      } else if (rebuildMu_.TryLock()) {
        // Reset only once a round really runs. If the lock was taken instead, the time already
        // waited still counts at the next attempt.
        yieldingSince = 0;
        const int64_t start = base::NowNanos();
        const refreshOutcome o = periodicRefresh(ctx);
        const int64_t took = base::NowNanos() - start;
        // Released before the check for cancellation, so that leaving the loop cannot keep the
        // lock.
        rebuildMu_.Unlock();
        if (ctx->Canceled()) break;
        if (o.scanned) platform::ReturnFreeMemory();
        d = nextRefreshDelayFor(o.served, o.changed, took);
      } else {
        d = std::max<int64_t>(c.R / 4, base::kSecond);
      }
      if (!setRefreshSchedule(d)) break;
    }
  }
  base::WriterLock lock(mu_);
  // A stop followed by a new start may have stored another loop's context here; clearing that
  // would leave the new loop impossible to stop.
  if (refreshSeq_ == seq) refreshCancel_.reset();
}

void Server::recordPressureSkip(const std::vector<std::string>& reasons) {
  const std::string text = "system pressure: " + base::Join(reasons, ", ");
  logf("periodic refresh skipped: " + text);
  refreshReport r;
  r.Mode = "pressure";
  r.Reason = text;
  r.At = base::NowNanos();
  base::WriterLock lock(mu_);
  ++refreshSkippedByPressure_;
  lastRefresh_ = r;
}

void Server::recordRefresh(const std::string& mode, const refreshPlan& plan, const std::string& reason,
                           int64_t entries, int64_t took, int64_t added, int64_t removed, bool changed) {
  refreshReport r;
  r.Mode = mode;
  r.Reason = reason;
  r.Scanned = plan.rescan;
  r.Skipped = plan.reuse;
  r.Entries = entries;
  // The duration can be the difference of two clock readings; a negative one is reported as 0.
  r.Took = std::max<int64_t>(took, 0);
  r.At = base::NowNanos();
  r.Added = added;
  r.Removed = removed;
  r.Changed = changed;
  base::WriterLock lock(mu_);
  lastRefresh_ = r;
}

// Runs one round; the caller holds rebuildMu_ throughout. The outcome says whether the index
// changed, whether anything was scanned and whether unwatched roots were served, and the loop
// derives its next delay from it.
Server::refreshOutcome Server::periodicRefresh(const base::ContextPtr& ctx) {
  const int64_t start = base::NowNanos();
  std::vector<std::string> roots, excludes;
  watch::Health health;
  std::shared_ptr<index::Index> ix;
  {
    // Copies everything the plan depends on under one lock, so that roots, coverage and index
    // belong together even if they are replaced during the round.
    base::ReaderLock lock(mu_);
    roots = opt_.Roots;
    excludes = opt_.Excludes;
    health = watch_;
    ix = ix_;
  }
  if (!ix || ctx->Canceled()) return {};
  {
    base::WriterLock lock(mu_);
    ++refreshRounds_;
  }
  const refreshPlan plan = planRefresh(roots, health, !opt_.DisableIncrementalRefresh, ix->Roots());
  const bool served = planServesUnwatched(plan, health);
  if (plan.mode == planMode::None) {
    logf("periodic refresh: " + plan.reason);
    recordRefresh("skipped", plan, plan.reason, 0, base::NowNanos() - start, 0, 0, false);
    return {false, false, served};
  }
  if (plan.mode == planMode::Full) {
    logf("periodic refresh: full rebuild (" + plan.reason + ")");
    const scan::Stats st = rebuildWith(roots, excludes, ctx);
    // A rebuild is reported as a change without comparing, which also resets the idle count.
    recordRefresh("full", plan, plan.reason, st.Entries, st.Took, 0, 0, true);
    return {true, true, served};
  }

  logf(base::StrCat("periodic refresh: rescanning ", plan.rescan.size(), " of ", roots.size(),
                    " root(s); reusing healthy watched root(s): ", base::Join(plan.reuse, ", ")));
  uint64_t gen;
  {
    // While this is set isIndexing() answers true. It is cleared below whatever the rescan
    // returned.
    base::WriterLock lock(mu_);
    scanning_ = true;
  }
  // Taken before the merge; a different generation afterwards is what marks the index dirty and
  // keeps the cadence short.
  gen = ix->Generation();
  rescanResult res = diffRescanRoots(ctx, *ix, plan.rescan);
  {
    base::WriterLock lock(mu_);
    scanning_ = false;
  }
  if (res.err.ok()) {
    const bool changed = ix->Generation() != gen;
    if (changed) {
      noteRescanMeta(*ix, res.stats);
      markDirty();
    }
    logf(base::StrCat("periodic refresh: rescanned ", res.stats.Entries, " entries under ", plan.rescan.size(),
                      " root(s) in ",
                      base::FormatDuration(base::RoundDuration(base::NowNanos() - start, base::kMillisecond)),
                      " (added ", res.added, ", removed ", res.removed, ", changed ", changed ? "true" : "false", ")"));
    recordRefresh("incremental", plan, plan.reason, res.stats.Entries, base::NowNanos() - start, res.added,
                  res.removed, changed);
    emitStats();
    return {changed, true, served};
  }
  // A cancelled round is no failure: it leaves no report and must not set off a full rebuild
  // during shutdown.
  if (ctx->Canceled()) return {};
  logf("incremental refresh failed: " + res.err.message() + "; falling back to a full rebuild");
  const scan::Stats st = rebuildWith(roots, excludes, ctx);
  recordRefresh("full", plan, "incremental scan failed: " + res.err.message(), st.Entries, st.Took, 0, 0, true);
  // The plan was partial but a full rebuild ran, so whether unwatched roots were served is judged
  // again from the coverage.
  return {true, true, coverageServesUnwatched(health)};
}

// Scans one root at a time into a private index and merges the difference, so ix stays searchable
// during the walk. Roots merged before an error or a cancellation stay merged. With keepGoing, a
// root that fails is listed in failed and the rest go on; otherwise the first error ends the
// round.
Server::rescanResult Server::diffRescanRoots(const base::ContextPtr& ctx, index::Index& ix,
                                             const std::vector<std::string>& roots, bool keepGoing,
                                             bool background) {
  rescanResult res;
  if (roots.empty()) return res;
  scanStartEvent(roots);
  std::vector<std::string> excludes;
  {
    base::ReaderLock lock(mu_);
    excludes = opt_.Excludes;
  }
  for (const std::string& root : roots) {
    if (ctx->Canceled()) {
      res.err = ctx->Err();
      return res;
    }
    index::Index fresh(ix.style());
    scan::Options so;
    so.Roots = {root};
    so.Excludes = excludes;
    so.Workers = opt_.ScanWorkers;
    so.IncludeCaches = opt_.IncludeCaches;
    so.Background = background;
    so.ProgressEvery = base::kSecond;
    so.Progress = [this](const scan::Progress& pr) { scanProgressEvent(pr); };
    auto [st, err] = scan::Run(*ctx, fresh, so);
    if (!err.ok()) {
      // Cancellation also makes a scan fail; it has to end the round even with keepGoing, or the
      // root would be listed as broken.
      if (keepGoing && !ctx->Canceled()) {
        res.failed.emplace_back(root, err);
        // Skipping the merge keeps the root's old entries; merging a partial scan would remove
        // whatever it had not reached.
        continue;
      }
      res.err = err;
      return res;
    }
    if (!ix.HasRoot(root)) ix.AddRoot(root);
    const auto [added, removed] = ix.DiffSubtree(root, &fresh);
    // Counts merged roots only, which is how catch-up can log that it rescanned 2 of 3.
    ++res.stats.Roots;
    res.stats.Entries += st.Entries;
    res.stats.Dirs += st.Dirs;
    res.stats.Files += st.Files;
    res.stats.Skipped += st.Skipped;
    res.stats.Errors += st.Errors;
    res.stats.Took += st.Took;
    res.added += added;
    res.removed += removed;
  }
  scanDoneEvent(res.stats.Entries, res.stats.Took / base::kMillisecond);
  return res;
}

void Server::noteRescanMeta(index::Index& ix, const scan::Stats& st) {
  // Read before mu_ is taken, so that the index is not called with the server's lock held.
  const std::vector<std::string> roots = ix.Roots();
  base::WriterLock lock(mu_);
  meta_.Version = opt_.Version;
  meta_.Roots = roots;
  // Without patterns the field stays unset instead of holding an empty list.
  meta_.Excludes.reset();
  if (!opt_.Excludes.empty()) meta_.Excludes = opt_.Excludes;
  meta_.BuiltAt = base::NowNanos();
  meta_.BuiltAtOffset.reset();
  meta_.Stats = st;
}

}  // namespace trawld::server
