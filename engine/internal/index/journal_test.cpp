#include "index/journal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "index/index.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "temp_dir.h"

namespace trawld::index {
namespace {

const FileInfo kFile{5, 7'000'000'000, 0644};
const FileInfo kDir{0, 7'000'000'000, kModeDir | 0755};

class JournalTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  std::string read() { return *platform::ReadFile(path_); }
  void write(const std::string& data) { ASSERT_TRUE(platform::WriteFileAtomic(path_, data).ok()); }

  // An index with a root, recording, then a few edits.
  static std::unique_ptr<Index> recorded() {
    auto ix = Index::New(PathStyle::Posix);
    ix->AddRoot("/r");
    ix->SetJournalEnabled(true);
    ix->AddPath("/r/d", kDir);
    ix->AddPath("/r/d/x", kFile);
    ix->AddPath("/r/y", kFile);
    ix->AddRoot("/r/d");
    ix->RemovePath("/r/d");
    return ix;
  }

  testutil::TempDir tmp_{"journal"};
  const std::string path_ = tmp_.path("index.journal");
};

TEST_F(JournalTest, RecordsEditsAndReplaysThem) {
  auto ix = recorded();
  EXPECT_TRUE(ix->JournalEnabled());
  const auto stats = ix->JournalStats();
  EXPECT_EQ(stats.entries, 5);  // three puts, an add-root, a delete
  EXPECT_EQ(stats.bytes, (4 + 11 + 25) + (6 + 11 + 25) + (4 + 11 + 25) + (4 + 11) + (4 + 11));
  EXPECT_EQ(ix->JournalMarker(), 5u);

  const auto w = ix->WriteJournalTo(path_, 42, 0);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->entries, 5);
  EXPECT_EQ(w->bytes, 24 + stats.bytes);
  EXPECT_EQ(static_cast<int64_t>(read().size()), w->bytes);
  EXPECT_EQ(read().substr(0, 8), "OSNLJRN1");

  // Replay onto the base the journal continues: the same live records.
  auto base = Index::New(PathStyle::Posix);
  base->AddRoot("/r");
  auto res = loadJournal(path_, *base, 42);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->entries, 5);
  EXPECT_EQ(res->bytes, w->bytes);
  EXPECT_FALSE(res->torn);
  EXPECT_TRUE(res->replayed);
  EXPECT_FALSE(base->Lookup("/r/d").second);  // deleted...
  EXPECT_TRUE(base->Lookup("/r/d/x").second);  // ...its child stays
  EXPECT_TRUE(base->Lookup("/r/y").second);
  EXPECT_EQ(base->Roots(), std::vector<std::string>{"/r"});  // the deleted root is dropped
  EXPECT_EQ(base->Len(), ix->Len());
  // The loaded journal is kept, not enabled, and numbered from 1.
  EXPECT_FALSE(base->JournalEnabled());
  EXPECT_EQ(base->JournalMarker(), 5u);
  EXPECT_EQ(base->JournalStats().bytes, stats.bytes);
}

TEST_F(JournalTest, WriteKeepsOnlyEntriesAfterTheMarker) {
  auto ix = recorded();
  auto w = ix->WriteJournalTo(path_, 1, 3);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->entries, 2);
  w = ix->WriteJournalTo(path_, 1, 5);  // nothing newer: the file goes
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->entries, 0);
  EXPECT_FALSE(platform::Lstat(path_).has_value());
  EXPECT_TRUE(ix->WriteJournalTo(path_, 1, 5).has_value());  // and stays gone without error

  ix->JournalResetAfter(3);
  EXPECT_EQ(ix->JournalStats().entries, 2);
  ix->AddPath("/r/z", kFile);
  EXPECT_EQ(ix->JournalMarker(), 6u);  // numbering continues
}

TEST_F(JournalTest, Budgets) {
  auto ix = Index::New(PathStyle::Posix);
  ix->SetJournalEnabled(true);
  const std::string longest = "/" + std::string(65534, 'a');
  ix->AddPath(longest, kFile);
  EXPECT_FALSE(ix->JournalOverflowed());
  ix->AddPath("/" + std::string(65535, 'b'), kFile);  // 65,536 bytes
  EXPECT_TRUE(ix->JournalOverflowed());
  EXPECT_EQ(ix->JournalStats().entries, 0);
  EXPECT_EQ(ix->JournalStats().bytes, 0);
  EXPECT_EQ(ix->JournalMarker(), 2u);  // dropped edits are numbered too
  ix->AddPath("/c", kFile);            // nothing recorded while overflowed
  EXPECT_EQ(ix->JournalStats().entries, 0);
  ix->JournalResetAfter(2);  // a base that lacks "/c" leaves the overflow
  EXPECT_TRUE(ix->JournalOverflowed());
  ix->JournalResetAfter(3);
  EXPECT_FALSE(ix->JournalOverflowed());
  ix->AddPath("/d", kFile);
  EXPECT_EQ(ix->JournalMarker(), 4u);  // not back at 1
  EXPECT_EQ(ix->JournalStats().entries, 1);

  // The 100,001st entry overflows.
  auto many = Index::New(PathStyle::Posix);
  many->SetJournalEnabled(true);
  std::vector<AddItem> items;
  for (int i = 0; i < 100000; ++i) items.push_back({"/f" + std::to_string(i), kFile, 0});
  many->AddBatch(items);
  EXPECT_EQ(many->JournalStats().entries, 100000);
  EXPECT_FALSE(many->JournalOverflowed());
  many->AddPath("/one-more", kFile);
  EXPECT_TRUE(many->JournalOverflowed());
  EXPECT_EQ(many->JournalStats().entries, 0);

  // A full save reopens the journal before it takes its marker, so what
  // changes while the base is written is recorded after that marker.
  ASSERT_TRUE(many->JournalReopen());
  EXPECT_FALSE(many->JournalReopen());
  uint64_t marker = many->JournalMarker();
  many->AddPath("/during-the-save", kFile);
  many->JournalResetAfter(marker);
  EXPECT_FALSE(many->JournalOverflowed());
  EXPECT_EQ(many->JournalStats().entries, 1);
  // An overflow again while the base is written leaves the next save full.
  marker = many->JournalMarker();
  for (AddItem& it : items) it.Path += "-again";
  many->AddBatch(items);
  EXPECT_TRUE(many->JournalOverflowed());
  many->JournalResetAfter(marker);
  EXPECT_TRUE(many->JournalOverflowed());
}

TEST_F(JournalTest, DamagedFiles) {
  auto ix = recorded();
  ASSERT_TRUE(ix->WriteJournalTo(path_, 9, 0).has_value());
  const std::string good = read();
  // Frame offsets: 24, then each frame is 8 + payload.
  std::vector<size_t> frames = {24};
  while (frames.back() < good.size()) {
    const size_t n = static_cast<uint8_t>(good[frames.back()]) | static_cast<uint8_t>(good[frames.back() + 1]) << 8;
    frames.push_back(frames.back() + 8 + n);
  }
  struct Case {
    const char* name;
    std::string data;
    int64_t entries;
    bool torn;
  };
  std::string badCRC = good;
  badCRC[frames[2] + 4] ^= 1;
  std::string badOp = good;
  badOp[frames[1] + 8] = 4;  // an unknown operation, CRC fixed below
  {
    const size_t n = frames[2] - frames[1] - 8;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(badOp.data() + frames[1] + 8),
                                                     static_cast<uInt>(n)));
    for (int i = 0; i < 4; ++i) badOp[frames[1] + 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  }
  std::string zeroCount = good.substr(0, 24);
  zeroCount[16] = 0;
  std::string extra = good + "garbage after the stated entries";
  const Case cases[] = {
      {"torn last frame", good.substr(0, good.size() - 3), 4, true},
      {"bad CRC in the third frame", badCRC, 2, true},
      {"unknown operation", badOp, 1, true},
      {"zero entries", zeroCount, 0, false},
      {"data after the entries", extra, 5, false},
      {"header only but five stated", good.substr(0, 24), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.data);
    auto base = Index::New(PathStyle::Posix);
    base->AddRoot("/r");
    auto res = loadJournal(path_, *base, 9);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->entries, c.entries);
    EXPECT_EQ(res->torn, c.torn);
    EXPECT_EQ(res->replayed, c.entries > 0);
    if (c.entries == 0) {
      EXPECT_EQ(res->bytes, 24);
    }
  }
}

TEST_F(JournalTest, RejectedFilesLeaveTheIndexAlone) {
  auto ix = recorded();
  ASSERT_TRUE(ix->WriteJournalTo(path_, 9, 0).has_value());
  const std::string good = read();
  auto check = [&](uint64_t base, const std::string& want) {
    auto target = Index::New(PathStyle::Posix);
    target->AddRoot("/r");
    const uint64_t gen = target->Generation();
    auto res = loadJournal(path_, *target, base);
    EXPECT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), want);
    EXPECT_EQ(target->Generation(), gen);
    EXPECT_EQ(target->JournalStats().entries, 0);
    return res.error();
  };
  EXPECT_TRUE(check(10, "journal belongs to another base snapshot").Is(kErrJournalOtherBase));
  write(good.substr(0, 23));
  EXPECT_FALSE(check(9, "truncated journal header").ok());
  write("NOTAJRNL" + good.substr(8));
  EXPECT_FALSE(check(9, "not a locator journal").ok());
  // A sparse file just over the limit is refused before it is read.
  std::filesystem::resize_file(path_, kJournalMaxFileBytes + 1);
  EXPECT_FALSE(check(9, "journal file too large").ok());
  ASSERT_TRUE(platform::RemoveFile(path_).ok());
  auto missing = Index::New(PathStyle::Posix);
  EXPECT_TRUE(platform::IsNotExist(loadJournal(path_, *missing, 9).error()));
}

TEST_F(JournalTest, PayloadCodec) {
  journalEntry put{0, opPut, "/a/b", -3, 1700000000123456789, 77, FlagReadOnly};
  std::string bytes;
  encodeJournalPayload(put, bytes);
  EXPECT_EQ(bytes.size(), 4 + 28u);
  auto back = decodeJournalPayload(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->path, "/a/b");
  EXPECT_EQ(back->size, -3);
  EXPECT_EQ(back->mtime, 1700000000123456789);
  EXPECT_EQ(back->frn, 77u);
  EXPECT_EQ(back->flags, FlagReadOnly);
  EXPECT_EQ(decodeJournalPayload("\x01\x00").error().message(), "short journal entry");
  EXPECT_EQ(decodeJournalPayload(std::string("\x02\x05\x00/ab", 6)).error().message(), "short journal entry path");
  EXPECT_EQ(decodeJournalPayload(bytes.substr(0, 31)).error().message(), "short journal put entry");
  EXPECT_EQ(decodeJournalPayload(std::string("\x07\x00\x00", 3)).error().message(), "unknown journal operation 7");
  EXPECT_TRUE(decodeJournalPayload(std::string("\x02\x01\x00/extra", 8)).has_value());  // extra bytes ignored
}

}  // namespace
}  // namespace trawld::index
