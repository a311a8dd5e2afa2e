/*
 * Pins the boundaries of the text helpers: unit changes, the 80 code point limit and the argument
 * types StrCat accepts.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace trawld::base {
namespace {

TEST(TextTest, HumanSize) {
  // 1048575 is still divided by 1024 and rounds up to 1024.0 KB; one more byte moves to MB.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {INT64_MIN, "-9223372036854775808 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {int64_t{5} << 30, "5.0 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{1} << 50, "1.0 PB"},
      {int64_t{1} << 60, "1.0 EB"},
      {INT64_MAX, "8.0 EB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanSize(n), want) << n;
}

TEST(TextTest, Shorten) {
  const std::string ascii80(80, 'a');
  EXPECT_EQ(Shorten(ascii80), ascii80);
  EXPECT_EQ(Shorten(ascii80 + "b"), std::string(79, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(Shorten(""), "");

  // Code points, not bytes: 80 two-byte letters stay whole.
  std::string e80;
  for (int i = 0; i < 80; ++i) e80 += "\xC3\xA9";
  EXPECT_EQ(Shorten(e80), e80);
  // The 81st code point forces a cut: 79 two-byte letters remain, plus the ellipsis.
  const std::string cut = Shorten(e80 + "\xE4\xB8\xAD");
  EXPECT_EQ(RuneCount(cut), 80u);
  EXPECT_EQ(cut, e80.substr(0, 79 * 2) + "\xE2\x80\xA6");

  // Invalid bytes count as one code point each; in a cut text they become U+FFFD.
  EXPECT_EQ(Shorten(std::string(80, '\xFF')), std::string(80, '\xFF'));
  // Only the cut path re-encodes, so 80 invalid bytes come back untouched while 81 are replaced.
  EXPECT_EQ(Shorten(std::string(81, '\xFF')).substr(0, 6), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextTest, StrCat) {
  EXPECT_EQ(StrCat("a", std::string("b"), std::string_view("c"), 'd', 12, int64_t{-3}, uint64_t{7}), "abcd12-37");
}

}  // namespace
}  // namespace trawld::base
