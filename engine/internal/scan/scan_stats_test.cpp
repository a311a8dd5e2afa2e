/*
 * Pins the exact JSON text of Stats and USNState and then decodes that text back, so a change to a
 * key, the member order or the escaping fails here. Further cases feed hand-written documents to
 * DecodeJSON to fix what it tolerates and what it refuses.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scan/scan.h"

namespace trawld::scan {
namespace {

TEST(ScanStatsTest, KeysInOrder) {
  Stats s;
  // The seven counts all differ, so two members swapped in the writer or the decoder would show.
  s.Roots = 2;
  s.Entries = 10;
  s.Dirs = 3;
  s.Files = 7;
  s.Skipped = 1;
  s.Errors = 4;
  s.Workers = 8;
  s.USN = true;
  s.Took = 1'500'000'000;
  base::JsonWriter w;
  WriteJSON(w, s);
  EXPECT_EQ(w.str(),
            R"({"roots":2,"entries":10,"dirs":3,"files":7,"skipped":1,"errors":4,"workers":8,"usn":true,)"
            R"("tookNs":1500000000})");

  Stats back;
  ASSERT_TRUE(DecodeJSON(nlohmann::json::parse(w.str()), &back).ok());
  EXPECT_EQ(back, s);
}

TEST(ScanStatsTest, DecodeIgnoresCaseAndUnknownMembers) {
  Stats s;
  // A null member is accepted and, as `s` is fresh, Dirs still reads 0 afterwards.
  const auto j = nlohmann::json::parse(R"({"ENTRIES":5,"TookNS":9,"Usn":true,"extra":[1],"dirs":null})");
  ASSERT_TRUE(DecodeJSON(j, &s).ok());
  EXPECT_EQ(s.Entries, 5);
  EXPECT_EQ(s.Took, 9);
  EXPECT_TRUE(s.USN);
  EXPECT_EQ(s.Dirs, 0);

  // The exact name wins over one that differs only in case.
  const auto both = nlohmann::json::parse(R"({"Files":1,"files":2})");
  ASSERT_TRUE(DecodeJSON(both, &s).ok());
  EXPECT_EQ(s.Files, 2);

  // A string, a fraction and a top-level array are refused, not converted: 1.5 does not become 1.
  EXPECT_FALSE(DecodeJSON(nlohmann::json::parse(R"({"files":"x"})"), &s).ok());
  EXPECT_FALSE(DecodeJSON(nlohmann::json::parse(R"({"files":1.5})"), &s).ok());
  EXPECT_FALSE(DecodeJSON(nlohmann::json::parse("[]"), &s).ok());
}

TEST(ScanStatsTest, USNStateRoundTrip) {
  // The journal id is 2^64 - 1, which a signed or floating-point step would spoil.
  USNState s{"C:", 18446744073709551615u, 42, {"C:\\Users", "C:\\<x>"}};
  base::JsonWriter w;
  WriteJSON(w, s);
  EXPECT_EQ(w.str(),
            R"({"volume":"C:","journalId":18446744073709551615,"nextUsn":42,"roots":["C:\\Users","C:\\\u003cx\u003e"]})");
  USNState back;
  ASSERT_TRUE(DecodeJSON(nlohmann::json::parse(w.str()), &back).ok());
  EXPECT_EQ(back, s);

  USNState empty{"D:", 1, 2, {}};
  base::JsonWriter w2;
  WriteJSON(w2, empty);
  EXPECT_EQ(w2.str(), R"({"volume":"D:","journalId":1,"nextUsn":2,"roots":[]})");

  // `back` still holds the two roots decoded above, so this shows that a null list empties the
  // field.
  ASSERT_TRUE(DecodeJSON(nlohmann::json::parse(R"({"roots":null,"JOURNALID":3})"), &back).ok());
  EXPECT_TRUE(back.Roots.empty());
  EXPECT_EQ(back.JournalID, 3u);
  EXPECT_FALSE(DecodeJSON(nlohmann::json::parse(R"({"journalId":-1})"), &back).ok());
}

}  // namespace
}  // namespace trawld::scan
