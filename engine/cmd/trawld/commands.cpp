/*
 * Turns parsed arguments into one scan, search, status report, service run or volume probe. The
 * state directory links most of the commands: a scan saves a snapshot and its metadata there, a
 * query or status reads them back, and the service can take its roots from them. The writers, scan
 * and serve, lock that directory before their main work and hold the lock to the end. Arguments
 * are parsed before anything else happens, and the first error is returned to the caller. Results
 * go to stdout, while progress and warnings go to stderr and so never mix with JSON output.
 */
#include "commands.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/gotime.h"
#include "base/json_writer.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "index/index.h"
#include "index/query.h"
#include "index/search.h"
#include "index/snapshot.h"
#include "platform/fileinfo.h"
#include "platform/memory.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "scan/scan.h"
#include "server/server.h"
#include "store/store.h"
#include "usn/probe.h"
#include "usnstate/state.h"

namespace trawld::cli {

namespace {

// Help texts for flags that several commands define, so that the wording stays the same. The
// --root of usn-probe means something else and has its own text.
constexpr char kStateHelp[] = "state directory";
constexpr char kRootHelp[] = "directory to index (repeatable)";
constexpr char kExcludeHelp[] = "base-name glob to skip (repeatable)";
constexpr char kUSNHelp[] = "try the NTFS USN/MFT enumeration first (Windows, administrator)";

// The text may stay in the stream's buffer; the entry point flushes std::cout once the command has
// returned.
void writeOut(const std::string& text) { std::cout << text; }

// The size of a file in bytes; 0 when it cannot be examined.
int64_t fileSize(const std::string& path) {
  // Status relies on the 0: a journal that does not exist is reported as 0 bytes instead of
  // failing the command.
  auto st = platform::Stat(path);
  return st ? st->size : 0;
}

// "YYYY-MM-DD HH:MM" in the local zone, for milliseconds since the epoch.
std::string localMinute(int64_t millis) {
  // ToLocal takes nanoseconds, so 1,500 ms goes in as 1,500,000,000. Seconds are dropped, not
  // rounded: 12:34:59 prints as 12:34.
  const base::CivilTime c = base::ToLocal(millis * base::kMillisecond);
  char buf[48];
  // A four-digit year gives 16 characters, as in "2024-01-05 09:07". The cast matches %lld
  // whatever integer type the year has, and snprintf cuts a longer result at the buffer's end.
  std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02d %02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute);
  return buf;
}

}  // namespace

// Only binds the flag. Nothing takes effect until the caller hands the parsed value to
// applyMemoryLimit, and `target` must stay alive until fs.Parse has run.
void defineMemoryLimitFlag(base::FlagSet& fs, int64_t* target) {
  fs.Int("memory-limit-mb", target, 0, "soft heap limit in MiB (0 = unset)");
}

void applyMemoryLimit(int64_t megabytes) {
  // Converts MiB to bytes: 512 becomes 536,870,912. A plain product would overflow int64_t from
  // 8,796,093,022,208 MiB on, hence MulSat.
  if (megabytes > 0) platform::SetSoftHeapLimit(base::MulSat(megabytes, 1'048'576));
}

// Builds the index in memory and saves it in one go after the walk. Bad arguments, bad roots and a
// held lock all end the command before the walk starts. A walk that fails after finding entries
// still has them saved, yet its error is returned, so the exit code is 1 although a snapshot was
// written.
base::Error cmdScan(const Args& args) {
  base::FlagSet fs("scan", std::cerr);
  std::string state;
  base::StringList roots, excludes;
  bool follow = false, usn = false, includeCaches = false;
  int64_t workers = 0, memoryLimitMB = 0;
  fs.String("state", &state, platform::DefaultStateDir(), kStateHelp);
  fs.Var("root", &roots, kRootHelp);
  fs.Var("exclude", &excludes, kExcludeHelp);
  fs.Bool("follow", &follow, false, "follow directory symlinks");
  fs.Int("workers", &workers, 0, "directory reader concurrency (0 = CPU count)");
  fs.Bool("usn", &usn, false, kUSNHelp);
  fs.Bool("include-caches", &includeCaches, false,
          "also index toolchain and package caches (module caches, Cargo, Rustup, .local/lib, site-packages "
          "and similar)");
  defineMemoryLimitFlag(fs, &memoryLimitMB);
  RETURN_IF_ERROR(fs.Parse(args));
  // Set before the index is created, so that the limit is in place for the whole scan.
  applyMemoryLimit(memoryLimitMB);

  std::vector<std::string> allRoots = roots.values();
  // Positional arguments count as roots too and follow the flagged ones: `scan --root /a /b`
  // indexes /a, then /b.
  for (const std::string& a : fs.Args()) allRoots.push_back(a);
  if (allRoots.empty()) return base::Error::New("scan needs at least one --root");
  RETURN_IF_ERROR(scan::CheckRoots(allRoots));
  // Held until the command returns: a second writer fails now rather than
  // after its scan, and no two saves mix their files.
  ASSIGN_OR_RETURN(const store::DirLock lock, store::LockDir(state));

  platform::SignalContext run;
  // The callback that fills usnState and the read after the walk both take this mutex, so the
  // callback may run on another thread. An empty usnState after the walk means that no USN state
  // was reported.
  std::mutex usnMu;
  std::optional<scan::USNState> usnState;
  std::unique_ptr<index::Index> ix = index::Index::New();

  scan::Options opts;
  opts.Roots = allRoots;
  opts.Excludes = excludes.values();
  opts.FollowSymlinks = follow;
  opts.Workers = workers;
  opts.WindowsUSN = usn;
  opts.IncludeCaches = includeCaches;
  opts.ProgressEvery = 200 * base::kMillisecond;
  opts.Warn = [](const base::Error& err) {
    std::cerr << "usn: " << err.message() << " (falling back to directory walk)\n";
  };
  opts.Progress = [](const scan::Progress& p) {
    // A report without a current path prints nothing, which leaves the previous progress line
    // standing.
    if (p.Current.empty()) return;
    // No newline: on a terminal each report overwrites the one before.
    std::cerr << base::StrCat("\r", p.Entries, " entries, ", p.Dirs, " dirs  ", base::Shorten(p.Current));
    std::cerr.flush();
  };
  opts.OnUSNState = [&](const scan::USNState& st) {
    std::lock_guard<std::mutex> lock(usnMu);
    usnState = st;
  };

  // Statistics and error come back together, and an error does not void the entries already
  // counted. That is why the save below depends on the statistics and not on scanErr.
  auto [stats, scanErr] = scan::Run(*run.ctx(), *ix, opts);
  // Ends the progress line, which has no newline of its own, so that later messages start on a
  // fresh line.
  std::cerr << "\n";

  // With no entries nothing is written or cleared: an earlier snapshot and USN state stay as they
  // were.
  if (stats.Entries > 0) {
    store::Meta meta;
    meta.Version = kVersion;
    // Left unset, not set to an empty list, when there are no excludes; serve tests whether the
    // field is set before it reads it.
    if (!excludes.values().empty()) meta.Excludes = excludes.values();
    meta.BuiltAt = base::NowNanos();
    meta.Stats = stats;
    // An interrupted walk stores what it has, marked so that the service
    // scans again rather than serving part of the tree as all of it.
    meta.Incomplete = !scanErr.ok();
    // A failing save is returned in place of scanErr and leaves the USN state untouched, since
    // that state must go with a saved snapshot.
    if (base::Error err = store::Save(state, *ix, meta); !err.ok()) {
      run.Cancel();
      return err;
    }
    std::optional<scan::USNState> st;
    {
      // Copies the state under the lock, so that the file is written without holding it.
      std::lock_guard<std::mutex> lock(usnMu);
      st = usnState;
    }
    // Runs after the snapshot is saved. If this walk reported no USN state, a stored one would
    // describe an earlier index, so it is cleared. A failing write is only reported, because the
    // snapshot itself is already in place.
    if (st) {
      if (base::Error err = usnstate::Save(state, st->Volume, st->JournalID, st->NextUSN, st->Roots); !err.ok()) {
        std::cerr << "usn state: " << err.message() << "\n";
      }
    } else {
      (void)usnstate::Clear(state);
    }
    writeOut(base::StrCat("indexed ", stats.Entries, " entries (", stats.Files, " files, ", stats.Dirs, " dirs) in ",
                          base::FormatDuration(base::RoundDuration(stats.Took, base::kMillisecond)), " -> ", state,
                          "\n"));
    writeOut(base::StrCat("  ", base::Join(ix->Roots(), ", "), "\n"));
  }
  run.Cancel();
  return scanErr;
}

// Answers one search from the snapshot file without taking the directory lock, then prints JSON or
// a table. Errors in opening, query building or searching return before anything reaches stdout.
base::Error cmdQuery(const Args& args) {
  base::FlagSet fs("query", std::cerr);
  std::string state, sort;
  int64_t limit = 0, offset = 0;
  bool desc = false, json = false, files = false, folders = false, regex = false, caseSensitive = false,
       wholeWord = false;
  fs.String("state", &state, platform::DefaultStateDir(), kStateHelp);
  fs.Int("limit", &limit, 50, "maximum results");
  fs.Int("offset", &offset, 0, "result offset");
  fs.String("sort", &sort, "name", "name|path|size|mtime|ext");
  fs.Bool("desc", &desc, false, "descending order");
  fs.Bool("json", &json, false, "print JSON");
  fs.Bool("files", &files, false, "files only");
  fs.Bool("folders", &folders, false, "folders only");
  fs.Bool("regex", &regex, false, "treat the query as a regular expression");
  fs.Bool("case", &caseSensitive, false, "case-sensitive match");
  fs.Bool("whole-word", &wholeWord, false, "whole-word match");
  RETURN_IF_ERROR(fs.Parse(args));
  // Words are joined by single spaces, so `query foo bar` and `query "foo bar"` search for the
  // same text.
  const std::string text = base::Join(fs.Args(), " ");

  // Searched in place when the snapshot allows it: a one-shot query reads
  // only what it needs instead of loading the whole index. The map goes as
  // soon as the answer is in hand (Windows cannot replace a mapped file, so
  // a running service's save waits for it).
  index::Result res;
  {
    // `ix` lives only inside this block, while `res` is declared before it. The printing below
    // must therefore work from `res` alone, after the snapshot is closed.
    auto ix = index::OpenForSearch(store::Paths(state).snapshot);
    if (!ix) return base::Error::Wrap("load index (run scan first)", ix.error());
    // The answer then comes from the snapshot alone: say so, as the
    // service's log does.
    for (const std::string& w : store::JournalWarnings(ix->info(), state)) std::cerr << "trawld: " << w << "\n";
    // The request is filled by position. Two of the values are int64_t and six are bool, so a
    // swapped pair would still compile; keep the order in step with the struct.
    ASSIGN_OR_RETURN(const index::Query q,
                     index::MakeQuery(index::SearchRequest{text, regex, limit, offset, sort, desc, caseSensitive,
                                                           wholeWord, files, folders}));
    ASSIGN_OR_RETURN(res, ix->Search(q));
  }

  if (json) {
    base::JsonWriter w(2);
    index::WriteJSON(w, res);
    writeOut(w.Take() + "\n");
    return base::Error();
  }
  base::TabWriter tw(std::cout, 0, 4, 2, ' ');
  tw.Write("SIZE\tMODIFIED\tPATH\n");
  for (const index::Hit& h : res.Hits) {
    tw.Write(base::StrCat(base::HumanSize(h.Size), "\t", localMinute(h.Mtime), "\t", h.Path, "\n"));
  }
  // Has to come before the summary: the table and writeOut share std::cout, and rows still held by
  // the table writer would otherwise land after it.
  tw.Flush();
  // With 120 matches and the default limit, this reads "120 match(es), showing 50 from offset 0",
  // followed by the time taken. Microseconds are kept because a search can take well under a
  // millisecond.
  writeOut(base::StrCat("\n", res.Total, " match(es), showing ", res.Returned, " from offset ", res.Offset, ", ",
                        base::FormatDuration(base::RoundDuration(res.TookNanos, base::kMicrosecond)), "\n"));
  return base::Error();
}

// Loads the stored index, unlike query, to count what it holds. The "entries" line gives those
// counts, while the "scan" line repeats what the metadata recorded for a scan, so the two can
// differ.
base::Error cmdStatus(const Args& args) {
  base::FlagSet fs("status", std::cerr);
  std::string state;
  bool json = false;
  fs.String("state", &state, platform::DefaultStateDir(), kStateHelp);
  fs.Bool("json", &json, false, "print JSON");
  RETURN_IF_ERROR(fs.Parse(args));

  auto loaded = store::Load(state);
  if (!loaded) return base::Error::Wrap(base::StrCat("no index in ", state, " (run scan first)"), loaded.error());
  const index::Stats st = loaded->index->Stats();
  const store::Meta& meta = loaded->meta;
  const std::string snapshotPath = store::Paths(state).snapshot;
  const int64_t snapshotBytes = fileSize(snapshotPath);
  auto info = index::ReadSnapshotInfo(snapshotPath);
  // Format 0 means that the snapshot's information could not be read; the rest of the report is
  // still printed.
  const uint32_t format = info ? info->Version : 0;
  const int64_t journalBytes = fileSize(store::JournalPath(state));

  if (json) {
    base::JsonWriter w(2);
    // Keys are written in alphabetical order. Key opens a member whose value comes from the
    // WriteJSON call that follows, so each such pair must stay together.
    w.BeginObject().Member("bytes", snapshotBytes).Member("journalBytes", journalBytes).Key("meta");
    store::WriteJSON(w, meta);
    w.Member("snapshotFormat", static_cast<uint64_t>(format)).Key("stats");
    index::WriteJSON(w, st);
    w.EndObject();
    writeOut(w.Take() + "\n");
    return base::Error();
  }
  base::CivilTime built = store::BuiltAtCivil(meta);
  built.nanos = 0;  // whole seconds
  writeOut(base::StrCat("entries  ", st.Entries, " (", st.Files, " files, ", st.Dirs, " dirs)\n"));
  writeOut(base::StrCat("snapshot ", base::HumanSize(snapshotBytes), " (format v", format, ", journal ",
                        base::HumanSize(journalBytes), ")\n"));
  writeOut(base::StrCat("built    ", base::FormatRFC3339Nano(built), "\n"));
  writeOut(base::StrCat("platform ", meta.Platform, "\n"));
  // Metadata without roots prints an empty list.
  writeOut(base::StrCat("roots    ", base::Join(meta.Roots.value_or(std::vector<std::string>{}), ", "), "\n"));
  writeOut(base::StrCat("scan     ", meta.Stats.Entries, " entries in ",
                        base::FormatDuration(base::RoundDuration(meta.Stats.Took, base::kMillisecond)), " (",
                        meta.Stats.Errors, " errors)\n"));
  return base::Error();
}

// Settles the roots, checks the options, takes the lock and then runs the service on stdin and
// stdout. Stdout belongs to the service's protocol, so messages from this function must go to
// stderr.
base::Error cmdServe(const Args& args) {
  base::FlagSet fs("serve", std::cerr);
  std::string state, snapshotCompression;
  base::StringList roots, excludes;
  bool noWatch = false, noIncremental = false, useUSN = false, includeCaches = false;
  int64_t refresh = 0, unwatchedRefresh = 0, saveDebounce = 0, saveMax = 0, workers = 0, watchMaxDirs = 0,
          memoryLimitMB = 0;
  fs.String("state", &state, platform::DefaultStateDir(), kStateHelp);
  fs.Var("root", &roots, kRootHelp);
  fs.Var("exclude", &excludes, kExcludeHelp);
  fs.Bool("no-watch", &noWatch, false, "disable filesystem watching");
  fs.Duration("refresh", &refresh, 0,
              "rebuild interval when no native watcher exists (0 disables; the plugin passes its configured value)");
  fs.Duration("unwatched-refresh", &unwatchedRefresh, 10 * base::kMinute,
              "refresh cadence for roots without a native watcher (0 follows --refresh; the effective value is the "
              "smaller of the two)");
  fs.Bool("no-incremental-refresh", &noIncremental, false,
          "rebuild the whole index on every periodic refresh instead of rescanning only unwatched roots");
  // For the save, worker and watch-limit flags a 0 is passed on unchanged; the defaults named in
  // their help texts are not filled in here.
  fs.Duration("save-debounce", &saveDebounce, 0, "write the snapshot after the index is quiet this long (0 = 60s)");
  fs.Duration("save-max-interval", &saveMax, 0, "force a snapshot write at most this long after changes (0 = 5m)");
  fs.Int("workers", &workers, 0, "directory reader concurrency during scans (0 = CPU count)");
  fs.Bool("usn", &useUSN, false, kUSNHelp);
  fs.Bool("include-caches", &includeCaches, false, "index and watch toolchain/package caches (disabled by default)");
  fs.Int("watch-max-dirs", &watchMaxDirs, 0,
         "cap watched directories across all roots (0 = 120000; the rest rely on the periodic refresh)");
  fs.String("snapshot-compression", &snapshotCompression, "none", "snapshot payload compression: none|zstd");
  defineMemoryLimitFlag(fs, &memoryLimitMB);
  RETURN_IF_ERROR(fs.Parse(args));
  // Appended to the flag's own list, so the emptiness tests below see both kinds of root.
  for (const std::string& a : fs.Args()) roots.values().push_back(a);
  if (roots.values().empty()) {
    // Fall back to what the state directory was built for; a state
    // directory that does not load leaves the roots missing.
    if (auto loaded = store::Load(state)) {
      // Reached only when no root was named. Naming one skips this block, so the stored excludes
      // are not applied either. The loaded index goes out of scope here, before the server is
      // created.
      if (loaded->meta.Roots) roots.values() = *loaded->meta.Roots;
      // An --exclude on the command line replaces the stored list; the two are not merged.
      if (!fs.WasSet("exclude") && loaded->meta.Excludes) excludes.values() = *loaded->meta.Excludes;
    }
  }

  // 0 has a meaning for this flag and the next, so only negative values are refused.
  if (watchMaxDirs < 0) return base::Error::New("--watch-max-dirs must not be negative");
  if (unwatchedRefresh < 0) return base::Error::New("--unwatched-refresh must not be negative");
  ASSIGN_OR_RETURN(const index::Compression compression, index::ParseCompression(snapshotCompression));
  if (roots.values().empty()) return base::Error::New("serve needs --root or an existing snapshot");
  RETURN_IF_ERROR(scan::CheckRoots(roots.values()));

  server::Options opt;
  opt.StateDir = state;
  const platform::PathStyle style = platform::NativePathStyle();
  for (const std::string& r : roots.values()) {
    auto abs = platform::Abs(style, r);
    // A relative root is resolved against the working directory: in /srv, `data` becomes
    // /srv/data. A root that cannot be resolved is passed on as given.
    opt.Roots.push_back(abs ? *abs : r);
  }
  opt.Excludes = excludes.values();
  opt.Watch = !noWatch;
  opt.IncludeCaches = includeCaches;
  opt.WatchMaxDirs = watchMaxDirs;
  opt.RefreshInterval = refresh;
  opt.UnwatchedRefreshInterval = unwatchedRefresh;
  opt.DisableIncrementalRefresh = noIncremental;
  opt.SaveDebounce = saveDebounce;
  opt.SaveMaxInterval = saveMax;
  opt.SnapshotCompression = compression;
  opt.ScanWorkers = workers;
  opt.USN = useUSN;
  opt.Version = kVersion;
  applyMemoryLimit(memoryLimitMB);
  // Held until after the service's final save (it outlives srv). Where the
  // lock file cannot even be made, no save can succeed either: the service
  // runs all the same and reports its failing saves itself.
  base::Result<store::DirLock> lock = store::LockDir(state);
  if (!lock) {
    // A lock held elsewhere means that another writer is using this directory, and two writers
    // would mix their files, so the service does not start.
    if (lock.error().Is(platform::kErrLocked)) return lock.error();
    std::cerr << "state lock: " << lock.error().message() << " (serving without it)\n";
  }

  // Declared after the lock and before the server because locals are destroyed in reverse order:
  // the server goes first, then this context, then the lock.
  platform::SignalContext run;
  // `opt` is moved from here and must not be read afterwards.
  std::unique_ptr<server::Server> srv = server::Server::New(std::move(opt));
  // 0 and 1 are the descriptors of stdin and stdout. The service's error becomes the command's
  // result, after the context is cancelled.
  base::Error err = srv->Run(run.ctx(), 0, 1);
  run.Cancel();
  return err;
}

// Works on a volume directly and neither reads nor locks a state directory.
base::Error cmdUsnProbe(const Args& args) {
  base::FlagSet fs("usn-probe", std::cerr);
  std::string volume, root;
  int64_t limit = 0, journal = 0;
  // Enumeration is on by default, so it is switched off with --enumerate=false.
  bool enumerate = true, json = false;
  fs.String("volume", &volume, "C:", "NTFS volume, for example C: or D:");
  fs.String("root", &root, "", "restrict counts/samples to this directory (default: volume root)");
  fs.Int("limit", &limit, 10, "sample paths to print");
  fs.Bool("enumerate", &enumerate, true, "enumerate the MFT to measure throughput");
  fs.Int("journal", &journal, 0, "print this many recent USN journal records");
  fs.Bool("json", &json, false, "print JSON");
  RETURN_IF_ERROR(fs.Parse(args));
  usn::ProbeResult r;
  // Probe fills `r` through the pointer; on an error the function returns before printing any
  // result.
  RETURN_IF_ERROR(usn::Probe(platform::SystemVolumeDevice(), volume, root, limit, enumerate, journal, &r));
  if (json) {
    base::JsonWriter w(2);
    usn::WriteJSON(w, r);
    writeOut(w.str() + "\n");
  } else {
    writeOut(usn::ProbeText(r, journal, enumerate));
  }
  return base::Error();
}

}  // namespace trawld::cli
