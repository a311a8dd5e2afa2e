// Catching up: an index loaded from the state directory misses whatever
// changed while the service was stopped (or after its last save, before a
// kill), and a first scan misses what changed during its walk before the
// watcher was armed. One round after the start (and after a root's return)
// rescans each root into a private index and merges it with the subtree
// diff, while the watcher, started first, keeps recording what changes
// during the round.
#include <algorithm>

#include "base/gotime.h"
#include "base/text.h"
#include "platform/memory.h"
#include "server/server.h"

namespace trawld::server {

namespace {

// How often it looks again for the rebuild lock held by a rebuild or a
// refresh round.
constexpr int64_t kCatchUpLockRetry = base::kSecond;

}  // namespace

bool Server::isIndexing() const {
  base::ReaderLock lock(mu_);
  // A round that has yet to run still means the index may be behind.
  return scanning_ || catchUp_.State == "running" || catchUp_.State == "pending";
}

void Server::stopCatchUp() {
  base::ContextPtr c;
  {
    base::WriterLock lock(mu_);
    catchUpStopped_ = true;
    c = catchUpCancel_;
  }
  if (c) c->Cancel();
  // A round that was editing finishes its step first.
  base::MutexLock wait(catchUpMu_);
}

void Server::catchUp(const base::ContextPtr& parent) {
  // Its own context, so that shutdown can stop it before the final save:
  // no edit of the round may land after that save.
  const base::ContextPtr ctx = base::Context::WithCancel(parent);
  {
    base::WriterLock lock(mu_);
    if (catchUpStopped_) return;
    catchUpCancel_ = ctx;
  }
  struct release {
    Server* s;
    ~release() {
      base::WriterLock lock(s->mu_);
      s->catchUpCancel_.reset();
    }
  } releaseOnReturn{this};
  auto setState = [this](const std::string& state) {
    base::WriterLock lock(mu_);
    catchUp_.State = state;
  };
  const std::shared_ptr<index::Index> ix = current();
  const int64_t waitStart = base::MonotonicNanos();
  bool toldPressure = false;
  for (;;) {
    if (ctx->Canceled()) return;
    if (current() != ix) {
      // A rebuild adopted a freshly scanned index meanwhile.
      logf("catch-up skipped: the index was rebuilt");
      setState("skipped");
      return;
    }
    const std::vector<std::string> reasons = pressureVerdict();
    if (!reasons.empty() && base::MonotonicNanos() - waitStart < catchUpMaxYield_) {
      if (!toldPressure) {
        logf("catch-up postponed: system pressure: " + base::Join(reasons, "; "));
        toldPressure = true;
      }
      if (ctx->Wait(cadenceOf().pressureRetry(watcherHealth()))) return;
      continue;
    }
    if (rebuildMu_.TryLock()) break;
    if (ctx->Wait(kCatchUpLockRetry)) return;
  }
  base::MutexLock editing(catchUpMu_);

  std::vector<std::string> roots;
  std::shared_ptr<watch::Watcher> w;
  {
    base::WriterLock lock(mu_);
    roots = opt_.Roots;
    w = watcher_;
    catchUp_.State = "running";
  }
  logf(base::StrCat("catch-up: rescanning ", roots.size(), " root(s) to find changes the index has missed"));
  const int64_t start = base::NowNanos();
  // The rescan sees each directory at one moment; a change the watcher
  // applies after that moment would be undone by the merge, so the
  // watcher notes what it touches and applies it again afterwards.
  if (w) w->StartRecording();
  const uint64_t gen = ix->Generation();
  // The machine should barely notice the round: the scan's walker threads
  // run at background priority. This thread does not: it holds the index's
  // lock while it merges, and searches must not wait on a thread the
  // system lets starve.
  const rescanResult res = diffRescanRoots(ctx, *ix, roots, true, true);
  for (const auto& [root, err] : res.failed) logf("catch-up of " + root + " failed: " + err.message());
  const int64_t replayed = w ? w->ReplayRecorded() : 0;
  rebuildMu_.Unlock();
  const int64_t took = base::NowNanos() - start;
  const bool canceled = ctx->Canceled();
  const bool changed = ix->Generation() != gen;
  if (changed && !canceled) {
    noteRescanMeta(*ix, res.stats);
    markDirty();
  }
  {
    base::WriterLock lock(mu_);
    catchUp_.State = canceled ? "canceled" : !res.failed.empty() ? "failed" : "done";
    catchUp_.Added = res.added;
    catchUp_.Removed = res.removed;
    catchUp_.Took = took;
  }
  if (canceled) return;
  logf(base::StrCat("catch-up: rescanned ", res.stats.Entries, " entries under ", res.stats.Roots, " of ", roots.size(),
                    " root(s) in ", base::FormatDuration(base::RoundDuration(took, base::kMillisecond)), " (added ",
                    res.added, ", removed ", res.removed, ", rechecked ", replayed, " watched change(s))"));
  platform::ReturnFreeMemory();
  emitStats();
}

}  // namespace trawld::server
