/*
 * Checks the text store against a std::map under seeded random edits, then the bit set alone with
 * a few fixed ids. The map iterates in id order, so an entry's distance from its beginning is the
 * rank the store must report.
 */
#include "index/sparse.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace trawld::index {
namespace {

// Against a plain map, in and out of id order, with replacements.
TEST(SparseTest, TextsMatchAMap) {
  for (const bool inOrder : {true, false}) {
    sparseTexts t;
    std::map<int64_t, std::string> want;
    std::mt19937 rng(inOrder ? 1 : 2);
    int64_t next = 0;
    for (int i = 0; i < 3000; ++i) {
      // In order, steps of 1 to 150 can skip whole 64-bit words; out of order, ids below 5000
      // repeat and land between earlier ones, which moves entries.
      const int64_t id = inOrder ? (next += 1 + static_cast<int64_t>(rng() % 150)) : static_cast<int64_t>(rng() % 5000);
      const std::string text = "t" + std::to_string(i);
      t.set(id, text);
      want[id] = text;
      if (i % 10 == 0 && !want.empty()) {  // replace an earlier one
        auto it = want.begin();
        std::advance(it, static_cast<long>(rng() % want.size()));
        it->second = "r" + std::to_string(i);
        t.set(it->first, it->second);
      }
    }
    t.set(-1, "ignored");
    EXPECT_FALSE(t.has(-1));
    EXPECT_EQ(t.bits().count(), want.size());
    const int64_t last = want.rbegin()->first;
    // Going 70 past the last id leaves its 64-bit word, so rank and test are also tried beyond the
    // stored words.
    for (int64_t id = -1; id <= last + 70; ++id) {
      std::string_view got;
      const auto it = want.find(id);
      ASSERT_EQ(t.get(id, &got), it != want.end()) << id;
      if (it != want.end()) {
        EXPECT_EQ(got, it->second);
        EXPECT_EQ(t.bits().rank(id), static_cast<size_t>(std::distance(want.begin(), it)));
      }
    }
  }
}

TEST(SparseTest, RankedBitsGrowAndReset) {
  rankedBits b;
  EXPECT_EQ(b.rank(1000), 0u);
  // Covers four words, so the later set calls must raise the counts of words that already exist.
  b.grow(200);
  EXPECT_FALSE(b.test(200));
  EXPECT_TRUE(b.set(64));
  EXPECT_FALSE(b.set(64));
  EXPECT_TRUE(b.set(3));
  EXPECT_EQ(b.rank(64), 1u);
  EXPECT_EQ(b.rank(65), 2u);
  EXPECT_EQ(b.rank(100000), 2u);
  b.reset();
  EXPECT_FALSE(b.test(3));
  EXPECT_EQ(b.count(), 0u);
}

}  // namespace
}  // namespace trawld::index
