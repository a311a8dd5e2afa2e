// The directory watcher: keeps a live index current after a scan by turning
// the operating system's change notifications for each root into index
// edits, and reports its health (which roots are watched, whether it is
// degraded and why) so that the service can cover the rest with periodic
// refreshes. On Linux it uses inotify with one watch per directory; the
// Windows back end reads ReadDirectoryChangesW notification buffers, whose
// decoding (HandleNotifyBuffer) is shared and portable.
//
// Thread safety: New and Run are called once each; Run blocks on its own
// thread. Close and Health may be called from any thread at any time.
// Callbacks run on watcher threads and must not call Close synchronously
// from within onError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "index/index.h"
#include "platform/path.h"
#include "scan/excl.h"

namespace trawld::watch {

// How one configured root is covered.
struct RootCoverage {
  std::string Path;     // "path"
  bool Watched = false; // "watched"
  std::string Reason;   // "reason", left out when empty
  bool Limited = false; // "limited", left out when false

  bool operator==(const RootCoverage&) const = default;
};

struct Health {
  int64_t Roots = 0;     // "roots": configured roots
  int64_t Watching = 0;  // "watching": roots watched in full
  int64_t Dirs = 0;      // "dirs", left out when 0: directories under watch
  bool Degraded = false; // "degraded"
  std::string Reason;    // "reason", left out when empty: reasons joined by "; "
  std::vector<RootCoverage> Coverage;  // "coverage", left out when empty
  int64_t Limit = 0;     // "limit", left out when 0: the directory cap
  bool Limited = false;  // "limited", left out when false: the cap was reached

  bool operator==(const Health&) const = default;
};

void WriteJSON(base::JsonWriter& w, const Health& h);

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Stops every read loop and releases the watches; harmless twice.
  virtual base::Error Close() = 0;
  // Runs the read loops until all have ended: the context's error after
  // cancellation, the first loop error, or "all watched roots stopped".
  virtual base::Error Run(const base::ContextPtr& ctx) = 0;

  // For a caller about to merge a rescan into the index, which may undo a
  // change the watcher applies while the rescan runs: StartRecording notes
  // from now on every path the watcher changes; ReplayRecorded stops noting
  // and applies each noted path again as the disk holds it now (a present
  // path's own record; a vanished one removed, with everything below it
  // when the index holds a directory there), returning how many paths it
  // rechecked.
  virtual void StartRecording() {}
  virtual int64_t ReplayRecorded() { return 0; }
};

class HealthReporter {
 public:
  virtual ~HealthReporter() = default;
  virtual watch::Health Health() const = 0;
};

using ErrorFunc = std::function<void(const base::Error&)>;
using DegradedFunc = std::function<void(const watch::Health&)>;

// The cap on watched directories when none is given.
inline constexpr int64_t kDefaultMaxDirs = 120000;

// Opens watches on every root. `maxDirs` caps the directories watched
// across all roots (0: kDefaultMaxDirs); a root whose directories could not
// all be watched is reported limited and not watched. Fails when no root
// could be watched at all.
base::Result<std::unique_ptr<Watcher>> New(std::shared_ptr<index::Index> ix, const std::vector<std::string>& roots,
                                           const std::vector<std::string>& excludes, bool includeCaches,
                                           int64_t maxDirs, ErrorFunc onError, DegradedFunc onDegraded);

// The health of `w` when it reports one; all zero otherwise.
watch::Health HealthOf(const Watcher* w);

// ---- Shared by the back ends ----

// What a notification means for the index.
struct changeSink {
  // Add or update the path and, when it is a directory, its whole tree.
  std::function<void(const std::string&)> upsertTree;
  // Remove the path with everything the index holds below it.
  std::function<void(const std::string&)> remove;
};

// Walks a buffer of FILE_NOTIFY_INFORMATION records (NextEntryOffset,
// Action, FileNameLength, then a UTF-16LE name relative to `root`) and
// reports each change to `sink`: adds and modifications as upserts unless
// an element of the path is excluded, removals, and renames as the removal
// of the old name and the upsert of the new one. An old name left without
// its new name is removed at the end.
void HandleNotifyBuffer(std::string_view buf, std::string_view root, platform::PathStyle style,
                        const scan::Excluder* ex, const changeSink& sink);

// The Win32 error codes a ReadDirectoryChangesW read loop tells apart.
inline constexpr uint32_t kErrorInvalidHandle = 6;        // ERROR_INVALID_HANDLE
inline constexpr uint32_t kErrorHandlesClosed = 676;      // ERROR_HANDLES_CLOSED
inline constexpr uint32_t kErrorOperationAborted = 995;   // ERROR_OPERATION_ABORTED
inline constexpr uint32_t kErrorIOPending = 997;          // ERROR_IO_PENDING
inline constexpr uint32_t kErrorNotifyEnumDir = 1022;     // ERROR_NOTIFY_ENUM_DIR

// What a read loop does after one ReadDirectoryChangesW call.
enum class readStep {
  apply,     // walk the notifications the call returned
  rescan,    // notifications were dropped: rescan the root, then read on
  stop,      // end the loop without an error
  canceled,  // end the loop with the context's error, unreported
  fail,      // end the loop with the read's error, reported
};

// Decides what one call's outcome means: `ok` and `bytes` as the call
// returned them, `code` its last error when it failed; `closed` and
// `canceled` whether the watcher was closed or its context cancelled,
// asked after the call. Pure, so that every case is tested on any system.
readStep DecideRead(bool ok, uint32_t bytes, uint32_t code, bool closed, bool canceled);

}  // namespace trawld::watch
