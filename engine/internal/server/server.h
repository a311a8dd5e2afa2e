// The index service: the long-lived process a host starts with `trawld
// serve`. It reads requests as JSON values from its input and answers each
// with one JSON line on its output, while scans, rebuilds and saves run on
// tasks of their own and report through event lines.
//
// Thread safety: Run is called once, from one thread. Everything else is
// internal; the fields below say which lock guards them. Locks are taken in
// the order rebuildMu_ (only ever try-locked), saveMu_, mu_, saveStatsMu_;
// writeMu_, queryMu_, metricsMu_ and usnMu_ are leaves, and an index's own
// lock is taken inside index operations under any of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "index/index.h"
#include "index/snapshot.h"
#include "scan/scan.h"
#include "server/refresh.h"
#include "platform/volume.h"
#include "store/store.h"
#include "usn/build.h"
#include "usn/record.h"
#include "watch/watch.h"

namespace trawld::server {

// A lock that is only ever tried, never waited for, and may be released by
// another thread than the one that took it (a rebuild is accepted on the
// request thread and ends on its own task).
class tryLock {
 public:
  bool TryLock() { return !held_.exchange(true, std::memory_order_acquire); }
  void Unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// The service's configuration. Durations are nanoseconds.
struct Options {
  std::string StateDir;
  std::vector<std::string> Roots;
  std::vector<std::string> Excludes;
  bool Watch = false;  // keep the index live (watcher, USN resume, refresh fallback)
  bool IncludeCaches = false;
  int64_t WatchMaxDirs = 0;
  int64_t SaveInterval = 0;     // stand-by value for SaveDebounce
  int64_t SaveDebounce = 0;     // quiet time before a save; default SaveInterval, else 60 s
  int64_t SaveMaxInterval = 0;  // longest a change stays unsaved; default 300 s, at least SaveDebounce
  int64_t RefreshInterval = 0;
  int64_t UnwatchedRefreshInterval = 0;
  bool DisableIncrementalRefresh = false;
  index::Compression SnapshotCompression = index::Compression::None;
  int64_t ScanWorkers = 0;
  bool USN = false;
  // The path style of the indexes the service keeps.
  platform::PathStyle Style = platform::NativePathStyle();
  // The NTFS volume device for USN scans and resumes (null: the system's).
  std::shared_ptr<platform::VolumeDevice> Volumes;
  std::string Version;
  // Receives each log line without its line feed; empty: standard error.
  std::function<void(const std::string&)> Log;
};

// The outcome of the last periodic refresh round.
struct refreshReport {
  std::string Mode;  // "skipped", "incremental", "full" or "pressure"
  std::string Reason;
  std::vector<std::string> Scanned;
  std::vector<std::string> Skipped;
  int64_t Entries = 0, Added = 0, Removed = 0;
  bool Changed = false;
  int64_t Took = 0;  // nanoseconds
  int64_t At = 0;    // wall-clock nanoseconds
};

class Server {
 public:
  // A service with the defaults of Options applied.
  static std::unique_ptr<Server> New(Options opt);
  // For tests: replaces the system sampler of the pressure gate. Set before
  // Run.
  void setPressureProbe(std::function<pressureInput()> probe) { pressureProbe_ = std::move(probe); }
  // For tests: how long a refresh round and the catch-up round wait for a
  // busy machine before they run anyway (kPressureMaxYield,
  // kCatchUpMaxYield). Set before Run.
  void setPressureMaxYield(int64_t refresh, int64_t catchUp) {
    pressureMaxYield_ = refresh;
    catchUpMaxYield_ = catchUp;
  }
  // The catch-up round runs this soon after the start at the latest,
  // however busy the machine, at background priority.
  static constexpr int64_t kCatchUpMaxYield = 30 * base::kSecond;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves requests from `in` until it ends or "shutdown" arrives, writing
  // responses and events to `out`; then stops its tasks and saves. The
  // context's cancellation stops scans, the save scheduler and live
  // updates, not the request loop. Never fails.
  base::Error Run(const base::ContextPtr& ctx, int in, int out);

 private:
  explicit Server(Options opt);
  // The request fuzz target drives serveRequests against an index of its
  // own, without a state directory or the tasks of Run.
  friend struct fuzzAccess;

  // ---- output (server.cpp) ----
  void writeLine(const std::string& json);
  void event(std::string_view name, const std::string& paramsJSON);
  void logf(const std::string& msg);
  // A "warning" event with this message.
  void warn(const std::string& message);
  // A failure: logged, then an "error" event with the same message.
  void reportError(const std::string& message);
  // The "scan" events; the done event carries tookMs when it is given.
  void scanStartEvent(const std::vector<std::string>& roots);
  void scanProgressEvent(const scan::Progress& pr);
  void scanDoneEvent(int64_t entries, std::optional<int64_t> tookMs);

  // ---- requests (server.cpp) ----
  struct request {
    bool hasID = false;
    std::string id;  // compact raw JSON
    std::string method;
    bool hasParams = false;
    std::string params;  // raw JSON
  };
  // Reads and answers requests from `in` until it ends or "shutdown".
  void serveRequests(int in);
  void handle(const std::string& raw, bool* stop);
  base::Result<std::string> dispatch(const request& req);
  base::Result<std::string> search(const std::string& params);
  base::Result<std::string> dump(const std::string& params);
  void fillMissingMetadata(std::vector<index::Hit>& hits);

  // ---- start-up, scans, rebuilds (server.cpp) ----
  // Installs the stored index, or an empty one that the caller must have
  // scanned (returned; null when the stored index was reused).
  std::shared_ptr<index::Index> bootstrap();
  void initialScan(std::shared_ptr<index::Index> ix);
  // The journal followers one USN scan left behind, and the context they
  // run under.
  struct scanFollow {
    base::ContextPtr ctx;
    std::shared_ptr<scan::JournalFollowers> group;
    void stop();  // cancels and waits for them
  };
  // With `follow`, a USN scan's followers start in it (cancelled with it);
  // without, none start.
  std::pair<scan::Stats, base::Error> scanRoots(const base::ContextPtr& ctx, index::Index& ix,
                                                const std::vector<std::string>& roots, bool useUSN,
                                                scanFollow* follow = nullptr);
  // Makes `f` the followers of the current index, stopping those before.
  void installScanFollow(scanFollow f);
  base::Result<std::string> rebuild(std::vector<std::string> roots, std::vector<std::string> excludes);
  // Scans `roots` into a fresh index and adopts it; with `release`, unlocks
  // it before writing the closing "rebuilt" or "error" event.
  scan::Stats rebuildWith(const std::vector<std::string>& roots, const std::vector<std::string>& excludes,
                          const base::ContextPtr& ctx, tryLock* release = nullptr);
  void adoptIndex(std::shared_ptr<index::Index> ix);
  std::shared_ptr<index::Index> current() const;
  bool isScanning() const;
  void saveUSNState(const scan::USNState& st);
  void clearUSNStates();
  // Runs fn on a task of its own that Run waits for before it returns.
  void spawn(std::function<void()> fn);

  // ---- live USN updates (usn_resume.cpp) ----
  // One volume caught up by resumeUSN, ready to be polled.
  struct usnOpened {
    std::shared_ptr<usn::Volume> volume;
    usn::Journal journal;
    int64_t next = 0;
    std::vector<std::string> roots;
    std::string volumeName;
  };
  // The FRN-to-path map all pollers share; ApplyChanges runs on it under
  // its lock, one poller at a time.
  struct usnPaths {
    base::Mutex mu;
    usn::ChangePaths paths GUARDED_BY(mu);
  };
  // Catches the loaded index up with every volume's journal since the
  // recorded positions and starts one poller per volume; false (with every
  // volume closed) when any volume cannot be resumed.
  bool resumeUSN(const base::ContextPtr& ctx);
  void pollUSN(const base::ContextPtr& ctx, usnOpened o, const std::shared_ptr<usnPaths>& shared);
  // Stops every poller and scan follower and waits for them, so that no
  // journal change lands after the final save.
  void stopUSN();
  static void closeOpened(std::vector<usnOpened>& opened);
  // Journal positions wait until a save holds the changes before them.
  void flushUSNStates(const std::vector<scan::USNState>& states);
  std::vector<scan::USNState> takePendingUSNStates();

  // ---- watcher supervision (watcher.cpp) ----
  bool startWatcher(const base::ContextPtr& ctx);
  // Starts the watcher on a task of its own; with catchUpAfter, the same
  // task then runs the catch-up round.
  void startWatcherAsync(const base::ContextPtr& ctx, bool catchUpAfter = false);
  void stopWatcher();
  watch::Health watcherHealth() const;
  // Every kRootReturnCheck, looks whether a root that stopped being watched
  // because it went away (deleted, renamed, unmounted) is back, and then
  // starts the watcher again with a catch-up round. One per service.
  void watchForReturningRoots(const base::ContextPtr& ctx);
  static constexpr int64_t kRootReturnCheck = 3 * base::kSecond;

  // ---- periodic refresh (refresh.cpp) ----
  struct refreshOutcome {
    bool changed = false;
    bool scanned = false;
    bool served = false;
  };
  struct rescanResult {
    scan::Stats stats;
    int64_t added = 0, removed = 0;
    base::Error err;
    // With keepGoing: each root whose scan failed, with its error.
    std::vector<std::pair<std::string, base::Error>> failed;
  };
  cadence cadenceOf() const;
  void startRefreshFallback(const base::ContextPtr& ctx);
  void stopRefreshFallback();
  bool setRefreshSchedule(int64_t delay);
  void refreshLoop(const base::ContextPtr& ctx, uint64_t seq);
  refreshOutcome periodicRefresh(const base::ContextPtr& ctx);
  // Rescans each root into a private index and merges it with the subtree
  // diff. Stops at the first failing scan, unless keepGoing, which notes
  // the failure and goes on with the next root (cancellation always stops).
  // With `background`, the scans run at background priority.
  rescanResult diffRescanRoots(const base::ContextPtr& ctx, index::Index& ix, const std::vector<std::string>& roots,
                               bool keepGoing = false, bool background = false);
  void noteRescanMeta(index::Index& ix, const scan::Stats& st);
  void recordRefresh(const std::string& mode, const refreshPlan& plan, const std::string& reason, int64_t entries,
                     int64_t took, int64_t added, int64_t removed, bool changed);
  void recordPressureSkip(const std::vector<std::string>& reasons);
  int64_t nextRefreshDelayFor(bool served, bool changed, int64_t took);
  std::vector<std::string> pressureVerdict();

  // ---- catching up after a restart (catchup.cpp) ----
  // The state of the one catch-up round of a start.
  struct catchUpReport {
    std::string State;  // "" (none), "pending", "running", "done", "failed", "skipped" or "canceled"
    int64_t Added = 0, Removed = 0;
    int64_t Took = 0;  // nanoseconds
  };
  // Rescans every root of an index loaded at start-up and merges what
  // changed while the service was away; runs once, after the watcher
  // started, so that changes made meanwhile are not missed.
  void catchUp(const base::ContextPtr& ctx);
  // Whether searches should report that the index is still being brought
  // up to date.
  bool isIndexing() const;

  // ---- saving (save.cpp) ----
  void markDirty();
  void observeGeneration(uint64_t gen);
  bool saveDue();
  void autosave();
  bool save();
  void shutdown();
  struct snapshotStats {
    int64_t saveCount = 0, saveBytes = 0, saveMs = 0;
    bool saveLastFull = false;
    uint32_t snapshotFormat = 0;
    int64_t lastSaveAt = 0;
    int64_t journalEntries = 0, journalBytes = 0;
    int64_t compactCount = 0, compactMs = 0, compactAt = 0;
  };
  snapshotStats saveStats();

  // ---- status (status.cpp) ----
  struct statusMetrics {
    int64_t rss = 0, hwm = 0, heap = 0, snapshotBytes = 0;
    uint32_t numGC = 0;
  };
  std::string statusPayload();
  void emitStats();
  statusMetrics metrics();
  void recordQuery(int64_t tookNanos);
  struct queryFigures {
    int64_t count = 0, last = 0;
    std::vector<int64_t> recent;
  };
  queryFigures queryStats();

  // ---- fields ----
  Options opt_;  // Roots and Excludes under mu_; the rest fixed after New

  mutable base::SharedMutex mu_;
  std::shared_ptr<index::Index> ix_ GUARDED_BY(mu_);
  store::Meta meta_ GUARDED_BY(mu_);
  bool scanning_ GUARDED_BY(mu_) = false;
  bool watchInit_ GUARDED_BY(mu_) = false;
  bool rootWatchdog_ GUARDED_BY(mu_) = false;  // watchForReturningRoots runs
  uint64_t watchGen_ GUARDED_BY(mu_) = 0;
  int64_t refreshIdle_ GUARDED_BY(mu_) = 0;
  int64_t refreshDelay_ GUARDED_BY(mu_) = 0;
  int64_t refreshNextAt_ GUARDED_BY(mu_) = 0;
  int64_t refreshRounds_ GUARDED_BY(mu_) = 0;
  int64_t refreshSkippedByPressure_ GUARDED_BY(mu_) = 0;
  bool usnActive_ GUARDED_BY(mu_) = false;
  std::shared_ptr<watch::Watcher> watcher_ GUARDED_BY(mu_);
  watch::Health watch_ GUARDED_BY(mu_);
  base::ContextPtr refreshCancel_ GUARDED_BY(mu_);  // set exactly while the refresh loop runs
  uint64_t refreshSeq_ GUARDED_BY(mu_) = 0;
  std::optional<refreshReport> lastRefresh_ GUARDED_BY(mu_);
  catchUpReport catchUp_ GUARDED_BY(mu_);
  // Held by the catch-up round while it may edit the index, so that
  // shutdown can wait for it; taken before mu_.
  base::Mutex catchUpMu_;
  base::ContextPtr catchUpCancel_ GUARDED_BY(mu_);  // set while the catch-up round waits or runs
  bool catchUpStopped_ GUARDED_BY(mu_) = false;     // shutdown began: no round may start
  // Stops the catch-up round, if any, before the final save.
  void stopCatchUp();
  std::function<pressureInput()> pressureProbe_;  // fixed before Run
  int64_t pressureMaxYield_ = kPressureMaxYield;  // fixed before Run
  int64_t catchUpMaxYield_ = kCatchUpMaxYield;    // fixed before Run
  base::Mutex randMu_;
  std::mt19937_64 rand_ GUARDED_BY(randMu_){std::random_device{}()};

  std::atomic<int64_t> queryCount_{0};
  base::Mutex queryMu_;
  int64_t recentQueryMs_[16] GUARDED_BY(queryMu_) = {};
  int64_t recentQueryN_ GUARDED_BY(queryMu_) = 0;

  base::Mutex metricsMu_;
  int64_t metricsAt_ GUARDED_BY(metricsMu_) = 0;  // monotonic nanoseconds; 0: never
  statusMetrics metrics_ GUARDED_BY(metricsMu_);

  base::Mutex saveMu_;
  base::Mutex saveStatsMu_;
  bool dirty_ GUARDED_BY(saveMu_) = false;
  int64_t lastDirtyAt_ GUARDED_BY(saveMu_) = 0;
  uint64_t observedGen_ GUARDED_BY(saveMu_) = 0;
  uint64_t savedGen_ GUARDED_BY(saveMu_) = 0;
  bool savedIncomplete_ GUARDED_BY(saveMu_) = false;
  bool saveOK_ GUARDED_BY(saveMu_) = false;
  bool needsFullSave_ GUARDED_BY(saveMu_) = false;
  // The entries of the stored index that a fresh start set aside; until a
  // scan completes, no save may replace it with fewer. -1: nothing to keep.
  int64_t storedEntries_ GUARDED_BY(saveMu_) = -1;
  bool keptStoredLogged_ GUARDED_BY(saveMu_) = false;
  bool lastSaveFailed_ GUARDED_BY(saveMu_) = false;
  // Written holding both saveMu_ and saveStatsMu_; read under either.
  std::atomic<int64_t> lastSaveAt_{0};
  snapshotStats stats_ GUARDED_BY(saveStatsMu_);

  base::Mutex usnMu_;
  base::ContextPtr usnCancel_ GUARDED_BY(usnMu_);  // the pollers' context, while they run
  std::shared_ptr<scan::JournalFollowers> usnPollers_ GUARDED_BY(usnMu_);
  scanFollow scanFollow_ GUARDED_BY(usnMu_);  // the current index's scan followers
  base::Mutex usnPendingMu_;  // a leaf
  std::map<std::string, scan::USNState> usnPending_ GUARDED_BY(usnPendingMu_);  // by volume

  base::Mutex writeMu_;
  int out_ GUARDED_BY(writeMu_) = -1;
  std::atomic<bool> stopped_{false};  // no events once Run is done

  const int64_t started_;
  base::ContextPtr runCtx_;  // set once when Run starts
  tryLock rebuildMu_;        // held by a running rebuild or refresh round

  base::Mutex tasksMu_;
  std::vector<std::thread> tasks_ GUARDED_BY(tasksMu_);
};

// How long the save scheduler sleeps between looks: a quarter of the
// debounce, within 500 ms and 5 s.
int64_t saveTick(int64_t debounce);

}  // namespace trawld::server
