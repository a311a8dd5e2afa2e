// The Linux watcher: one inotify instance and one thread per root, and one
// watch per directory (inotify does not watch subtrees). A shared cap and
// the kernel's own watch limit bound the directories watched; a root that
// could not be watched in full is reported limited, and the service's
// periodic refresh covers it. inotify reports an entry made, deleted or
// moved only as an event about the entry, so after each read the records
// of the directories that changed are refreshed as well.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/gotime.h"
#include "base/text.h"
#include "platform/fileinfo.h"
#include "platform/system.h"
#include "watch/core.h"

namespace trawld::watch {

namespace {

constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                              IN_EXCL_UNLINK;
constexpr size_t kReadBuffer = 64 * 1024;

std::string joinPath(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool under(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  const std::string prefix = dir == "/" ? dir : dir + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// One root: its inotify instance and the map between watches and paths.
// Only the root's own thread touches the maps once Run has started.
struct rootWatch {
  std::string root;
  int fd = -1;
  int rootWd = -1;
  std::unordered_map<int, std::string> wdPath;
  std::map<std::string, int> pathWd;  // ordered, so a subtree is one range
  std::atomic<bool> limited{false};
  std::atomic<bool> running{false};
  // Guards the maps while several threads set up the root's watches; after
  // that only the root's own thread uses them.
  std::mutex mapMu;

  ~rootWatch() {
    if (fd >= 0) ::close(fd);
  }
};

class inotifyWatcher final : public Watcher, public HealthReporter, public core {
 public:
  inotifyWatcher(std::shared_ptr<index::Index> ix, std::vector<std::string> roots,
                 std::shared_ptr<const scan::Excluder> ex, int64_t maxDirs, ErrorFunc onError, DegradedFunc onDegraded)
      : core(std::move(ix), std::move(roots), std::move(ex), std::move(onError), std::move(onDegraded)),
        limit_(maxDirs > 0 ? maxDirs : kDefaultMaxDirs) {}

  ~inotifyWatcher() override {
    (void)Close();
    if (wake_ >= 0) ::close(wake_);
  }

  // Opens the instances and watches; false when no root is watched at all.
  base::Error open() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return platform::PathError("eventfd", "", errno);
    base::Error first;
    for (const std::string& r : roots_) {
      auto w = std::make_unique<rootWatch>();
      w->root = r;
      w->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      base::Error err;
      if (w->fd < 0) {
        err = platform::PathError("inotify_init", r, errno);
      } else {
        w->rootWd = ::inotify_add_watch(w->fd, r.c_str(), kDirMask);
        if (w->rootWd < 0) err = platform::PathError("inotify_add_watch", r, errno);
      }
      if (!err.ok()) {
        reportError(base::Error::Wrap("watch " + r, err));
        markDegraded(base::StrCat("root ", r, " could not be opened: ", err.message()));
        if (first.ok()) first = err;
        continue;
      }
      track(*w, w->rootWd, r);
      watchRoot(*w);
      if (w->limited) {
        markDegraded(base::StrCat("root ", r, ": directory watch limit reached (", limit_,
                                  "); the rest is left to the periodic refresh"));
      }
      base::MutexLock lock(mu_);
      watched_.push_back(std::move(w));
    }
    base::MutexLock lock(mu_);
    if (watched_.empty()) return base::Error::Wrap("inotify: no root could be watched", first);
    return base::Error();
  }

  void StartRecording() override { startRecording(); }
  int64_t ReplayRecorded() override { return replayRecorded(); }

  base::Error Close() override {
    std::vector<std::unique_ptr<rootWatch>> gone;
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::Error();
      closed_ = true;
      gone.swap(watched_);
    }
    // Wake every blocked poll; the loops see the closed flag and end. The
    // instances are closed once their loops have let go of them.
    const uint64_t one = 1;
    if (wake_ >= 0) (void)::write(wake_, &one, sizeof(one));
    {
      std::unique_lock<std::mutex> lock(retireMu_);
      retireCv_.wait(lock, [&] {
        for (const auto& w : gone) {
          if (w->running.load()) return false;
        }
        return true;
      });
    }
    for (auto& w : gone) dirs_.fetch_sub(static_cast<int64_t>(w->wdPath.size()));
    return base::Error();
  }

  base::Error Run(const base::ContextPtr& ctx) override {
    std::vector<rootLoop> loops;
    {
      base::MutexLock lock(mu_);
      for (auto& w : watched_) {
        w->running.store(true);
        rootWatch* rw = w.get();
        loops.push_back(rootLoop{rw->root, [this, &ctx, rw] {
                                   base::Error err = readLoop(ctx, *rw);
                                   {
                                     // From here on Close may free the root's state.
                                     std::lock_guard<std::mutex> lock(retireMu_);
                                     rw->running.store(false);
                                   }
                                   retireCv_.notify_all();
                                   return err;
                                 }});
      }
    }
    // Cancellation closes the watcher, which wakes the loops.
    const uint64_t cb = ctx->OnCancel([this] { wakeAll(); });
    base::Error err = runRootLoops(ctx, loops);
    ctx->RemoveCallback(cb);
    if (ctx->Canceled()) (void)Close();
    return err;
  }

  watch::Health Health() const override {
    base::MutexLock lock(mu_);
    return healthLocked();
  }

 protected:
  watch::Health healthLocked() const override REQUIRES(mu_) {
    watch::Health h;
    h.Roots = static_cast<int64_t>(roots_.size());
    h.Limit = limit_;
    for (const std::string& r : roots_) {
      RootCoverage c;
      c.Path = r;
      const rootWatch* w = nullptr;
      for (const auto& x : watched_) {
        if (x->root == r && w == nullptr) w = x.get();
      }
      if (w == nullptr) {
        c.Reason = "no inotify watch for this root";
      } else if (w->limited.load()) {
        c.Limited = true;
        c.Reason = "directory watch limit reached";
        h.Limited = true;
      } else {
        c.Watched = true;
        ++h.Watching;
      }
      h.Coverage.push_back(std::move(c));
    }
    h.Dirs = dirs_.load();
    h.Degraded = degraded_ || h.Watching < h.Roots;
    h.Reason = base::Join(reasons_, "; ");
    return h;
  }

 private:
  void wakeAll() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)::write(wake_, &one, sizeof(one));
  }

  bool isClosed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }

  // Maps a watch to its directory. `reserved`: the caller already counted
  // the directory against the cap.
  void track(rootWatch& w, int wd, const std::string& path, bool reserved = false) {
    std::lock_guard<std::mutex> lock(w.mapMu);
    auto it = w.wdPath.find(wd);
    if (it != w.wdPath.end()) {
      w.pathWd.erase(it->second);  // the same directory under a new name
      if (reserved) dirs_.fetch_sub(1);
    } else if (!reserved) {
      dirs_.fetch_add(1);
    }
    w.wdPath[wd] = path;
    w.pathWd[path] = wd;
  }

  // Watches `dir` unless the cap or the kernel's limit says no, which marks
  // the root limited. The cap is claimed before the watch is made, so that
  // threads setting up watches together never pass it.
  bool addWatch(rootWatch& w, const std::string& dir) {
    {
      std::lock_guard<std::mutex> lock(w.mapMu);
      if (w.pathWd.count(dir) != 0) return true;
    }
    if (dirs_.fetch_add(1) >= limit_) {
      dirs_.fetch_sub(1);
      w.limited.store(true);
      return false;
    }
    const int wd = ::inotify_add_watch(w.fd, dir.c_str(), kDirMask);
    if (wd < 0) {
      dirs_.fetch_sub(1);
      if (errno == ENOSPC) w.limited.store(true);
      return false;
    }
    track(w, wd, dir, /*reserved=*/true);
    return true;
  }

  // The subdirectories of `dir` that the exclusion rules keep. One listing,
  // whose entry types spare a stat; it is closed before the caller
  // descends, so deep trees hold one descriptor.
  std::vector<std::string> subdirsOf(const std::string& dir) {
    std::vector<std::string> out;
    platform::DirListing listing;
    if (!listing.Read(dir).ok()) return out;
    for (size_t i = 0; i < listing.size(); ++i) {
      bool isDir = listing.type(i) == platform::EntryType::Dir;
      if (listing.type(i) == platform::EntryType::Unknown) {
        auto st = listing.Lstat(i);
        isDir = st && st->IsDir();
      }
      if (!isDir) continue;
      std::string child = joinPath(dir, listing.name(i));
      if (!scan::SkipAnySegment(excluder(), child)) out.push_back(std::move(child));
    }
    return out;
  }

  // Watches every directory below `top` that the exclusion rules keep.
  void watchTree(rootWatch& w, const std::string& top, bool includeTop) {
    if (includeTop && !addWatch(w, top)) return;
    for (const std::string& child : subdirsOf(top)) watchTree(w, child, true);
  }

  // watchTree for a whole root, its top-level subtrees shared among a few
  // threads: setting up watches is mostly system calls, which run in
  // parallel.
  void watchRoot(rootWatch& w) {
    const std::vector<std::string> tops = subdirsOf(w.root);
    const size_t threads = std::min<size_t>({static_cast<size_t>(platform::NumCPU()), 4, tops.size()});
    if (threads <= 1) {
      for (const std::string& t : tops) watchTree(w, t, true);
      return;
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < tops.size();) watchTree(w, tops[i], true);
    };
    std::vector<std::thread> pool;
    for (size_t k = 1; k < threads; ++k) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
  }

  // Drops the watches of `dir` and everything below it.
  void unwatchTree(rootWatch& w, const std::string& dir, bool removeFromKernel) {
    for (auto it = w.pathWd.lower_bound(dir); it != w.pathWd.end() && under(it->first, dir);) {
      if (removeFromKernel) ::inotify_rm_watch(w.fd, it->second);
      w.wdPath.erase(it->second);
      dirs_.fetch_sub(1);
      it = w.pathWd.erase(it);
    }
  }

  // A directory renamed within the root keeps its watches; only their
  // paths change.
  void renameTree(rootWatch& w, const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = w.pathWd.lower_bound(from); it != w.pathWd.end() && under(it->first, from);) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = w.pathWd.erase(it);
    }
    for (auto& [p, wd] : moved) {
      w.pathWd[p] = wd;
      w.wdPath[wd] = p;
    }
  }

  static removed kindOf(bool isDir) { return isDir ? removed::dir : removed::notDir; }

  void upsertTree(rootWatch& w, const std::string& path) {
    if (scan::SkipAnySegment(excluder(), path)) return;
    upsert(path);
    auto st = platform::Lstat(path);
    if (st && st->IsDir()) addTree(path, [&](const std::string& dir) { addWatch(w, dir); });
  }

  // `isDir`: the event said the path was a directory (inotify always says).
  void removeTree(rootWatch& w, const std::string& path, bool isDir) {
    removePath(path, kindOf(isDir));
    unwatchTree(w, path, true);
  }

  // Refreshes a directory's own record after entries came or went in it,
  // which inotify reports only as events about the entries; adding one is
  // the tree adds' job.
  void refreshChangedDir(rootWatch& w, const std::string& dir) {
    if (!under(dir, w.root) || scan::SkipAnySegment(excluder(), dir)) return;
    refreshDir(dir, dir == w.root);
  }

  // Changes were dropped: the root is walked afresh (watching every
  // directory met) and merged, removals included.
  void rescan(rootWatch& w) {
    resync(w.root, [&](const std::string& dir) { addWatch(w, dir); });
  }

  // Applies what the kernel has queued for the root, without waiting: a
  // stopping loop does it on its way out, so that the save that follows a
  // stop holds every change made before it (a large removal right before
  // a shutdown). Bounded in time, should the changes never end.
  void drainQueued(rootWatch& w, std::vector<char>& buf) {
    const int64_t until = base::MonotonicNanos() + 2 * base::kSecond;
    while (base::MonotonicNanos() < until) {
      const ssize_t n = ::read(w.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (!handleEvents(w, std::string_view(buf.data(), static_cast<size_t>(n))).ok()) return;
    }
  }

  base::Error readLoop(const base::ContextPtr& ctx, rootWatch& w) {
    std::vector<char> buf(kReadBuffer);
    for (;;) {
      if (ctx->Canceled()) {
        drainQueued(w, buf);
        return ctx->Err();
      }
      if (isClosed()) {
        drainQueued(w, buf);
        return base::Error();
      }
      struct pollfd fds[2] = {{w.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        const base::Error err = base::Error::Wrap("inotify(" + w.root + ")", platform::PathError("poll", w.root, errno));
        reportError(err);
        return err;
      }
      if (fds[1].revents != 0) continue;  // woken: closed or cancelled
      const ssize_t n = ::read(w.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        const base::Error err = base::Error::Wrap("inotify(" + w.root + ")", platform::PathError("read", w.root, errno));
        reportError(err);
        return err;
      }
      if (base::Error err = handleEvents(w, std::string_view(buf.data(), static_cast<size_t>(n))); !err.ok()) {
        reportError(err);
        return err;
      }
    }
  }

  // Applies one read's worth of events. Fails when the root itself went
  // away (deleted, moved or unmounted).
  base::Error handleEvents(rootWatch& w, std::string_view events) {
    // A move out of a watched directory and the move into another arrive
    // as a pair sharing a cookie; a half left over at the end went out of
    // (or came into) the root.
    struct movedFrom {
      uint32_t cookie;
      std::string path;
      bool isDir;
    };
    std::vector<movedFrom> pendingFrom;
    // The watches of directories that gained or lost entries; each is
    // refreshed once after the whole read, however many events it had.
    std::vector<int> changedDirs;
    // Directories deleted in this read, removed from the index together
    // (one pass over the records) before anything is added: a deleted tree
    // reports one deletion per directory, bottom up, and each alone would
    // be a pass. Removals commute, so only additions must wait for them.
    std::vector<std::string> goneDirs;
    auto removeGoneDirs = [&] {
      removeDirs(goneDirs);
      goneDirs.clear();
    };
    bool rootGone = false;
    for (size_t off = 0; off + sizeof(inotify_event) <= events.size();) {
      inotify_event ev;
      std::memcpy(&ev, events.data() + off, sizeof(ev));
      const std::string_view name(events.data() + off + sizeof(ev), strnlen(events.data() + off + sizeof(ev), ev.len));
      off += sizeof(ev) + ev.len;

      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        removeGoneDirs();
        rescan(w);
        continue;
      }
      const auto dirIt = w.wdPath.find(ev.wd);
      if (dirIt == w.wdPath.end()) continue;
      const std::string dir = dirIt->second;
      const std::string path = joinPath(dir, name);
      if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0 && name.empty()) {
        if (ev.wd == w.rootWd) {
          rootGone = true;
        } else if ((ev.mask & IN_IGNORED) != 0) {
          // The kernel dropped this directory's watch (it was deleted).
          w.wdPath.erase(ev.wd);
          if (auto p = w.pathWd.find(dir); p != w.pathWd.end() && p->second == ev.wd) w.pathWd.erase(p);
          dirs_.fetch_sub(1);
        }
        continue;
      }
      if ((ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0 && !name.empty() &&
          (changedDirs.empty() || changedDirs.back() != ev.wd)) {
        changedDirs.push_back(ev.wd);
      }
      if ((ev.mask & IN_MOVED_FROM) != 0) {
        pendingFrom.push_back({ev.cookie, path, (ev.mask & IN_ISDIR) != 0});
        continue;
      }
      if ((ev.mask & IN_MOVED_TO) != 0) {
        std::string from;
        for (auto it = pendingFrom.begin(); it != pendingFrom.end(); ++it) {
          if (it->cookie == ev.cookie) {
            from = std::move(it->path);
            pendingFrom.erase(it);
            break;
          }
        }
        if (!from.empty()) {
          // The new name is added as a tree below; everything under the
          // old one goes, anchored entries included.
          removeGoneDirs();
          removePath(from, kindOf((ev.mask & IN_ISDIR) != 0));
          if (scan::SkipAnySegment(excluder(), path)) {
            unwatchTree(w, from, true);
          } else {
            renameTree(w, from, path);
          }
        }
        removeGoneDirs();
        upsertTree(w, path);
        continue;
      }
      if ((ev.mask & IN_DELETE) != 0) {
        if ((ev.mask & IN_ISDIR) != 0) {
          goneDirs.push_back(path);
          unwatchTree(w, path, true);
        } else {
          removeTree(w, path, false);
        }
        continue;
      }
      if ((ev.mask & (IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) != 0) {
        removeGoneDirs();
        if (name.empty()) {
          // The watched directory's own attributes changed.
          if (!scan::SkipAnySegment(excluder(), path)) upsert(path);
        } else if ((ev.mask & IN_ISDIR) != 0 && (ev.mask & IN_CREATE) != 0) {
          upsertTree(w, path);
        } else if (!scan::SkipAnySegment(excluder(), path)) {
          upsert(path);
        }
      }
    }
    removeGoneDirs();
    for (const movedFrom& m : pendingFrom) removeTree(w, m.path, m.isDir);
    // By watch, so a directory renamed in this read is refreshed under its
    // new name, and one whose watch went is skipped.
    std::sort(changedDirs.begin(), changedDirs.end());
    changedDirs.erase(std::unique(changedDirs.begin(), changedDirs.end()), changedDirs.end());
    for (const int wd : changedDirs) {
      if (const auto it = w.wdPath.find(wd); it != w.wdPath.end()) refreshChangedDir(w, it->second);
    }
    if (rootGone) {
      return base::Error::New("inotify(" + w.root + "): the root directory was removed, moved or unmounted");
    }
    return base::Error();
  }

  size_t dropRootLocked(const std::string& root) override REQUIRES(mu_) {
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
      if ((*it)->root == root) {
        dirs_.fetch_sub(static_cast<int64_t>((*it)->wdPath.size()));
        retired_.push_back(std::move(*it));
        watched_.erase(it);
        break;
      }
    }
    return watched_.size();
  }

  const int64_t limit_;
  int wake_ = -1;
  std::atomic<int64_t> dirs_{0};
  std::vector<std::unique_ptr<rootWatch>> watched_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<rootWatch>> retired_ GUARDED_BY(mu_);  // stopped roots, freed with the watcher
  std::mutex retireMu_;  // with retireCv_: Close waits for running loops
  std::condition_variable retireCv_;
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> New(std::shared_ptr<index::Index> ix, const std::vector<std::string>& roots,
                                           const std::vector<std::string>& excludes, bool includeCaches,
                                           int64_t maxDirs, ErrorFunc onError, DegradedFunc onDegraded) {
  auto w = std::make_unique<inotifyWatcher>(std::move(ix), roots, scan::NewExcluder(excludes, includeCaches), maxDirs,
                                            std::move(onError), std::move(onDegraded));
  RETURN_IF_ERROR(w->open());
  return std::unique_ptr<Watcher>(std::move(w));
}

}  // namespace trawld::watch
