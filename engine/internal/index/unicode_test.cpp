#include "index/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace trawld::index {
namespace {

TEST(UnicodeTest, IsHan) {
  const std::pair<char32_t, bool> cases[] = {
      {U'\u4E2D', true},    // 中
      {U'\u3007', true},    // 〇, ideographic number zero
      {U'\U00020000', true},  // first of CJK Extension B
      {U'a', false},
      {U'\u00E9', false},   // é
      {U'\u3041', false},   // ぁ, hiragana
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(isHan(r), want) << std::hex << static_cast<uint32_t>(r);
}

TEST(UnicodeTest, SimpleFold) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},
      {U'a', U'a'},
      {U'1', U'1'},
      {U'\u03A3', U'\u03C3'},  // Σ
      {U'\u03C3', U'\u03C3'},  // σ
      {U'\u03C2', U'\u03C3'},  // ς
      {U'\u212A', U'k'},       // Kelvin sign
      {U'\u1E9E', U'\u00DF'},  // ẞ folds to ß (status S)
      {U'\u4E2D', U'\u4E2D'},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(simpleFold(r), want) << std::hex << static_cast<uint32_t>(r);
}

TEST(UnicodeTest, LowerRune) {
  EXPECT_EQ(lowerRune(U'Q'), U'q');
  EXPECT_EQ(lowerRune(U'\u00C9'), U'\u00E9');  // É
  EXPECT_EQ(lowerRune(U'\u4E2D'), U'\u4E2D');
}

TEST(UnicodeTest, EqualFold) {
  struct testCase {
    std::string_view a, b;
    bool want;
  };
  const testCase cases[] = {
      {"", "", true},
      {"C:\\Users\\Me", "c:\\users\\me", true},
      {"CAF\xC3\x89", "caf\xC3\xA9", true},             // CAFÉ, café
      {"\xE2\x84\xAA", "k", true},                       // Kelvin sign, one byte against three
      {"\xCE\xA3\xCE\xA3", "\xCF\x82\xCF\x83", true},   // ΣΣ, ςσ
      {"\xff", "\xff", true},
      {"a\xff", "A\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\xEF\xBF\xBD", false},                   // an invalid byte is not U+FFFD
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"ab", "ac", false},
      {"\xE4\xB8\xAD", "\xE5\x9B\xBD", false},           // 中, 国
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(UnicodeTest, PinyinReading) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'\u4E2D', "zh\xC5\x8Dng"},      // 中: kMandarin
      {U'\u56FD', "gu\xC3\xB3"},        // 国
      {U'\u4E07', "w\xC3\xA0n"},        // 万: first of "wàn mò"
      {U'\U000228F5', "ch\xC3\xBA"},    // kHanyuPinyin only
      {U'a', ""},
      {U'\u3041', ""},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(pinyinReading(r), want) << std::hex << static_cast<uint32_t>(r);
}

}  // namespace
}  // namespace trawld::index
