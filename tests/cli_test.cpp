// Runs the trawld binary and checks the command table, usage, version and
// the flag errors as the user sees them.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "platform/system.h"

namespace trawld {
namespace {

using testutil::RunProcess;

const char kUsage[] =
    "trawld \xE2\x80\x94 persistent file index for Ostrane\n"
    "\n"
    "usage:\n"
    "  trawld scan    --state DIR --root PATH [--root PATH...] [--exclude GLOB...]\n"
    "                 [--include-caches]\n"
    "  trawld query   --state DIR [--limit N] [--offset N] [--sort name|path|size|mtime|ext]\n"
    "                 [--desc] [--json] [--files] [--folders] [--regex] [--case]\n"
    "                 [--whole-word] QUERY...\n"
    "  trawld status  --state DIR [--json]\n"
    "  trawld serve   --state DIR [--root PATH...] [--exclude GLOB...] [--no-watch]\n"
    "                 [--include-caches] [--watch-max-dirs N]\n"
    "                 [--refresh DUR] [--unwatched-refresh DUR] [--no-incremental-refresh]\n"
    "                 [--save-debounce DUR] [--save-max-interval DUR]\n"
    "                 [--snapshot-compression none|zstd]\n"
    "                 [--memory-limit-mb N]\n"
    "  trawld usn-probe [--volume C:] [--root 'C:\\\\Users\\\\me'] [--limit 10]\n"
    "                   [--enumerate=false] [--json]\n"
    "\n"
    "The state directory holds index.snapshot and meta.json. serve speaks\n"
    "line-delimited JSON on stdin/stdout.\n";

TEST(CLITest, UsageAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, kUsage},
      {{"help"}, 0, kUsage},
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"Scan"}, 2, std::string("unknown command \"Scan\"\n") + kUsage},
      {{"bogus", "--state", "x"}, 2, std::string("unknown command \"bogus\"\n") + kUsage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TRAWLD_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CLITest, Version) {
  const std::string want =
      std::string("trawld 0.20.2 ") + platform::TargetOS() + "/" + platform::TargetArch() + "\n";
  for (const char* word : {"version", "-v", "--version"}) {
    SCOPED_TRACE(word);
    const auto r = RunProcess({TRAWLD_BINARY, word});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(want, "trawld 0.20.2 linux/amd64\n");
#elif defined(__x86_64__) && defined(_WIN32)
  EXPECT_EQ(want, "trawld 0.20.2 windows/amd64\n");
#elif defined(__aarch64__) && defined(_WIN32)
  EXPECT_EQ(want, "trawld 0.20.2 windows/arm64\n");
#endif
}

// The environment that makes `name` (below the root) the user's cache
// directory, and the default state directory trawld then lists, as %q
// writes it. On Windows the cache directory is the local application-data
// directory.
struct CacheDir {
  std::vector<std::string> env;
  std::string quotedState;
};
CacheDir cacheDirNamed(const std::string& name) {
#if defined(_WIN32)
  return {{"LOCALAPPDATA=C:\\" + name}, "\"C:\\\\" + name + "\\\\osn-locator\""};
#else
  return {{"XDG_CACHE_HOME=/" + name}, "\"/" + name + "/osn-locator\""};
#endif
}

TEST(CLITest, UndefinedFlagPrintsMessageListingAndErrorLine) {
  const CacheDir cache = cacheDirNamed("cache");
  const auto r = RunProcess({TRAWLD_BINARY, "query", "--bogus"}, "", cache.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "flag provided but not defined: -bogus\n"
            "Usage of query:\n"
            "  -case\n    \tcase-sensitive match\n"
            "  -desc\n    \tdescending order\n"
            "  -files\n    \tfiles only\n"
            "  -folders\n    \tfolders only\n"
            "  -json\n    \tprint JSON\n"
            "  -limit int\n    \tmaximum results (default 50)\n"
            "  -offset int\n    \tresult offset\n"
            "  -regex\n    \ttreat the query as a regular expression\n"
            "  -sort string\n    \tname|path|size|mtime|ext (default \"name\")\n"
            "  -state string\n    \tstate directory (default " + cache.quotedState + ")\n"
            "  -whole-word\n    \twhole-word match\n"
            "trawld: flag provided but not defined: -bogus\n");
}

TEST(CLITest, HelpFlagInsideCommand) {
  const CacheDir cache = cacheDirNamed("c");
  const auto r = RunProcess({TRAWLD_BINARY, "status", "-h"}, "", cache.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Usage of status:\n"
            "  -json\n    \tprint JSON\n"
            "  -state string\n    \tstate directory (default " + cache.quotedState + ")\n"
            "trawld: flag: help requested\n");
}

TEST(CLITest, BadFlagValueExitsOne) {
  const auto r = RunProcess({TRAWLD_BINARY, "serve", "--save-debounce", "soon"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "invalid value \"soon\" for flag -save-debounce: parse error");
  EXPECT_NE(r.err.find("\nUsage of serve:\n"), std::string::npos);
  EXPECT_NE(r.err.find("  -unwatched-refresh duration\n    \trefresh cadence"), std::string::npos);
  EXPECT_NE(r.err.find("(default 10m0s)\n"), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("\ntrawld: invalid value \"soon\" for flag -save-debounce: parse error\n"));
}

// The probe needs an NTFS volume: Linux has none, and Wine answers none of
// the journal's control codes. Either way it fails before printing.
TEST(CLITest, UsnProbeWithoutAVolume) {
  const auto r = RunProcess({TRAWLD_BINARY, "usn-probe", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
#if defined(_WIN32)
  EXPECT_TRUE(r.err.starts_with("trawld: query USN journal: ")) << r.err;
#else
  EXPECT_EQ(r.err, "trawld: open \\\\.\\C: (administrator rights are required for USN): "
                   "NTFS volumes exist only on Windows\n");
#endif
  const auto bad = RunProcess({TRAWLD_BINARY, "usn-probe", "--limit", "many"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("Usage of usn-probe:\n"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("  -volume string\n    \tNTFS volume, for example C: or D: (default \"C:\")\n"),
            std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace trawld
