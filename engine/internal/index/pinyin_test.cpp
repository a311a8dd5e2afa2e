/*
 * Checks how pinyin keys are built from names, how a query is matched against them, and how the
 * packed table stores and returns them. The key and matching tests run rows of input and expected
 * output through pure functions. The table tests write with set and read back with get, while a
 * probe reaches the private vectors to measure the arena or overwrite offsets and lengths.
 */
#include "index/pinyin.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "index/unicode.h"

namespace trawld::index {

// Reaches the raw vectors of a pinyinTable to damage them.
struct pinyinTableProbe {
  // The probe must stay in trawld::index, outside the unnamed namespace below: that is the type
  // pinyinTable declares as its friend.
  static std::vector<uint32_t>& offs(pinyinTable& t) { return t.offs_; }
  static std::vector<uint8_t>& arena(pinyinTable& t) { return t.arena_; }
};

namespace {

TEST(PinyinTest, Keys) {
  struct testCase {
    std::string_view name;
    std::string_view full, initials;
  };
  const testCase cases[] = {
      {"\xE4\xB8\xAD\xE5\x9B\xBD.txt", "zhongguo", "zg"},             // 中国.txt
      {"Report \xE4\xB8\xAD-2024 \xE5\x9B\xBD", "zhongguo", "zg"},     // Latin only adds nothing
      {"\xE7\xBB\xBF\xE8\x89\xB2", "lvse", "ls"},                     // 绿色: lǜ becomes lv
      {"\xE4\xB8\xAD\xff", "zhong", "z"},                              // an invalid byte is skipped
  };
  for (const auto& c : cases) {
    std::string full, initials;
    ASSERT_TRUE(pinyinKeys(c.name, &full, &initials)) << c.name;
    EXPECT_EQ(full, c.full) << c.name;
    EXPECT_EQ(initials, c.initials) << c.name;
  }
}

TEST(PinyinTest, NoKeys) {
  // Han characters the data gives no reading (CJK Extensions C and G).
  const char32_t unread[] = {U'\U0002A700', U'\U00030000'};
  std::string name;
  for (const char32_t r : unread) {
    ASSERT_TRUE(isHan(r));
    ASSERT_EQ(pinyinReading(r), "");
    base::AppendRune(name, r);
  }
  // The first name passes the containsHan check and fails only because no syllable is appended;
  // the others have no Han character and stop at that check.
  const std::string_view names[] = {name, "readme.txt", "caf\xC3\xA9", ""};
  for (const std::string_view n : names) {
    // Starting from non-empty strings shows that old contents are cleared even when the call
    // fails.
    std::string full = "x", initials = "y";
    EXPECT_FALSE(pinyinKeys(n, &full, &initials)) << n;
    EXPECT_EQ(full, "");
  }
}

TEST(PinyinTest, AppendSyllable) {
  std::string full = "zhong", initials = "z";
  EXPECT_TRUE(appendPinyinSyllable(full, initials, U'\u56FD'));  // 国
  EXPECT_EQ(full, "zhongguo");
  EXPECT_EQ(initials, "zg");
  EXPECT_FALSE(appendPinyinSyllable(full, initials, U'a'));
  EXPECT_EQ(full, "zhongguo");
  EXPECT_EQ(initials, "zg");
}

TEST(PinyinTest, Contains) {
  struct testCase {
    std::string_view full, initials, query;
    bool want;
  };
  // For "zmr" against "zgrm", z and m match but no r follows the m, so the order of letters
  // matters. "z1" is turned down by the a-z check before the subsequence scan.
  const testCase cases[] = {
      {"zhongguo", "zg", "zg", true},
      {"zhongguo", "zg", "zhong", true},
      {"zhongguo", "zg", "zhongguo", true},
      {"zhongguo", "zg", "ongg", true},
      {"zhongguorenmin", "zgrm", "zrm", true},  // a subsequence of the initials
      {"zhongguorenmin", "zgrm", "zmr", false},
      {"zhongguo", "zg", "ZG", false},
      {"zhongguo", "ZG", "ZG", true},  // only substrings match outside a-z
      {"zhongguo", "zg", "", false},
      {"zhongguo", "zg", "z1", false},
      {"zhongguo", "zg", "zgz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pinyinContains(c.full, c.initials, c.query), c.want) << c.full << "/" << c.initials << " ? " << c.query;
  }
}

TEST(PinyinTableTest, SetGet) {
  pinyinTable t;
  std::string_view full, initials;
  EXPECT_FALSE(t.get(0, &full, &initials));

  t.set(3, "zhongguo", "zg");
  t.set(-1, "ignored", "i");
  EXPECT_TRUE(t.hasKey(3));
  EXPECT_FALSE(t.hasKey(2));
  EXPECT_FALSE(t.hasKey(-1));
  EXPECT_FALSE(t.get(2, &full, &initials));
  EXPECT_FALSE(t.get(-1, &full, &initials));
  EXPECT_FALSE(t.get(4, &full, &initials));
  ASSERT_TRUE(t.get(3, &full, &initials));
  // Both views point into the arena, which a later set may reallocate, so they are read before the
  // next one.
  EXPECT_EQ(full, "zhongguo");
  EXPECT_EQ(initials, "zg");

  // Setting again appends a new entry.
  const size_t arenaBefore = pinyinTableProbe::arena(t).size();
  t.set(3, "guo", "g");
  // The new entry takes 4 length bytes, 3 for "guo" and 1 for "g", so the arena goes from 14 to 22
  // bytes.
  EXPECT_EQ(pinyinTableProbe::arena(t).size(), arenaBefore + 4 + 3 + 1);
  ASSERT_TRUE(t.get(3, &full, &initials));
  EXPECT_EQ(full, "guo");
  EXPECT_EQ(initials, "g");

  // Keys past 16-bit lengths are cut.
  const std::string longKey(70000, 'a');
  t.set(5, longKey, "a");
  ASSERT_TRUE(t.get(5, &full, &initials));
  EXPECT_EQ(full.size(), 65535u);
  EXPECT_EQ(initials, "a");

  t.grow(200);
  EXPECT_FALSE(t.hasKey(200));
  EXPECT_FALSE(t.get(200, &full, &initials));
  // The arena uses 14 + 8 + 65540 = 65562 bytes; memoryBytes counts capacity, so spare room left
  // by vector growth is in this figure too.
  EXPECT_GT(t.memoryBytes(), 70000u);

  t.reset();
  EXPECT_FALSE(t.hasKey(3));
  EXPECT_FALSE(t.get(3, &full, &initials));
  // Exactly zero requires the vectors to give up their capacity, not just their elements.
  EXPECT_EQ(t.memoryBytes(), 0u);
}

TEST(PinyinTableTest, CorruptEntries) {
  pinyinTable t;
  t.set(0, "zhong", "z");
  t.set(1, "guo", "g");
  std::string_view full, initials;
  auto& offs = pinyinTableProbe::offs(t);
  auto& arena = pinyinTableProbe::arena(t);

  // The arena holds 10 + 8 = 18 bytes and offsets are stored plus one, so 19 means position 18,
  // with no bytes left for the lengths.
  offs[1] = static_cast<uint32_t>(arena.size()) + 1;  // at the very end
  EXPECT_FALSE(t.get(1, &full, &initials));
  // The stored 17 means position 16, which leaves 2 of the 4 length bytes.
  offs[1] = static_cast<uint32_t>(arena.size()) - 1;  // lengths cut short
  EXPECT_FALSE(t.get(1, &full, &initials));
  offs[1] = 1000000;  // far past the end
  EXPECT_FALSE(t.get(1, &full, &initials));

  // The full length of record 0 becomes 255, far more than the 14 bytes that follow its lengths.
  arena[0] = 0xFF;  // a length running past the arena
  EXPECT_FALSE(t.get(0, &full, &initials));
}

}  // namespace
}  // namespace trawld::index
