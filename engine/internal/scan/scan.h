// The scan module: the directory scanner that fills an index from a set of
// roots (Run), and the records it reports: the statistics of one scan
// (Stats), progress reports (Progress) and where a volume's change journal
// was read up to (USNState).
//
// Run is called from one thread and walks with a pool of its own; the index
// it fills does its own locking, so readers may search it meanwhile. The
// records are plain values (one thread at a time per value). They are
// written with base::JsonWriter in declaration order and decoded from
// nlohmann::json the way the state files are read back: member names
// matched exactly, else ignoring ASCII case; unknown members ignored; a null
// leaves a field as it is (a null list becomes empty).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "platform/volume.h"

namespace trawld::index {
class Index;
}

namespace trawld::scan {

// What one scan saw and did.
struct Stats {
  int64_t Roots = 0;    // "roots": the roots that survived validation
  int64_t Entries = 0;  // "entries"
  int64_t Dirs = 0;     // "dirs"
  int64_t Files = 0;    // "files"
  int64_t Skipped = 0;  // "skipped"
  int64_t Errors = 0;   // "errors"
  int64_t Workers = 0;  // "workers"
  bool USN = false;     // "usn": the NTFS change journal was used
  int64_t Took = 0;     // "tookNs": nanoseconds, written as an integer

  bool operator==(const Stats&) const = default;
};

// Writes `s` as one JSON object.
void WriteJSON(base::JsonWriter& w, const Stats& s);
// Sets the fields of `*s` that `j` names. Errors: `j` is neither an object
// nor null, or a member has the wrong type.
base::Error DecodeJSON(const nlohmann::json& j, Stats* s);

// How far the change journal of one NTFS volume has been read.
struct USNState {
  std::string Volume;              // "volume", such as "C:"
  uint64_t JournalID = 0;          // "journalId"
  int64_t NextUSN = 0;             // "nextUsn": the next record to read
  std::vector<std::string> Roots;  // "roots": the roots on the volume

  bool operator==(const USNState&) const = default;
};

// Writes `s` as one JSON object; the roots are always an array.
void WriteJSON(base::JsonWriter& w, const USNState& s);
// As DecodeJSON for Stats.
base::Error DecodeJSON(const nlohmann::json& j, USNState* s);

// One progress report.
struct Progress {
  std::string Root;     // left empty by the scanner
  int64_t Entries = 0;  // entries counted so far
  int64_t Dirs = 0;     // directories counted so far
  std::string Current;  // the directory just visited; empty in the final report
};

// The journal followers a USN scan leaves behind, one thread per volume,
// each applying the volume's change journal to the index every 2 s. They
// end when the scan's context is cancelled or their journal fails. Whoever
// owns the index cancels that context and calls Join (or destroys this)
// before the index goes away. Thread-safe.
class JournalFollowers {
 public:
  JournalFollowers() = default;
  ~JournalFollowers() { Join(); }
  JournalFollowers(const JournalFollowers&) = delete;
  JournalFollowers& operator=(const JournalFollowers&) = delete;

  // Runs `fn` on a thread of its own.
  void Start(std::function<void()> fn);
  // Waits for every follower started so far to end.
  void Join();
  // How many have been started.
  int64_t Started() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  int64_t started_ = 0;
};

// What a scan is asked to do. The callbacks may be empty; Progress calls
// never overlap, and none of them may call back into the scan.
struct Options {
  std::vector<std::string> Roots;
  std::vector<std::string> Excludes;  // exclusion patterns
  // Only decides whether a failure to read a symbolic link's own
  // information counts as an error: links are never descended.
  bool FollowSymlinks = false;
  int64_t Workers = 0;       // walker threads; 0 or less: the processor count; clamped to 1..16
  bool WindowsUSN = false;   // try the NTFS master-file-table enumeration first
  bool IncludeCaches = false;
  // The walker threads (not the caller's) run at background priority
  // (platform::BackgroundScope).
  bool Background = false;
  std::function<void(const base::Error&)> Warn;  // why the USN attempt was abandoned
  std::function<void(const scan::Progress&)> Progress;
  int64_t ProgressEvery = 0;  // least nanoseconds between reports; 0 or less: 250 ms
  std::function<void(const USNState&)> OnUSNState;
  // The volume device a USN scan reads (null: the system's).
  std::shared_ptr<platform::VolumeDevice> Volumes;
  // Where a USN scan starts its journal followers; without one it starts
  // none (a one-off scan has nobody to keep current).
  std::shared_ptr<JournalFollowers> Followers;
};

// The error of Run when no root is a readable directory.
inline const base::ErrorKind kErrNoReadableRoot{"no readable root directory"};

// Fills `ix` with every entry below the roots of `opts`. Returns the scan's
// figures and an error: kErrNoReadableRoot (nothing added), the context's
// error when cancelled (the figures then describe what was done, and what
// was added stays), else none. Unreadable directories and entries are
// counted in Errors and never fail the scan.
std::pair<Stats, base::Error> Run(const base::Context& ctx, index::Index& ix, const Options& opts);

// Refuses, before any scan or watch starts, a root that cannot name a
// directory at all: one holding a NUL byte, which the system calls would
// cut short ("invalid root: path \"/a\\x00b\" contains a NUL byte"). Run
// itself drops such a root like an unreadable one.
base::Error CheckRoots(const std::vector<std::string>& roots);

}  // namespace trawld::scan
