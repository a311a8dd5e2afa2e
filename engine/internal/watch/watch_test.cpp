#include "watch/watch.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "platform/fileinfo.h"
#include "scan/scan.h"
#include "temp_dir.h"
#include "watch/core.h"

namespace trawld::watch {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// ---- notification buffers ----

std::string utf16(std::u16string s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// FILE_NOTIFY_INFORMATION records, each padded to 4 bytes; `lengths`
// overrides a record's FileNameLength when not -1.
std::string records(const std::vector<std::pair<uint32_t, std::string>>& recs, std::vector<int64_t> lengths = {}) {
  std::string out;
  for (size_t i = 0; i < recs.size(); ++i) {
    const std::string& name = recs[i].second;
    size_t size = 12 + name.size();
    size = (size + 3) / 4 * 4;
    const bool last = i + 1 == recs.size();
    putU32(out, last ? 0 : static_cast<uint32_t>(size));
    putU32(out, recs[i].first);
    const int64_t len = i < lengths.size() && lengths[i] >= 0 ? lengths[i] : static_cast<int64_t>(name.size());
    putU32(out, static_cast<uint32_t>(len));
    out += name;
    out.resize(out.size() + (size - 12 - name.size()), '\0');
  }
  return out;
}

V apply(const std::string& buf) {
  V got;
  changeSink sink{[&](const std::string& p) { got.push_back("upsert " + p); },
                  [&](const std::string& p) { got.push_back("remove " + p); }};
  auto ex = scan::NewExcluder({"skip"}, false);
  HandleNotifyBuffer(buf, "C:\\r", platform::PathStyle::Windows, ex.get(), sink);
  return got;
}

TEST(NotifyBufferTest, ActionsRenamesAndBadRecords) {
  struct Case {
    std::string name;
    std::string buf;
    V want;
  } cases[] = {
      {"add, modify, remove",
       records({{1, utf16(u"a.txt")}, {3, utf16(u"d\\b.txt")}, {2, utf16(u"c")}}),
       {"upsert C:\\r\\a.txt", "upsert C:\\r\\d\\b.txt", "remove C:\\r\\c"}},
      {"rename pair", records({{4, utf16(u"old")}, {5, utf16(u"new")}}), {"remove C:\\r\\old", "upsert C:\\r\\new"}},
      {"rename into an excluded directory", records({{4, utf16(u"old")}, {5, utf16(u"skip\\new")}}),
       {"remove C:\\r\\old"}},
      {"old name last", records({{1, utf16(u"x")}, {4, utf16(u"gone")}}), {"upsert C:\\r\\x", "remove C:\\r\\gone"}},
      {"two old names: the second replaces the first", records({{4, utf16(u"o1")}, {4, utf16(u"o2")}, {5, utf16(u"n")}}),
       {"remove C:\\r\\o2", "upsert C:\\r\\n"}},
      {"excluded segment ignored", records({{1, utf16(u"skip\\f")}, {3, utf16(u"node\\.npm\\x")}}), {}},
      {"unknown action", records({{9, utf16(u"x")}}), {}},
      {"name lengths 0 and 1 are ignored, the walk goes on",
       records({{1, ""}, {1, "x"}, {1, utf16(u"ok")}}), {"upsert C:\\r\\ok"}},
      {"a name past the end is ignored", records({{1, utf16(u"ok")}, {1, utf16(u"long")}}, {-1, 400}),
       {"upsert C:\\r\\ok"}},
      {"surrogates and NUL", records({{1, utf16(u"\U0001F600\xD800z")}, {1, utf16(std::u16string(u"ab\0cd", 5))}}),
       {"upsert C:\\r\\\xF0\x9F\x98\x80\xEF\xBF\xBDz", "upsert C:\\r\\ab"}},
      {"too short for a record", std::string(11, '\0'), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(apply(c.buf), c.want) << c.name;
}

// What a Windows read loop does with each outcome of a read, including the
// two faults real systems show: dropped changes reported as an error rather
// than an empty success, and the ways a read ends once a stop was asked for.
TEST(ReadDecisionTest, OutcomesOfARead) {
  constexpr uint32_t kAccessDenied = 5;
  struct Case {
    std::string name;
    bool ok;
    uint32_t bytes;
    uint32_t code;
    bool closed;
    bool canceled;
    readStep want;
  } cases[] = {
      {"notifications", true, 120, 0, false, false, readStep::apply},
      {"notifications after a stop are still applied", true, 120, 0, true, false, readStep::apply},
      {"empty success: changes were dropped", true, 0, 0, false, false, readStep::rescan},
      {"ERROR_NOTIFY_ENUM_DIR: changes were dropped", false, 0, kErrorNotifyEnumDir, false, false, readStep::rescan},
      {"empty success after Close", true, 0, 0, true, false, readStep::stop},
      {"ERROR_NOTIFY_ENUM_DIR after cancellation", false, 0, kErrorNotifyEnumDir, false, true, readStep::stop},
      {"cancelled read", false, 0, kErrorOperationAborted, false, false, readStep::stop},
      {"closed handle", false, 0, kErrorInvalidHandle, false, false, readStep::stop},
      {"aborted after Close", false, 0, kErrorOperationAborted, true, false, readStep::stop},
      {"aborted after cancellation", false, 0, kErrorOperationAborted, false, true, readStep::stop},
      {"ERROR_IO_PENDING after Close", false, 0, kErrorIOPending, true, false, readStep::stop},
      {"ERROR_IO_PENDING after cancellation", false, 0, kErrorIOPending, false, true, readStep::stop},
      {"ERROR_HANDLES_CLOSED after Close", false, 0, kErrorHandlesClosed, true, false, readStep::stop},
      {"ERROR_HANDLES_CLOSED after cancellation", false, 0, kErrorHandlesClosed, false, true, readStep::stop},
      {"ERROR_IO_PENDING without a stop", false, 0, kErrorIOPending, false, false, readStep::fail},
      {"ERROR_HANDLES_CLOSED without a stop", false, 0, kErrorHandlesClosed, false, false, readStep::fail},
      {"other failure after cancellation", false, 0, kAccessDenied, false, true, readStep::canceled},
      {"other failure after Close", false, 0, kAccessDenied, true, false, readStep::fail},
      {"other failure", false, 0, kAccessDenied, false, false, readStep::fail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideRead(c.ok, c.bytes, c.code, c.closed, c.canceled), c.want) << c.name;
  }
}

TEST(HealthTest, JSONLeavesOutEmptyMembers) {
  Health h;
  h.Roots = 2;
  h.Watching = 1;
  h.Degraded = true;
  h.Coverage = {{"/a", true, "", false}, {"/b", false, "no inotify watch for this root", true}};
  base::JsonWriter w;
  WriteJSON(w, h);
  EXPECT_EQ(w.str(),
            R"({"roots":2,"watching":1,"degraded":true,"coverage":[{"path":"/a","watched":true},)"
            R"({"path":"/b","watched":false,"reason":"no inotify watch for this root","limited":true}]})");
  EXPECT_EQ(HealthOf(nullptr), Health{});
}

// A core whose health is its reasons and the roots still watched, to test
// the reasons it keeps and how it runs root loops.
class testCore : public core {
 public:
  testCore(DegradedFunc f, std::vector<std::string> roots = {"/r"})
      : core(nullptr, roots, nullptr, nullptr, std::move(f)), watching_(roots.begin(), roots.end()) {}
  Health health() {
    base::MutexLock lock(mu_);
    return healthLocked();
  }
  void close() {
    base::MutexLock lock(mu_);
    closed_ = true;
  }

 protected:
  Health healthLocked() const override REQUIRES(mu_) {
    Health h;
    for (size_t i = 0; i < reasons_.size(); ++i) h.Reason += (i > 0 ? "; " : "") + reasons_[i];
    h.Degraded = degraded_;
    h.Watching = static_cast<int64_t>(watching_.size());
    return h;
  }
  size_t dropRootLocked(const std::string& root) override REQUIRES(mu_) {
    watching_.erase(root);
    return watching_.size();
  }

 private:
  std::set<std::string> watching_ GUARDED_BY(mu_);
};

TEST(HealthTest, AtMostFourDistinctReasonsAndOneCallback) {
  int calls = 0;
  testCore c([&](const Health& h) {
    ++calls;
    EXPECT_TRUE(h.Degraded);
    EXPECT_EQ(h.Reason, "r1");
  });
  EXPECT_FALSE(c.markDegraded(""));
  EXPECT_TRUE(c.markDegraded("r1"));
  for (const char* r : {"r1", "r2", "r3", "r4", "r5"}) EXPECT_FALSE(c.markDegraded(r));
  EXPECT_EQ(c.health().Reason, "r1; r2; r3; r4");
  EXPECT_EQ(calls, 1);
}

TEST(WatchCoreTest, RootLoopsEndWithTheirReasons) {
  const std::vector<std::string> roots = {"/a", "/b"};
  struct Case {
    const char* name;
    base::Error errA, errB;
    bool cancel, closed;
    std::string wantErr, wantReason;
    int wantCalls;
  };
  const base::Error boom = base::Error::New("boom");
  const Case cases[] = {
      {"both stop", {}, {}, false, false, "all watched roots stopped",
       "root /a stopped being watched; root /b stopped being watched; no root is watched any more", 1},
      {"one fails", {}, boom, false, false, "boom",
       "root /a stopped being watched; root /b stopped being watched: boom; no root is watched any more", 1},
      {"canceled", boom, boom, true, false, "context canceled", "", 0},
      {"closed", {}, {}, false, true, "all watched roots stopped", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const auto onDegraded = [&](const Health& h) {
      ++calls;
      EXPECT_TRUE(h.Degraded);
    };
    testCore core(onDegraded, roots);
    if (c.closed) core.close();
    const base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
    if (c.cancel) ctx->Cancel();
    // /b ends only once /a has been dropped, so the reasons come in order.
    const std::vector<core::rootLoop> loops = {
        {"/a", [&] { return c.errA; }},
        {"/b",
         [&] {
           while (!c.cancel && core.health().Watching == 2) std::this_thread::yield();
           return c.errB;
         }},
    };
    const base::Error err = core.runRootLoops(ctx, loops);
    EXPECT_EQ(err.message(), c.wantErr);
    const Health h = core.health();
    EXPECT_EQ(h.Reason, c.wantReason);
    EXPECT_EQ(h.Watching, c.cancel ? 2 : 0);
    EXPECT_EQ(calls, c.wantCalls);
  }
}

// ---- the inotify watcher on real directories ----

std::set<std::string> paths(const index::Index& ix) {
  std::set<std::string> out;
  for (int64_t next = 0;;) {
    const index::DumpPage page = ix.DumpPageFrom(next, 1000, 0);
    for (const auto& e : page.entries) out.insert(e.Path);
    if (page.done) return out;
    next = page.next;
  }
}

// The modification time of every directory record, in milliseconds.
std::map<std::string, int64_t> dirTimes(const index::Index& ix) {
  std::map<std::string, int64_t> out;
  for (int64_t next = 0;;) {
    const index::DumpPage page = ix.DumpPageFrom(next, 1000, 0);
    for (const auto& e : page.entries) {
      if (e.Dir) out[e.Path] = e.Mtime;
    }
    if (page.done) return out;
    next = page.next;
  }
}

void scanInto(index::Index& ix, const std::string& root, const std::vector<std::string>& excludes = {}) {
  scan::Options o;
  o.Roots = {root};
  o.Excludes = excludes;
  (void)scan::Run(*base::Context::Background(), ix, o);
}

std::set<std::string> scanned(const std::string& root, const std::vector<std::string>& excludes = {}) {
  index::Index fresh;
  scanInto(fresh, root, excludes);
  return paths(fresh);
}

std::map<std::string, int64_t> scannedDirTimes(const std::string& root, const std::vector<std::string>& excludes) {
  index::Index fresh;
  scanInto(fresh, root, excludes);
  return dirTimes(fresh);
}

#ifndef _WIN32
// Sets a path's access and modification times to one fixed second long
// past, so that any later change of the directory shows.
void makeOld(const std::string& path) {
  const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}
#endif

// A filesystem path from UTF-8 text (a plain string goes through the ANSI
// code page on Windows).
fs::path u8(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// A path in the native form, as the index stores it.
std::string native(const std::string& path) { return platform::Clean(platform::NativePathStyle(), path); }

// The coverage reason of a root without a watch.
#ifdef _WIN32
constexpr const char* kNoWatch = "no ReadDirectoryChangesW handle for this root";
constexpr const char* kNoRootWatched = "ReadDirectoryChangesW: no root could be watched: ";
#else
constexpr const char* kNoWatch = "no inotify watch for this root";
constexpr const char* kNoRootWatched = "inotify: no root could be watched: ";
#endif

// Under Wine, changes inside a directory that existed before the watch
// began are reported only once a Wine process has opened or listed it;
// listing the tree from the test process stands for what Windows does by
// itself. Nothing to do elsewhere.
void listTree([[maybe_unused]] const std::string& dir) {
#ifdef _WIN32
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
  }
#endif
}

// Waits until `pred` holds (changes arrive asynchronously).
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class LiveWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = native(tmp_.path("root"));
    fs::create_directories(root_ + "/dir/sub");
    std::ofstream(root_ + "/dir/sub/f.txt") << "x";
    std::ofstream(root_ + "/top.txt") << "y";
    ix_ = std::make_shared<index::Index>();
    scan::Options o;
    o.Roots = {root_};
    o.Excludes = {"skipme"};
    ASSERT_TRUE(scan::Run(*base::Context::Background(), *ix_, o).second.ok());
  }
  void start(int64_t maxDirs = 0, std::vector<std::string> roots = {}) {
    if (roots.empty()) roots = {root_};
    auto w = New(
        ix_, roots, {"skipme"}, false, maxDirs,
        [&](const base::Error& e) {
          std::lock_guard<std::mutex> lock(errorsMu_);
          errors_.push_back(e.message());
        },
        [&](const Health&) { ++degradedCalls_; });
    ASSERT_TRUE(w) << w.error().message();
    w_ = std::move(*w);
    ctx_ = base::Context::WithCancel(base::Context::Background());
    runner_ = std::thread([this] { runErr_ = w_->Run(ctx_); });
#ifdef _WIN32
    // ReadDirectoryChangesW reports what changed since a root's first read,
    // which starts on a thread of Run: a file grows, a byte at a time,
    // until the index shows its size, so that the test's own changes come
    // after that read.
    const std::string probe = root_ + "/top.txt";
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
      std::ofstream(probe, std::ios::app) << "p";
      const auto size = static_cast<int64_t>(fs::file_size(probe));
      for (int k = 0; k < 20 && !seen; ++k) {
        auto r = ix_->Search(index::RegexQuery("^top\\.txt$"));
        seen = r && r->Hits.size() == 1 && r->Hits[0].Size == size;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(seen) << "the watcher does not report changes to " << probe;
#endif
  }
  void TearDown() override {
    if (ctx_) ctx_->Cancel();
    if (runner_.joinable()) runner_.join();
    if (w_) {
      EXPECT_TRUE(w_->Close().ok());
      EXPECT_TRUE(w_->Close().ok());  // harmless twice
    }
  }
  bool has(const std::string& p) { return ix_->Lookup(p).second; }

  testutil::TempDir tmp_{"watch"};
  std::string root_;
  std::shared_ptr<index::Index> ix_;
  std::unique_ptr<Watcher> w_;
  base::ContextPtr ctx_;
  std::thread runner_;
  base::Error runErr_;
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(errorsMu_);
    return errors_;
  }

  std::mutex errorsMu_;
  std::vector<std::string> errors_;  // guarded by errorsMu_: callbacks run on watcher threads
  std::atomic<int> degradedCalls_{0};
};

TEST_F(LiveWatchTest, ChangesReachTheIndexAndMatchAFreshScan) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine reports changes inside a renamed directory under its old name";
#endif
  start();
  const Health h = HealthOf(w_.get());
  EXPECT_EQ(h.Roots, 1);
  EXPECT_EQ(h.Watching, 1);
#ifdef _WIN32
  EXPECT_EQ(h.Dirs, 0);  // one handle watches the whole tree
  EXPECT_EQ(h.Limit, 0);
#else
  EXPECT_EQ(h.Dirs, 3);  // root, dir, dir/sub
  EXPECT_EQ(h.Limit, kDefaultMaxDirs);
#endif
  EXPECT_FALSE(h.Degraded);
  listTree(root_);

  std::ofstream(root_ + "/new.txt") << "hello";
  ASSERT_TRUE(eventually([&] { return has(root_ + "/new.txt"); }));
  std::ofstream(root_ + "/new.txt", std::ios::app) << " world";
  ASSERT_TRUE(eventually([&] {
    auto r = ix_->Search(index::RegexQuery("^new\\.txt$"));
    return r && r->Hits.size() == 1 && r->Hits[0].Size == 11;
  }));

  // Renames of a file and of a directory within the root; a create inside
  // the renamed directory lands under its new name.
  fs::rename(root_ + "/top.txt", root_ + "/top2.txt");
  fs::rename(root_ + "/dir", root_ + "/moved");
  ASSERT_TRUE(eventually([&] { return has(root_ + "/moved/sub/f.txt") && !has(root_ + "/dir"); }));
  std::ofstream(root_ + "/moved/sub/g.txt") << "g";
  ASSERT_TRUE(eventually([&] { return has(root_ + "/moved/sub/g.txt"); }));

  // A tree moved in from outside brings its contents; one moved out takes
  // them away.
  fs::create_directories(tmp_.path("outside/in/deep"));
  std::ofstream(tmp_.path("outside/in/deep/z.txt")) << "z";
  fs::rename(tmp_.path("outside/in"), root_ + "/in");
  ASSERT_TRUE(eventually([&] { return has(root_ + "/in/deep/z.txt"); }));
  fs::rename(root_ + "/moved", tmp_.path("outside/moved"));
  ASSERT_TRUE(eventually([&] { return !has(root_ + "/moved") && !has(root_ + "/moved/sub/f.txt"); }));
  std::ofstream(tmp_.path("outside/moved/sub/late.txt")) << "late";  // no longer ours

  // Deletions of a file and of a tree; changes in excluded directories.
  fs::remove(root_ + "/new.txt");
  fs::create_directories(root_ + "/gone/a/b");
  std::ofstream(root_ + "/gone/a/b/c.txt") << "c";
  ASSERT_TRUE(eventually([&] { return has(root_ + "/gone/a/b/c.txt"); }));
  fs::remove_all(root_ + "/gone");
  // A tree deleted and made again at once: its deletions are held back,
  // and must land before the new entries. The watcher is kept waiting on
  // the index meanwhile, so that the events pile up into one read.
  fs::create_directories(root_ + "/again/a/b");
  std::ofstream(root_ + "/again/a/b/old.txt") << "o";
  ASSERT_TRUE(eventually([&] { return has(root_ + "/again/a/b/old.txt"); }));
  {
    base::WriterLock hold(ix_->mu());
    std::ofstream(root_ + "/trigger.txt") << "t";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::remove_all(root_ + "/again");
    fs::create_directories(root_ + "/again/a");
    std::ofstream(root_ + "/again/a/new.txt") << "n";
  }
  fs::create_directories(root_ + "/skipme/x");
  std::ofstream(root_ + "/skipme/x/hidden.txt") << "h";
  fs::create_directories(root_ + "/in/.npm");
  std::ofstream(root_ + "/in/.npm/cache.bin") << "c";

  std::ofstream(root_ + "/last.txt") << "sentinel";
  ASSERT_TRUE(eventually([&] { return has(root_ + "/last.txt") && !has(root_ + "/gone"); }));
  EXPECT_TRUE(eventually([&] { return paths(*ix_) == scanned(root_, {"skipme"}); }));
  EXPECT_EQ(paths(*ix_), scanned(root_, {"skipme"}));
  EXPECT_FALSE(has(tmp_.path("outside/moved/sub/late.txt")));
  EXPECT_TRUE(errors().empty());
}

TEST_F(LiveWatchTest, BurstOfCreates) {
#ifdef _WIN32
  GTEST_SKIP() << "directory times after a burst come from the inotify back end's refresh, which Wine's "
                  "notifications do not give; and 10,000 creates under Wine take minutes";
#endif
  start();
  fs::create_directories(root_ + "/burst");
  for (int i = 0; i < 10000; ++i) std::ofstream(root_ + "/burst/f" + std::to_string(i));
  EXPECT_TRUE(eventually([&] { return paths(*ix_) == scanned(root_, {"skipme"}); }));
  // The root and the new directory end with the times their last entry gave them.
  EXPECT_TRUE(eventually([&] { return dirTimes(*ix_) == scannedDirTimes(root_, {"skipme"}); }));
  EXPECT_EQ(dirTimes(*ix_), scannedDirTimes(root_, {"skipme"}));
}

// inotify reports an entry made, deleted or moved as an event about the
// entry; the directory holding it changed too.
TEST_F(LiveWatchTest, DirectoryTimesFollowTheirEntries) {
#ifdef _WIN32
  GTEST_SKIP() << "the refresh of a changed entry's directory belongs to the inotify back end, "
                  "and the test ages directories with utimensat";
#else
  struct Case {
    std::string name;
    std::function<void()> act;
    V fresh;  // directories whose records must show their new times
  };
  const std::string out = tmp_.path("outside");
  fs::create_directories(out);
  std::ofstream(out + "/in.txt") << "in";
  const V dirs = {"create", "delete", "moveout", "movein", "from", "to", "rename", "mkdir", "rmdir", "kept"};
  for (const std::string& d : dirs) {
    fs::create_directories(root_ + "/" + d);
    std::ofstream(root_ + "/" + d + "/f.txt") << d;
  }
  fs::create_directories(root_ + "/rmdir/sub");
  const Case cases[] = {
      {"create", [&] { std::ofstream(root_ + "/create/new.txt") << "n"; }, {"create"}},
      {"delete", [&] { fs::remove(root_ + "/delete/f.txt"); }, {"delete"}},
      {"move out of the root", [&] { fs::rename(root_ + "/moveout/f.txt", out + "/moved.txt"); }, {"moveout"}},
      {"move in from outside", [&] { fs::rename(out + "/in.txt", root_ + "/movein/in.txt"); }, {"movein"}},
      {"move between directories", [&] { fs::rename(root_ + "/from/f.txt", root_ + "/to/g.txt"); }, {"from", "to"}},
      {"rename in place", [&] { fs::rename(root_ + "/rename/f.txt", root_ + "/rename/g.txt"); }, {"rename"}},
      {"new subdirectory", [&] { fs::create_directories(root_ + "/mkdir/sub"); }, {"mkdir"}},
      {"subdirectory removed", [&] { fs::remove(root_ + "/rmdir/sub"); }, {"rmdir"}},
      {"the root itself", [&] { std::ofstream(root_ + "/rootfile.txt") << "r"; }, {""}},
  };
  // The index starts with times long past, as after a scan long ago.
  for (const std::string& d : dirs) makeOld(root_ + "/" + d);
  makeOld(root_);
  scanInto(*ix_, root_, {"skipme"});
  start();

  for (const Case& c : cases) c.act();
  auto diskMs = [&](const std::string& dir) {
    auto st = platform::Lstat(dir);
    return st ? st->mtime / 1'000'000 : -1;
  };
  ASSERT_TRUE(eventually([&] { return has(root_ + "/rootfile.txt") && has(root_ + "/mkdir/sub"); }));
  for (const Case& c : cases) {
    for (const std::string& d : c.fresh) {
      const std::string dir = d.empty() ? root_ : root_ + "/" + d;
      EXPECT_TRUE(eventually([&] { return dirTimes(*ix_)[dir] == diskMs(dir); }))
          << c.name << ": " << dir << " has " << dirTimes(*ix_)[dir] << ", on disk " << diskMs(dir);
    }
  }
  // A directory nothing happened in keeps its old time.
  EXPECT_EQ(dirTimes(*ix_)[root_ + "/kept"], 1'000'000'000'000);
  EXPECT_EQ(dirTimes(*ix_), scannedDirTimes(root_, {"skipme"}));
#endif
}

// One file through its life, under a name outside ASCII at the end.
TEST_F(LiveWatchTest, AFileCreatedModifiedRenamedAndRemoved) {
  start();
  const std::string f = root_ + "/life.txt";
  const std::string g = root_ + "/life-\xC3\xA9t\xC3\xA9-\xE6\x97\xA5.txt";  // life-été-日.txt
  std::ofstream(f) << "a";
  ASSERT_TRUE(eventually([&] { return has(f); }));
  std::ofstream(f, std::ios::app) << "bcd";
  ASSERT_TRUE(eventually([&] {
    auto r = ix_->Search(index::RegexQuery("^life\\.txt$"));
    return r && r->Hits.size() == 1 && r->Hits[0].Size == 4;
  }));
  fs::rename(f, u8(g));
  ASSERT_TRUE(eventually([&] { return !has(f) && has(g); }));
  fs::remove(u8(g));
  ASSERT_TRUE(eventually([&] { return !has(g); }));
  EXPECT_EQ(paths(*ix_), scanned(root_, {"skipme"}));
  EXPECT_TRUE(errors().empty());
}

// Directories made while no watcher ran are unknown to the index, and what
// is created below them afterwards is stored as anchored records. Removing
// or moving such a directory must take those records with it.
TEST_F(LiveWatchTest, UnknownDirectoriesTakeTheirAnchoredEntriesAlong) {
  struct Case {
    std::string name;
    std::string dir;  // made before the watcher starts
    std::function<void(const std::string&)> act;
  };
  const std::string out = tmp_.path("outside");
  fs::create_directories(out);
  const Case cases[] = {
      {"moved out of the root", "out", [&](const std::string& d) { fs::rename(d, out + "/out"); }},
      {"renamed within the root", "old", [&](const std::string& d) { fs::rename(d, root_ + "/new"); }},
      {"renamed to an excluded name", "hide", [&](const std::string& d) { fs::rename(d, root_ + "/skipme"); }},
      {"below a known directory, moved out", "dir/late", [&](const std::string& d) { fs::rename(d, out + "/late"); }},
      {"deleted", "del", [&](const std::string& d) { fs::remove_all(d); }},
  };
  for (const Case& c : cases) fs::create_directories(root_ + "/" + c.dir + "/sub");
  start();
  listTree(root_);

  // Entries made in them now are anchored under their whole paths.
  for (const Case& c : cases) {
    const std::string d = root_ + "/" + c.dir;
    std::ofstream(d + "/a.txt") << "a";
    std::ofstream(d + "/sub/b.txt") << "b";
  }
  for (const Case& c : cases) {
    const std::string d = root_ + "/" + c.dir;
    ASSERT_TRUE(eventually([&] { return has(d + "/a.txt") && has(d + "/sub/b.txt"); })) << c.name;
    ASSERT_FALSE(has(d)) << c.name << ": the index was meant not to know " << d;
  }

  for (const Case& c : cases) c.act(root_ + "/" + c.dir);
  std::ofstream(root_ + "/last.txt") << "sentinel";
  ASSERT_TRUE(eventually([&] { return has(root_ + "/last.txt"); }));
  EXPECT_TRUE(eventually([&] { return paths(*ix_) == scanned(root_, {"skipme"}); }));
  const std::set<std::string> got = paths(*ix_);
  for (const Case& c : cases) {
    const std::string prefix = native(root_ + "/" + c.dir) + platform::Separator(platform::NativePathStyle());
    for (const std::string& p : got) EXPECT_FALSE(p.starts_with(prefix)) << c.name << ": " << p << " stayed";
  }
  EXPECT_TRUE(has(root_ + "/new/sub/b.txt"));
}

// A rescan merged into the index undoes what the watcher applied after the
// rescan read a directory; the recorded paths put those changes back.
TEST_F(LiveWatchTest, RecordedChangesSurviveAMergedRescan) {
  start();
  w_->StartRecording();
  index::Index fresh;
  scanInto(fresh, root_, {"skipme"});  // the rescan sees the tree as it is now
  std::ofstream(root_ + "/new.txt") << "n";
  fs::remove(root_ + "/top.txt");
  fs::create_directories(root_ + "/dir/nd");
  std::ofstream(root_ + "/dir/nd/deep.txt") << "d";
  ASSERT_TRUE(eventually([&] { return has(root_ + "/new.txt") && !has(root_ + "/top.txt") &&
                                      has(root_ + "/dir/nd/deep.txt"); }));
  ix_->DiffSubtree(root_, &fresh);
  ASSERT_FALSE(has(root_ + "/new.txt"));  // undone by the merge
  ASSERT_TRUE(has(root_ + "/top.txt"));
  EXPECT_GE(w_->ReplayRecorded(), 4);
  EXPECT_EQ(paths(*ix_), scanned(root_, {"skipme"}));
  // Recording has stopped: nothing is noted any more.
  std::ofstream(root_ + "/later.txt") << "l";
  ASSERT_TRUE(eventually([&] { return has(root_ + "/later.txt"); }));
  EXPECT_EQ(w_->ReplayRecorded(), 0);
#ifdef _WIN32
  GTEST_SKIP() << "the rest checks directory times, which Wine does not report as changes of the directories";
#endif
  // A directory's own refresh ends the read that changed it, and may come
  // just after the replay.
  EXPECT_TRUE(eventually([&] { return dirTimes(*ix_) == scannedDirTimes(root_, {"skipme"}); }));
}

// The new name is excluded, so only the removal of the old one counts.
TEST_F(LiveWatchTest, RenameIntoAnExcludedDirectoryRemovesTheOldPath) {
  fs::create_directories(root_ + "/skipme");
  start();
  listTree(root_);
  fs::rename(root_ + "/top.txt", root_ + "/skipme/top.txt");
  fs::rename(root_ + "/dir", root_ + "/skipme/dir");
  std::ofstream(root_ + "/last.txt") << "sentinel";
  ASSERT_TRUE(eventually([&] { return has(root_ + "/last.txt"); }));
  EXPECT_TRUE(eventually([&] { return !has(root_ + "/top.txt") && !has(root_ + "/dir/sub/f.txt"); }));
  EXPECT_FALSE(has(root_ + "/dir"));
  EXPECT_FALSE(has(root_ + "/skipme/top.txt"));
  EXPECT_EQ(paths(*ix_), scanned(root_, {"skipme"}));
  EXPECT_TRUE(errors().empty());
}

// Cancellation ends Run with the context's error and is no failure: no
// error is reported and no root is marked stopped. A closed watcher
// reports every root unwatched.
TEST_F(LiveWatchTest, CancellingEndsRunQuietly) {
  fs::create_directories(tmp_.path("second"));
  start(0, {root_, native(tmp_.path("second"))});
  std::ofstream(root_ + "/new.txt") << "n";
  ASSERT_TRUE(eventually([&] { return has(root_ + "/new.txt"); }));  // the reads are under way

  ctx_->Cancel();
  runner_.join();
  EXPECT_TRUE(runErr_.Is(base::kCanceled)) << runErr_.message();
  EXPECT_TRUE(w_->Close().ok());
  EXPECT_TRUE(w_->Close().ok());
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(degradedCalls_, 0);
  const Health h = HealthOf(w_.get());
  EXPECT_EQ(h.Roots, 2);
  EXPECT_EQ(h.Watching, 0);
  EXPECT_TRUE(h.Degraded);
  ASSERT_EQ(h.Coverage.size(), 2u);
  for (const RootCoverage& c : h.Coverage) {
    EXPECT_FALSE(c.Watched) << c.Path;
    EXPECT_EQ(c.Reason, kNoWatch) << c.Path;
  }
}

TEST_F(LiveWatchTest, DirectoryCapLimitsTheRoot) {
#ifdef _WIN32
  GTEST_SKIP() << "ReadDirectoryChangesW watches a whole tree with one handle: there is no directory cap";
#endif
  start(2);  // root and dir fit; dir/sub does not
  const Health h = HealthOf(w_.get());
  EXPECT_EQ(h.Limit, 2);
  EXPECT_TRUE(h.Limited);
  EXPECT_EQ(h.Watching, 0);
  EXPECT_TRUE(h.Degraded);
  ASSERT_EQ(h.Coverage.size(), 1u);
  EXPECT_FALSE(h.Coverage[0].Watched);
  EXPECT_TRUE(h.Coverage[0].Limited);
  EXPECT_EQ(degradedCalls_, 1);
  // What is watched still reaches the index.
  std::ofstream(root_ + "/dir/seen.txt") << "s";
  EXPECT_TRUE(eventually([&] { return has(root_ + "/dir/seen.txt"); }));
}

TEST_F(LiveWatchTest, MissingRoots) {
  const std::string missing = native(tmp_.path("missing"));
  const std::string second = native(tmp_.path("second"));
  fs::create_directories(second);
  start(0, {root_, missing, second});
  const Health h = HealthOf(w_.get());
  EXPECT_EQ(h.Roots, 3);
  EXPECT_EQ(h.Watching, 2);
  EXPECT_TRUE(h.Degraded);
  ASSERT_EQ(h.Coverage.size(), 3u);
  EXPECT_TRUE(h.Coverage[0].Watched);
  EXPECT_FALSE(h.Coverage[1].Watched);
  EXPECT_EQ(h.Coverage[1].Reason, kNoWatch);
  EXPECT_TRUE(h.Coverage[2].Watched);
  EXPECT_TRUE(h.Reason.starts_with("root " + missing + " could not be opened: ")) << h.Reason;
  EXPECT_EQ(degradedCalls_, 1);
  const std::vector<std::string> errs = errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("watch " + missing + ": ")) << errs[0];

  ctx_->Cancel();
  runner_.join();
  EXPECT_TRUE(runErr_.Is(base::kCanceled)) << runErr_.message();

  auto none = New(ix_, {missing}, {}, false, 0, nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with(kNoRootWatched)) << none.error().message();
}

TEST_F(LiveWatchTest, ARootThatGoesAway) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine keeps the read of a removed root pending without an error, so its end cannot be seen";
#endif
  const std::string second = native(tmp_.path("second"));
  fs::create_directories(second);
  start(0, {root_, second});
  fs::remove_all(second);
  ASSERT_TRUE(eventually([&] { return HealthOf(w_.get()).Watching == 1; }));
  // The host hears of it just after the health changes, outside the watcher's lock.
  ASSERT_TRUE(eventually([&] { return degradedCalls_ > 0; }));
  const Health h = HealthOf(w_.get());
  EXPECT_TRUE(h.Degraded);
  EXPECT_NE(h.Reason.find("root " + second + " stopped being watched"), std::string::npos) << h.Reason;
  EXPECT_EQ(degradedCalls_, 1);

  ctx_->Cancel();
  runner_.join();
  EXPECT_TRUE(runErr_.Is(base::kCanceled)) << runErr_.message();
}

}  // namespace
}  // namespace trawld::watch
