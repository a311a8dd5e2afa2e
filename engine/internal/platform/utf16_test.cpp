#include "platform/utf16.h"

#include <gtest/gtest.h>

namespace trawld::platform {
namespace {

TEST(UTF16Test, ValidTextRoundTrips) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"plain.txt", u"plain.txt"},
      {"caf\xC3\xA9", u"caf\u00E9"},                          // two bytes
      {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},           // three bytes
      {"\xF0\x9F\x98\x80.png", u"\xD83D\xDE00.png"},          // a surrogate pair
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\uFFFF\xDBFF\xDFFF"},  // the ends of the planes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(ToUTF16(c.utf8), c.utf16);
    EXPECT_EQ(FromUTF16(c.utf16), c.utf8);
  }
}

TEST(UTF16Test, InvalidUTF8BecomesReplacementPerByte) {
  struct Case {
    std::string utf8;
    std::u16string want;
  } cases[] = {
      {"a\xFF" "b", u"a\uFFFD" "b"},
      {"\xC3", u"\uFFFD"},                              // cut short
      {"\xC3(", u"\uFFFD("},                            // not a continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                    // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},          // a surrogate code point
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    EXPECT_EQ(ToUTF16(c.utf8), c.want);
  }
}

TEST(UTF16Test, UnpairedSurrogatesBecomeReplacement) {
  struct Case {
    std::u16string utf16;
    std::string want;
  } cases[] = {
      {u"a\xD800", "a\xEF\xBF\xBD"},                  // high at the end
      {u"\xD800" "b", "\xEF\xBF\xBD" "b"},            // high before a non-surrogate
      {u"\xDC00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // low first, then a lone high
      {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FromUTF16(c.utf16), c.want);
  }
}

}  // namespace
}  // namespace trawld::platform
