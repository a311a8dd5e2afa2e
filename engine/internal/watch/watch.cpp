// The parts of the watcher every platform shares: health as JSON, the
// notification-buffer walk, and the index edits a change turns into.
#include "watch/watch.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/fileinfo.h"
#include "watch/core.h"

namespace trawld::watch {

namespace {

constexpr uint32_t kActionAdded = 1;
constexpr uint32_t kActionRemoved = 2;
constexpr uint32_t kActionModified = 3;
constexpr uint32_t kActionRenamedOld = 4;
constexpr uint32_t kActionRenamedNew = 5;
constexpr size_t kRecordHeader = 12;

uint32_t u32At(std::string_view buf, size_t at) {
  uint32_t v;
  std::memcpy(&v, buf.data() + at, 4);  // little-endian, as the records are
  return v;
}

// UTF-16LE to UTF-8: unpaired surrogates become U+FFFD, a NUL ends the name.
std::string fromUTF16(std::string_view bytes) {
  std::string out;
  const size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      const char16_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo < 0xE000) {
        base::AppendRune(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    base::AppendRune(out, (u >= 0xD800 && u < 0xE000) ? base::kRuneError : static_cast<char32_t>(u));
  }
  return out;
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const Health& h) {
  w.BeginObject().Member("roots", h.Roots).Member("watching", h.Watching);
  if (h.Dirs != 0) w.Member("dirs", h.Dirs);
  w.Member("degraded", h.Degraded);
  if (!h.Reason.empty()) w.Member("reason", h.Reason);
  if (!h.Coverage.empty()) {
    w.Key("coverage").BeginArray();
    for (const RootCoverage& c : h.Coverage) {
      w.BeginObject().Member("path", c.Path).Member("watched", c.Watched);
      if (!c.Reason.empty()) w.Member("reason", c.Reason);
      if (c.Limited) w.Member("limited", true);
      w.EndObject();
    }
    w.EndArray();
  }
  if (h.Limit != 0) w.Member("limit", h.Limit);
  if (h.Limited) w.Member("limited", true);
  w.EndObject();
}

Health HealthOf(const Watcher* w) {
  if (const auto* r = dynamic_cast<const HealthReporter*>(w)) return r->Health();
  return Health{};
}

void HandleNotifyBuffer(std::string_view buf, std::string_view root, platform::PathStyle style,
                        const scan::Excluder* ex, const changeSink& sink) {
  std::string pendingOld;
  bool havePending = false;
  for (size_t off = 0; off + kRecordHeader <= buf.size();) {
    const uint32_t next = u32At(buf, off);
    const uint32_t action = u32At(buf, off + 4);
    const uint32_t nameLen = u32At(buf, off + 8);
    if (nameLen > 1 && off + kRecordHeader + nameLen <= buf.size()) {
      const std::string path = platform::Join(style, root, fromUTF16(buf.substr(off + kRecordHeader, nameLen)));
      switch (action) {
        case kActionAdded:
        case kActionModified:
          if (!scan::SkipAnySegment(ex, path)) sink.upsertTree(path);
          break;
        case kActionRemoved:
          sink.remove(path);
          break;
        case kActionRenamedOld:
          pendingOld = path;
          havePending = true;
          break;
        case kActionRenamedNew:
          if (havePending) sink.remove(pendingOld);
          havePending = false;
          if (!scan::SkipAnySegment(ex, path)) sink.upsertTree(path);
          break;
        default:
          break;
      }
    }
    if (next == 0) break;
    off += next;
  }
  if (havePending) sink.remove(pendingOld);
}

readStep DecideRead(bool ok, uint32_t bytes, uint32_t code, bool closed, bool canceled) {
  if (ok && bytes > 0) return readStep::apply;
  const bool stopping = closed || canceled;
  // Changes were dropped: the system says so by an empty success or by
  // ERROR_NOTIFY_ENUM_DIR. Once a stop was asked for, an empty success is
  // the closed handle's last word, not an overflow, and no rescan is due.
  if (ok || code == kErrorNotifyEnumDir) return stopping ? readStep::stop : readStep::rescan;
  // The read was cancelled or its handle closed.
  if (code == kErrorOperationAborted || code == kErrorInvalidHandle) return readStep::stop;
  // How a read ends when a stop cancels it or closes its handle.
  if (stopping && (code == kErrorIOPending || code == kErrorHandlesClosed)) return readStep::stop;
  if (canceled) return readStep::canceled;
  return readStep::fail;
}

// ---- core ----

core::core(std::shared_ptr<index::Index> ix, std::vector<std::string> roots, std::shared_ptr<const scan::Excluder> ex,
           ErrorFunc onError, DegradedFunc onDegraded)
    : ix_(std::move(ix)),
      roots_(std::move(roots)),
      ex_(std::move(ex)),
      onError_(std::move(onError)),
      onDegraded_(std::move(onDegraded)) {}

void core::reportError(const base::Error& err) {
  if (onError_) onError_(err);
}

void core::note(const std::string& path) {
  base::MutexLock lock(recMu_);
  if (recording_ && recorded_.size() < kMaxRecorded) recorded_.insert(path);
}

void core::startRecording() {
  base::MutexLock lock(recMu_);
  recording_ = true;
  recorded_.clear();
}

int64_t core::replayRecorded() {
  std::unordered_set<std::string> paths;
  {
    base::MutexLock lock(recMu_);
    recording_ = false;
    paths.swap(recorded_);
  }
  // Each path on its own: a new tree's entries were noted one by one, and
  // a directory noted for its own time must not cost a walk of its tree.
  for (const std::string& path : paths) {
    if (std::find(roots_.begin(), roots_.end(), path) != roots_.end()) {
      refreshDir(path, true);
    } else {
      upsert(path);
    }
  }
  return static_cast<int64_t>(paths.size());
}

void core::upsert(const std::string& path) {
  note(path);
  auto st = platform::Lstat(path);
  if (!st) {
    if (platform::IsNotExist(st.error())) removePath(path, removed::notDir);
    return;
  }
  ix_->AddPathFRN(path, index::FileInfo{st->size, st->mtime, st->mode}, 0);
}

void core::refreshDir(const std::string& dir, bool isRoot) {
  if (!ix_->Lookup(dir).second) return;
  auto st = isRoot ? platform::Stat(dir) : platform::Lstat(dir);
  if (!st || !st->IsDir()) return;
  note(dir);
  ix_->AddPathFRN(dir, index::FileInfo{st->size, st->mtime, st->mode}, 0);
}

void core::removePath(const std::string& path, removed kind) {
  note(path);
  if (kind == removed::notDir && !ix_->Lookup(path).second) return;
  ix_->RemoveTree(path, kind == removed::dir);
}

void core::removeDirs(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  for (const std::string& p : paths) note(p);
  ix_->RemoveTrees(paths);
}

void core::addTree(const std::string& path, const std::function<void(const std::string&)>& onDir) {
  walk(path, true, onDir, [this](const std::string& p, const platform::FileStat& st) {
    note(p);
    ix_->AddPathFRN(p, index::FileInfo{st.size, st.mtime, st.mode}, 0);
  });
  upsert(path);
}

std::pair<int64_t, int64_t> core::resync(const std::string& root,
                                         const std::function<void(const std::string&)>& onDir) {
  index::Index fresh(ix_->style());
  fresh.AddRoot(root);
  walk(root, true, onDir, [&](const std::string& p, const platform::FileStat& st) {
    note(p);  // a catch-up merge running meanwhile must not undo it
    fresh.AddPathFRN(p, index::FileInfo{st.size, st.mtime, st.mode}, 0);
  });
  // The root's own record describes what the root path leads to, as the
  // scan stores it.
  if (auto st = platform::Stat(root); st && st->IsDir()) {
    fresh.AddPathFRN(root, index::FileInfo{st->size, st->mtime, st->mode}, 0);
  }
  const auto [added, removed] = ix_->DiffSubtree(root, &fresh);
  reportError(base::Error::New(base::StrCat("changes under ", root, " were dropped (the notification queue overflowed); ",
                                            "rescanned it: ", added, " added or updated, ", removed, " removed")));
  return {added, removed};
}

void core::walk(const std::string& dir, bool top, const std::function<void(const std::string&)>& onDir,
                const std::function<void(const std::string&, const platform::FileStat&)>& put) {
  auto st = platform::Lstat(dir);
  if (!st) return;
  if (!top && scan::SkipAnySegment(ex_.get(), dir)) return;
  put(dir, *st);
  if (!st->IsDir()) return;
  if (onDir) onDir(dir);
  auto entries = platform::ReadDir(dir);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    const char sep = platform::Separator(platform::NativePathStyle());
    std::string child = dir;
    if (child.empty() || child.back() != sep) child.push_back(sep);
    child += e.name;
    if (e.type == platform::EntryType::Dir) {
      walk(child, false, onDir, put);
      continue;
    }
    auto cs = platform::Lstat(child);
    if (!cs) continue;  // gone since the listing
    if (cs->IsDir()) {
      walk(child, false, onDir, put);
    } else if (!scan::SkipAnySegment(ex_.get(), child)) {
      put(child, *cs);
    }
  }
}

bool core::markDegraded(const std::string& reason) {
  if (reason.empty()) return false;
  bool first;
  Health h;
  {
    base::MutexLock lock(mu_);
    first = addReasonLocked(reason);
    h = healthLocked();
    h.Degraded = true;
  }
  if (first && onDegraded_) onDegraded_(h);
  return first;
}

base::Error core::runRootLoops(const base::ContextPtr& ctx, const std::vector<rootLoop>& loops) {
  struct exitNote {
    std::string root;
    base::Error err;
  };
  std::mutex exitMu;
  std::condition_variable exitCv;
  std::deque<exitNote> exits;  // at most one per loop
  std::vector<std::thread> threads;
  threads.reserve(loops.size());
  for (const rootLoop& loop : loops) {
    threads.emplace_back([&] {
      base::Error err = loop.run();
      std::lock_guard<std::mutex> lock(exitMu);
      exits.push_back(exitNote{loop.root, std::move(err)});
      exitCv.notify_all();
    });
  }
  base::Error firstErr;
  for (size_t taken = 0; taken < loops.size(); ++taken) {
    exitNote note;
    {
      std::unique_lock<std::mutex> lock(exitMu);
      exitCv.wait(lock, [&] { return !exits.empty(); });
      note = std::move(exits.front());
      exits.pop_front();
    }
    if (ctx->Canceled()) continue;
    if (firstErr.ok() && !note.err.ok()) firstErr = note.err;
    rootStopped(note.root, note.err);
  }
  for (std::thread& t : threads) t.join();
  if (ctx->Canceled()) return ctx->Err();
  if (!firstErr.ok()) return firstErr;
  return base::Error::New("all watched roots stopped");
}

void core::rootStopped(const std::string& root, const base::Error& err) {
  std::string reason = "root " + root + " stopped being watched";
  if (!err.ok()) reason += ": " + err.message();
  bool first = false;
  Health h;
  {
    base::MutexLock lock(mu_);
    const size_t remaining = dropRootLocked(root);
    if (closed_) return;
    first = addReasonLocked(reason);
    if (remaining == 0) first = addReasonLocked("no root is watched any more") || first;
    h = healthLocked();
    h.Degraded = true;
  }
  if (first && onDegraded_) onDegraded_(h);
}

bool core::addReasonLocked(const std::string& reason) {
  const bool first = !degraded_ && !closed_;
  degraded_ = true;
  bool known = false;
  for (const std::string& r : reasons_) known = known || r == reason;
  if (!known && reasons_.size() < kMaxReasons) reasons_.push_back(reason);
  return first;
}

}  // namespace trawld::watch
