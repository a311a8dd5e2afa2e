// The state and index edits every watcher back end shares: the index, the
// roots, the exclusion rules, the callbacks, and the guarded health fields.
// Internal to the module.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "watch/watch.h"

namespace trawld::watch {

class core {
 public:
  static constexpr size_t kMaxReasons = 4;

  core(std::shared_ptr<index::Index> ix, std::vector<std::string> roots, std::shared_ptr<const scan::Excluder> ex,
       ErrorFunc onError, DegradedFunc onDegraded);
  virtual ~core() = default;

  void reportError(const base::Error& err);
  // What a change tells of a path that went away.
  enum class removed {
    unknown,  // nothing (a notification without the entry's type)
    notDir,   // it was no directory: nothing can lie below it
    dir,      // it was a directory, whatever the index holds
  };
  // Adds or updates a path from its information (not following links); a
  // path that is gone is removed instead, as removed::notDir: should it have
  // been a directory, its own removal brings along what lies below.
  void upsert(const std::string& path);
  // Brings a directory's own record up to date, as the scan stores it: a
  // root's record describes what the root path leads to (links followed),
  // any other's the entry itself. Only a directory the index holds is
  // refreshed; anything else is left to its own events.
  void refreshDir(const std::string& dir, bool isRoot);
  // Removes a path with everything the index holds below it, also when it
  // does not hold the path itself (entries made below a directory it never
  // knew are anchored under their whole paths), which costs a pass over the
  // records. A path that was no directory and that the index does not hold
  // costs one lookup instead (temporary files come and go by the thousand).
  void removePath(const std::string& path, removed kind = removed::unknown);
  // removePath of each path as a directory, in one pass over the records.
  void removeDirs(const std::vector<std::string>& paths);
  // Upserts a tree (skipping excluded directories and entries below the
  // top), calling onDir for each directory visited, then the top once more.
  void addTree(const std::string& path, const std::function<void(const std::string&)>& onDir);
  // After dropped notifications: walks `root` afresh (calling onDir for
  // each directory, as addTree does) into an index of its own and merges
  // it with the subtree diff, so the index then equals the disk: what went
  // is removed, what came is added, what changed is updated. Reports it as
  // an error (a "warning" to the service's host) and returns the records
  // added and removed. Searches go on meanwhile: the walk holds no lock and
  // the merge takes the index's in batches. Must run on the root's own read
  // loop, whose notifications then wait and are applied after it.
  std::pair<int64_t, int64_t> resync(const std::string& root, const std::function<void(const std::string&)>& onDir);
  // Records a reason (at most four distinct ones are kept); the first
  // degradation of an open watcher calls onDegraded. Returns whether it was
  // the first.
  bool markDegraded(const std::string& reason);

  // One root's watch loop: runs until the root stops being watched and
  // returns why (an empty error for a plain stop).
  struct rootLoop {
    std::string root;
    std::function<base::Error()> run;
  };
  // Runs every loop on a thread of its own until all have ended. A root
  // whose loop ends while the context is live is dropped (dropRootLocked)
  // and its reason recorded in one step, so that no health read sees one
  // without the other. Returns the context's error after a cancellation,
  // else the first loop error, else "all watched roots stopped".
  base::Error runRootLoops(const base::ContextPtr& ctx, const std::vector<rootLoop>& loops);

  // The recording behind Watcher::StartRecording and ReplayRecorded.
  void startRecording();
  int64_t replayRecorded();

  const scan::Excluder* excluder() const { return ex_.get(); }
  const std::vector<std::string>& roots() const { return roots_; }

 protected:
  // The health as the back end sees it; called with mu_ held.
  virtual Health healthLocked() const REQUIRES(mu_) = 0;
  // Records a reason as markDegraded does, for a caller that changes more
  // state under the same lock, so that no health read sees one without the
  // other. Returns whether it was the first degradation; the caller then
  // calls onDegraded_ after releasing mu_.
  bool addReasonLocked(const std::string& reason) REQUIRES(mu_);
  // Drops a root whose loop has ended from what the back end watches (and
  // from its health); returns how many roots remain watched.
  virtual size_t dropRootLocked(const std::string& root) REQUIRES(mu_) = 0;
  // Notes a path the watcher changed, while recording.
  void note(const std::string& path);

  const std::shared_ptr<index::Index> ix_;
  const std::vector<std::string> roots_;
  const std::shared_ptr<const scan::Excluder> ex_;
  const ErrorFunc onError_;
  const DegradedFunc onDegraded_;

  mutable base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool degraded_ GUARDED_BY(mu_) = false;
  std::vector<std::string> reasons_ GUARDED_BY(mu_);

 private:
  // Beyond this many noted paths a replay would cost more than it saves;
  // the rest go unnoted (and the replay says so by its count).
  static constexpr size_t kMaxRecorded = 1 << 20;

  base::Mutex recMu_;  // a leaf: taken inside edits, never around them
  bool recording_ GUARDED_BY(recMu_) = false;
  std::unordered_set<std::string> recorded_ GUARDED_BY(recMu_);

  void rootStopped(const std::string& root, const base::Error& err);
  // Visits `dir` and, when it is a directory, its tree (skipping excluded
  // directories below the top and excluded entries), handing each path and
  // its information to `put`.
  void walk(const std::string& dir, bool top, const std::function<void(const std::string&)>& onDir,
            const std::function<void(const std::string&, const platform::FileStat&)>& put);
};

}  // namespace trawld::watch
