/*
 * Tests the decoding on hand-built byte buffers, then the volume calls against a simulated volume.
 * rawRecord lays out one well-formed record, and the malformed cases overwrite single fields of it
 * with putAt, so each case differs from a good record in one respect. The VolumeTest cases limit
 * the simulator's output size to force several calls, and inject failures to check which error
 * codes end the data quietly and which reach the caller.
 */
#include "usn/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "ntfs_sim.h"

namespace trawld::usn {
namespace {

// One USN_RECORD_V2 as bytes; the name is given as UTF-16 units.
std::vector<uint8_t> rawRecord(uint64_t frn, uint64_t parent, int64_t usn, uint32_t reason, uint32_t attrs,
                               const std::u16string& name, uint16_t major = 2) {
  const size_t nameBytes = name.size() * 2;
  // Rounded up to a multiple of 8, so records can be packed end to end: the name "x" gives 62
  // bytes, padded to 64, and "abc" gives 66, padded to 72.
  const size_t len = (60 + nameBytes + 7) / 8 * 8;
  std::vector<uint8_t> b(len);
  // Writes as many bytes as the argument's type has, hence the casts on the length fields: a
  // size_t there would spill over the fields behind it.
  const auto put = [&](size_t off, auto v) { std::memcpy(b.data() + off, &v, sizeof(v)); };
  put(0, static_cast<uint32_t>(len));
  put(4, major);
  put(8, frn);
  put(16, parent);
  put(24, usn);
  // The same timestamp goes into each record; the Decoding test expects it back unchanged.
  put(32, int64_t{133'000'000'000'000'000});
  put(40, reason);
  put(52, attrs);
  put(56, static_cast<uint16_t>(nameBytes));
  put(58, uint16_t{60});
  std::memcpy(b.data() + 60, name.data(), nameBytes);
  return b;
}

// Adds no padding of its own, so a part's offset is the summed size of those before it.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// T is named at the call to fix the field's width, since a bare literal would be written as an
// int.
template <typename T>
void putAt(std::vector<uint8_t>& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof(v));
}

TEST(VolumeNameTest, NormalizeAndRoot) {
  // Only a bare drive gets the prefix. D:\data is longer than two characters after trimming, so it
  // comes back as it was.
  const std::pair<const char*, const char*> normalize[] = {
      {"C:", R"(\\.\C:)"},          {"  C:\t", R"(\\.\C:)"}, {"C:\\", R"(\\.\C:)"}, {R"(D:\data)", R"(D:\data)"},
      {R"(\\.\C:)", R"(\\.\C:)"},   {"", ""},               {"C:\\\\", R"(\\.\C:)"},
  };
  for (const auto& [in, want] : normalize) EXPECT_EQ(NormalizeVolume(in), want) << in;
  const std::pair<const char*, const char*> root[] = {
      {"C:", "C:\\"}, {R"(\\.\C:)", "C:\\"}, {"C:\\\\", "C:\\"}, {" d: ", "d:\\"}, {R"(D:\data)", R"(D:\data)"},
  };
  for (const auto& [in, want] : root) EXPECT_EQ(volumeRoot(in), want) << in;
}

TEST(ParseRecordsTest, Decoding) {
  // The reference number holds sequence number 1 above record number 0x10; the decoder must return
  // all 64 bits, not the record number alone.
  const auto a = rawRecord(0x0001000000000010, 0x0005000000000005, 4096, kReasonFileCreate, kAttrDirectory, u"docs");
  const auto b = rawRecord(17, 16, 4200, kReasonFileDelete, 0x20, u"r\u00e9sum\u00e9.txt");
  // "docs" takes 68 bytes and is padded to 72, so the second record is found only if decoding
  // steps by the stored length.
  auto [recs, err] = ParseRecords(concat({a, b}));
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], (Record{0x0001000000000010, 0x0005000000000005, 4096, 133'000'000'000'000'000,
                             kReasonFileCreate, kAttrDirectory, "docs"}));
  EXPECT_TRUE(recs[0].IsDir());
  EXPECT_EQ(recs[1].Name, "r\u00e9sum\u00e9.txt");
  EXPECT_FALSE(recs[1].IsDir());
}

// Each case gives both the records that must survive and the error text, because ParseRecords
// returns the two together.
TEST(ParseRecordsTest, BadBuffers) {
  const auto good = rawRecord(16, 5, 1, 0, 0, u"x");
  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
    size_t records;
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, 0, ""});
  // Seven bytes can't hold a record header, so they are dropped without an error, whatever they
  // contain.
  cases.push_back({"fewer than 8 bytes left", concat({good, std::vector<uint8_t>(7, 0xFF)}), 1, ""});
  {
    // The good record behind the zeros must not be decoded: a zero length is an end mark, not a
    // gap to step over.
    auto zero = concat({good, std::vector<uint8_t>(8, 0), good});
    cases.push_back({"a zero length ends decoding", zero, 1, ""});
  }
  {
    std::vector<uint8_t> four(8, 0);
    putAt<uint32_t>(four, 0, 4);
    cases.push_back({"length below 8", four, 0, "usn: record length 4 exceeds buffer at offset 0"});
  }
  {
    auto over = concat({good, good});
    // The second record claims 72 bytes at offset 64 where only 64 are left. The first one is
    // still returned.
    putAt<uint32_t>(over, good.size(), static_cast<uint32_t>(good.size() + 8));
    cases.push_back({"length past the end", over, 1, "usn: record length 72 exceeds buffer at offset 64"});
  }
  // Two records come back, which shows that decoding went on past the unsupported one instead of
  // stopping there.
  cases.push_back({"one record of version 3",
                   concat({good, rawRecord(17, 5, 2, 0, 0, u"v3", 3), good}), 2,
                   "usn: skipped 1 record(s) with an unsupported major version"});
  {
    // The stated length of 16 agrees with the buffer, so ParseRecords accepts it and it is parseV2
    // that refuses the record.
    std::vector<uint8_t> shortRec(16, 0);
    putAt<uint32_t>(shortRec, 0, 16);
    putAt<uint16_t>(shortRec, 4, 2);
    cases.push_back({"version 2 shorter than 60 bytes", concat({good, shortRec}), 1, "usn: short record"});
  }
  {
    auto rec = rawRecord(16, 5, 1, 0, 0, u"");
    // The name is empty, yet an offset of 58 is still refused: the start is checked whatever the
    // length.
    putAt<uint16_t>(rec, 58, 58);
    cases.push_back({"name offset inside the fixed part", rec, 0, "usn: file name out of range"});
  }
  {
    auto rec = rawRecord(16, 5, 1, 0, 0, u"abc");  // 66 bytes of 72
    // 60 + 14 is 74, two bytes past the padded record of 72. The check is against the record's
    // length, so a name reaching only into the padding would pass.
    putAt<uint16_t>(rec, 56, 14);
    cases.push_back({"name running past the record", rec, 0, "usn: file name out of range"});
  }
  for (const Case& c : cases) {
    auto [recs, err] = ParseRecords(c.buf);
    EXPECT_EQ(recs.size(), c.records) << c.name;
    EXPECT_EQ(err.message(), c.err) << c.name;
  }
}

// Unpaired surrogates become U+FFFD (EF BF BD) and don't disturb the units around them, while a
// NUL counts as an ordinary unit because the name's length is explicit.
TEST(ParseRecordsTest, Names) {
  struct Case {
    const char* name;
    std::u16string units;
    uint16_t offset;  // 0: 60
    std::string want;
  };
  const Case cases[] = {
      {"empty", u"", 0, ""},
      {"unpaired high surrogate", std::u16string{u'a', char16_t(0xD800), u'b'}, 0, "a\xEF\xBF\xBD" "b"},
      {"unpaired low surrogate at the end", std::u16string{u'a', char16_t(0xDC00)}, 0, "a\xEF\xBF\xBD"},
      {"pair", u"\U0001F600", 0, "\xF0\x9F\x98\x80"},
      {"NUL stays", std::u16string{u'a', 0, u'b'}, 0, std::string("a\0b", 3)},
      {"odd offset", u"xyz", 61, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> rec = rawRecord(16, 5, 1, 0, 0, c.units);
    if (c.offset != 0) {
      // The name moved one byte on, into a record grown to hold it.
      rec.resize(rec.size() + 8);
      putAt<uint32_t>(rec, 0, static_cast<uint32_t>(rec.size()));
      // memmove, because the ranges overlap: the 6 bytes at 60 move to 61. The odd offset checks
      // that the name is copied out rather than read in place as 16-bit units.
      std::memmove(rec.data() + c.offset, rec.data() + 60, c.units.size() * 2);
      putAt<uint16_t>(rec, 58, c.offset);
    }
    base::Result<Record> r = parseV2(rec);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    if (c.offset == 0) {
      EXPECT_EQ(r->Name, c.want) << c.name;
    } else {
      EXPECT_EQ(r->Name, "xyz") << c.name;
    }
  }
}

// ---- volume access against the simulated volume ----

class VolumeTest : public testing::Test {
 protected:
  std::shared_ptr<testutil::NtfsSim> sim_ = std::make_shared<testutil::NtfsSim>();

  // Moving the volume out leaves handle 0 behind, so the local result's destructor closes nothing
  // and the caller holds the only handle.
  Volume open() {
    base::Result<Volume> v = OpenVolume("C:", sim_);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return std::move(*v);
  }
};

TEST_F(VolumeTest, OpenQueryAndClose) {
  {
    Volume v = open();
    EXPECT_EQ(v.name(), R"(\\.\C:)");
    EXPECT_EQ(sim_->OpenHandles(), 1);
    base::Result<Journal> j = v.Journal();
    ASSERT_TRUE(j.has_value()) << j.error().message();
    EXPECT_EQ(j->ID, sim_->JournalID());
    EXPECT_EQ(j->NextUSN, sim_->NextUSN());
    EXPECT_EQ(j->FirstUSN, sim_->FirstUSN());
    EXPECT_EQ(j->LowestValidUSN, sim_->FirstUSN());
    EXPECT_GT(j->MaxUSN, 0);
    EXPECT_TRUE(v.Close().ok());
    EXPECT_EQ(v.handle(), 0u);
    EXPECT_TRUE(v.Close().ok());  // a second close does nothing
    EXPECT_EQ(sim_->OpenHandles(), 0);
    // Left open on purpose, so that the count after the block depends on the destructor.
    Volume again = open();
  }
  EXPECT_EQ(sim_->OpenHandles(), 0);  // the destructor closed it
}

TEST_F(VolumeTest, Errors) {
  sim_->FailOpen(platform::kErrorAccessDenied);
  // The blanks are gone from the message below, but the drive letter keeps its case: the error
  // quotes the normalised name.
  base::Result<Volume> denied = OpenVolume(" c: ", sim_);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), R"(open \\.\c: (administrator rights are required for USN): access is denied)");
  EXPECT_TRUE(denied.error().HasCode(platform::kErrorAccessDenied));
  sim_->FailOpen(0);

  Volume v = open();
  sim_->Deactivate();
  EXPECT_EQ(v.Journal().error().message(), "query USN journal: the volume change journal is not active");
  // Filled in by hand because the query fails while the journal is inactive. Only the id and the
  // next USN matter to the calls below.
  const Journal j{sim_->JournalID(), 0, sim_->NextUSN(), 0, 0, 0, 0};
  const auto all = [](const Record&) { return true; };
  EXPECT_EQ(v.ReadJournal(j, 0, all).second.message(), "read USN journal: the volume change journal is not active");

  sim_->FailControl(kFsctlEnumUSNData, platform::kErrorAccessDenied);
  EXPECT_EQ(v.Enumerate(j, all).second.message(), "enumerate MFT: access is denied");
  // End of data is no error, whichever of the two codes says it.
  for (const int end : {platform::kErrorHandleEOF, platform::kErrorInvalidParameter}) {
    sim_->FailControl(0, end);
    auto [n, err] = v.Enumerate(j, all);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(err.ok()) << err.message();
  }
}

TEST_F(VolumeTest, EnumerateAcrossCallsAndStopEarly) {
  const uint64_t docs = sim_->AddPath(R"(C:\docs)", kAttrDirectory);
  for (int i = 0; i < 300; ++i) sim_->Add(docs, "file-" + std::to_string(i) + ".txt");
  sim_->LimitOutput(1000);  // about a dozen records per call
  Volume v = open();
  const Journal j = *v.Journal();
  std::vector<Record> got;
  auto [n, err] = v.Enumerate(j, [&](const Record& r) {
    got.push_back(r);
    return true;
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(n, 302);  // the root, docs and its files
  EXPECT_EQ(static_cast<int64_t>(got.size()), n);
  // A record here takes 80 to 88 bytes, so 1000 bytes of output hold 12 at most. Even at 12 per
  // call, 302 records need 26 calls, so the continuation value must have been carried on.
  EXPECT_GT(sim_->Calls(kFsctlEnumUSNData), 25);
  EXPECT_EQ(got.front().Name, ".");
  EXPECT_EQ(got[1].FRN, docs);
  EXPECT_EQ(got.back().Name, "file-299.txt");
  EXPECT_EQ(got.back().ParentFRN, docs);

  auto [none, noErr] = v.Enumerate(j, [](const Record&) { return false; });
  EXPECT_EQ(none, 0);
  EXPECT_TRUE(noErr.ok());
  int seen = 0;
  // The sixth record is offered and refused, so the visitor sees 6 while the count is 5.
  auto [five, fiveErr] = v.Enumerate(j, [&](const Record&) { return ++seen <= 5; });
  EXPECT_EQ(five, 5);
  EXPECT_TRUE(fiveErr.ok());
}

TEST_F(VolumeTest, ReadJournalFromAPosition) {
  Volume v = open();
  const Journal before = *v.Journal();
  const uint64_t a = sim_->Create(sim_->Root(), "a.txt");
  // Lies between the creation's two records and the rename's three, and serves below as a start in
  // the middle of the journal.
  const int64_t mid = sim_->NextUSN();
  sim_->Rename(a, sim_->Root(), "b.txt");
  sim_->LimitOutput(200);  // two records per call
  const Journal j = *v.Journal();
  std::vector<Record> got;
  const auto collect = [&](const Record& r) {
    got.push_back(r);
    return true;
  };
  auto [n, err] = v.ReadJournal(j, before.NextUSN, collect);
  ASSERT_TRUE(err.ok()) << err.message();
  // Two records for the creation and three for the rename, gathered over several calls with none
  // lost or repeated where one call ends and the next begins.
  ASSERT_EQ(n, 5);
  EXPECT_EQ(got[0].Reason, kReasonFileCreate);
  EXPECT_EQ(got[0].USN, before.NextUSN);
  EXPECT_EQ(got[2].Reason, kReasonRenameOldName);
  EXPECT_EQ(got[2].Name, "a.txt");
  EXPECT_EQ(got[3].Reason, kReasonRenameNewName);
  EXPECT_EQ(got[3].Name, "b.txt");
  EXPECT_EQ(got[2].USN, mid);

  got.clear();
  EXPECT_EQ(v.ReadJournal(j, mid, collect).first, 3);
  // At the end, a read returns the next USN alone: nothing to visit.
  EXPECT_EQ(v.ReadJournal(j, j.NextUSN, collect).first, 0);
  const int64_t calls = sim_->Calls(kFsctlReadUSNJournal);
  // A start beyond the end finds nothing, and the call count shows that the loop gives up after a
  // single read.
  EXPECT_EQ(v.ReadJournal(j, j.NextUSN + 100, collect).first, 0);
  EXPECT_EQ(sim_->Calls(kFsctlReadUSNJournal), calls + 1);

  // Records below the first USN are gone once the journal wraps.
  sim_->Wrap(mid);
  // The start now lies below the first USN. That error is not one of the two end-of-data codes, so
  // it reaches the caller.
  auto [gone, goneErr] = v.ReadJournal(j, before.NextUSN, collect);
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(goneErr.message(), "read USN journal: the journal entry has been deleted from the journal");

  // A journal deleted and made again answers the old id as it answers the
  // end of the data; the read tells them apart by the journal's new id.
  sim_->Recreate();
  const Journal fresh = *v.Journal();
  // The start is valid in the new journal, so only the old id is wrong, and the id comparison must
  // notice it.
  auto [none, replaced] = v.ReadJournal(j, fresh.FirstUSN, collect);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(replaced.message(),
            base::StrCat("read USN journal: the journal was replaced (id ", j.ID, ", now ", fresh.ID, ")"));
  // With the new id, reading from the end is the ordinary end of data again and gives no error.
  EXPECT_TRUE(v.ReadJournal(fresh, fresh.NextUSN, collect).second.ok());
}

}  // namespace
}  // namespace trawld::usn
