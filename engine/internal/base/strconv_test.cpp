/*
 * Checks the text conversions with tables of inputs and expected results, one test per function.
 * Each loop names the failing input in its message, so a new case usually needs only a new row.
 * Failures are matched by error kind, which keeps syntax and range errors apart.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace trawld::base {
namespace {

TEST(StrconvTest, Quote) {
  struct Case {
    // Both are std::string so that a row can hold NUL bytes; such a row passes its length
    // explicitly, as a plain literal would stop at the first NUL.
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Scan", R"("Scan")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87", "\"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87\""},  // printable kept
      {"\xC2\xA0", R"("\u00a0")"},                                                      // no-break space
      {"\xC2\xAD", R"("\u00ad")"},                                                      // soft hyphen
      {"\xE2\x80\x8B", R"("\u200b")"},                                                  // zero-width space
      {"\xE2\x80\xA8", R"("\u2028")"},                                                  // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},                                                  // byte-order mark
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                                          // language tag
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                                     // emoji is a symbol
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                                             // a real U+FFFD
      {"a\xFFz", R"("a\xffz")"},                                                        // invalid byte
      {"\xC3", R"("\xc3")"},                                                            // truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                                            // surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},                                                    // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(StrconvTest, ParseInt) {
  struct Case {
    std::string in;
    int64_t want;
    // Null means the parse must succeed and give `want`; otherwise `want` is ignored and the error
    // must be of this kind.
    const ErrorKind* err;
  };
  // The range rows fail at different depths. 9223372036854775808 fits in the unsigned magnitude
  // and is refused by the signed limit, while 99999999999999999999 already overflows during
  // accumulation.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"-42", -42, nullptr},
      {"+7", 7, nullptr},
      {"010", 8, nullptr},
      {"0x1F", 31, nullptr},
      {"0X1f", 31, nullptr},
      {"0o17", 15, nullptr},
      {"0b101", 5, nullptr},
      {"1_000_000", 1000000, nullptr},
      {"0x_1f", 31, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, &kErrRange},
      {"-9223372036854775809", 0, &kErrRange},
      {"99999999999999999999", 0, &kErrRange},
      {"0xffffffffffffffffff", 0, &kErrRange},
      {"", 0, &kErrSyntax},
      {"-", 0, &kErrSyntax},
      {"12a", 0, &kErrSyntax},
      {"08", 0, &kErrSyntax},
      {"0x", 0, &kErrSyntax},
      {"1__0", 0, &kErrSyntax},
      {"_1", 0, &kErrSyntax},
      {"1_", 0, &kErrSyntax},
      {" 1", 0, &kErrSyntax},
      {"1.5", 0, &kErrSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<int64_t> r = ParseInt(c.in);
    if (c.err == nullptr) {
      // ASSERT leaves the test here, so the value below is not read from a failed result; the
      // remaining rows are then skipped.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(*c.err)) << r.error().message();
    }
  }
}

TEST(StrconvTest, ParseDecimal) {
  const double inf = std::numeric_limits<double>::infinity();
  // Values are compared exactly, so 0.1 must come out as the same double the compiler makes of the
  // literal.
  const std::pair<const char*, double> good[] = {
      {"0", 0},       {"1", 1},         {"+2", 2},        {"-2.5", -2.5},  {"1.", 1},       {".5", 0.5},
      {"1e3", 1000},  {"1E+3", 1000},   {"25e-1", 2.5},   {"0.1", 0.1},    {"1e400", inf},  {"-1e400", -inf},
      {"1e-400", 0},  {"007", 7},       {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
  for (const auto& [in, want] : good) {
    const Result<double> r = ParseDecimal(in);
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_EQ(*r, want) << in;
  }
  // Needs its own check because -0.0 == 0, so an equality row could not notice a lost sign.
  EXPECT_TRUE(std::signbit(*ParseDecimal("-1e-400")));
  // Most of these are forms strtod would accept in full or in part, such as a leading blank, 0x10,
  // inf or 1e. The last entry is a full-width digit one, whose UTF-8 bytes are not ASCII digits.
  for (const char* in : {"", "+", "-", ".", "e3", "1e", "1e+", " 1", "1 ", "0x10", "inf", "nan", "1,5", "1..2", "--1",
                         "1e3.5", "１"}) {
    const Result<double> r = ParseDecimal(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_TRUE(r.error().Is(kErrSyntax)) << in;
  }
}

TEST(StrconvTest, ParseBool) {
  for (const char* s : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*ParseBool(s)) << s;
  for (const char* s : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*ParseBool(s)) << s;
  // Case is not folded: tRUE is refused although true, True and TRUE pass.
  for (const char* s : {"", "yes", "tRUE", "2"}) EXPECT_TRUE(ParseBool(s).error().Is(kErrSyntax)) << s;
}

}  // namespace
}  // namespace trawld::base
