#include "base/gotime.h"

#include <gtest/gtest.h>

#include <limits>

#include "scoped_tz.h"

namespace trawld::base {
namespace {

struct DurationCase {
  std::string text;
  int64_t d;
};

// Forms that format and parse back to the same value.
const DurationCase kRoundTrip[] = {
    {"0s", 0},
    {"1ns", 1},
    {"1.1\xC2\xB5s", 1100},
    {"350\xC2\xB5s", 350 * kMicrosecond},
    {"1.5ms", 1500 * kMicrosecond},
    {"2.2ms", 2200 * kMicrosecond},
    {"1s", kSecond},
    {"1.234s", 1234 * kMillisecond},
    {"2m30s", 150 * kSecond},
    {"1h0m5s", kHour + 5 * kSecond},
    {"1h0m0s", kHour},
    {"-1.5ms", -1500 * kMicrosecond},
    {"2562047h47m16.854775807s", INT64_MAX},
    {"-2562047h47m16.854775808s", INT64_MIN},
};

TEST(GotimeTest, FormatDuration) {
  for (const auto& c : kRoundTrip) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

TEST(GotimeTest, ParseDuration) {
  for (const auto& c : kRoundTrip) {
    Result<int64_t> r = ParseDuration(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.d) << c.text;
  }
  const DurationCase more[] = {
      {"0", 0},           {"+0", 0},          {"-0", 0},          {"90s", 90 * kSecond},
      {"1h30m", 90 * kMinute}, {"250ms", 250 * kMillisecond}, {"5us", 5 * kMicrosecond},
      {"5\xCE\xBCs", 5 * kMicrosecond}, {"1.5h", 90 * kMinute}, {".5s", 500 * kMillisecond},
      {"1.s", kSecond},   {"10m0.5s", 10 * kMinute + 500 * kMillisecond},
      {"1.0000000000000000000001s", kSecond},
  };
  for (const auto& c : more) {
    Result<int64_t> r = ParseDuration(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.d) << c.text;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"3x", R"(time: unknown unit "x" in duration "3x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"soon", R"(time: invalid duration "soon")"},
  };
  for (const auto& [text, want] : bad) {
    Result<int64_t> r = ParseDuration(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(GotimeTest, RoundDuration) {
  const int64_t ms = kMillisecond;
  struct Case {
    int64_t d, m, want;
  } cases[] = {
      {1'234'499'999, ms, 1'234 * ms},
      {1'234'500'000, ms, 1'235 * ms},  // halves away from zero
      {-1'234'500'000, ms, -1'235 * ms},
      {-1'234'499'999, ms, -1'234 * ms},
      {499, kMicrosecond, 0},
      {7, 0, 7},
      {std::numeric_limits<int64_t>::max(), kSecond, std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::min(), kSecond, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundDuration(c.d, c.m), c.want) << c.d << " " << c.m;
}

TEST(GotimeTest, RFC3339) {
  // 2024-02-29T13:04:05.123456789Z
  const int64_t t = (DaysFromCivil(2024, 2, 29) * 86400 + 13 * 3600 + 4 * 60 + 5) * kSecond + 123456789;
  EXPECT_EQ(FormatRFC3339Nano(ToUTC(t)), "2024-02-29T13:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(ToUTC(t - 123456789 + 120000000)), "2024-02-29T13:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(ToUTC(t - 123456789)), "2024-02-29T13:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(ToUTC(-1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(ToUTC(0).weekday, 4);  // Thursday

  EXPECT_EQ(FormatRFC3339Nano(ToOffset(t, 5 * 3600 + 30 * 60)), "2024-02-29T18:34:05.123456789+05:30");
  EXPECT_EQ(FormatRFC3339Nano(ToOffset(t, -3600)), "2024-02-29T12:04:05.123456789-01:00");

  int offset = 1;
  EXPECT_EQ(*ParseRFC3339("2024-02-29T13:04:05.123456789Z", &offset), t);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(*ParseRFC3339("2024-02-29T18:34:05.123456789+05:30", &offset), t);
  EXPECT_EQ(offset, 5 * 3600 + 30 * 60);
  EXPECT_EQ(*ParseRFC3339("2024-02-29T13:04:05.12Z"), t - 123456789 + 120000000);
  for (const char* bad : {"", "2024-02-29", "2024-02-29T13:04:05", "2024-13-01T00:00:00Z",
                          "2024-02-29T13:04:05.Z", "2024-02-29T13:04:05Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(GotimeTest, LocalZoneFollowsTZ) {
  const testutil::ScopedTZ tz("XST-5:30");  // POSIX form: needs no zone database
  const int64_t t = 1700000000 * kSecond + 5;  // 2023-11-14T22:13:20.000000005Z
  const CivilTime local = ToLocal(t);
  EXPECT_EQ(local.offsetSeconds, 5 * 3600 + 30 * 60);
  EXPECT_EQ(FormatRFC3339Nano(local), "2023-11-15T03:43:20.000000005+05:30");
  EXPECT_EQ(FromLocal(local), t);
}

// Every year from 0000 to 9999 has an instant: exact where int64
// nanoseconds reach, saturated beyond, and never wrapped.
TEST(GotimeTest, FromLocalCoversEveryFourDigitYear) {
  const testutil::ScopedTZ tz("XST-5:30");
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  const auto midnight = [](int64_t year, int month, int day) {
    CivilTime c{};
    c.year = year;
    c.month = month;
    c.day = day;
    return FromLocal(c);
  };
  const auto exact = [](int64_t year, int month, int day) {
    return (DaysFromCivil(year, month, day) * 86400 - 19800) * kSecond;
  };
  struct Case {
    int64_t year;
    int month, day;
    int64_t want;
  } cases[] = {
      {0, 1, 1, kMin},
      {1000, 1, 1, kMin},
      {1677, 9, 20, kMin},
      {1677, 9, 23, exact(1677, 9, 23)},
      {1969, 12, 31, exact(1969, 12, 31)},
      {2262, 4, 10, exact(2262, 4, 10)},
      {2262, 4, 13, kMax},
      {9999, 12, 31, kMax},
      {10000, 1, 1, kMax},
      {2024, 14, 1, exact(2025, 2, 1)},  // months past December roll over
      {2024, 0, 1, exact(2023, 12, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(midnight(c.year, c.month, c.day), c.want) << c.year << "-" << c.month << "-" << c.day;
  }
}

}  // namespace
}  // namespace trawld::base
