// The parallel directory walk. A pool of workers takes directories from a
// bounded queue; a thread that finds the queue full visits the directory
// itself, so nobody ever waits to hand work on. Each directory costs one
// listing, one lookup of its record and one batch insertion.
#include "scan/scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/gotime.h"
#include "base/mutex.h"
#include "index/index.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/system.h"
#include "scan/excl.h"
#include "scan/usn_scan.h"

namespace trawld::scan {

namespace {

constexpr int64_t kDefaultProgressEvery = 250'000'000;  // 250 ms
constexpr int64_t kMaxWorkers = 16;
constexpr size_t kQueueSlotsPerWorker = 8;

index::FileInfo infoOf(const platform::FileStat& st) { return index::FileInfo{st.size, st.mtime, st.mode}; }

// Serialises progress reports and holds them to one per interval.
class progressReporter {
 public:
  progressReporter(std::function<void(const Progress&)> fn, int64_t every)
      : fn_(std::move(fn)), every_(every > 0 ? every : kDefaultProgressEvery), last_(base::MonotonicNanos()) {
    lastSeen_.store(last_, std::memory_order_relaxed);
  }

  void report(const std::string& current, int64_t entries, int64_t dirs) {
    if (!fn_) return;
    // Most directories are visited well inside an interval: a lock-free
    // look at the last report spares them the mutex.
    const int64_t now = base::MonotonicNanos();
    if (now - lastSeen_.load(std::memory_order_relaxed) < every_) return;
    base::MutexLock lock(mu_);
    if (now - last_ < every_) return;
    last_ = now;
    lastSeen_.store(now, std::memory_order_relaxed);
    fn_(Progress{"", entries, dirs, current});
  }

  void finish(int64_t entries, int64_t dirs) {
    if (!fn_) return;
    base::MutexLock lock(mu_);
    fn_(Progress{"", entries, dirs, ""});
  }

 private:
  const std::function<void(const Progress&)> fn_;
  const int64_t every_;
  base::Mutex mu_;
  int64_t last_ GUARDED_BY(mu_);
  std::atomic<int64_t> lastSeen_{0};
};

// A bounded queue of directory paths. Producers never wait: a full queue
// refuses the path and the producer visits it itself. The pending count
// (directories queued or being visited) lives beside it, so that the
// walk's end is seen under the same lock that wakes the workers.
class dirQueue {
 public:
  explicit dirQueue(size_t capacity) : slots_(capacity) {}

  // Counts a directory as pending before it is offered or visited.
  void addPending() {
    std::lock_guard<std::mutex> lock(mu_);
    ++pending_;
  }

  // Marks a pending directory done; the last one wakes the waiter.
  void donePending() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--pending_ == 0) idle_.notify_all();
  }

  // Moves `path` into the queue unless it is full.
  bool tryPush(std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_ == slots_.size()) return false;
      slots_[(head_ + count_) % slots_.size()] = std::move(path);
      ++count_;
    }
    ready_.notify_one();
    return true;
  }

  // Takes the next path; false once the queue is closed and empty.
  bool pop(std::string* out) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return count_ > 0 || closed_; });
    if (count_ == 0) return false;
    *out = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return true;
  }

  // Waits until nothing is pending, then closes the queue.
  void waitIdleAndClose() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      idle_.wait(lock, [&] { return pending_ == 0; });
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mu_;  // standard type: the condition variables need it
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::vector<std::string> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  int64_t pending_ = 0;
  bool closed_ = false;
};

class walker {
 public:
  walker(const base::Context& ctx, index::Index& ix, const Options& opts, const Excluder& ex, int64_t workers)
      : ctx_(ctx),
        ix_(ix),
        opts_(opts),
        ex_(ex),
        sep_(platform::Separator(ix.style())),
        queue_(static_cast<size_t>(workers) * kQueueSlotsPerWorker),
        progress_(opts.Progress, opts.ProgressEvery) {}

  // Walks the validated roots with `workers` threads besides the caller.
  void run(const std::vector<std::string>& roots, int64_t workers) {
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(workers));
    for (int64_t i = 0; i < workers; ++i) {
      pool.emplace_back([this] {
        // Only the walker threads, which end with the walk: the caller goes
        // on to work under locks others wait for, and a thread may not be
        // allowed its priority back.
        std::optional<platform::BackgroundScope> background;
        if (opts_.Background) background.emplace();
        work();
      });
    }

    scratch sc;
    for (const std::string& root : roots) {
      if (ctx_.Canceled()) break;
      auto info = platform::Stat(root);
      if (!info) {
        errors_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      ix_.AddRoot(root);
      ix_.AddPathFRN(root, infoOf(*info), 0);
      entries_.fetch_add(1, std::memory_order_relaxed);
      dirs_.fetch_add(1, std::memory_order_relaxed);
      std::string dir = root;
      offer(dir, sc);
    }

    queue_.waitIdleAndClose();
    for (std::thread& t : pool) t.join();
  }

  Stats stats() const {
    Stats s;
    s.Entries = entries_.load();
    s.Dirs = dirs_.load();
    s.Files = files_.load();
    s.Skipped = skipped_.load();
    s.Errors = errors_.load();
    return s;
  }

  void finish() { progress_.finish(entries_.load(), dirs_.load()); }

 private:
  // What a thread reuses from one directory to the next. A directory's
  // visit is done with all of it before it descends, so a nested visit on
  // the same thread may reuse it too.
  struct scratch {
    platform::DirListing listing;
    index::ChildBatch batch;
    std::string path;
  };

  void work() {
    scratch sc;  // one per thread
    std::string dir;
    while (queue_.pop(&dir)) {
      visit(dir, sc);
      queue_.donePending();
    }
  }

  // Hands a directory to the pool, or visits it at once when the queue is
  // full.
  void offer(std::string& dir, scratch& sc) {
    queue_.addPending();
    if (queue_.tryPush(dir)) return;
    visit(dir, sc);
    queue_.donePending();
  }

  void visit(const std::string& dir, scratch& sc) {
    if (ctx_.Canceled()) return;
    platform::DirListing& listing = sc.listing;
    if (!listing.Read(dir).ok()) {
      errors_.fetch_add(1, std::memory_order_relaxed);
      progress_.report(dir, entries_.load(std::memory_order_relaxed), dirs_.load(std::memory_order_relaxed));
      return;
    }

    const Excluder::DirScope scope = ex_.ScopeOf(dir);
    index::ChildBatch& batch = sc.batch;
    batch.Clear();
    // Each entry's path is built in one reused buffer: only directories,
    // which are descended, keep theirs.
    std::string& full = sc.path;
    full.assign(dir);
    if (dir.empty() || !platform::IsSeparator(ix_.style(), dir.back())) full.push_back(sep_);
    const size_t prefixLen = full.size();
    std::vector<std::string> subdirs;
    // Counted here and published once per directory: the workers would
    // otherwise contend for the counters' cache line on every entry.
    int64_t entries = 0, dirs = 0, files = 0, skipped = 0, errors = 0;
    constexpr size_t kCancelEvery = 64;
    for (size_t i = 0; i < listing.size(); ++i) {
      if (i % kCancelEvery == kCancelEvery - 1 && ctx_.Canceled()) break;
      const std::string_view name = listing.name(i);
      full.resize(prefixLen);
      full.append(name);

      platform::EntryType type = listing.type(i);
      std::optional<base::Result<platform::FileStat>> info;
      if (type == platform::EntryType::Unknown) {
        // The file system did not say what the entry is: ask it.
        info.emplace(listing.Lstat(i));
        if (info->has_value()) {
          const platform::FileStat& st = **info;
          type = st.IsSymlink() ? platform::EntryType::Symlink
                 : st.IsDir()   ? platform::EntryType::Dir
                                : platform::EntryType::File;
        }
      }
      const bool isDir = type == platform::EntryType::Dir;
      if (ex_.SkipIn(scope, full, name, isDir)) {
        ++skipped;
        continue;
      }
      ++entries;
      ++(isDir ? dirs : files);

      if (!info) info.emplace(listing.Lstat(i));
      if (!info->has_value()) {
        // A link we were not asked to follow is not worth an error.
        if (type != platform::EntryType::Symlink || opts_.FollowSymlinks) ++errors;
        continue;
      }
      const index::FileInfo fi = infoOf(**info);
      batch.Add(name, fi);
      // Directories are descended by their own information: a link to a
      // directory carries the link bit, never the directory bit.
      if ((fi.Mode & platform::kModeDir) != 0) subdirs.push_back(full);
    }
    listing.Close();
    entries_.fetch_add(entries, std::memory_order_relaxed);
    dirs_.fetch_add(dirs, std::memory_order_relaxed);
    files_.fetch_add(files, std::memory_order_relaxed);
    if (skipped != 0) skipped_.fetch_add(skipped, std::memory_order_relaxed);
    if (errors != 0) errors_.fetch_add(errors, std::memory_order_relaxed);

    if (!batch.empty()) {
      const auto [id, found] = ix_.Lookup(dir);
      if (found) {
        ix_.AddChildren(id, dir, batch);
      } else {
        std::vector<index::AddItem> items;
        items.reserve(batch.size());
        for (size_t i = 0; i < batch.size(); ++i) {
          full.resize(prefixLen);
          full.append(batch.Name(i));
          items.push_back(index::AddItem{full, batch.Entries[i].Info, 0});
        }
        ix_.AddBatch(items);
      }
    }
    progress_.report(dir, entries_.load(std::memory_order_relaxed), dirs_.load(std::memory_order_relaxed));

    for (std::string& sub : subdirs) {
      if (ctx_.Canceled()) break;
      offer(sub, sc);
    }
  }

  const base::Context& ctx_;
  index::Index& ix_;
  const Options& opts_;
  const Excluder& ex_;
  const char sep_;
  dirQueue queue_;
  progressReporter progress_;
  std::atomic<int64_t> entries_{0};
  std::atomic<int64_t> dirs_{0};
  std::atomic<int64_t> files_{0};
  std::atomic<int64_t> skipped_{0};
  std::atomic<int64_t> errors_{0};
};

}  // namespace

base::Error CheckRoots(const std::vector<std::string>& roots) {
  for (const std::string& r : roots) {
    if (base::Error err = platform::CheckPath(r); !err.ok()) return base::Error::Wrap("invalid root", err);
  }
  return base::Error();
}

std::pair<Stats, base::Error> Run(const base::Context& ctx, index::Index& ix, const Options& opts) {
  const int64_t start = base::MonotonicNanos();
  const platform::PathStyle style = ix.style();

  std::vector<std::string> roots;
  for (const std::string& r : opts.Roots) {
    auto abs = platform::Abs(style, r);
    if (!abs) continue;
    auto info = platform::Stat(*abs);
    if (!info || !info->IsDir()) continue;
    std::string clean = platform::Clean(style, *abs);
    // A root given twice is walked once: the index holds its entries once,
    // and the counts say what it holds.
    const bool seen = std::any_of(roots.begin(), roots.end(),
                                  [&](const std::string& r) { return index::pathsEqual(style, r, clean); });
    if (!seen) roots.push_back(std::move(clean));
  }
  if (roots.empty()) return {Stats{}, base::Error::Of(kErrNoReadableRoot)};

  const std::shared_ptr<const Excluder> ex = NewExcluder(opts.Excludes, opts.IncludeCaches);

  if (opts.WindowsUSN) {
    usnAttempt attempt = tryUSNScan(ctx, ix, roots, ex, opts);
    if (attempt.done) return {attempt.stats, ctx.Err()};
    if (!attempt.err.ok() && opts.Warn) opts.Warn(attempt.err);
  }

  int64_t workers = opts.Workers > 0 ? opts.Workers : platform::NumCPU();
  workers = std::clamp<int64_t>(workers, 1, kMaxWorkers);

  walker w(ctx, ix, opts, *ex, workers);
  w.run(roots, workers);

  Stats s = w.stats();
  s.Roots = static_cast<int64_t>(roots.size());
  s.Workers = workers;
  s.USN = false;
  s.Took = base::MonotonicNanos() - start;
  w.finish();
  return {s, ctx.Err()};
}

}  // namespace trawld::scan
