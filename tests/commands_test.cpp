// Runs the trawld binary's scan, query and status commands on real
// directories built by the tests, and checks what a user sees.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <dirent.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "error_texts.h"
#include "file_times.h"
#include "platform/system.h"
#include "special_files.h"
#include "temp_dir.h"

namespace trawld {
namespace {

namespace fs = std::filesystem;
using testutil::Child;
using testutil::RunProcess;

constexpr int64_t kMar1_2024_10h = 1709287200;  // 2024-03-01 10:00:00 UTC
constexpr int64_t kJan1_2020 = 1577836800;      // 2020-01-01 00:00:00 UTC

// `path` may hold '/' and names in UTF-8.
void makeFile(const std::string& path, size_t size, int64_t mtime) {
  const fs::path p = testutil::U8Path(path);
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(size, 'x');
  ASSERT_TRUE(testutil::SetMtime(path, mtime)) << path;
}

// A zone 14 hours ahead of UTC in the POSIX form; the Windows C runtime
// reads only a three-letter name before the offset.
#if defined(_WIN32)
const char kTZPlus14[] = "TZ=XST-14";
#else
const char kTZPlus14[] = "TZ=<+14>-14";
#endif

// `s` with the characters a regular expression gives a meaning escaped.
std::string reQuote(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// The words of the version line for the build under test ("linux/amd64").
std::string targetWords() { return std::string(platform::TargetOS()) + "/" + platform::TargetArch(); }

// A small tree with known sizes and times, scanned once into a state
// directory shared by the query tests.
class CommandsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testutil::TempDir("cmds");
    root_ = tmp_->path("root");
    state_ = tmp_->path("state");
    makeFile(root_ + "/docs/Report.PDF", 2048, kMar1_2024_10h);
    makeFile(root_ + "/docs/report-old.txt", 10, kJan1_2020);
    makeFile(root_ + "/docs/notes.txt", 5000, kJan1_2020 + 86400);
    makeFile(root_ + "/src/main.c", 100, kJan1_2020 + 2 * 86400);
    makeFile(root_ + "/src/Main.h", 0, kJan1_2020 + 3 * 86400);
    // Distinct times: which of two directories a two-worker scan adds first
    // varies, and equal times would be ordered by record id.
    makeFile(root_ + "/\xE5\xAA\x92\xE4\xBD\x93/\xE6\x8A\xA5\xE5\x91\x8A.docx", 300, kJan1_2020 + 600);  // 媒体/报告.docx
    makeFile(root_ + "/zero.bin", 1, 0);
    const auto r = RunProcess({TRAWLD_BINARY, "scan", "--state", state_, root_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }

  // The paths of a query's hits, relative to the root, from --json output.
  static std::vector<std::string> hits(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {TRAWLD_BINARY, "query", "--state", state_, "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = RunProcess(argv, "", env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> out;
    if (r.exitCode != 0) return out;
    const nlohmann::json res = nlohmann::json::parse(r.out);
    for (const auto& h : res["hits"]) {
      std::string p = h["path"];
      out.push_back(p == root_ ? "." : testutil::SlashPath(p.substr(root_.size() + 1)));
    }
    return out;
  }

  static testutil::TempDir* tmp_;
  static std::string root_;
  static std::string state_;
};

testutil::TempDir* CommandsTest::tmp_ = nullptr;
std::string CommandsTest::root_;
std::string CommandsTest::state_;

using V = std::vector<std::string>;

TEST_F(CommandsTest, QueryBehaviours) {
  const std::string docx = "\xE5\xAA\x92\xE4\xBD\x93/\xE6\x8A\xA5\xE5\x91\x8A.docx";
  struct Case {
    V args;
    V want;
  } cases[] = {
      // Matching and name order ignore case by default ('-' sorts before '.').
      {{"report"}, {"docs/report-old.txt", "docs/Report.PDF"}},
      {{"--case", "Report"}, {"docs/Report.PDF"}},
      {{"case:", "report"}, {"docs/report-old.txt"}},
      {{"ext:txt"}, {"docs/notes.txt", "docs/report-old.txt"}},
      {{"ext:pdf,c"}, {"src/main.c", "docs/Report.PDF"}},
      {{"size:>1kb"}, {"docs/notes.txt", "docs/Report.PDF"}},
      {{"path:src", "main"}, {"src/main.c", "src/Main.h"}},
      {{"--folders", "s"}, {"docs", "src"}},
      {{"--files", "--sort", "size", "--desc", "--limit", "3", "."},
       {"docs/notes.txt", "docs/Report.PDF", docx}},
      {{"--files", "--sort", "size", "--desc", "--limit", "2", "--offset", "1", "."},
       {"docs/Report.PDF", docx}},
      {{"--sort", "mtime", "--limit", "2", "--files", "."}, {"zero.bin", "docs/report-old.txt"}},
      {{"--sort", "ext", "--files", "ext:c,h,pdf"}, {"src/main.c", "src/Main.h", "docs/Report.PDF"}},
      {{"--sort", "bogus", "--desc", "main"}, {"src/main.c", "src/Main.h"}},
      {{"--folders", "file:"}, {}},
      {{"--regex", "ext:txt"}, {}},
      {{"--regex", "^[rR]eport"}, {"docs/report-old.txt", "docs/Report.PDF"}},
      {{"--whole-word", "report"}, {"docs/report-old.txt", "docs/Report.PDF"}},
      {{"--whole-word", "repor"}, {}},
      {{"baogao"}, {docx}},
      {{"bg"}, {docx}},
      {{"!report", "ext:txt"}, {"docs/notes.txt"}},
      // Years beyond what nanoseconds hold, and before the epoch.
      {{"ext:pdf", "dm:1000..9999"}, {"docs/Report.PDF"}},
      {{"ext:pdf", "dm:2024..2263"}, {"docs/Report.PDF"}},
      {{"ext:pdf", "dm:0000"}, {}},
      {{"ext:pdf", "dm:<1970"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(hits(c.args), c.want);
  }
}

TEST_F(CommandsTest, DateFiltersFollowTheLocalZone) {
  // 10:00 UTC is 2024-03-01 in UTC and already 2024-03-02 at UTC+14.
  EXPECT_EQ(hits({"dm:2024-03-01"}, {"TZ=UTC0"}), V{"docs/Report.PDF"});
  EXPECT_EQ(hits({"dm:2024-03-01"}, {kTZPlus14}), V{});
  EXPECT_EQ(hits({"dm:2024-03-02"}, {kTZPlus14}), V{"docs/Report.PDF"});
}

TEST_F(CommandsTest, QueryLimitsAreClamped) {
  // More than 100 entries so that the default page shows.
  testutil::TempDir tmp("cmds-wide");
  for (int i = 0; i < 120; ++i) makeFile(tmp.path("f" + std::to_string(i)), 1, kJan1_2020);
  const std::string state = tmp.path(".state");
  ASSERT_EQ(RunProcess({TRAWLD_BINARY, "scan", "--state", state, "--root", tmp.dir()}).exitCode, 0);
  auto returned = [&](const char* limit) {
    const auto r = RunProcess({TRAWLD_BINARY, "query", "--state", state, "--json", "--files", "--limit", limit, "f"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out)["returned"].get<int>();
  };
  EXPECT_EQ(returned("0"), 100);
  EXPECT_EQ(returned("7"), 7);
  EXPECT_EQ(returned("9000"), 120);
}

TEST_F(CommandsTest, QueryTableAndJSONOutput) {
  auto r = RunProcess({TRAWLD_BINARY, "query", "--state", state_, "--sort", "size", "ext:pdf,bin"}, "", {"TZ=UTC0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string table =
      "SIZE    MODIFIED          PATH\n"
      "1 B     1970-01-01 00:00  " + testutil::NativePath(root_ + "/zero.bin") + "\n"
      "2.0 KB  2024-03-01 10:00  " + testutil::NativePath(root_ + "/docs/Report.PDF") + "\n";
  ASSERT_TRUE(r.out.starts_with(table)) << r.out;
  EXPECT_TRUE(std::regex_match(r.out.substr(table.size()),
                               std::regex("\n2 match\\(es\\), showing 2 from offset 0, [0-9.]+(µs|ms|s)\n")))
      << r.out;
  EXPECT_EQ(r.err, "");

  // The same zone rule for the hour: UTC+14 moves the row to the next day.
  r = RunProcess({TRAWLD_BINARY, "query", "--state", state_, "ext:pdf"}, "", {kTZPlus14});
  EXPECT_NE(r.out.find("2.0 KB  2024-03-02 00:00  "), std::string::npos) << r.out;

  r = RunProcess({TRAWLD_BINARY, "query", "--state", state_, "--json", "ext:pdf"});
  ASSERT_EQ(r.exitCode, 0);
  // The separator as a JSON string holds it (a backslash is escaped).
  const std::string sep = testutil::kNativeSeparator == '/' ? "/" : R"(\\\\)";
  const std::regex shape(
      "\\{\n"
      "  \"total\": 1,\n"
      "  \"returned\": 1,\n"
      "  \"offset\": 0,\n"
      "  \"truncated\": false,\n"
      "  \"tookNs\": [0-9]+,\n"
      "  \"hits\": \\[\n"
      "    \\{\n"
      "      \"path\": \"[^\"]+" + sep + "docs" + sep + "Report.PDF\",\n"
      "      \"name\": \"Report.PDF\",\n"
      "      \"size\": 2048,\n"
      "      \"mtime\": 1709287200000,\n"
      "      \"ext\": \"pdf\",\n"
      "      \"dir\": false\n"
      "    \\}\n"
      "  \\]\n"
      "\\}\n");
  EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;

  r = RunProcess({TRAWLD_BINARY, "query", "--state", state_, "--json", "nothing-like-this"});
  EXPECT_NE(r.out.find("\"hits\": []"), std::string::npos) << r.out;
}

TEST_F(CommandsTest, QueryErrors) {
  struct Case {
    V args;
    std::string err;
  } cases[] = {
      {{"file:", "folder:"}, "trawld: folder: and file: contradict each other\n"},
      {{"--regex", "a("}, ""},  // a compile error; its wording belongs to the matcher
  };
  for (const Case& c : cases) {
    V argv = {TRAWLD_BINARY, "query", "--state", state_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(r.err.starts_with("trawld: ")) << r.err;
  }
  testutil::TempDir none("cmds-none");
  const auto r = RunProcess({TRAWLD_BINARY, "query", "--state", none.dir(), "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "trawld: load index (run scan first): open " + none.path("index.snapshot") + ": " +
                       testutil::ErrorText(testutil::FsError::noSuchFile) + "\n");
}

// A query answers from the snapshot alone when its journal cannot be used,
// and says so.
TEST(QueryCommandTest, AnUnusableJournalIsReported) {
  testutil::TempDir tmp("cmds-journal");
  makeFile(tmp.path("root") + "/a.txt", 1, kJan1_2020);
  const std::string state = tmp.path("st");
  ASSERT_EQ(RunProcess({TRAWLD_BINARY, "scan", "--state", state, tmp.path("root")}).exitCode, 0);
  std::ofstream(testutil::U8Path(state + "/index.journal"), std::ios::binary) << "not a journal at all, but long enough";
  const auto r = RunProcess({TRAWLD_BINARY, "query", "--state", state, "--json", "a.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "trawld: ignored an unusable snapshot journal in " + state + "\n");
  EXPECT_EQ(nlohmann::json::parse(r.out)["total"], 1);
}

// A snapshot changed on disk (here one letter of a name) is refused by
// every reader rather than answered from; the service scans again.
TEST(QueryCommandTest, ADamagedSnapshotIsRefused) {
  testutil::TempDir tmp("cmds-damaged");
  makeFile(tmp.path("root") + "/f9.txt", 1, kJan1_2020);
  const std::string state = tmp.path("st");
  ASSERT_EQ(RunProcess({TRAWLD_BINARY, "scan", "--state", state, tmp.path("root")}).exitCode, 0);
  const std::string snapshot = state + "/index.snapshot";
  std::string bytes;
  {
    std::ifstream in(testutil::U8Path(snapshot), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = bytes.find("f9.txt");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'n';
  std::ofstream(testutil::U8Path(snapshot), std::ios::binary | std::ios::trunc) << bytes;

  const std::string refused = "load index (run scan first): index snapshot checksum mismatch";
  auto r = RunProcess({TRAWLD_BINARY, "query", "--state", state, "n9.txt"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
  r = RunProcess({TRAWLD_BINARY, "status", "--state", state});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.err.find("index snapshot checksum mismatch"), std::string::npos) << r.err;

  {
    Child serve({TRAWLD_BINARY, "serve", "--state", state, "--no-watch", "--root", tmp.path("root")});
    std::string line;
    ASSERT_TRUE(serve.ReadLine(&line));
    EXPECT_TRUE(line.starts_with(R"({"event":"ready",)")) << line;
    EXPECT_NE(line.find(R"("scanning":true)"), std::string::npos) << line;
    while (serve.ReadLine(&line) && !line.starts_with(R"({"event":"stats")")) {
    }
    const auto done = serve.Finish(R"({"id":1,"method":"search","params":{"query":"f9.txt"}})" "\n");
    EXPECT_EQ(done.exitCode, 0) << done.err;
    EXPECT_NE(done.out.find(R"("total":1)"), std::string::npos) << done.out;
  }
  r = RunProcess({TRAWLD_BINARY, "query", "--state", state, "--json", "f9.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["total"], 1);
}

TEST_F(CommandsTest, Status) {
  auto r = RunProcess({TRAWLD_BINARY, "status", "--state", state_}, "", {"TZ=UTC0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::regex lines(
      "entries  11 \\(7 files, 4 dirs\\)\n"
      "snapshot [0-9.]+ (B|KB) \\(format v3, journal 0 B\\)\n"
      "built    [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\n"
      "platform " + targetWords() + "\n"
      "roots    " + reQuote(root_) + "\n"
      "scan     11 entries in [0-9.]+(µs|ms|s) \\(0 errors\\)\n");
  EXPECT_TRUE(std::regex_match(r.out, lines)) << r.out;

  r = RunProcess({TRAWLD_BINARY, "status", "--state", state_, "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  V keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"bytes", "journalBytes", "meta", "snapshotFormat", "stats"}));
  EXPECT_TRUE(r.out.starts_with("{\n  \"bytes\": ")) << r.out;
  EXPECT_EQ(j["journalBytes"], 0);
  EXPECT_EQ(j["snapshotFormat"], 3);
  EXPECT_EQ(j["bytes"], fs::file_size(fs::path(state_) / "index.snapshot"));
  EXPECT_EQ(j["meta"]["roots"], nlohmann::json::array({root_}));
  EXPECT_EQ(j["meta"]["version"], "0.20.2");
  EXPECT_EQ(j["meta"]["stats"]["entries"], 11);
  EXPECT_EQ(j["stats"]["files"], 7);

  testutil::TempDir none("cmds-none");
  r = RunProcess({TRAWLD_BINARY, "status", "--state", none.dir()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("trawld: no index in " + none.dir() + " (run scan first): ")) << r.err;
}

TEST(ScanCommandTest, SummaryAndStoredFiles) {
  testutil::TempDir tmp("scan-cmd");
  fs::create_directories(tmp.path("empty"));
  const std::string state = tmp.path("st");
  auto r = RunProcess({TRAWLD_BINARY, "scan", "--state", state, "--root", tmp.path("empty"), "--exclude", "*.o"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "\n");
  EXPECT_TRUE(std::regex_match(r.out, std::regex("indexed 1 entries \\(0 files, 1 dirs\\) in [0-9.]+(µs|ms|s) -> " +
                                                 reQuote(state) + "\n  " + reQuote(tmp.path("empty")) + "\n")))
      << r.out;
  for (const char* f : {"index.snapshot", "meta.json"}) EXPECT_TRUE(fs::exists(fs::path(state) / f)) << f;
  EXPECT_FALSE(fs::exists(fs::path(state) / "usn-state.json"));
  const auto meta = nlohmann::json::parse(std::ifstream(fs::path(state) / "meta.json"));
  EXPECT_EQ(meta["excludes"], nlohmann::json::array({"*.o"}));

  // Two roots, one given twice; the USN attempt warns and walks.
  fs::create_directories(tmp.path("other/x"));
  r = RunProcess({TRAWLD_BINARY, "scan", "--state", state, "--usn", tmp.path("empty"), tmp.path("other")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
#if defined(_WIN32)
  // The roots are on a drive: the attempt goes as far as the volume, whose
  // change journal Wine cannot read.
  EXPECT_TRUE(r.err.starts_with("usn: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" (falling back to directory walk)\n\n")) << r.err;
#else
  EXPECT_EQ(r.err, "usn: USN needs a DOS volume path (falling back to directory walk)\n\n");
#endif
  EXPECT_NE(r.out.find("indexed 3 entries (0 files, 3 dirs)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  " + tmp.path("empty") + ", " + tmp.path("other") + "\n"), std::string::npos) << r.out;
}

#if !defined(_WIN32)
// Every file of the state directory reaches its name flushed, and the
// directory is flushed after the rename, so a power cut never leaves an
// empty or torn file under a final name. Read off the system calls.
TEST(ScanCommandTest, SavedFilesAreFlushedBeforeAndAfterTheirRename) {
  testutil::TempDir tmp("scan-sync");
  fs::create_directories(tmp.path("root/sub"));
  std::ofstream(tmp.path("root/sub/a.txt")) << "a";
  const std::string state = tmp.path("st"), trace = tmp.path("trace");
  const std::string strace = "/usr/bin/strace";
  ASSERT_TRUE(fs::exists(strace)) << "strace is missing; scripts/setup.sh installs it";
  // LeakSanitizer cannot stop the world of a traced process.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
  const auto r = RunProcess({strace, "-f", "-qq", "-o", trace, "-e", "trace=openat,fsync,fdatasync,close,rename,renameat,renameat2",
                             TRAWLD_BINARY, "scan", "--state", state, tmp.path("root")},
                            "", {asanOptions});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::regex call(R"(^(?:\d+ +)?(\w+)\((.*)\) += (-?\d+))");
  const std::regex quoted(R"re("([^"]*)")re");
  std::map<std::string, std::string> open;  // descriptor -> path
  std::set<std::string> flushed;            // paths flushed while open
  std::vector<std::string> renamed;         // final names, in order
  std::vector<std::string> unflushed, dirNotFlushed;
  bool dirWanted = false;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call) || m[3] == "-1") continue;
    const std::string fn = m[1], args = m[2], ret = m[3];
    std::vector<std::string> paths;
    for (auto it = std::sregex_iterator(args.begin(), args.end(), quoted); it != std::sregex_iterator(); ++it) {
      paths.push_back((*it)[1]);
    }
    if (fn == "openat" && !paths.empty()) {
      open[ret] = paths[0];
    } else if (fn == "fsync" || fn == "fdatasync") {
      const std::string& p = open[args];
      flushed.insert(p);
      if (p == state) dirWanted = false;
    } else if (fn == "close") {
      open.erase(args);
    } else if (fn.starts_with("rename") && paths.size() == 2 && paths[1].starts_with(state + "/")) {
      if (!flushed.contains(paths[0])) unflushed.push_back(paths[1]);
      flushed.erase(paths[0]);
      if (dirWanted) dirNotFlushed.push_back(renamed.back());
      dirWanted = true;
      renamed.push_back(paths[1]);
    }
  }
  if (dirWanted && !renamed.empty()) dirNotFlushed.push_back(renamed.back());
  EXPECT_EQ(renamed, (std::vector<std::string>{state + "/index.snapshot", state + "/meta.json"}));
  EXPECT_TRUE(unflushed.empty()) << "renamed without a flush: " << testing::PrintToString(unflushed);
  EXPECT_TRUE(dirNotFlushed.empty()) << "directory not flushed after: " << testing::PrintToString(dirNotFlushed);
}
#endif

TEST(ScanCommandTest, Errors) {
  testutil::TempDir tmp("scan-cmd");
  std::ofstream(tmp.path("file")) << "x";
  const std::string state = tmp.path("st");
  struct Case {
    V args;
    std::string err;
  } cases[] = {
      {{}, "trawld: scan needs at least one --root\n"},
      {{"--root", tmp.path("missing"), tmp.path("file")}, "\ntrawld: no readable root directory\n"},
  };
  for (const Case& c : cases) {
    V argv = {TRAWLD_BINARY, "scan", "--state", state};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // (The directory itself is made for its lock before the scan.)
    EXPECT_FALSE(fs::exists(fs::path(state) / "index.snapshot"));
    EXPECT_FALSE(fs::exists(fs::path(state) / "meta.json"));
  }

  // A state directory that cannot be created fails before the scan.
  fs::create_directories(tmp.path("root"));
  const auto r = RunProcess({TRAWLD_BINARY, "scan", "--state", tmp.path("file/st"), tmp.path("root")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "trawld: mkdir " + tmp.path("file") + ": " + testutil::ErrorText(testutil::FsError::fileInTheWay) + "\n");
}

// A command that meets something other than a regular file at a state
// file's name answers at once: with an error naming the file when it needs
// that file, and as usual when it can do without it.
class StateFilesTest : public testing::TestWithParam<testutil::SpecialKind> {};

TEST_P(StateFilesTest, SpecialFilesNeitherBlockNorReadForever) {
  const testutil::SpecialKind kind = GetParam();
  if (const char* why = testutil::WhyNoSpecial(kind)) GTEST_SKIP() << why;
  constexpr int kTimeoutMs = 10000;
  testutil::TempDir tmp("special");
  const std::string root = tmp.path("root");
  makeFile(root + "/a.txt", 1, kJan1_2020);
  const std::string state = tmp.path("st");
  struct Case {
    const char* name;
    bool statusFails, queryFails;
  } cases[] = {
      {"index.snapshot", true, true},
      {"meta.json", true, false},       // query does not read meta.json
      {"index.journal", false, false},  // a journal that cannot be read is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + testutil::SpecialName(kind));
    fs::remove_all(state);
    ASSERT_EQ(RunProcess({TRAWLD_BINARY, "scan", "--state", state, root}).exitCode, 0);
    const std::string path = testutil::NativePath(state + "/" + c.name);
    ASSERT_TRUE(testutil::MakeSpecial(path, kind));
    const std::string refused = "open " + path + ": not a regular file\n";

    auto r = RunProcess({TRAWLD_BINARY, "status", "--state", state, "--json"}, "", {}, kTimeoutMs);
    EXPECT_FALSE(r.timedOut);
    if (c.statusFails) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "trawld: no index in " + state + " (run scan first): " + refused);
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(r.out.find("\"journalBytes\": 0,"), std::string::npos) << r.out;
    }

    r = RunProcess({TRAWLD_BINARY, "query", "--state", state, "--json", "a.txt"}, "", {}, kTimeoutMs);
    EXPECT_FALSE(r.timedOut);
    if (c.queryFails) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "trawld: load index (run scan first): " + refused);
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(r.out.find("\"total\": 1,"), std::string::npos) << r.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StateFilesTest, testing::ValuesIn(testutil::kSpecialKinds),
                         [](const testing::TestParamInfo<testutil::SpecialKind>& info) {
                           return testutil::SpecialTestName(info.param);
                         });

#if !defined(_WIN32)
// Whether the process has a directory below `dir` open.
bool hasOpenDirBelow(pid_t pid, const std::string& dir) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fdDir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    char target[4096];
    const ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).starts_with(dir)) found = true;
  }
  closedir(d);
  return found;
}
#endif

TEST(ScanCommandTest, InterruptStoresThePartialIndex) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows cannot send SIGINT to a child process, nor list its open files through /proc";
#else
  testutil::TempDir tmp("scan-int");
  const std::string root = tmp.path("root");
  for (int i = 0; i < 3000; ++i) {
    const std::string d = root + "/d" + std::to_string(i);
    fs::create_directories(d);
    for (int k = 0; k < 8; ++k) std::ofstream(d + "/f" + std::to_string(k));
  }
  const std::string state = tmp.path("st");
  Child child({TRAWLD_BINARY, "scan", "--state", state, "--workers", "1", root});
  // Once it has a directory of the tree open, the walk is under way and
  // the signal handling is in place.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!hasOpenDirBelow(child.pid(), root) && !child.Exited() && std::chrono::steady_clock::now() < deadline) {
  }
  if (child.Exited()) GTEST_SKIP() << "the scan ended before it could be interrupted";
  child.Signal(SIGINT);
  const auto r = child.Finish();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.ends_with("\ntrawld: context canceled\n")) << r.err;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("^indexed ([0-9]+) entries"))) {
    EXPECT_LT(std::stoll(m[1]), 3000 * 9 + 1);
    const auto st = RunProcess({TRAWLD_BINARY, "status", "--state", state, "--json"});
    ASSERT_EQ(st.exitCode, 0) << st.err;
    const nlohmann::json status = nlohmann::json::parse(st.out);
    EXPECT_EQ(status["meta"]["stats"]["entries"].get<int64_t>(), std::stoll(m[1]));
    EXPECT_EQ(status["meta"]["incomplete"], true);  // so the service scans it again
  } else {
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(state + "/index.snapshot"));
  }
#endif
}

}  // namespace
}  // namespace trawld
