/*
 * Builds small real trees in temporary directories, scans them with Run, mostly through runScan,
 * and compares the index and the returned Stats with a plain filesystem walk or with counts worked
 * out by hand. Each test uses its own directory and a fresh index for each scan, so the figures do
 * not add up across runs. The cases cover roots, exclusions, links, unreadable and very deep
 * directories, progress, cancellation and the fall back from the USN scan. The last test calls
 * groupUSNRoots directly and touches no files.
 */
#include "scan/scan.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "index/index.h"
#include "platform/fileinfo.h"
#include "platform/system.h"
#include "file_times.h"
#include "scan/usn_scan.h"
#include "temp_dir.h"

namespace trawld::scan {
namespace {

namespace fs = std::filesystem;
using testutil::NativePath;

// Creates the missing parent directories first. The temporary stream is destroyed at the end of
// its statement, so the data is written out and the file closed before a scan starts.
void writeFile(const std::string& path, std::string_view data = "") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << data;
}

// Every live path in the index.
std::set<std::string> indexedPaths(const index::Index& ix) {
  std::set<std::string> out;
  // `next` is the cursor into the dump: each page says where the following one begins, and `done`
  // is tested after the entries are taken so that the last page is not lost.
  int64_t next = 0;
  for (;;) {
    index::DumpPage page = ix.DumpPageFrom(next, 1000, 0);
    for (const auto& e : page.entries) out.insert(e.Path);
    if (page.done) break;
    next = page.next;
  }
  return out;
}

// The paths a plain recursive walk finds below `root`, the root included,
// without descending links.
std::set<std::string> walkedPaths(const std::string& root) {
  // The iterator does not yield its own starting directory, so the set is seeded with it. By
  // default it also does not follow directory links.
  std::set<std::string> out{root};
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().string());
  return out;
}

#if defined(_WIN32)
// A symbolic link at `link` to `target`; why there is none when the system
// makes none. (libstdc++ does not make links on Windows, and Wine 8's
// CreateSymbolicLinkW reports success without making one.)
std::string makeLink(const std::string& target, const std::string& link, bool dir) {
  // The unprivileged flag lets Windows in developer mode make links without elevation.
  const DWORD flags = (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const std::wstring name = testutil::U8Path(link).wstring();
  if (!CreateSymbolicLinkW(name.c_str(), testutil::U8Path(target).c_str(), flags)) {
    return "CreateSymbolicLinkW: " + platform::ErrnoText(static_cast<int>(GetLastError()));
  }
  // GetFileAttributesW reports on the link itself, not its target, so the check also holds for a
  // dangling link.
  const DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return "CreateSymbolicLinkW succeeded but made no link";
  }
  return "";
}
#endif

// Runs with a context that is not cancelled; the cancellation test calls Run itself with its own.
std::pair<Stats, base::Error> runScan(index::Index& ix, Options opts) {
  return Run(*base::Context::Background(), ix, opts);
}

TEST(ScanTest, TreeIsIndexedWithItsInformation) {
  testutil::TempDir tmp("scan");
  const std::string root = tmp.path("root");
  writeFile(root + "/a/one.txt", "12345");
  writeFile(root + "/a/b/two.bin", "xy");
  writeFile(root + "/top");
  fs::create_directories(root + "/a/empty");
  fs::permissions(root + "/top", fs::perms(0640));

  index::Index ix;
  Options opts;
  // `a` exists, so this spelling names `root` itself, and the index must list the cleaned form.
  opts.Roots = {root + "/./a/.."};  // cleaned before use
  opts.Workers = 2;
  auto [st, err] = runScan(ix, opts);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(indexedPaths(ix), walkedPaths(root));
  EXPECT_EQ(ix.Roots(), std::vector<std::string>{root});
  EXPECT_EQ(st.Roots, 1);
  // Seven entries: the directories root, a, a/b and a/empty, and the files one.txt, two.bin and
  // top.
  EXPECT_EQ(st.Entries, 7);
  EXPECT_EQ(st.Dirs, 4);
  EXPECT_EQ(st.Files, 3);
  EXPECT_EQ(st.Skipped, 0);
  EXPECT_EQ(st.Errors, 0);
  EXPECT_EQ(st.Workers, 2);
  EXPECT_FALSE(st.USN);
  EXPECT_GT(st.Took, 0);

  // The anchored pattern finds a file two levels below the root's parent, so it is matched against
  // the name, not the whole path.
  auto res = ix.Search(index::RegexQuery("^one\\.txt$"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->Hits.size(), 1u);
  EXPECT_EQ(res->Hits[0].Path, NativePath(root + "/a/one.txt"));
  EXPECT_EQ(res->Hits[0].Size, 5);
  const int64_t mtime = testutil::MtimeNanos(root + "/a/one.txt");
  ASSERT_GE(mtime, 0);
  // The helper gives nanoseconds and the index holds milliseconds, cut off and not rounded:
  // 1,999,999 ns becomes 1.
  EXPECT_EQ(res->Hits[0].Mtime, mtime / 1'000'000);

  // Directories report size 0 and carry the directory bit.
  res = ix.Search(index::RegexQuery("^b$"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->Hits.size(), 1u);
  EXPECT_TRUE(res->Hits[0].Dir);
  EXPECT_EQ(res->Hits[0].Size, 0);
}

TEST(ScanTest, RootValidation) {
  testutil::TempDir tmp("scan");
  writeFile(tmp.path("file"));
  fs::create_directories(tmp.path("empty"));

  {
    // Missing roots, files and paths that the system would cut at a NUL
    // byte (former bug: "empty\0x" was walked as "empty", forever) are
    // dropped; none left is an error.
    index::Index ix;
    Options opts;
    // The explicit length 2 keeps the NUL byte and the x. Built from the literal alone, the string
    // would end at the NUL and name the valid directory "empty".
    opts.Roots = {tmp.path("missing"), tmp.path("file"), tmp.path("empty") + std::string("\0x", 2)};
    auto [st, err] = runScan(ix, opts);
    EXPECT_TRUE(err.Is(kErrNoReadableRoot)) << err.message();
    EXPECT_EQ(err.message(), "no readable root directory");
    EXPECT_EQ(st, Stats{});
    EXPECT_EQ(ix.Len(), 0);
  }
  {
    // An empty root counts itself; a root given twice, in any spelling
    // that cleans alike, is walked and counted once.
    index::Index ix;
    Options opts;
    // The missing root in the middle is dropped without failing the run, because a readable one
    // remains.
    opts.Roots = {tmp.path("empty"), tmp.path("missing"), tmp.path("empty") + "/../empty/"};
    auto [st, err] = runScan(ix, opts);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(st.Roots, 1);
    EXPECT_EQ(st.Entries, 1);
    EXPECT_EQ(st.Dirs, 1);
    EXPECT_EQ(st.Files, 0);
    EXPECT_EQ(ix.Len(), 1);
  }
  {
    // A relative root is made absolute.
    index::Index ix;
    Options opts;
    // The current directory belongs to the whole process. It is put back right after the scan and
    // before the assertion, which would otherwise return with the process still inside the
    // temporary directory.
    const std::string cwd = fs::current_path().string();
    fs::current_path(tmp.dir());
    opts.Roots = {"empty"};
    auto [st, err] = runScan(ix, opts);
    fs::current_path(cwd);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ix.Roots(), std::vector<std::string>{tmp.path("empty")});
  }
}

TEST(ScanTest, WorkerCountIsClamped) {
  testutil::TempDir tmp("scan");
  struct Case {
    int64_t asked, want;
  } cases[] = {{0, std::clamp<int64_t>(platform::NumCPU(), 1, 16)}, {-3, std::clamp<int64_t>(platform::NumCPU(), 1, 16)},
               {1, 1}, {100, 16}};
  for (const Case& c : cases) {
    index::Index ix;
    Options opts;
    opts.Roots = {tmp.dir()};
    opts.Workers = c.asked;
    EXPECT_EQ(runScan(ix, opts).first.Workers, c.want) << c.asked;
  }
}

TEST(ScanTest, ExclusionsSkipWholeSubtreesOnce) {
  testutil::TempDir tmp("scan");
  const std::string root = tmp.dir();
  writeFile(root + "/keep/a.txt");
  writeFile(root + "/keep/skipme/deep/x.txt");
  writeFile(root + "/keep/skipme/y.txt");
  writeFile(root + "/keep/b.log");
  writeFile(root + "/.npm/pkg/index.js");  // a cache directory

  index::Index ix;
  Options opts;
  opts.Roots = {root};
  // The upper-case pattern must still catch b.log, so matching ignores case.
  opts.Excludes = {"skipme", "*.LOG"};
  auto [st, err] = runScan(ix, opts);
  ASSERT_TRUE(err.ok()) << err.message();
  // Only the topmost excluded entry counts. The files below skipme and .npm are not visited and
  // add nothing, or the figure would be higher.
  EXPECT_EQ(st.Skipped, 3);  // skipme, b.log, .npm
  EXPECT_EQ(indexedPaths(ix), (std::set<std::string>{root, NativePath(root + "/keep"), NativePath(root + "/keep/a.txt")}));

  // With caches included, only the user's patterns apply.
  index::Index all;
  // `opts` keeps its two patterns, so only the cache rule changes between the runs: .npm is now
  // indexed and Skipped falls from 3 to 2.
  opts.IncludeCaches = true;
  auto [st2, err2] = runScan(all, opts);
  ASSERT_TRUE(err2.ok());
  EXPECT_EQ(st2.Skipped, 2);
  EXPECT_TRUE(all.Lookup(NativePath(root + "/.npm/pkg/index.js")).second);
}

TEST(ScanTest, SymlinksAreAddedButNeverDescended) {
  testutil::TempDir tmp("scan");
  const std::string root = tmp.path("root");
  writeFile(root + "/real/inside.txt");
#if defined(_WIN32)
  std::string why = makeLink(NativePath(root + "/real"), NativePath(root + "/link"), true);
  // The second link is tried only when the first was made, so `why` keeps the first reason for the
  // skip message.
  if (why.empty()) why = makeLink(NativePath(root + "/missing"), NativePath(root + "/dangling"), false);
  if (!why.empty()) GTEST_SKIP() << "no symbolic links can be made here (Wine makes none): " << why;
#else
  fs::create_directory_symlink(root + "/real", root + "/link");
  fs::create_symlink(root + "/missing", root + "/dangling");
#endif

  // Both settings must give the same figures, since a link is not descended either way.
  for (bool follow : {false, true}) {
    index::Index ix;
    Options opts;
    opts.Roots = {root};
    opts.FollowSymlinks = follow;
    auto [st, err] = runScan(ix, opts);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(st.Entries, 5) << follow;  // root, real, inside.txt, link, dangling
    // Links count as files whatever they point to: root and real are the directories, while
    // inside.txt, link and dangling are the files.
    EXPECT_EQ(st.Dirs, 2) << follow;
    EXPECT_EQ(st.Files, 3) << follow;
    EXPECT_EQ(st.Errors, 0) << follow;
    EXPECT_TRUE(ix.Lookup(NativePath(root + "/link")).second);
    EXPECT_FALSE(ix.IsDir(NativePath(root + "/link")));
    EXPECT_TRUE(ix.Lookup(NativePath(root + "/dangling")).second);
    // Had the link been descended, inside.txt would appear a second time under this path.
    EXPECT_FALSE(ix.Lookup(NativePath(root + "/link/inside.txt")).second) << follow;
  }
}

TEST(ScanTest, UnreadableDirectoryCountsOneError) {
#if defined(_WIN32)
  GTEST_SKIP() << "made unreadable with POSIX permissions, which Windows does not have";
#else
  // The superuser reads a directory of mode 0 all the same, so no error would be counted.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  testutil::TempDir tmp("scan");
  const std::string root = tmp.dir();
  writeFile(root + "/locked/hidden.txt");
  writeFile(root + "/open.txt");
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0), 0);

  index::Index ix;
  Options opts;
  opts.Roots = {root};
  // The mode is restored straight after the scan, before an assertion can return early, so that
  // the temporary tree can be removed.
  auto [st, err] = runScan(ix, opts);
  ::chmod((root + "/locked").c_str(), 0755);
  ASSERT_TRUE(err.ok()) << err.message();
  // The failure stays local: the scan as a whole succeeds and only the one directory is counted.
  EXPECT_EQ(st.Errors, 1);
  EXPECT_TRUE(ix.Lookup(root + "/locked").second);  // added by its parent
  EXPECT_FALSE(ix.Lookup(root + "/locked/hidden.txt").second);
#endif
}

#if !defined(_WIN32)
// Removes the tree below the open directory `fd` (which it closes), however
// long its paths: by handle, as the standard library cannot.
void removeTreeAt(int fd) {
  // On success the stream owns `fd`, and closedir closes it. A failed openat in the recursion
  // passes -1, which makes fdopendir fail and the call return.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) return;
  // All names are collected before anything is removed, because POSIX leaves open what readdir
  // returns for entries that change during the reading.
  std::vector<std::pair<std::string, bool>> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    // A symbolic link is not of type DT_DIR, so it is unlinked and its target is left alone.
    if (n != "." && n != "..") names.emplace_back(n, e->d_type == DT_DIR);
  }
  for (const auto& [n, dir] : names) {
    if (dir) {
      // Children go first, since a directory can be removed only when empty. Names are resolved
      // against the open handle, so no call sees more than one component.
      removeTreeAt(::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ::unlinkat(::dirfd(d), n.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(::dirfd(d), n.c_str(), 0);
    }
  }
  ::closedir(d);
}
#endif

// Paths longer than the system takes in one call are walked all the same:
// 40 levels of 200-byte names (about 8 KB).
TEST(ScanTest, PathsLongerThanPathMaxAreIndexed) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows paths are opened whole, in their long form";
#else
  testutil::TempDir tmp("scan");
  const std::string root = tmp.dir();
  const std::string name(200, 'n');
  std::string deepest = root;
  {
    // The tree is built through handles too: each mkdirat and openat gets one 200-byte name, where
    // the full path would soon be refused as too long.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < 40; ++level) {
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
      // The child is opened before its parent is closed, so one handle is carried down and the
      // depth does not use up descriptors.
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
      deepest += "/" + name;
    }
    const int file = ::openat(fd, "deepest.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "x", 1), 1);
    ::close(file);
    ::close(fd);
  }
  // Makes sure the case is real: 40 times 201 bytes is 8040 without the root, against a PATH_MAX
  // of 4096 on Linux.
  ASSERT_GT(deepest.size(), size_t{PATH_MAX});
  index::Index ix;
  Options opts;
  opts.Roots = {root};
  auto [st, err] = runScan(ix, opts);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(st.Errors, 0);
  EXPECT_EQ(st.Entries, 42);  // the root, 40 directories and the file
  const auto [id, found] = ix.Lookup(deepest + "/deepest.txt");
  EXPECT_TRUE(found);
  // Has to run before `tmp` goes out of scope. It empties the root but leaves the root directory
  // itself to TempDir.
  removeTreeAt(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
}

TEST(ScanTest, WideDirectoryWithOneWorkerMatchesAPlainWalk) {
  // 300 subdirectories against a queue of 8: most are visited inline by
  // the thread that found them, and nothing may be lost or doubled.
  testutil::TempDir tmp("scan");
  const std::string root = tmp.dir();
  for (int i = 0; i < 300; ++i) {
    const std::string d = root + "/d" + std::to_string(i);
    writeFile(d + "/f.txt");
    // Every tenth directory gets a second level, so the tree has 1 + 300 + 300 + 30 + 30 = 661
    // entries.
    if (i % 10 == 0) writeFile(d + "/sub/g.txt");
  }
  index::Index ix;
  Options opts;
  opts.Roots = {root};
  opts.Workers = 1;
  auto [st, err] = runScan(ix, opts);
  ASSERT_TRUE(err.ok()) << err.message();
  const std::set<std::string> want = walkedPaths(root);
  EXPECT_EQ(indexedPaths(ix), want);
  // The set alone would hide an entry visited twice; the count would not.
  EXPECT_EQ(st.Entries, static_cast<int64_t>(want.size()));
}

TEST(ScanTest, ProgressReportsAreSpacedAndEndWithAFinalOne) {
  testutil::TempDir tmp("scan");
  for (int i = 0; i < 50; ++i) writeFile(tmp.path("d" + std::to_string(i) + "/f"));

  std::mutex mu;
  std::vector<Progress> reports;
  Options opts;
  opts.Roots = {tmp.dir()};
  opts.ProgressEvery = 1;  // every directory, in practice
  // The lock keeps the vector whole if reports arrive from more than one worker thread.
  opts.Progress = [&](const Progress& p) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(p);
  };
  index::Index ix;
  auto [st, err] = runScan(ix, opts);
  ASSERT_TRUE(err.ok());
  ASSERT_GE(reports.size(), 2u);
  // An empty Current marks the final report, whose totals must equal the returned Stats.
  EXPECT_TRUE(reports.back().Current.empty());
  EXPECT_EQ(reports.back().Entries, st.Entries);
  EXPECT_EQ(reports.back().Dirs, st.Dirs);
  // Written as `i + 1 < size` to leave out the final report without subtracting from an unsigned
  // size.
  for (size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_FALSE(reports[i].Current.empty());
    EXPECT_TRUE(reports[i].Root.empty());
  }

  // With the default interval a scan this small ends before the first
  // report is due: only the final one arrives.
  reports.clear();
  // Zero selects the default interval.
  opts.ProgressEvery = 0;
  index::Index ix2;
  ASSERT_TRUE(runScan(ix2, opts).second.ok());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].Current.empty());
}

TEST(ScanTest, CancellationKeepsThePartialResult) {
  testutil::TempDir tmp("scan");
  for (int i = 0; i < 200; ++i) writeFile(tmp.path("d" + std::to_string(i) + "/f"));

  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  Options opts;
  opts.Roots = {tmp.dir()};
  opts.Workers = 2;
  opts.ProgressEvery = 1;
  std::atomic<int> reports{0};
  opts.Progress = [&](const Progress&) {
    // The atomic increment gives each call its own number, so exactly one of them sees 3 and
    // cancels, even with two workers.
    if (++reports == 3) ctx->Cancel();
  };
  index::Index ix;
  auto [st, err] = scan::Run(*ctx, ix, opts);
  EXPECT_TRUE(err.Is(base::kCanceled)) << err.message();
  EXPECT_GT(st.Entries, 1);
  // The whole tree has 401 entries: the root, 200 directories and 200 files. Fewer proves that the
  // scan stopped early.
  EXPECT_LT(st.Entries, 401);
  EXPECT_GT(ix.Len(), 1);  // what was added stays
  // An entry may be counted without having reached the index, but not the other way round.
  EXPECT_LE(ix.Len(), st.Entries);

  // Cancelled before it starts: the roots are validated, nothing is walked.
  index::Index none;
  // `ctx` stays cancelled, so it serves again here; the fresh index shows that nothing was added.
  auto [st2, err2] = scan::Run(*ctx, none, opts);
  EXPECT_TRUE(err2.Is(base::kCanceled));
  EXPECT_EQ(st2.Entries, 0);
  EXPECT_EQ(none.Len(), 0);
}

TEST(ScanTest, USNAttemptFallsBackToTheWalk) {
  testutil::TempDir tmp("scan");
  writeFile(tmp.path("x"));
  std::vector<std::string> warnings;
  Options opts;
  opts.Roots = {tmp.dir()};
  opts.WindowsUSN = true;
  // A failed attempt surfaces as a warning only, and the run itself still succeeds.
  opts.Warn = [&](const base::Error& e) { warnings.push_back(e.message()); };
  index::Index ix;
  auto [st, err] = runScan(ix, opts);
  ASSERT_TRUE(err.ok());
#if defined(_WIN32)
  // The root is on a drive: the attempt goes as far as the volume, whose
  // change journal Wine cannot read.
  EXPECT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
#else
  // A POSIX path has no volume name, so grouping the roots fails before any volume is opened.
  EXPECT_EQ(warnings, std::vector<std::string>{"USN needs a DOS volume path"});
#endif
  // tryUSNScan sets USN in its own figures, so false here shows that the result came from the
  // walk.
  EXPECT_FALSE(st.USN);
  EXPECT_EQ(st.Entries, 2);
}

TEST(ScanTest, USNRootsAreGroupedByVolume) {
  // The path style is an argument, which lets the Windows rules be tested on every platform.
  auto groups = groupUSNRoots(platform::PathStyle::Windows,
                              {"C:\\a", "D:\\b", "C:\\c", "\\\\srv\\share\\d"});
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0].volume, "C:");
  EXPECT_EQ((*groups)[0].root, "C:\\");
  // C:\c joins the first group although D: came between, and the groups keep the order in which
  // the volumes were met.
  EXPECT_EQ((*groups)[0].roots, (std::vector<std::string>{"C:\\a", "C:\\c"}));
  EXPECT_EQ((*groups)[1].volume, "D:");
  EXPECT_EQ((*groups)[2].volume, "\\\\srv\\share");

  // One root without a volume fails the whole call, even beside a good one.
  EXPECT_TRUE(groupUSNRoots(platform::PathStyle::Windows, {"C:\\a", "\\rel"}).error().Is(kErrUSNNeedsVolume));
  EXPECT_TRUE(groupUSNRoots(platform::PathStyle::Posix, {"/home"}).error().Is(kErrUSNNeedsVolume));
}

}  // namespace
}  // namespace trawld::scan
