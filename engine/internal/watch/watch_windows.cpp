// The Windows watcher: one directory handle and one thread per root, each
// blocked in a synchronous ReadDirectoryChangesW call that watches the
// whole subtree. The notification buffers are decoded by the shared
// HandleNotifyBuffer; what a call's outcome means (apply, rescan after
// dropped changes, stop, fail) is the portable DecideRead.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/fileinfo.h"
#include "platform/win32_windows.h"
#include "watch/core.h"

namespace trawld::watch {

namespace {

static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(kErrorOperationAborted == ERROR_OPERATION_ABORTED);
static_assert(kErrorIOPending == ERROR_IO_PENDING);
static_assert(kErrorNotifyEnumDir == ERROR_NOTIFY_ENUM_DIR);

constexpr DWORD kBufferSize = 131072;
// FILE_NOTIFY_CHANGE_FILE_NAME | DIR_NAME | ATTRIBUTES | SIZE | LAST_WRITE | CREATION
constexpr DWORD kNotifyFilter = 0x5F;

using readFn = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, BOOL, DWORD, LPDWORD, LPOVERLAPPED,
                             LPOVERLAPPED_COMPLETION_ROUTINE);
using cancelFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);

// The two calls, looked up in kernel32.dll on first use.
struct kernel32Calls {
  readFn read = nullptr;
  cancelFn cancel = nullptr;
};

template <typename F>
F lookup(HMODULE k, const char* name) {
  // Through void(*)(), which every function pointer type converts to and
  // from without a cast-function-type warning.
  return k == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(k, name)));
}

const kernel32Calls& kernel32() {
  static const kernel32Calls calls = [] {
    const HMODULE k = GetModuleHandleW(L"kernel32.dll");
    return kernel32Calls{lookup<readFn>(k, "ReadDirectoryChangesW"), lookup<cancelFn>(k, "CancelIoEx")};
  }();
  return calls;
}

// The system's text for a Win32 error code, carrying the code.
base::Error win32Error(DWORD code) {
  return base::Error::System(platform::ErrnoText(static_cast<int>(code)), static_cast<int>(code));
}

// Ends any read on the handle, then releases it.
void closeWatch(HANDLE h) {
  if (const cancelFn cancel = kernel32().cancel) cancel(h, nullptr);
  CloseHandle(h);
}

// A root as configured and its open directory handle.
struct watchedRoot {
  std::string root;
  HANDLE handle;
};

class rdcwWatcher final : public Watcher, public HealthReporter, public core {
 public:
  rdcwWatcher(std::shared_ptr<index::Index> ix, std::vector<std::string> roots, std::shared_ptr<const scan::Excluder> ex,
              ErrorFunc onError, DegradedFunc onDegraded)
      : core(std::move(ix), std::move(roots), std::move(ex), std::move(onError), std::move(onDegraded)) {}

  ~rdcwWatcher() override { (void)Close(); }

  // Opens every root; an error when none could be.
  base::Error open() {
    base::Error first;
    for (const std::string& r : roots_) {
      const HANDLE h = CreateFileW(platform::widePath(r).c_str(), FILE_LIST_DIRECTORY, platform::kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        const base::Error err = platform::PathError("CreateFileW", r, static_cast<int>(GetLastError()));
        reportError(base::Error::Wrap("watch " + r, err));
        markDegraded(base::StrCat("root ", r, " could not be opened: ", err.message()));
        if (first.ok()) first = err;
        continue;
      }
      base::MutexLock lock(mu_);
      watched_.push_back(watchedRoot{r, h});
    }
    base::MutexLock lock(mu_);
    if (watched_.empty()) return base::Error::Wrap("ReadDirectoryChangesW: no root could be watched", first);
    return base::Error();
  }

  void StartRecording() override { startRecording(); }
  int64_t ReplayRecorded() override { return replayRecorded(); }

  base::Error Close() override {
    std::vector<watchedRoot> gone;
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::Error();
      closed_ = true;
      gone.swap(watched_);
    }
    {
      std::lock_guard<std::mutex> lock(doneMu_);
      done_ = true;
    }
    doneCv_.notify_all();
    // A blocked read ends with ERROR_OPERATION_ABORTED; one about to start
    // finds its handle closed.
    for (const watchedRoot& w : gone) closeWatch(w.handle);
    return base::Error();
  }

  base::Error Run(const base::ContextPtr& ctx) override {
    std::vector<rootLoop> loops;
    {
      base::MutexLock lock(mu_);
      for (const watchedRoot& w : watched_) {
        loops.push_back(rootLoop{w.root, [this, &ctx, w] { return readLoop(ctx, w); }});
      }
    }

    // The closer waits for the context's cancellation, Close (`done`), or
    // the end of this Run; cancellation closes the watcher, which ends
    // every blocked read.
    bool ended = false;  // guarded by doneMu_
    const uint64_t cb = ctx->OnCancel([this] {
      std::lock_guard<std::mutex> lock(doneMu_);
      doneCv_.notify_all();
    });
    std::thread closer([&] {
      {
        std::unique_lock<std::mutex> lock(doneMu_);
        doneCv_.wait(lock, [&] { return done_ || ended || ctx->Canceled(); });
        if (done_ || !ctx->Canceled()) return;
      }
      (void)Close();
    });

    base::Error err = runRootLoops(ctx, loops);
    {
      std::lock_guard<std::mutex> lock(doneMu_);
      ended = true;
    }
    doneCv_.notify_all();
    closer.join();
    ctx->RemoveCallback(cb);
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
    for (const std::string& r : roots_) {
      RootCoverage c;
      c.Path = r;
      for (const watchedRoot& w : watched_) c.Watched = c.Watched || w.root == r;
      if (c.Watched) {
        ++h.Watching;
      } else {
        c.Reason = "no ReadDirectoryChangesW handle for this root";
      }
      h.Coverage.push_back(std::move(c));
    }
    h.Degraded = degraded_ || h.Watching < h.Roots;
    h.Reason = base::Join(reasons_, "; ");
    return h;
  }

 private:
  bool isClosed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }

  // Adds or updates a path that a notification names, with its whole tree
  // when it is a directory.
  void upsertTree(const std::string& path) {
    auto st = platform::Lstat(path);
    if (st && st->IsDir()) {
      addTree(path, nullptr);
    } else {
      upsert(path);
    }
  }

  base::Error readLoop(const base::ContextPtr& ctx, const watchedRoot& w) {
    const readFn read = kernel32().read;
    if (read == nullptr) {
      const base::Error err = base::Error::New("ReadDirectoryChangesW(" + w.root + "): not found in kernel32.dll");
      reportError(err);
      return err;
    }
    const changeSink sink{[this](const std::string& p) { upsertTree(p); },
                          [this](const std::string& p) { removePath(p); }};
    std::vector<char> buf(kBufferSize);
    while (!ctx->Canceled()) {
      if (isClosed()) return base::Error();
      DWORD n = 0;
      const BOOL ok = read(w.handle, buf.data(), kBufferSize, TRUE, kNotifyFilter, &n, nullptr, nullptr);
      const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
      switch (DecideRead(ok != FALSE, n, code, isClosed(), ctx->Canceled())) {
        case readStep::apply:
          HandleNotifyBuffer(std::string_view(buf.data(), n), w.root, platform::NativePathStyle(), excluder(),
                             sink);
          break;
        case readStep::rescan:
          // Changes were dropped: the root is walked afresh and merged,
          // removals included.
          resync(w.root, nullptr);
          break;
        case readStep::stop:
          return base::Error();
        case readStep::canceled:
          return ctx->Err();
        case readStep::fail: {
          const base::Error err = base::Error::Wrap("ReadDirectoryChangesW(" + w.root + ")", win32Error(code));
          reportError(err);
          return err;
        }
      }
    }
    return ctx->Err();
  }

  size_t dropRootLocked(const std::string& root) override REQUIRES(mu_) {
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
      if (it->root == root) {
        // Its loop has ended, so nothing reads on the handle any more.
        CloseHandle(it->handle);
        watched_.erase(it);
        break;
      }
    }
    return watched_.size();
  }

  std::vector<watchedRoot> watched_ GUARDED_BY(mu_);
  // The one-shot signal Close raises, for Run's closer.
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // guarded by doneMu_
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> New(std::shared_ptr<index::Index> ix, const std::vector<std::string>& roots,
                                           const std::vector<std::string>& excludes, bool includeCaches,
                                           int64_t /*maxDirs: ReadDirectoryChangesW watches whole subtrees*/,
                                           ErrorFunc onError, DegradedFunc onDegraded) {
  auto w = std::make_unique<rdcwWatcher>(std::move(ix), roots, scan::NewExcluder(excludes, includeCaches),
                                         std::move(onError), std::move(onDegraded));
  RETURN_IF_ERROR(w->open());
  return std::unique_ptr<Watcher>(std::move(w));
}

}  // namespace trawld::watch
