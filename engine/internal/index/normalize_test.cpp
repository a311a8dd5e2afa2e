#include "index/normalize.h"

#include <gtest/gtest.h>

#include <string>

namespace trawld::index {
namespace {

TEST(NormalizeTest, HasNonASCII) {
  EXPECT_FALSE(hasNonASCII(""));
  EXPECT_FALSE(hasNonASCII("Readme.TXT\x7f"));
  EXPECT_TRUE(hasNonASCII("caf\xC3\xA9"));
  EXPECT_TRUE(hasNonASCII("\x80"));
}

TEST(NormalizeTest, NormalizeText) {
  struct testCase {
    std::string_view in;
    bool lower;
    std::string_view want;
  };
  const testCase cases[] = {
      {"Readme.TXT", true, "readme.txt"},
      {"Readme.TXT", false, "Readme.TXT"},
      {"", true, ""},
      {"\xEF\xBC\xA1\xEF\xBC\xA2", false, "AB"},                 // full-width ＡＢ
      {"\xEF\xAC\x81le", true, "file"},                           // ﬁ ligature
      {"e\xCC\x81", false, "\xC3\xA9"},                           // e + combining acute composes to é
      {"\xC3\x89T\xC3\x89", true, "\xC3\xA9t\xC3\xA9"},           // ÉTÉ
      {"\xCE\xA3\xCE\x9F\xCE\xA3", true, "\xCF\x83\xCE\xBF\xCF\x83"},  // ΣΟΣ: per code point, no final sigma
      // Invalid UTF-8 skips NFKC; lower-casing keeps the bad byte.
      {"AB\xff\xEF\xBC\xA1", true, "ab\xff\xEF\xBD\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeText(c.in, c.lower), c.want) << c.in;
}

TEST(NormalizeTest, FoldedName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // ＡＢＣ．ＴＸＴ
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3\xEF\xBC\x8E\xEF\xBC\xB4\xEF\xBC\xB8\xEF\xBC\xB4", "abc.txt"},
      {"CAF\xC3\x89.TXT", "caf\xC3\xA9.txt"},
      {"caf\xC3\xA9.txt", ""},  // already folded
      {"Readme.TXT", ""},       // ASCII names have none
      {"\xE4\xB8\xAD\xE5\x9B\xBD.txt", ""},
  };
  for (const auto& [name, want] : cases) {
    std::string folded = "junk";
    EXPECT_EQ(foldedName(name, &folded), !want.empty()) << name;
    EXPECT_EQ(folded, want) << name;
  }
}

TEST(NormalizeTest, ContainsHan) {
  EXPECT_TRUE(containsHan("\xE4\xB8\xAD\xE5\x9B\xBD.txt"));  // 中国.txt
  EXPECT_TRUE(containsHan("report-\xE3\x80\x87"));             // 〇
  EXPECT_FALSE(containsHan("report.txt"));
  EXPECT_FALSE(containsHan("caf\xC3\xA9 \xE3\x81\x81\xff"));   // é, ぁ, an invalid byte
}

TEST(NormalizeTest, SplitHanRuns) {
  struct testCase {
    std::string_view in;
    std::vector<std::pair<std::string_view, bool>> want;
  };
  const testCase cases[] = {
      {"", {{"", false}}},
      {"abc\xE4\xB8\xAD\xE5\x9B\xBD" "def", {{"abc", false}, {"\xE4\xB8\xAD\xE5\x9B\xBD", true}, {"def", false}}},
      {"\xE4\xB8\xAD", {{"\xE4\xB8\xAD", true}}},
      {"\xE4\xB8\xAD\xff\xE3\x81\x81", {{"\xE4\xB8\xAD", true}, {"\xff\xE3\x81\x81", false}}},
  };
  for (const auto& c : cases) {
    const std::vector<termPart> parts = splitHanRuns(c.in);
    ASSERT_EQ(parts.size(), c.want.size()) << c.in;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].text, c.want[i].first) << c.in << " part " << i;
      EXPECT_EQ(parts[i].han, c.want[i].second) << c.in << " part " << i;
    }
  }
}

}  // namespace
}  // namespace trawld::index
