// Saving and loading the state directory.

#include "store/store.h"

#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/gotime.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/system.h"

namespace trawld::store {

namespace {

using nlohmann::json;

// These names are how a later run finds the files again; after a change, state saved under the old
// name would no longer be read.
constexpr char kSnapshotName[] = "index.snapshot";
constexpr char kMetaName[] = "meta.json";
constexpr char kJournalName[] = "index.journal";
constexpr char kLockName[] = "index.lock";

// The lock file holds the holder's process id and nothing else; anything
// longer is not one.
constexpr int64_t kLockMaxBytes = 32;

// The format version SaveBase writes.
constexpr uint32_t kFullSaveVersion = 3;

std::string join(const std::string& dir, const char* name) {
  return platform::Join(platform::NativePathStyle(), dir, name);
}

// ---- Files ----

void writeList(base::JsonWriter& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

// Null clears the list, while [] yields a present but empty one, so the two stay distinct when
// written back. The elements are gathered in a local list first: if one fails to decode, *out
// keeps its former value.
base::Error decodeList(const json& v, std::optional<std::vector<std::string>>* out, std::string_view where) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_array()) return base::JSONTypeError(v, where, "[]string");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const json& e : v) {
    std::string s;
    RETURN_IF_ERROR(base::DecodeString(e, &s, where));
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return {};
}

// Null leaves both outputs untouched. Otherwise the instant and its zone offset are kept apart, so
// that encoding again gives the same local time: a builtAt ending in +02:00 stores the offset
// 7200.
base::Error decodeTime(const json& v, int64_t* out, std::optional<int32_t>* offset) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Error::New("json: builtAt is not a JSON string");
  int off = 0;
  base::Result<int64_t> t = base::ParseRFC3339(v.get_ref<const std::string&>(), &off);
  if (!t) return base::Error::Wrap("json: builtAt", t.error());
  *out = *t;
  *offset = off;
  return {};
}

// Fills *m member by member and stops at the first error, so *m may then be partly filled;
// DecodeMeta drops it in that case. A null document leaves the defaults.
base::Error decodeMeta(const json& j, Meta* m) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return base::Error::New(base::StrCat("json: cannot unmarshal ", base::JSONKind(j), " into value of type store.Meta"));
  }
  // The case numbers below are positions in this array, so a new name goes at the end or the cases
  // must be renumbered with it.
  static const char* const kNames[] = {"version", "roots", "excludes", "builtAt", "platform", "stats", "incomplete"};
  for (const auto& [key, v] : j.items()) {
    switch (base::FieldIndex(key, kNames)) {
      case 0: RETURN_IF_ERROR(base::DecodeString(v, &m->Version, "Meta.version")); break;
      case 1: RETURN_IF_ERROR(decodeList(v, &m->Roots, "Meta.roots")); break;
      case 2: RETURN_IF_ERROR(decodeList(v, &m->Excludes, "Meta.excludes")); break;
      case 3: RETURN_IF_ERROR(decodeTime(v, &m->BuiltAt, &m->BuiltAtOffset)); break;
      case 4: RETURN_IF_ERROR(base::DecodeString(v, &m->Platform, "Meta.platform")); break;
      case 5: RETURN_IF_ERROR(scan::DecodeJSON(v, &m->Stats)); break;
      case 6:
        if (v.is_null()) break;
        if (!v.is_boolean()) return base::JSONTypeError(v, "Meta.incomplete", "bool");
        m->Incomplete = v.get<bool>();
        break;
      default: break;
    }
  }
  return {};
}

// The process id the lock file names, or 0.
int64_t lockHolder(const std::string& path) {
  base::Result<std::string> text = platform::ReadFile(path, kLockMaxBytes);
  if (!text) return 0;
  // Trailing newlines and blanks are dropped: "1234\n" gives end 3, and the four digits before the
  // newline are parsed. An empty file, as Release leaves it, gives npos and so 0. At most 18
  // characters are accepted, which as digits always fit an int64_t.
  const size_t end = text->find_last_not_of("\n ");
  if (end == std::string::npos || end >= 18) return 0;
  int64_t pid = 0;
  const char* last = text->data() + end + 1;
  const auto [stop, ec] = std::from_chars(text->data(), last, pid);
  // The number must fill the whole trimmed text and be positive: "12x" stops at the x and gives 0,
  // as does "-5".
  return ec == std::errc() && stop == last && pid > 0 ? pid : 0;
}

}  // namespace

StatePaths Paths(const std::string& dir) { return StatePaths{join(dir, kSnapshotName), join(dir, kMetaName)}; }

std::string JournalPath(const std::string& dir) { return join(dir, kJournalName); }

std::string DefaultDir() { return platform::DefaultStateDir(); }

base::CivilTime BuiltAtCivil(const Meta& m) {
  return m.BuiltAtOffset ? base::ToOffset(m.BuiltAt, *m.BuiltAtOffset) : base::ToLocal(m.BuiltAt);
}

void WriteJSON(base::JsonWriter& w, const Meta& m) {
  w.BeginObject().Member("version", m.Version).Key("roots");
  writeList(w, m.Roots);
  w.Key("excludes");
  writeList(w, m.Excludes);
  w.Member("builtAt", base::FormatRFC3339Nano(BuiltAtCivil(m))).Member("platform", m.Platform).Key("stats");
  scan::WriteJSON(w, m.Stats);
  if (m.Incomplete) w.Member("incomplete", true);
  w.EndObject();
}

std::string EncodeMeta(const Meta& m) {
  base::JsonWriter w(2);
  WriteJSON(w, m);
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

base::Result<Meta> DecodeMeta(std::string_view text) {
  Meta m;
  ASSIGN_OR_RETURN(const json j, base::ParseJSON(text));
  // The JSON library reports some failures by throwing; they are turned into an ordinary error
  // here, so callers have one way of failing to handle.
  try {
    RETURN_IF_ERROR(decodeMeta(j, &m));
  } catch (const json::exception& e) {
    return base::Error::New(base::JSONErrorMessage(e));
  }
  return m;
}

// Reads the snapshot before the metadata, and each failure returns at once. On success
// *infoOnError is not written; the information comes back inside Loaded instead.
base::Result<Loaded> LoadWithInfo(const std::string& dir, index::SnapshotInfo* infoOnError, platform::PathStyle style) {
  const StatePaths paths = Paths(dir);
  index::SnapshotInfo info;
  base::Result<index::LoadedSnapshot> snap = index::LoadWithInfo(paths.snapshot, &info, style);
  if (!snap) {
    if (infoOnError != nullptr) *infoOnError = info;
    return snap.error();
  }
  base::Result<std::string> text = platform::ReadFile(paths.meta, kMetaMaxBytes);
  if (!text) {
    // The snapshot itself loaded, so its complete information is reported although the load as a
    // whole fails.
    if (infoOnError != nullptr) *infoOnError = snap->info;
    return text.error();
  }
  base::Result<Meta> meta = DecodeMeta(*text);
  if (!meta) {
    if (infoOnError != nullptr) *infoOnError = snap->info;
    return base::Error::Wrap(base::StrCat("decode ", paths.meta), meta.error());
  }
  return Loaded{std::move(snap->index), std::move(*meta), snap->info};
}

// The two flags are tested independently. A torn journal is still used up to the tear: with
// JournalEntries at 12, the line says that the 12 valid entries were replayed.
std::vector<std::string> JournalWarnings(const index::SnapshotInfo& info, const std::string& dir) {
  std::vector<std::string> out;
  if (info.JournalIgnored) out.push_back("ignored an unusable snapshot journal in " + dir);
  if (info.JournalTorn) {
    out.push_back(
        base::StrCat("snapshot journal had a torn tail; replayed the ", info.JournalEntries, " valid entries"));
  }
  return out;
}

// The snapshot information is dropped here, so a caller that wants JournalWarnings needs
// LoadWithInfo.
base::Result<LoadedIndex> Load(const std::string& dir) {
  ASSIGN_OR_RETURN(Loaded loaded, LoadWithInfo(dir));
  return LoadedIndex{std::move(loaded.index), std::move(loaded.meta)};
}

// Completes `meta`, chooses between a journal and a full save, and writes meta.json last. `meta`
// is changed before any file is touched, so the caller sees the filled-in values even when a later
// step fails.
base::Result<SaveResult> SaveWith(const std::string& dir, const index::Index& ix, bool forceFull,
                                  index::Compression compression, uint64_t marker, Meta& meta) {
  // A monotonic clock, so that a change of the system time during the save cannot distort
  // tookNanos.
  const int64_t start = base::MonotonicNanos();
  if (meta.Platform.empty()) meta.Platform = base::StrCat(platform::TargetOS(), "/", platform::TargetArch());
  if (meta.BuiltAt == 0) meta.BuiltAt = base::NowNanos();
  // Fixed now, so that the record equals what a later load reads back.
  if (!meta.BuiltAtOffset) meta.BuiltAtOffset = base::ToLocal(meta.BuiltAt).offsetSeconds;
  meta.Roots = ix.Roots();

  RETURN_IF_ERROR(platform::MkdirAll(dir));
  const StatePaths paths = Paths(dir);
  const std::string journalPath = JournalPath(dir);

  SaveResult res;
  // A failed read is not returned as an error: with no readable snapshot, as on the first save
  // into a new directory, journalPossible is false and a full save follows.
  base::Result<index::SnapshotInfo> onDisk = index::ReadSnapshotInfo(paths.snapshot);
  const bool journalPossible = !forceFull && onDisk && onDisk->SupportsJournal();
  // All conditions must hold. Asking for another compression forces a full save, since the
  // snapshot on disk would otherwise keep its old one. In this branch `marker` is not used; the
  // journal continues the base id found on disk.
  if (journalPossible && compression == onDisk->Compression() && !ix.JournalOverflowed()) {
    // The snapshot stays; everything since it goes to the journal.
    ASSIGN_OR_RETURN(index::Index::JournalWrite jw, ix.WriteJournalTo(journalPath, onDisk->BaseID, 0));
    res.full = false;
    res.version = onDisk->Version;
    res.baseID = onDisk->BaseID;
    res.snapshotBytes = 0;
    res.journalBytes = jw.bytes;
    res.journalEntries = jw.entries;
  } else {
    // The snapshot has to come first, because the journal written next must carry the base id that
    // SaveBase returns.
    ASSIGN_OR_RETURN(index::SnapshotInfo written, index::SaveBase(ix, paths.snapshot, compression, 0));
    // Edits after `marker` are not in the new snapshot: they start its journal.
    ASSIGN_OR_RETURN(index::Index::JournalWrite jw, ix.WriteJournalTo(journalPath, written.BaseID, marker));
    res.full = true;
    res.version = kFullSaveVersion;
    res.baseID = written.BaseID;
    res.snapshotBytes = written.FileBytes;
    res.journalBytes = jw.bytes;
    res.journalEntries = jw.entries;
  }

  // Reached only once the index files are written: an earlier failure returns with the previous
  // meta.json still in place. A journal-only save rewrites it too, as the metadata may have
  // changed.
  RETURN_IF_ERROR(platform::WriteFileAtomic(paths.meta, EncodeMeta(meta)));
  res.tookNanos = base::MonotonicNanos() - start;
  return res;
}

// Forces the full branch of SaveWith whatever snapshot is on disk, with marker 0, and keeps
// nothing of the SaveResult.
base::Error Save(const std::string& dir, const index::Index& ix, Meta& meta) {
  return SaveWith(dir, ix, true, index::Compression::None, 0, meta).error();
}

std::string LockPath(const std::string& dir) { return join(dir, kLockName); }

// The lock held so far goes through Release first, so that its file is cleared of the process id
// as well. Without the self-check, assigning an object to itself would give up its own lock.
DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    Release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void DirLock::Release() {
  // Lets the destructor follow an explicit Release without touching the file again. The clearing
  // below comes before the unlock, since afterwards another process could already have written its
  // own id there.
  if (!lock_.Held()) return;
  // The file must not name a process that no longer holds the lock.
  (void)lock_.SetContent("");
  lock_.Release();
}

base::Result<DirLock> LockDir(const std::string& dir) {
  RETURN_IF_ERROR(platform::MkdirAll(dir));
  const std::string path = LockPath(dir);
  base::Result<platform::FileLock> lock = platform::LockFile(path);
  if (!lock) {
    // Only contention gets the friendlier message; other failures are returned unchanged.
    if (!lock.error().Is(platform::kErrLocked)) return lock.error();
    std::string msg = base::StrCat("state directory ", dir, " is in use by another trawld");
    // The holder takes the lock before it writes its id, so the file may still be empty here;
    // lockHolder then gives 0 and the message names no process.
    if (const int64_t pid = lockHolder(path); pid > 0) msg += base::StrCat(" (process ", pid, ")");
    // The original error stays attached as the cause, which lets callers still test for
    // platform::kErrLocked.
    return base::Error::WithCause(std::move(msg), lock.error());
  }
  // Naming the holder is a courtesy to the next writer; the lock holds
  // without it.
  (void)lock->SetContent(base::StrCat(platform::ProcessID()));
  return DirLock(std::move(*lock));
}

}  // namespace trawld::store
