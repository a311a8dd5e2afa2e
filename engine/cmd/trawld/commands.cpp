#include "commands.h"

#include <iostream>

#include "base/gotime.h"
#include "platform/memory.h"
#include "platform/system.h"

namespace trawld::cli {

namespace {

constexpr char kStateHelp[] = "state directory";
constexpr char kRootHelp[] = "directory to index (repeatable)";
constexpr char kExcludeHelp[] = "base-name glob to skip (repeatable)";
constexpr char kUSNHelp[] = "try the NTFS USN/MFT enumeration first (Windows, administrator)";

// The commands that are not built yet parse their flags fully, so their
// command lines behave as they will, and then say so.
base::Error notYet(const char* command) {
  return base::Error::New(std::string(command) + ": not available in this build yet");
}

}  // namespace

void defineMemoryLimitFlag(base::FlagSet& fs, int64_t* target) {
  fs.Int("memory-limit-mb", target, 0, "soft heap limit in MiB (0 = unset)");
}

void applyMemoryLimit(int64_t megabytes) {
  if (megabytes > 0) platform::SetSoftHeapLimit(megabytes * 1'048'576);
}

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
  applyMemoryLimit(memoryLimitMB);
  return notYet("scan");
}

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
  return notYet("query");
}

base::Error cmdStatus(const Args& args) {
  base::FlagSet fs("status", std::cerr);
  std::string state;
  bool json = false;
  fs.String("state", &state, platform::DefaultStateDir(), kStateHelp);
  fs.Bool("json", &json, false, "print JSON");
  RETURN_IF_ERROR(fs.Parse(args));
  return notYet("status");
}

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
  applyMemoryLimit(memoryLimitMB);
  return notYet("serve");
}

base::Error cmdUsnProbe(const Args& args) {
  base::FlagSet fs("usn-probe", std::cerr);
  std::string volume, root;
  int64_t limit = 0, journal = 0;
  bool enumerate = true, json = false;
  fs.String("volume", &volume, "C:", "NTFS volume, for example C: or D:");
  fs.String("root", &root, "", "restrict counts/samples to this directory (default: volume root)");
  fs.Int("limit", &limit, 10, "sample paths to print");
  fs.Bool("enumerate", &enumerate, true, "enumerate the MFT to measure throughput");
  fs.Int("journal", &journal, 0, "print this many recent USN journal records");
  fs.Bool("json", &json, false, "print JSON");
  RETURN_IF_ERROR(fs.Parse(args));
  return notYet("usn-probe");
}

}  // namespace trawld::cli
