// The request loop, the methods, and where the index comes from: loading it
// at start-up or scanning, and rebuilding it on request.
#include "server/server.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "base/fdio.h"
#include "base/gotime.h"
#include "base/json_reader.h"
#include "base/json_stream.h"
#include "base/strconv.h"
#include "base/text.h"
#include "index/query.h"
#include "index/search.h"
#include "platform/fileinfo.h"
#include "platform/memory.h"
#include "server/wire.h"

namespace trawld::server {

namespace {

constexpr size_t kInputBuffer = size_t{1} << 20;
constexpr int64_t kDefaultDebounce = 60 * base::kSecond;
constexpr int64_t kDefaultMaxInterval = 300 * base::kSecond;
constexpr int64_t kDumpDefaultLimit = 5000;
constexpr int64_t kDumpMaxLimit = 10000;

// The message Go-style decoders give for a document with no value at all;
// a method whose params are required answers it when they are missing.
constexpr char kEmptyDocument[] = "unexpected end of JSON input";

bool sameRoots(const std::vector<std::string>& loaded, const std::vector<std::string>& configured) {
  if (loaded.size() != configured.size()) return false;
  for (const std::string& r : loaded) {
    bool found = false;
    for (const std::string& c : configured) found = found || r == c;
    if (!found) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Server> Server::New(Options opt) {
  if (opt.SaveDebounce <= 0) opt.SaveDebounce = opt.SaveInterval;
  if (opt.SaveDebounce <= 0) opt.SaveDebounce = kDefaultDebounce;
  if (opt.SaveMaxInterval <= 0) opt.SaveMaxInterval = kDefaultMaxInterval;
  if (opt.SaveMaxInterval < opt.SaveDebounce) opt.SaveMaxInterval = opt.SaveDebounce;
  return std::unique_ptr<Server>(new Server(std::move(opt)));
}

Server::Server(Options opt) : opt_(std::move(opt)), started_(base::NowNanos()) {
  lastSaveAt_.store(started_);
  base::MutexLock lock(saveMu_);
  lastDirtyAt_ = started_;
}

Server::~Server() {
  // Run joins its tasks; a Server that never ran has none.
  base::MutexLock lock(tasksMu_);
  for (std::thread& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

// ---- output ----

void Server::writeLine(const std::string& json) {
  std::string line = json;
  line.push_back('\n');
  base::MutexLock lock(writeMu_);
  if (out_ < 0) return;
  // One write per line, so that lines never interleave; a failing output
  // does not stop the service.
  (void)base::WriteAllFD(out_, line.data(), line.size());
}

void Server::event(std::string_view name, const std::string& paramsJSON) {
  if (stopped_.load()) return;
  std::string line = "{\"event\":";
  base::AppendJSONString(line, name);
  line += ",\"params\":";
  line += paramsJSON;
  line += "}";
  writeLine(line);
}

void Server::warn(const std::string& message) {
  jsonMap p;
  p.putString("message", message);
  event("warning", p.str());
}

void Server::reportError(const std::string& message) {
  logf(message);
  jsonMap p;
  p.putString("message", message);
  event("error", p.str());
}

void Server::scanStartEvent(const std::vector<std::string>& roots) {
  jsonMap p;
  p.putString("phase", "start");
  p.putStrings("roots", roots);
  event("scan", p.str());
}

void Server::scanProgressEvent(const scan::Progress& pr) {
  jsonMap p;
  p.putString("current", pr.Current);
  p.putInt("entries", pr.Entries);
  p.putString("phase", "progress");
  event("scan", p.str());
}

void Server::scanDoneEvent(int64_t entries, std::optional<int64_t> tookMs) {
  jsonMap p;
  p.putInt("entries", entries);
  p.putString("phase", "done");
  if (tookMs) p.putInt("tookMs", *tookMs);
  event("scan", p.str());
}

void Server::logf(const std::string& msg) {
  const std::string line = "locator: " + msg;
  if (opt_.Log) {
    opt_.Log(line);
    return;
  }
  std::cerr << line + "\n";
  std::cerr.flush();
}

void Server::spawn(std::function<void()> fn) {
  base::MutexLock lock(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

// ---- the request loop ----

base::Error Server::Run(const base::ContextPtr& ctx, int in, int out) {
  {
    base::MutexLock lock(writeMu_);
    out_ = out;
  }
  // Tasks run under a child of the caller's context, so that Run can stop
  // them before it returns even when the caller's context lives on.
  runCtx_ = base::Context::WithCancel(ctx);
  std::shared_ptr<index::Index> fresh = bootstrap();
  event("ready", statusPayload());
  if (fresh) spawn([this, fresh] { initialScan(fresh); });
  spawn([this] { autosave(); });

  serveRequests(in);

  shutdown();
  stopped_.store(true);
  runCtx_->Cancel();
  std::vector<std::thread> tasks;
  {
    base::MutexLock lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
  return base::Error();
}

void Server::serveRequests(int in) {
  base::JsonStreamReader reader(in, kInputBuffer);
  std::string raw;
  bool stop = false;
  while (!stop) {
    const auto st = reader.Next(&raw);
    if (st == base::JsonStreamReader::Status::End) break;
    if (st == base::JsonStreamReader::Status::Error) {
      // The stream cannot resume inside a broken value: answer once and
      // read on from the next line, so one bad line never costs the host
      // its index service.
      logf("bad request: " + raw);
      writeLine(errorResponse(nullptr, "bad-request", raw));
      reader.SkipLine();
      continue;
    }
    handle(raw, &stop);
  }
}

void Server::handle(const std::string& raw, bool* stop) {
  request req;
  const std::string_view kind = base::RawKind(raw);
  base::Error bad;
  if (kind == "object") {
    static const char* const kNames[] = {"id", "method", "params"};
    base::ForEachMember(raw, [&](const std::string& name, std::string_view value) {
      switch (base::FieldIndex(name, kNames)) {
        case 0:
          req.hasID = true;
          req.id = base::CompactJSON(value);
          break;
        case 1: {
          const std::string_view k = base::RawKind(value);
          if (k == "string") {
            req.method = decodeJSONString(value);
          } else if (k != "null" && bad.ok()) {
            bad = base::Error::New(base::StrCat("json: cannot unmarshal ", k, " into request.method of type string"));
          }
          break;
        }
        case 2:
          req.hasParams = true;
          req.params.assign(value);
          break;
        default:
          break;
      }
    });
  } else if (kind != "null") {
    bad = base::Error::New(base::StrCat("json: cannot unmarshal ", kind, " into a request object"));
  }
  if (!bad.ok()) {
    logf("bad request: " + bad.message());
    writeLine(errorResponse(nullptr, "bad-request", bad.message()));
    return;
  }
  const std::string* id = req.hasID ? &req.id : nullptr;
  if (req.method == "shutdown") {
    writeLine(resultResponse(id, "{\"ok\":true}"));
    *stop = true;
    return;
  }
  base::Result<std::string> res = base::Error::New("internal error");
  try {
    res = dispatch(req);
  } catch (const std::bad_alloc&) {
    // A request too big for memory fails alone; the service, and the
    // changes it has not saved yet, live on.
    logf("request " + base::Quote(req.method) + " ran out of memory");
    res = base::Error::New("out of memory");
  } catch (const std::exception& e) {
    logf("request " + base::Quote(req.method) + " failed: " + e.what());
  }
  if (!res) {
    writeLine(errorResponse(id, "error", res.error().message()));
    return;
  }
  writeLine(resultResponse(id, *res));
}

base::Result<std::string> Server::dispatch(const request& req) {
  const std::string& m = req.method;
  if (m == "ping") {
    jsonMap r;
    r.putBool("ok", true);
    r.putString("version", opt_.Version);
    return r.str();
  }
  if (m == "roots") {
    jsonMap r;
    r.putStrings("roots", current()->Roots());
    return r.str();
  }
  if (m == "status") return statusPayload();
  if (m == "search" || m == "rebuild" || m == "dump") {
    if (!req.hasParams) return base::Error::New(kEmptyDocument);
    if (m == "search") return search(req.params);
    if (m == "dump") return dump(req.params);
    std::vector<std::string> roots, excludes;
    static const char* const kNames[] = {"roots", "excludes"};
    RETURN_IF_ERROR(decodeParams(req.params, "RebuildParams", kNames,
                                 [&](int field, const nlohmann::json& v) {
                                   return base::DecodeStrings(v, field == 0 ? &roots : &excludes,
                                                              field == 0 ? "RebuildParams.roots"
                                                                         : "RebuildParams.excludes");
                                 }));
    return rebuild(std::move(roots), std::move(excludes));
  }
  return base::Error::New("unknown method " + base::Quote(m));
}

base::Result<std::string> Server::search(const std::string& params) {
  index::SearchRequest req;
  static const char* const kNames[] = {"query", "limit",     "offset",    "sort",     "desc",
                                       "regex", "case",      "wholeWord", "filesOnly", "dirsOnly"};
  RETURN_IF_ERROR(decodeParams(params, "SearchParams", kNames, [&](int field, const nlohmann::json& v) {
    const std::string where = std::string("SearchParams.") + kNames[field];
    switch (field) {
      case 0: return base::DecodeString(v, &req.text, where);
      case 1: return base::DecodeInt64(v, &req.limit, where);
      case 2: return base::DecodeInt64(v, &req.offset, where);
      case 3: return base::DecodeString(v, &req.sort, where);
      case 4: return base::DecodeBool(v, &req.desc, where);
      case 5: return base::DecodeBool(v, &req.regex, where);
      case 6: return base::DecodeBool(v, &req.caseSensitive, where);
      case 7: return base::DecodeBool(v, &req.wholeWord, where);
      case 8: return base::DecodeBool(v, &req.filesOnly, where);
      default: return base::DecodeBool(v, &req.dirsOnly, where);
    }
  }));
  ASSIGN_OR_RETURN(const index::Query q, index::MakeQuery(req));
  ASSIGN_OR_RETURN(index::Result res, current()->Search(q));
  recordQuery(res.TookNanos);
  res.Indexing = isIndexing();
  fillMissingMetadata(res.Hits);
  base::JsonWriter w;
  index::WriteJSON(w, res);
  return w.Take();
}

void Server::fillMissingMetadata(std::vector<index::Hit>& hits) {
  for (index::Hit& h : hits) {
    if (h.Dir || h.Mtime != 0) continue;
    auto st = platform::Stat(h.Path);
    if (!st) continue;
    h.Size = st->size;
    h.Mtime = st->mtime / base::kMillisecond;
  }
}

base::Result<std::string> Server::dump(const std::string& params) {
  int64_t after = 0, limit = 0, mtimeFrom = 0;
  uint64_t since = 0;
  static const char* const kNames[] = {"after", "limit", "since", "mtimeFrom"};
  RETURN_IF_ERROR(decodeParams(params, "DumpParams", kNames, [&](int field, const nlohmann::json& v) {
    const std::string where = std::string("DumpParams.") + kNames[field];
    switch (field) {
      case 0: {
        int64_t a = after;
        RETURN_IF_ERROR(base::DecodeInt64(v, &a, where));
        if (a < INT32_MIN || a > INT32_MAX) return base::JSONTypeError(v, where, "int32");
        after = a;
        return base::Error();
      }
      case 1: return base::DecodeInt64(v, &limit, where);
      case 2: return base::DecodeUint64(v, &since, where);
      default: return base::DecodeInt64(v, &mtimeFrom, where);
    }
  }));
  if (limit <= 0) limit = kDumpDefaultLimit;
  if (limit > kDumpMaxLimit) limit = kDumpMaxLimit;

  const std::shared_ptr<index::Index> ix = current();
  // Read before the page: a host that keeps it as its next `since` re-reads
  // changes made while it paged rather than missing them.
  const uint64_t gen = ix->Generation();
  jsonMap r;
  if (since != 0 && since == gen) {
    r.putBool("done", true);
    r.putRaw("entries", "[]");
    r.putUint("generation", gen);
    r.putInt("next", 0);
    r.putBool("unchanged", true);
    return r.str();
  }
  const index::DumpPage page = ix->DumpPageFrom(after, static_cast<int>(limit), mtimeFrom);
  base::JsonWriter w;
  w.BeginArray();
  for (const index::DumpEntry& e : page.entries) index::WriteJSON(w, e);
  w.EndArray();
  r.putBool("done", page.done);
  r.putRaw("entries", w.Take());
  r.putUint("generation", gen);
  r.putInt("next", page.next);
  return r.str();
}

// ---- start-up, scans and rebuilds ----

std::shared_ptr<index::Index> Server::current() const {
  base::ReaderLock lock(mu_);
  return ix_;
}

bool Server::isScanning() const {
  base::ReaderLock lock(mu_);
  return scanning_;
}

std::shared_ptr<index::Index> Server::bootstrap() {
  index::SnapshotInfo failedInfo;
  base::Result<store::Loaded> loaded = store::LoadWithInfo(opt_.StateDir, &failedInfo, opt_.Style);
  const bool reuse =
      loaded && sameRoots(loaded->index->Roots(), opt_.Roots) && !loaded->meta.Incomplete;
  if (!reuse) {
    auto ix = std::shared_ptr<index::Index>(index::Index::New(opt_.Style));
    {
      base::WriterLock lock(mu_);
      ix_ = ix;
      scanning_ = true;
      meta_ = store::Meta{};
      meta_.Version = opt_.Version;
      meta_.Roots = opt_.Roots;
      meta_.Incomplete = true;
    }
    {
      base::MutexLock lock(saveMu_);
      saveOK_ = false;
      observedGen_ = 0;
      savedGen_ = 0;
      savedIncomplete_ = true;
      dirty_ = true;
      lastDirtyAt_ = base::NowNanos();
      needsFullSave_ = true;
      // A stored index that is set aside (other roots, or saved before its
      // scan finished) stays until the new scan has done better.
      if (loaded) {
        storedEntries_ = loaded->index->Stats().Entries;
      } else if (failedInfo.Records > 0) {
        storedEntries_ = failedInfo.Records - failedInfo.Deleted;
      }
    }
    // The scan starts once "ready" is out (see Run), so that the host
    // always hears of the service before it hears of its scan.
    return ix;
  }

  std::shared_ptr<index::Index> ix(std::move(loaded->index));
  const index::SnapshotInfo& info = loaded->info;
  {
    base::WriterLock lock(mu_);
    ix_ = ix;
    meta_ = loaded->meta;
  }
  {
    base::MutexLock lock(saveMu_);
    savedGen_ = observedGen_ = ix->Generation();
    savedIncomplete_ = false;
    saveOK_ = true;
    dirty_ = false;
    const int64_t now = base::NowNanos();
    {
      base::MutexLock stats(saveStatsMu_);
      lastSaveAt_.store(now);
    }
    lastDirtyAt_ = now;
    needsFullSave_ = !info.SupportsJournal();
  }
  {
    base::MutexLock lock(saveStatsMu_);
    stats_.snapshotFormat = info.Version;
    stats_.journalEntries = info.JournalEntries;
    stats_.journalBytes = info.JournalBytes;
  }
  ix->SetJournalEnabled(true);
  if (info.JournalReplayed && info.JournalEntries > 0) {
    logf(base::StrCat("replayed ", info.JournalEntries, " journal entries (", info.JournalBytes, " bytes) from ",
                      opt_.StateDir));
  }
  for (const std::string& w : store::JournalWarnings(info, opt_.StateDir)) logf(w);
  logf(base::StrCat("loaded ", ix->Stats().Entries, " entries from ", opt_.StateDir));
  // The NTFS change journal tells what changed while the service was away;
  // without it, the directory watcher keeps the index current once a
  // catch-up round has brought in those changes.
  if (opt_.USN && opt_.Watch && resumeUSN(runCtx_)) {
    logf("resumed the USN change journal");
  } else if (opt_.Watch) {
    {
      base::WriterLock lock(mu_);
      catchUp_.State = "pending";
    }
    startWatcherAsync(runCtx_, true);
  }
  return nullptr;
}

void Server::initialScan(std::shared_ptr<index::Index> ix) {
  std::vector<std::string> roots;
  {
    base::ReaderLock lock(mu_);
    roots = opt_.Roots;
  }
  scanFollow follow;
  auto [st, err] = scanRoots(runCtx_, *ix, roots, opt_.USN, &follow);
  if (!err.ok()) {
    follow.stop();
    reportError("initial scan failed: " + err.message());
  } else {
    installScanFollow(std::move(follow));
    bool usn;
    {
      base::WriterLock lock(mu_);
      meta_.Incomplete = false;
      usn = usnActive_;
    }
    {
      base::MutexLock lock(saveMu_);
      storedEntries_ = -1;  // the new index is complete: it may replace the stored one
    }
    if (opt_.Watch && !usn) {
      // What changed while the walk ran, before the watcher was armed, is
      // in neither: a catch-up round follows the first scan as it follows
      // a restart.
      {
        base::WriterLock lock(mu_);
        catchUp_.State = "pending";
      }
      startWatcherAsync(runCtx_, true);
    }
    scanDoneEvent(ix->Stats().Entries, std::nullopt);
  }
  {
    base::WriterLock lock(mu_);
    scanning_ = false;
  }
  markDirty();
  emitStats();
}

std::pair<scan::Stats, base::Error> Server::scanRoots(const base::ContextPtr& ctx, index::Index& ix,
                                                      const std::vector<std::string>& roots, bool useUSN,
                                                      scanFollow* follow) {
  scanStartEvent(roots);
  scan::Options so;
  so.Roots = roots;
  {
    base::ReaderLock lock(mu_);
    so.Excludes = opt_.Excludes;
  }
  so.FollowSymlinks = false;
  so.Workers = opt_.ScanWorkers;
  so.WindowsUSN = useUSN;
  so.IncludeCaches = opt_.IncludeCaches;
  so.ProgressEvery = base::kSecond;
  so.Warn = [this](const base::Error& e) {
    logf("usn: " + e.message() + " (using directory walk)");
    warn("USN unavailable: " + e.message());
  };
  so.Progress = [this](const scan::Progress& pr) { scanProgressEvent(pr); };
  so.OnUSNState = [this](const scan::USNState& st) { saveUSNState(st); };
  so.Volumes = opt_.Volumes;
  base::ContextPtr scanCtx = ctx;
  if (follow != nullptr && useUSN) {
    // The followers end with this child of the scan's context, which the
    // owner of the index cancels when it lets the index go.
    scanCtx = base::Context::WithCancel(ctx);
    follow->ctx = scanCtx;
    follow->group = std::make_shared<scan::JournalFollowers>();
    so.Followers = follow->group;
  }

  auto [st, err] = scan::Run(*scanCtx, ix, so);
  if (!err.ok()) return {st, err};
  {
    base::WriterLock lock(mu_);
    usnActive_ = st.USN;
    store::Meta m;
    m.Version = opt_.Version;
    m.Roots = ix.Roots();
    if (!opt_.Excludes.empty()) m.Excludes = opt_.Excludes;
    m.BuiltAt = base::NowNanos();
    m.Stats = st;
    meta_ = std::move(m);
  }
  markDirty();
  if (!st.USN) clearUSNStates();
  // A scan leaves its buffers behind; hand them back under a memory budget.
  platform::TrimIfOverSoftLimit();
  logf(base::StrCat("scanned ", st.Entries, " entries in ",
                    base::FormatDuration(base::RoundDuration(st.Took, base::kMillisecond))));
  scanDoneEvent(st.Entries, st.Took / base::kMillisecond);
  return {st, base::Error()};
}

base::Result<std::string> Server::rebuild(std::vector<std::string> roots, std::vector<std::string> excludes) {
  // A root that cannot name a directory is refused before the old index
  // is touched.
  RETURN_IF_ERROR(scan::CheckRoots(roots));
  if (!rebuildMu_.TryLock()) return base::Error::New("a rebuild is already running");
  if (roots.empty()) {
    base::ReaderLock lock(mu_);
    roots = opt_.Roots;
  }
  if (roots.empty()) {
    rebuildMu_.Unlock();
    return base::Error::New("no roots to index");
  }
  spawn([this, roots = std::move(roots), excludes = std::move(excludes)] {
    rebuildWith(roots, excludes, runCtx_, &rebuildMu_);
  });
  jsonMap r;
  r.putBool("started", true);
  return r.str();
}

scan::Stats Server::rebuildWith(const std::vector<std::string>& roots, const std::vector<std::string>& excludes,
                                const base::ContextPtr& ctx, tryLock* release) {
  // The lock goes before the last event, so a host may ask for the next
  // rebuild as soon as it reads "rebuilt" or "error".
  auto letGo = [release] {
    if (release != nullptr) release->Unlock();
  };
  stopWatcher();  // the old index is no longer watched from here on
  auto fresh = std::shared_ptr<index::Index>(index::Index::New(opt_.Style));
  scanFollow follow;
  auto [st, err] = scanRoots(ctx, *fresh, roots, opt_.USN, &follow);
  if (!err.ok()) {
    follow.stop();  // the fresh index goes
    if (opt_.Watch && !startWatcher(ctx)) startRefreshFallback(ctx);
    letGo();
    reportError("rebuild failed: " + err.message());
    return st;
  }
  adoptIndex(fresh);
  installScanFollow(std::move(follow));  // the old index's followers stop
  platform::TrimIfOverSoftLimit();  // the old index goes once its last search ends
  bool usn;
  {
    base::WriterLock lock(mu_);
    opt_.Roots = roots;
    if (!excludes.empty()) opt_.Excludes = excludes;
    usn = usnActive_;
  }
  if (opt_.Watch && !usn && !startWatcher(ctx)) startRefreshFallback(ctx);
  emitStats();
  const std::string payload = statusPayload();
  letGo();
  event("rebuilt", payload);
  return st;
}

void Server::adoptIndex(std::shared_ptr<index::Index> ix) {
  const uint64_t gen = ix->Generation();
  {
    base::WriterLock lock(mu_);
    ix_ = std::move(ix);
  }
  base::MutexLock lock(saveMu_);
  dirty_ = true;
  lastDirtyAt_ = base::NowNanos();
  needsFullSave_ = true;  // the old journal cannot describe a new index
  observedGen_ = gen;
  storedEntries_ = -1;  // adopted only after a successful scan
}

}  // namespace trawld::server
