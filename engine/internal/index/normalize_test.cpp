#include "index/normalize.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"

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

// normalizeText against utf8proc's NFKC (then lower-casing) for every code
// point of the Basic Multilingual Plane alone and between ASCII letters,
// and for pairs of Latin and Cyrillic letters and of random code points:
// the text it takes as already normalized must be exactly that.
TEST(NormalizeTest, AgreesWithTheLibraryForEveryCodePoint) {
  auto reference = [](const std::string& s, bool lower) {
    utf8proc_uint8_t* dst = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &dst,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE));
    std::string out = s;
    if (n >= 0) out.assign(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
    std::free(dst);
    return lower ? lowerText(out) : out;
  };
  auto enc = [](char32_t r) {
    std::string s;
    base::AppendRune(s, r);
    return s;
  };
  auto check = [&](const std::string& s) {
    for (const bool lower : {false, true}) {
      ASSERT_EQ(normalizeText(s, lower), reference(s, lower)) << s << (lower ? " lower" : "");
    }
    // The one-pass fold agrees with the general one.
    std::string general, onePass;
    bool han = false;
    ASSERT_EQ(foldedName(s, &onePass, &han), foldedName(s, &general)) << s;
    ASSERT_EQ(onePass, general) << s;
    ASSERT_EQ(han, containsHan(s)) << s;
  };
  for (char32_t r = 0x80; r <= 0xFFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    const std::string c = enc(r);
    check(c);
    check("A" + c + "b");
  }
  std::vector<std::string> letters;
  for (char32_t r = 0xC0; r <= 0x17F; ++r) letters.push_back(enc(r));
  for (char32_t r = 0x400; r <= 0x45F; ++r) letters.push_back(enc(r));
  for (const std::string& a : letters) {
    for (const std::string& b : letters) check(a + b);
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 100000; ++i) {
    char32_t a = 0x80 + rng() % 0xFF80, b = 0x80 + rng() % 0xFF80;
    if (a >= 0xD800 && a <= 0xDFFF) a = 0x4E00;
    if (b >= 0xD800 && b <= 0xDFFF) b = 0x300;
    check(enc(a) + enc(b));
    check(enc(0x4E00 + rng() % 0x5200) + enc(b));
  }
}

TEST(NormalizeTest, FoldedName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // ＡＢＣ．ＴＸＴ
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3\xEF\xBC\x8E\xEF\xBC\xB4\xEF\xBC\xB8\xEF\xBC\xB4", "abc.txt"},
      {"CAF\xC3\x89.TXT", "caf\xC3\xA9.txt"},
      {"caf\xC3\xA9.txt", ""},  // already folded
      {"Readme.TXT", ""},       // ASCII names have none
      {"\xE4\xB8\xAD\xE5\x9B\xBD.txt", ""},
      {"\xE4\xB8\xAD\xE5\x9B\xBD.TXT", "\xE4\xB8\xAD\xE5\x9B\xBD.txt"},  // 中国.TXT
      {"\xC4\xB0stanbul", "istanbul"},                                   // İ lowers to ASCII
      {"AB\xff\xEF\xBC\xA1", "ab\xff\xEF\xBD\x81"},                      // an invalid byte
  };
  for (const auto& [name, want] : cases) {
    std::string folded = "junk";
    EXPECT_EQ(foldedName(name, &folded), !want.empty()) << name;
    EXPECT_EQ(folded, want) << name;
    folded = "junk";
    bool han = true;
    EXPECT_EQ(foldedName(name, &folded, &han), !want.empty()) << name;
    EXPECT_EQ(folded, want) << name;
    EXPECT_EQ(han, containsHan(name)) << name;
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
