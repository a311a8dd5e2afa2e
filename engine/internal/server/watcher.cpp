// Watcher supervision: at most one directory watcher runs; its troubles
// become log lines and "warning" events, and every root it cannot cover is
// handed to the periodic refresh.
#include <algorithm>

#include "base/text.h"
#include "platform/fileinfo.h"
#include "platform/memory.h"
#include "server/server.h"
#include "server/wire.h"

namespace trawld::server {

watch::Health Server::watcherHealth() const {
  base::ReaderLock lock(mu_);
  return watch_;
}

bool Server::startWatcher(const base::ContextPtr& ctx) {
  std::shared_ptr<index::Index> ix;
  std::vector<std::string> roots, excludes;
  {
    base::ReaderLock lock(mu_);
    if (watcher_) return true;
    if (!ix_) return false;
    ix = ix_;
    roots = opt_.Roots;
    excludes = opt_.Excludes;
  }
  auto onError = [this](const base::Error& e) {
    logf("watch: " + e.message());
    warn(e.message());
  };
  // The callbacks and the watcher task start the fallback under the run
  // context: a watcher started by a refresh round outlives that round's
  // loop, whose context may already have ended when the watcher degrades.
  const base::ContextPtr fallbackCtx = runCtx_ ? runCtx_ : ctx;
  auto onDegraded = [this, fallbackCtx](const watch::Health& h) {
    {
      base::WriterLock lock(mu_);
      watch_ = h;
    }
    if (!h.Reason.empty()) {
      logf("watch degraded: " + h.Reason);
      warn("filesystem watching degraded: " + h.Reason);
    }
    startRefreshFallback(fallbackCtx);
  };
  auto created = watch::New(ix, roots, excludes, opt_.IncludeCaches, opt_.WatchMaxDirs, onError, onDegraded);
  if (!created) {
    logf("watch disabled: " + created.error().message());
    warn("filesystem watching unavailable: " + created.error().message());
    return false;
  }
  std::shared_ptr<watch::Watcher> w(std::move(*created));
  const watch::Health h = watch::HealthOf(w.get());
  base::ContextPtr runWith;
  {
    // Another start may have won the race meanwhile: keep the one running.
    bool lost = false;
    {
      base::WriterLock lock(mu_);
      if (watcher_) {
        lost = true;
      } else {
        watcher_ = w;
        watch_ = h;
        runWith = runCtx_ ? runCtx_ : ctx;
      }
    }
    if (lost) {
      (void)w->Close();
      return true;
    }
  }
  spawn([this, w, runWith, fallbackCtx] {
    const base::Error err = w->Run(runWith);
    std::string message = "filesystem watcher stopped";
    if (!err.ok()) message += ": " + err.message();
    bool mine;
    {
      base::WriterLock lock(mu_);
      mine = watcher_ == w;
      if (mine) {
        watcher_.reset();
        // No root is watched now, and status says why, until a root that
        // comes back starts a watcher again.
        watch::Health stopped;
        stopped.Roots = static_cast<int64_t>(opt_.Roots.size());
        stopped.Degraded = true;
        stopped.Reason = message;
        for (const std::string& r : opt_.Roots) stopped.Coverage.push_back({r, false, message, false});
        watch_ = stopped;
      }
    }
    if (!mine || runWith->Canceled()) return;
    logf(message + "; falling back to periodic refresh");
    warn(message);
    startRefreshFallback(fallbackCtx);
  });
  if (h.Degraded) {
    logf(base::StrCat("watching ", h.Watching, " of ", h.Roots, " root(s); ", h.Reason));
  } else {
    logf(base::StrCat("watching ", h.Watching, " root(s)"));
  }
  if (!h.Degraded && h.Watching >= h.Roots) {
    stopRefreshFallback();
  } else {
    startRefreshFallback(ctx);
  }
  return true;
}

void Server::startWatcherAsync(const base::ContextPtr& ctx, bool catchUpAfter) {
  if (!opt_.Watch) return;
  uint64_t gen;
  bool watchRoots = false;
  {
    base::WriterLock lock(mu_);
    if (watchInit_ || watcher_) return;
    watchInit_ = true;
    gen = watchGen_;
    watchRoots = !rootWatchdog_;
    rootWatchdog_ = true;
  }
  if (watchRoots) spawn([this] { watchForReturningRoots(runCtx_); });
  spawn([this, ctx, gen, catchUpAfter] {
    const bool ok = startWatcher(ctx);
    bool stale;
    {
      base::WriterLock lock(mu_);
      watchInit_ = false;
      stale = watchGen_ != gen;
    }
    // A rebuild stopped the watcher while this one was starting: it must
    // not outlive that stop.
    if (stale) stopWatcher();
    if (!ok) startRefreshFallback(ctx);
    platform::ReturnFreeMemory();
    emitStats();
    if (catchUpAfter) catchUp(ctx);
  });
}

void Server::watchForReturningRoots(const base::ContextPtr& ctx) {
  // Unwatched roots seen missing; and those present again for which the
  // watcher was restarted without success (the watcher could not take them
  // for another reason): they are tried again only after going once more.
  std::vector<std::string> gone, tried;
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  while (!ctx->Wait(kRootReturnCheck)) {
    if (isScanning()) continue;
    std::vector<std::string> unwatched;
    {
      base::ReaderLock lock(mu_);
      if (watchInit_) continue;
      if (!watcher_) {
        unwatched = opt_.Roots;
      } else {
        for (const watch::RootCoverage& c : watch_.Coverage) {
          if (!c.Watched && !c.Limited) unwatched.push_back(c.Path);
        }
      }
    }
    std::vector<std::string> nowGone, nowTried, back;
    for (const std::string& root : unwatched) {
      const auto st = platform::Stat(root);
      if (!st || !st->IsDir()) {
        nowGone.push_back(root);
      } else if (has(gone, root) || !has(tried, root)) {
        back.push_back(root);
        nowTried.push_back(root);
      } else {
        nowTried.push_back(root);
      }
    }
    gone = std::move(nowGone);
    tried = std::move(nowTried);
    if (back.empty()) continue;
    logf("watching " + base::Join(back, ", ") + " again, after a catch-up rescan");
    stopWatcher();
    startWatcherAsync(ctx, true);
  }
}

void Server::stopWatcher() {
  std::shared_ptr<watch::Watcher> w;
  {
    base::WriterLock lock(mu_);
    w.swap(watcher_);
    watch_ = watch::Health{};
    ++watchGen_;
  }
  if (w) (void)w->Close();
}

}  // namespace trawld::server
