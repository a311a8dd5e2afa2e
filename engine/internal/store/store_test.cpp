/*
 * Exercises the state directory store from the outside, through real files in temporary
 * directories. Metadata is turned into JSON and back, first in memory and then as the file beside
 * a snapshot. An index goes through a save, which writes either a full snapshot or a journal on
 * top of an earlier one, and is loaded again for comparison. The last group takes the directory's
 * writer lock, which a save neither takes nor checks. Tests that depend on the local time zone set
 * it for their own scope.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/gotime.h"
#include "platform/fileinfo.h"
#include "platform/lock.h"
#include "platform/system.h"

#include "error_texts.h"
#include "scoped_tz.h"
#include "special_files.h"
#include "temp_dir.h"

namespace trawld::store {
namespace {

namespace fs = std::filesystem;
using testutil::NativePath;
using testutil::ScopedTZ;

// Binary mode keeps line endings as they are on disk, which the byte comparisons with EncodeMeta
// need. A file that cannot be opened gives an empty string, just as an empty file does.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2023-11-14T22:13:20.12Z
constexpr int64_t kBuilt = 1700000000 * base::kSecond + 120 * base::kMillisecond;

// Roots stays unset while Excludes is set but empty, so the encoding shows both forms: null for
// the first and [] for the second. BuiltAtOffset keeps its default, which makes EncodeMeta write
// the time in the local zone.
Meta sampleMeta() {
  Meta m;
  m.Version = "0.20.2";
  m.Excludes = std::vector<std::string>{};
  m.BuiltAt = kBuilt;
  m.Platform = "linux/amd64";
  m.Stats.Roots = 1;
  m.Stats.Entries = 30;
  m.Stats.Dirs = 10;
  m.Stats.Files = 20;
  m.Stats.Skipped = 2;
  m.Stats.Errors = 3;
  m.Stats.Workers = 4;
  m.Stats.Took = 1500;
  return m;
}

TEST(StoreMetaTest, EncodeByteForByte) {
  // POSIX zone strings count hours west of UTC, so -5:30 lies east of it. 22:13:20 UTC plus 5:30
  // becomes 03:43:20 on the next day.
  ScopedTZ tz("XST-5:30");
  Meta m = sampleMeta();
  // The 120 ms come out as .12, without trailing zeros. Incomplete is false here and its member is
  // left out altogether, while a false usn is still written.
  EXPECT_EQ(EncodeMeta(m),
            "{\n"
            "  \"version\": \"0.20.2\",\n"
            "  \"roots\": null,\n"
            "  \"excludes\": [],\n"
            "  \"builtAt\": \"2023-11-15T03:43:20.12+05:30\",\n"
            "  \"platform\": \"linux/amd64\",\n"
            "  \"stats\": {\n"
            "    \"roots\": 1,\n"
            "    \"entries\": 30,\n"
            "    \"dirs\": 10,\n"
            "    \"files\": 20,\n"
            "    \"skipped\": 2,\n"
            "    \"errors\": 3,\n"
            "    \"workers\": 4,\n"
            "    \"usn\": false,\n"
            "    \"tookNs\": 1500\n"
            "  }\n"
            "}\n");

  m.Roots = std::vector<std::string>{"/home/<me>&you"};
  m.Excludes.reset();
  m.Incomplete = true;
  // Three nanoseconds more need all nine digits of the fraction, so a loss of precision would show
  // in the text.
  m.BuiltAt = kBuilt + 3;  // .120000003
  m.Stats = scan::Stats{};
  EXPECT_EQ(EncodeMeta(m),
            "{\n"
            "  \"version\": \"0.20.2\",\n"
            "  \"roots\": [\n"
            "    \"/home/\\u003cme\\u003e\\u0026you\"\n"
            "  ],\n"
            "  \"excludes\": null,\n"
            "  \"builtAt\": \"2023-11-15T03:43:20.120000003+05:30\",\n"
            "  \"platform\": \"linux/amd64\",\n"
            "  \"stats\": {\n"
            "    \"roots\": 0,\n"
            "    \"entries\": 0,\n"
            "    \"dirs\": 0,\n"
            "    \"files\": 0,\n"
            "    \"skipped\": 0,\n"
            "    \"errors\": 0,\n"
            "    \"workers\": 0,\n"
            "    \"usn\": false,\n"
            "    \"tookNs\": 0\n"
            "  },\n"
            "  \"incomplete\": true\n"
            "}\n");
}

// A time on a whole second has no fraction at all, and a zero offset is written as Z and not as
// +00:00.
TEST(StoreMetaTest, UTCIsWrittenWithZ) {
  ScopedTZ tz("UTC0");
  Meta m = sampleMeta();
  m.BuiltAt = 1700000000 * base::kSecond;
  const std::string text = EncodeMeta(m);
  EXPECT_NE(text.find("\"builtAt\": \"2023-11-14T22:13:20Z\",\n"), std::string::npos) << text;
}

TEST(StoreMetaTest, RoundTrip) {
  Meta m = sampleMeta();
  m.Roots = std::vector<std::string>{"/a", "/b"};
  m.Incomplete = true;
  m.BuiltAt = kBuilt + 7;
  // An offset of its own, one hour west, makes the result independent of the zone of the machine
  // that runs the test.
  m.BuiltAtOffset = -3600;
  base::Result<Meta> back = DecodeMeta(EncodeMeta(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  Meta empty;
  empty.BuiltAt = kBuilt;
  // Left at its default, the offset would be taken from the local zone when writing, and the
  // decoded value would carry that zone's offset, so the comparison below could fail.
  empty.BuiltAtOffset = 0;
  back = DecodeMeta(EncodeMeta(empty));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->Roots.has_value());
  EXPECT_FALSE(back->Excludes.has_value());
  EXPECT_EQ(*back, empty);
}

// Member names match in any letter case, inside stats too, and unknown members are skipped along
// with whatever is nested in them. Members absent from the text raise no error.
TEST(StoreMetaTest, DecodeIgnoresCaseAndUnknownMembers) {
  base::Result<Meta> m = DecodeMeta(R"({
    "VERSION": "1.2.3",
    "builtat": "2023-11-15T03:43:20.12+05:30",
    "Roots": ["/x"],
    "excludes": null,
    "Platform": "windows/arm64",
    "STATS": {"Entries": 5, "tookns": 9},
    "inCOMPLETE": true,
    "extra": {"nested": [1, 2, 3]}
  })");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.2.3");
  EXPECT_EQ(m->BuiltAt, kBuilt);
  // The offset is kept in seconds east of UTC: 5 * 3600 + 30 * 60 = 19800. The instant itself is
  // still kBuilt, since both texts name the same moment.
  EXPECT_EQ(m->BuiltAtOffset, 5 * 3600 + 30 * 60);
  {
    // Written back in the zone it was read with, whatever the local zone.
    ScopedTZ tz("UTC0");
    EXPECT_NE(EncodeMeta(*m).find("\"builtAt\": \"2023-11-15T03:43:20.12+05:30\""), std::string::npos);
  }
  EXPECT_EQ(m->Roots, std::vector<std::string>{"/x"});
  EXPECT_FALSE(m->Excludes.has_value());
  EXPECT_EQ(m->Platform, "windows/arm64");
  EXPECT_EQ(m->Stats.Entries, 5);
  EXPECT_EQ(m->Stats.Took, 9);
  EXPECT_TRUE(m->Incomplete);

  // The exact name wins over one differing only in case.
  m = DecodeMeta(R"({"Version":"upper","version":"exact"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "exact");
}

// Covers text that is cut short, empty or not an object, and then members of the wrong type. A
// string is not enough for builtAt: it must also parse as a time. One bad member, even inside
// stats, fails the whole decode.
TEST(StoreMetaTest, DecodeErrors) {
  EXPECT_FALSE(DecodeMeta("{\"version\":"));
  EXPECT_FALSE(DecodeMeta(""));
  EXPECT_FALSE(DecodeMeta("[1]"));
  EXPECT_FALSE(DecodeMeta(R"({"version":3})"));
  EXPECT_FALSE(DecodeMeta(R"({"roots":"/a"})"));
  EXPECT_FALSE(DecodeMeta(R"({"builtAt":"yesterday"})"));
  EXPECT_FALSE(DecodeMeta(R"({"builtAt":12})"));
  EXPECT_FALSE(DecodeMeta(R"({"stats":{"files":"many"}})"));
}

TEST(StoreMetaTest, PathsInTheStateDirectory) {
  const StatePaths p = Paths("/var/state");
  EXPECT_EQ(p.snapshot, NativePath("/var/state/index.snapshot"));
  EXPECT_EQ(p.meta, NativePath("/var/state/meta.json"));
  // A trailing separator on the directory does not lead to a doubled one in the result.
  EXPECT_EQ(JournalPath("/var/state/"), NativePath("/var/state/index.journal"));
  EXPECT_EQ(DefaultDir(), platform::DefaultStateDir());
}

// ---- Saving and loading ----

constexpr index::FileInfo kFile{10, 1700000000 * base::kSecond, 0644};
// The directory bit shares the mode with the permission bits; there is no separate field for the
// type.
constexpr index::FileInfo kDir{0, 1700000000 * base::kSecond, platform::kModeDir | 0755};

class StoreTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  // The journal is switched on before anything is added. Tests rely on the contents: one root, /r,
  // and three AddPath calls.
  static std::unique_ptr<index::Index> sampleIndex() {
    // The native style: a state directory is loaded in it.
    auto ix = index::Index::New(platform::NativePathStyle());
    ix->SetJournalEnabled(true);
    ix->AddRoot(NativePath("/r"));
    ix->AddPath(NativePath("/r/docs"), kDir);
    ix->AddPath(NativePath("/r/docs/a.txt"), kFile);
    ix->AddPath(NativePath("/r/b.md"), kFile);
    return ix;
  }
  static bool exists(const std::string& path) { return fs::exists(path); }
  // The Meta is local, so what the save fills in is lost to the caller; tests that look at it call
  // SaveWith themselves.
  base::Result<SaveResult> save(const index::Index& ix, bool force, index::Compression c) {
    Meta meta;
    meta.Version = "test";
    return SaveWith(dir_, ix, force, c, 0, meta);
  }
  testutil::TempDir tmp_{"store"};
  // Must stay below tmp_, because members are initialised in order of declaration and this one
  // uses it. Nothing creates the directory beforehand, so a first save has to make both levels.
  const std::string dir_ = tmp_.path("state/nested");
};

// Even without force the first save is full, because there is no snapshot yet that a journal could
// extend.
TEST_F(StoreTest, FirstSaveIsFullAndCompletesMeta) {
  auto ix = sampleIndex();
  Meta meta;
  meta.Version = "0.20.2";
  meta.Excludes = std::vector<std::string>{"*.tmp"};
  const int64_t before = base::NowNanos();
  base::Result<SaveResult> res = SaveWith(dir_, *ix, false, index::Compression::None, 0, meta);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->full);
  // The 3 matches the three AddPath calls in sampleIndex, so a change there has to be carried over
  // here.
  EXPECT_EQ(res->version, 3u);
  EXPECT_NE(res->baseID, 0u);
  EXPECT_GT(res->snapshotBytes, 0);
  EXPECT_GT(res->tookNanos, 0);

  // SaveWith completes the caller's Meta with the platform, the time and the index's roots. That
  // is why the same object can be compared below with the file and with what is loaded.
  EXPECT_EQ(meta.Platform, std::string(platform::TargetOS()) + "/" + platform::TargetArch());
  EXPECT_GE(meta.BuiltAt, before);
  EXPECT_EQ(meta.Roots, ix->Roots());

  const StatePaths paths = Paths(dir_);
  EXPECT_EQ(readAll(paths.meta), EncodeMeta(meta));
  // The temporary name used while writing must be gone after a successful save.
  EXPECT_FALSE(exists(paths.meta + ".tmp"));

  base::Result<Loaded> loaded = LoadWithInfo(dir_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_NE(loaded->index, nullptr);
  EXPECT_EQ(loaded->index->Len(), ix->Len());
  EXPECT_TRUE(loaded->index->Lookup(NativePath("/r/docs/a.txt")).second);
  EXPECT_EQ(loaded->meta, meta);
  EXPECT_EQ(loaded->info.BaseID, res->baseID);

  base::Result<LoadedIndex> plain = Load(dir_);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->meta, meta);
}

TEST_F(StoreTest, SavedFilesAndDirectoriesHaveTheUsualPermissions) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX permission bits; Windows has access control lists instead";
#else
  auto ix = sampleIndex();
  ASSERT_TRUE(save(*ix, false, index::Compression::None));
  struct stat st;
  ASSERT_EQ(stat(Paths(dir_).meta.c_str(), &st), 0);
  // The mask removes the file type bits that stat reports in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
}

// Index and compression stay the same between the two saves, so force alone accounts for the new
// snapshot and its new base ID.
TEST_F(StoreTest, ForceWritesANewBase) {
  auto ix = sampleIndex();
  base::Result<SaveResult> first = save(*ix, false, index::Compression::None);
  ASSERT_TRUE(first) << first.error().message();
  base::Result<SaveResult> forced = save(*ix, true, index::Compression::None);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_TRUE(forced->full);
  EXPECT_GT(forced->snapshotBytes, 0);
  EXPECT_NE(forced->baseID, first->baseID);
}

TEST_F(StoreTest, JournalOnlyWhenTheSnapshotAllows) {
  auto ix = sampleIndex();
  base::Result<SaveResult> first = save(*ix, false, index::Compression::None);
  ASSERT_TRUE(first) << first.error().message();
  // A save takes the index as const and cannot drop its journal entries, so the caller does it up
  // to the marker. What remains is the one path added below, which gives journalEntries the value
  // 1.
  ix->JournalResetAfter(ix->JournalMarker());  // what the snapshot holds

  ix->AddPath(NativePath("/r/new.txt"), kFile);
  base::Result<SaveResult> second = save(*ix, false, index::Compression::None);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->full);
  EXPECT_EQ(second->snapshotBytes, 0);
  EXPECT_EQ(second->baseID, first->baseID);
  // With a journal save, version and baseID are those of the snapshot it builds on, although the
  // index has changed since.
  EXPECT_EQ(second->version, first->version);
  EXPECT_EQ(second->journalEntries, 1);
  EXPECT_GT(second->journalBytes, 0);
  EXPECT_TRUE(exists(JournalPath(dir_)));

  base::Result<Loaded> loaded = LoadWithInfo(dir_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->index->Lookup(NativePath("/r/new.txt")).second);
  EXPECT_EQ(loaded->index->Len(), ix->Len());
  // The new path is in no snapshot, so finding it after a load shows that the journal was applied
  // on top.
  EXPECT_TRUE(loaded->info.JournalReplayed);
}

TEST_F(StoreTest, OtherCompressionMeansFull) {
  auto ix = sampleIndex();
  base::Result<SaveResult> first = save(*ix, true, index::Compression::Zstd);
  ASSERT_TRUE(first) << first.error().message();
  base::Result<index::SnapshotInfo> info = index::ReadSnapshotInfo(Paths(dir_).snapshot);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->UsesZstd());

  // Not forced, and nothing was added since the first save. Asking for a compression other than
  // that of the snapshot on disk is enough for a full save under a new base ID.
  base::Result<SaveResult> second = save(*ix, false, index::Compression::None);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->full);
  EXPECT_NE(second->baseID, first->baseID);
  info = index::ReadSnapshotInfo(Paths(dir_).snapshot);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->UsesZstd());
}

TEST_F(StoreTest, OverflowedJournalMeansFull) {
  auto ix = sampleIndex();
  base::Result<SaveResult> first = save(*ix, false, index::Compression::None);
  ASSERT_TRUE(first) << first.error().message();
  ix->JournalResetAfter(ix->JournalMarker());
  // On POSIX this makes 3 + 65535 = 65538 bytes. The path exists in the index alone and is never
  // created on disk.
  ix->AddPath(NativePath("/r/") + std::string(65535, 'x'), kFile);  // longer than a journal path may be
  // Confirms the precondition: an overflowed journal no longer describes every change since the
  // snapshot, which is why the save below must be full without force.
  ASSERT_TRUE(ix->JournalOverflowed());

  base::Result<SaveResult> second = save(*ix, false, index::Compression::None);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->full);
  EXPECT_NE(second->baseID, first->baseID);
}

TEST_F(StoreTest, SaveIsAFullUncompressedSave) {
  auto ix = sampleIndex();
  Meta meta;
  ASSERT_TRUE(Save(dir_, *ix, meta).ok());
  base::Result<index::SnapshotInfo> info = index::ReadSnapshotInfo(Paths(dir_).snapshot);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->UsesZstd());
  EXPECT_EQ(meta.Roots, std::vector<std::string>{NativePath("/r")});
}

// The snapshot itself stays intact here. Both ways of loading still refuse it when the metadata is
// gone, and unreadable metadata gives an error that names the file.
TEST_F(StoreTest, SnapshotWithoutMetaIsNotUsed) {
  auto ix = sampleIndex();
  ASSERT_TRUE(save(*ix, true, index::Compression::None));
  ASSERT_TRUE(fs::remove(Paths(dir_).meta));
  base::Result<Loaded> loaded = LoadWithInfo(dir_);
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(Load(dir_));

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // load.
  std::ofstream(Paths(dir_).meta) << "{broken";
  loaded = LoadWithInfo(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("meta.json"), std::string::npos) << loaded.error().message();
}

// Opening a FIFO for writing can block until a reader comes, and data written to a zero device is
// lost. A save must therefore replace such an entry instead of writing through it.
TEST_F(StoreTest, SpecialFilesAtTheTemporaryNamesDoNotStopASave) {
  using testutil::SpecialKind;
  // Both kinds are checked up front because GTEST_SKIP leaves the whole test; inside the loops
  // below it would drop the remaining combinations as well.
  for (const SpecialKind kind : {SpecialKind::Fifo, SpecialKind::DevZeroLink}) {
    if (const char* why = testutil::WhyNoSpecial(kind)) GTEST_SKIP() << why;
  }
  const StatePaths paths = Paths(dir_);
  for (const std::string& tmp : {paths.snapshot + ".tmp", paths.meta + ".tmp"}) {
    for (const SpecialKind kind : {SpecialKind::Fifo, SpecialKind::DevZeroLink}) {
      SCOPED_TRACE(tmp + " as " + testutil::SpecialName(kind));
      ASSERT_TRUE(platform::MkdirAll(dir_).ok());
      ASSERT_TRUE(testutil::MakeSpecial(tmp, kind));
      auto ix = sampleIndex();
      // Holds an error until the save assigns its result, so a save that never finished fails the
      // assertion below.
      base::Result<SaveResult> res = base::Error::New("not run");
      // A blocked save would hang the test run. After five seconds the second function releases
      // the FIFO so that the waiting side can go on.
      EXPECT_TRUE(testutil::FinishesWithin(
          std::chrono::seconds(5), [&] { res = save(*ix, true, index::Compression::None); },
          [&] { testutil::ReleaseFifo(tmp); }));
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_FALSE(exists(tmp));
      // New regular files, not what sat at the temporary name moved over them.
      for (const std::string& file : {paths.snapshot, paths.meta}) {
        // symlink_status does not follow links, so a link moved to the final name is seen as a
        // link and fails the check.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
      }
      base::Result<Loaded> loaded = LoadWithInfo(dir_);
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(loaded->index->Len(), ix->Len());
    }
  }
}

// The limit is inclusive: a file of exactly kMetaMaxBytes loads, and one byte more is refused. The
// message shows that the size is the reason and not the JSON, which is valid in both cases.
TEST_F(StoreTest, MetaIsReadUpToItsLimit) {
  auto ix = sampleIndex();
  ASSERT_TRUE(save(*ix, true, index::Compression::None));
  const std::string meta = Paths(dir_).meta;
  // Read once before the loop, so both cases pad the same original text. It has to be shorter than
  // the limit, or the unsigned subtraction below would wrap around.
  const std::string text = readAll(meta);
  struct Case {
    int64_t size;
    bool loads;
  } cases[] = {{kMetaMaxBytes, true}, {kMetaMaxBytes + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Blanks after the object keep it valid JSON of the wanted size.
    std::ofstream(meta, std::ios::binary) << text << std::string(static_cast<size_t>(c.size) - text.size(), ' ');
    base::Result<Loaded> loaded = LoadWithInfo(dir_);
    EXPECT_EQ(loaded.has_value(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(loaded.error().message(), "read " + meta + ": file too large");
    }
  }
}

// Not even the directory exists at this point. Callers can tell a state that was never saved from
// a damaged one by IsNotExist.
TEST_F(StoreTest, MissingSnapshotIsNotExist) {
  base::Result<Loaded> loaded = LoadWithInfo(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(platform::IsNotExist(loaded.error())) << loaded.error().message();
  base::Result<LoadedIndex> plain = Load(dir_);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(platform::IsNotExist(plain.error()));
}

// A regular file stands where a parent directory is needed, so the directory cannot be created,
// and the error has to name the path in the way.
TEST_F(StoreTest, UncreatableDirectoryIsAnError) {
  const std::string blocker = tmp_.path("file");
  std::ofstream(blocker) << "x";
  auto ix = sampleIndex();
  Meta meta;
  base::Result<SaveResult> res = SaveWith(tmp_.path("file/sub"), *ix, true, index::Compression::None, 0, meta);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find(blocker), std::string::npos) << res.error().message();
}

// ---- One writer per directory ----

TEST(StoreLockTest, OneWriterAtATime) {
  testutil::TempDir tmp("store-lock");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.path("a/b/state");
  const std::string lockPath = tmp.path("a/b/state/index.lock");
  EXPECT_EQ(LockPath(dir), lockPath);
  const std::string pid = std::to_string(platform::ProcessID());

  base::Result<DirLock> first = LockDir(dir);  // creates the directory
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Held());
  EXPECT_EQ(readAll(lockPath), pid);

  // The same process is refused too: the lock belongs to the DirLock object and not to the
  // process.
  base::Result<DirLock> second = LockDir(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "state directory " + dir + " is in use by another trawld (process " + pid + ")");
  // The friendlier message keeps its cause, so callers can test for a held lock without comparing
  // text.
  EXPECT_TRUE(second.error().Is(platform::kErrLocked));

  // Readers need no lock.
  auto ix = index::Index::New(index::PathStyle::Posix);
  ix->AddRoot("/r");
  Meta meta;
  // Succeeds while the lock is held elsewhere in the test, since Save does not look at it. Keeping
  // to one writer is up to callers, who take LockDir first.
  ASSERT_TRUE(Save(dir, *ix, meta).ok());
  EXPECT_TRUE(Load(dir));

  // Released, the file stays without a process id, and the next writer gets the lock.
  *first = DirLock();
  // Assigning an empty DirLock releases the old one, and the process id is cleared along with it.
  EXPECT_EQ(readAll(lockPath), "");
  base::Result<DirLock> third = LockDir(dir);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(readAll(lockPath), pid);
}

TEST(StoreLockTest, AHolderThatNamesNoProcess) {
  testutil::TempDir tmp("store-lock");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.dir();
  // Taken below the level of LockDir, so that the test decides what the lock file says about its
  // holder.
  base::Result<platform::FileLock> held = platform::LockFile(LockPath(dir));
  ASSERT_TRUE(held) << held.error().message();
  // want is the ending of the message. A process is named for a positive number that fits, with a
  // line break allowed after it: "4321\n" gives " (process 4321)", while 0, -5 and forty sevens
  // give nothing.
  struct Case {
    std::string content, want;
  } cases[] = {
      {"", ""},
      {"4321\n", " (process 4321)"},
      {"not a pid", ""},
      {"-5", ""},
      {"0", ""},
      {std::string(40, '7'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(held->SetContent(c.content).ok());
    base::Result<DirLock> lock = LockDir(dir);
    // The lock decides, not the text: unreadable content does not let a second holder in.
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), "state directory " + dir + " is in use by another trawld" + c.want);
  }
}

TEST(StoreLockTest, ErrorsOtherThanAHolderPassUnchanged) {
  testutil::TempDir tmp("store-lock");
  ASSERT_TRUE(tmp.ok());
  std::ofstream(tmp.path("file")) << "x";
  base::Result<DirLock> under = LockDir(tmp.path("file/state"));
  ASSERT_FALSE(under);
  // The path in the message is that of the file in the way, not the directory below it that was
  // asked for.
  EXPECT_EQ(under.error().message(),
            "mkdir " + tmp.path("file") + ": " + testutil::ErrorText(testutil::FsError::fileInTheWay));
}

class StoreLockSpecialFileTest : public testing::TestWithParam<testutil::SpecialKind> {};

// Whatever sits at the lock's name, LockDir must return an error in good time. Opening a FIFO
// could otherwise wait for another process without end.
TEST_P(StoreLockSpecialFileTest, OnlyARegularFileIsLocked) {
  const testutil::SpecialKind kind = GetParam();
  // Each kind is a test of its own, so skipping one leaves the others running.
  if (const char* why = testutil::WhyNoSpecial(kind)) GTEST_SKIP() << why;
  testutil::TempDir tmp("store-lock");
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(testutil::MakeSpecial(LockPath(tmp.dir()), kind));
  base::Result<DirLock> lock = base::Error::New("not run");
  EXPECT_TRUE(testutil::FinishesWithin(
      std::chrono::seconds(5), [&] { lock = LockDir(tmp.dir()); },
      [&] { testutil::ReleaseFifo(LockPath(tmp.dir())); }));
  ASSERT_FALSE(lock);
#if !defined(_WIN32)
  // Linux cannot open a directory for writing at all; Windows opens it and
  // then refuses it by what it is.
  if (kind == testutil::SpecialKind::Directory) {
    EXPECT_EQ(lock.error().message(), "open " + LockPath(tmp.dir()) + ": is a directory");
    // The message for a directory differs here, so the common check below must not be reached.
    return;
  }
#endif
  EXPECT_EQ(lock.error().message(), "open " + LockPath(tmp.dir()) + ": not a regular file");
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreLockSpecialFileTest, testing::ValuesIn(testutil::kSpecialKinds),
                         [](const testing::TestParamInfo<testutil::SpecialKind>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique within the suite, so each kind supplies a name of that form.
                           return testutil::SpecialTestName(info.param);
                         });

}  // namespace
}  // namespace trawld::store
