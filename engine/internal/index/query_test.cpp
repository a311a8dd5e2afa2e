/*
 * Checks how query text becomes a Query: terms, filters, switches, size and date bounds, and the
 * error messages. Most tests run a table through parseQueryAt, which takes the current time as an
 * argument, so relative dates do not depend on the clock. The date tests first fix the time zone
 * with ScopedTZ and then work out their expected bounds with local(), which reads that same zone.
 * The remaining tests call the small helpers, such as tokenize and trimSpace, directly.
 */
#include "index/query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gotime.h"
#include "scoped_tz.h"

namespace trawld::index {
namespace {

using testutil::ScopedTZ;

// Local midnight (or the given time of day) of a date in the current zone.
int64_t local(int64_t year, int month, int day, int hour = 0, int minute = 0) {
  // Zero-initialized, so the fields not set below, such as the seconds, add nothing to the result.
  base::CivilTime c{};
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  // The result depends on the zone in force at the time of the call, so a test must create its
  // ScopedTZ before it calls this.
  return base::FromLocal(c);
}

// The error message of parsing `text`, or "" when it parses.
std::string parseError(std::string_view text, int64_t now = 0) {
  const auto r = parseQueryAt(text, now);
  return r.has_value() ? "" : r.error().message();
}

// Returns the parsed query. A parse error is recorded as a test failure and gives a default Query,
// so a table loop still goes on to its next case.
Query mustParse(std::string_view text, int64_t now = 0) {
  auto r = parseQueryAt(text, now);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message();
  return r.has_value() ? *r : Query{};
}

TEST(QueryTest, EmptyQuery) {
  // The last text is made of an ideographic space, a blank and a no-break space, all of which
  // count as white space.
  for (const std::string_view text : {"", "   ", " \t ", "\xE3\x80\x80 \xC2\xA0"}) {
    // The whole struct is compared, so this also shows that Text was trimmed down to nothing.
    EXPECT_EQ(mustParse(text), Query{}) << text;
  }
  const Query q;
  EXPECT_EQ(q.MinSize, -1);
  EXPECT_EQ(q.MaxMtime, -1);
  EXPECT_EQ(q.Limit, 100);
  EXPECT_EQ(q.Sort, "");
}

TEST(QueryTest, Terms) {
  struct testCase {
    std::string_view in;
    std::vector<Term> want;
  };
  // Expected terms are written as value, negated, wildcard. Quotes are stripped only from the ends
  // of a token, so a"b c" keeps its inner quote, and a token of nothing but quotes yields no term.
  // One leading "!" negates if something follows it: "!" alone is a plain term and "!!x" negates
  // "!x". A colon makes a filter only after a known key, so "memo:x" and ":x" stay terms.
  const testCase cases[] = {
      {"foo bar", {{"foo"}, {"bar"}}},
      {"  b\ta  ", {{"b"}, {"a"}}},
      {"\"foo bar\"", {{"foo bar"}}},
      {"a\"b c\"", {{"a\"b c"}}},
      {"\"\"\"x\"\"", {{"x"}}},
      {"\"\" \"", {}},
      {"\"open ended", {{"open ended"}}},
      {"!", {{"!"}}},
      {"!!x", {{"!x", true}}},
      {"!tmp keep", {{"tmp", true}, {"keep"}}},
      {"!\"a b\"", {{"a b", true}}},
      {"*.txt a?c", {{"*.txt", false, true}, {"a?c", false, true}}},
      {"memo:x c:\\temp", {{"memo:x"}, {"c:\\temp"}}},
      {":x", {{":x"}}},
      {"\xEF\xBC\xA1\xEF\xBD\x82\xEF\xBD\x83", {{"Abc"}}},  // full-width Ａｂｃ
      // A repeated term is kept once (the first time), its negation apart.
      {"a b a \"a\" !a !a b", {{"a"}, {"b"}, {"a", true}}},
  };
  for (const auto& c : cases) {
    const Query q = mustParse(c.in);
    EXPECT_EQ(q.Terms, c.want) << c.in;
    // Text keeps the spelling the caller typed, trimmed but not normalized: the full-width input
    // stays full-width here although its term is "Abc".
    EXPECT_EQ(q.Text, trimSpace(c.in)) << c.in;
  }
}

TEST(QueryTest, Errors) {
  // An empty message means the text must parse. "file: folder:off" does, because the two switches
  // are compared only after the last token. "!path:" reports the negation since that is tested
  // before the empty value. "size:KB" loses its unit and leaves no number, and the message quotes
  // the lower-cased text with the unit still on. Keywords work only on their own, so ">today" is
  // read as a date and refused.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ext:", "ext: needs at least one extension"},
      {"ext:, ,", "ext: needs at least one extension"},
      {"file: folder:", "folder: and file: contradict each other"},
      {"dir:yes file:1", "folder: and file: contradict each other"},
      {"file: folder:off", ""},
      {"!path:src", "path: cannot be negated"},
      {"!path:", "path: cannot be negated"},
      {"in:", "path: needs a directory fragment"},
      {"path:", "path: needs a directory fragment"},
      {"size:", "empty size"},
      {"size:>=", "empty size"},
      {"size:1..", "empty size"},
      {"size:abc", "invalid size \"abc\""},
      {"size:-5", "invalid size \"-5\""},
      {"size:1.5.5", "invalid size \"1.5.5\""},
      {"size:inf", "invalid size \"inf\""},
      {"size:0x10", "invalid size \"0x10\""},
      {"size:KB", "invalid size \"kb\""},
      {"size:<0", "size:<0 matches nothing"},
      {"size:<0kb", "size:<0 matches nothing"},
      {"dm:", "invalid date \"\""},
      {"dm:2024-1-5", "invalid date \"2024-1-5\""},
      {"dm:2023-02-29", "invalid date \"2023-02-29\""},
      {"dm:2024-13", "invalid date \"2024-13\""},
      {"dm:>today", "invalid date \"today\""},
      {"date:2024..", "invalid date \"\""},
      {"size:abc ext:", "invalid size \"abc\""},  // the first error wins
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseError(in), want) << in;
}

TEST(QueryTest, Ext) {
  struct testCase {
    std::string_view in;
    std::vector<std::string> exts, notExts;
  };
  // A "!" before the key is ignored for ext:, so "!ext:jpg" still asks for jpg; exclusion is
  // written inside the value. One leading dot is dropped before the "!" is looked for, which is
  // why ".!x" excludes "x" and "..x" keeps a dot. The full-width case parses because normalization
  // runs before the text is split and before keys are looked up.
  const testCase cases[] = {
      {"ext:jpg", {"jpg"}, {}},
      {"!ext:jpg", {"jpg"}, {}},
      {"EXT:JPG", {"jpg"}, {}},
      {"ext:!jpg", {}, {"jpg"}},
      {"ext:.JPG,png,!tmp", {"jpg", "png"}, {"tmp"}},
      {"ext:..x", {".x"}, {}},
      {"ext:.,!", {}, {""}},  // "!" alone excludes the empty extension
      {"ext:.!x", {}, {"x"}},
      {"ext:\"a b\"", {"\"a b\""}, {}},  // quotes are kept
      {"ext:a ext:b,", {"a", "b"}, {}},
      // ｅｘｔ：ｐｄｆ between ideographic spaces
      {"\xE3\x80\x80\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x94\xEF\xBC\x9A\xEF\xBD\x90\xEF\xBD\x84\xEF\xBD\x86"
       "\xE3\x80\x80x",
       {"pdf"},
       {}},
  };
  for (const auto& c : cases) {
    const Query q = mustParse(c.in);
    EXPECT_EQ(q.Exts, c.exts) << c.in;
    EXPECT_EQ(q.NotExts, c.notExts) << c.in;
  }
}

TEST(QueryTest, Switches) {
  struct testCase {
    std::string_view in;
    bool wholeWord, dirs, files, matchCase;
  };
  // An empty value switches the option on, and "n" does too, as it is not one of the four words
  // for off. When a switch is repeated the last one decides. A leading "!" does not invert it:
  // "!ww:" turns whole-word matching on.
  const testCase cases[] = {
      {"ww:", true, false, false, false},
      {"ww:yes", true, false, false, false},
      {"ww:n", true, false, false, false},
      {"ww:No", false, false, false, false},
      {"wholeword:OFF", false, false, false, false},
      {"ww:1 ww:0", false, false, false, false},
      {"folder:", false, true, false, false},
      {"dir:false", false, false, false, false},
      {"file:", false, false, true, false},
      {"file: file:no", false, false, false, false},
      {"Case: !ww:", true, false, false, true},
  };
  for (const auto& c : cases) {
    const Query q = mustParse(c.in);
    EXPECT_EQ(q.WholeWord, c.wholeWord) << c.in;
    EXPECT_EQ(q.DirsOnly, c.dirs) << c.in;
    EXPECT_EQ(q.FilesOnly, c.files) << c.in;
    EXPECT_EQ(q.Case, c.matchCase) << c.in;
  }
}

TEST(QueryTest, Size) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct testCase {
    std::string_view in;
    int64_t min, max;
  };
  // Bounds are inclusive, so the strict operators move by one byte: ">1mb" starts at 1048577 and
  // "<1k" ends at 1023. Fractions are cut off after the unit is applied: 1.5k is 1536, while 1.9
  // is 1. Values past the int64 range are clamped to kMax, and ">1e30" stays there because adding
  // one would overflow. In the last case "size:5" sets both bounds and ">=7" then replaces the
  // lower one, leaving 7 and 5.
  const testCase cases[] = {
      {"size:1mb", 1048576, 1048576},
      {"size:>1mb", 1048577, -1},
      {"size:>=1M", 1048576, -1},
      {"size:<=1k", -1, 1024},
      {"size:<1k", -1, 1023},
      {"size:10k..2m", 10240, 2097152},
      {"size:2m..10k", 2097152, 10240},  // kept as written
      {"size:0", 0, 0},
      {"size:=0", 0, 0},
      {"size:<1", -1, 0},
      {"size:<=0", -1, 0},
      {"size:1.5k", 1536, 1536},
      {"size:0.5kb", 512, 512},
      {"size:1.", 1, 1},
      {"size:.5k", 512, 512},
      {"size:1e3", 1000, 1000},
      {"size:+2b", 2, 2},
      {"size:1.9", 1, 1},
      {"size:1tb", int64_t{1} << 40, int64_t{1} << 40},
      {"size:2\vKB", 2048, 2048},           // white space before the unit
      {"size:2\xE1\x9A\x80kb", 2048, 2048},  // U+1680 survives NFKC and does not split tokens
      {"size:1e400", kMax, kMax},
      {"size:>1e30", kMax, -1},
      {"size:1e-400", 0, 0},
      {"size:>=1k size:<2k", 1024, 2047},  // a second filter replaces only its bound
      {"size:5 size:>=7", 7, 5},
  };
  for (const auto& c : cases) {
    const Query q = mustParse(c.in);
    EXPECT_EQ(q.MinSize, c.min) << c.in;
    EXPECT_EQ(q.MaxSize, c.max) << c.in;
  }
  // A blank ends the token: "KB" becomes a term.
  const Query q = mustParse("size:2 KB");
  EXPECT_EQ(q.MinSize, 2);
  EXPECT_EQ(q.MaxSize, 2);
  // The term keeps its capitals; only filter keys and values are lower-cased while parsing.
  EXPECT_EQ(q.Terms, std::vector<Term>{{"KB"}});
}

TEST(QueryTest, Path) {
  struct testCase {
    std::string_view in;
    std::vector<std::string> want;
  };
  // Only the first colon separates key from value, so later ones belong to the fragment, as in
  // "a:b:". Each filter adds a fragment instead of replacing the previous one, and quotes around a
  // value are kept.
  const testCase cases[] = {
      {"path:C:\\Users", {"c:\\users"}},
      {"path:\"x y\"", {"\"x y\""}},
      {"path:SRC in:Docs", {"src", "docs"}},
      {"PATH:a:b:", {"a:b:"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mustParse(c.in).PathTerms, c.want) << c.in;
}

TEST(QueryTest, DateRanges) {
  // POSIX zone strings count westward, so "-5:30" is five and a half hours ahead of UTC. That is
  // the 19800 seconds subtracted below.
  const ScopedTZ tz("XST-5:30");
  constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
  // Midnight of 2024-01-01 at +05:30, by hand.
  EXPECT_EQ(local(2024, 1, 1), (base::DaysFromCivil(2024, 1, 1) * 86400 - 19800) * base::kSecond);
  struct testCase {
    std::string_view in;
    int64_t min, max;
  };
  // A date stands for its whole span, and the upper bound is exclusive. Hence ">2024-03" begins on
  // 1 April and "<=2024-03" ends there. A backwards range keeps 24 hours from its first start. Two
  // separate filters are not reconciled that way, so ">=2024" with "<2023" leaves the lower bound
  // above the upper. Lower bounds before the epoch are dropped to -1, while upper ones become 1,
  // because -1 would mean no bound.
  const testCase cases[] = {
      {"dm:2024", local(2024, 1, 1), local(2025, 1, 1)},
      {"date:2024-02", local(2024, 2, 1), local(2024, 3, 1)},
      {"modified:2024-12", local(2024, 12, 1), local(2025, 1, 1)},
      {"dm:2024-02-29", local(2024, 2, 29), local(2024, 3, 1)},
      {"dm:>2024-03", local(2024, 4, 1), -1},
      {"dm:>=2024-03", local(2024, 3, 1), -1},
      {"dm:<2024-03", -1, local(2024, 3, 1)},
      {"dm:<=2024-03", -1, local(2024, 4, 1)},
      {"dm:>=\v2024-03-05", local(2024, 3, 5), -1},  // white space after the operator
      {"dm:2024-05..2024-03", local(2024, 5, 1), local(2024, 5, 1) + 24 * base::kHour},
      {"dm:2024-01..2024-03", local(2024, 1, 1), local(2024, 4, 1)},
      {"dm:2024-01-31..2024-01-31", local(2024, 1, 31), local(2024, 2, 1)},
      {"dm:>=2024 dm:<2023", local(2024, 1, 1), local(2023, 1, 1)},
      // Years beyond what nanoseconds hold reach to the end of time; an
      // upper bound before the epoch leaves only times before it.
      {"dm:1000..9999", -1, kMaxTime},
      {"dm:2024..2263", local(2024, 1, 1), kMaxTime},
      {"dm:0000", -1, 1},
      {"dm:<1970", -1, 1},
      {"dm:9999-12-31", kMaxTime, kMaxTime},
      {"dm:9999..0001", kMaxTime, kMaxTime},
      {"date:>=0001", -1, -1},
  };
  for (const auto& c : cases) {
    const Query q = mustParse(c.in);
    EXPECT_EQ(q.MinMtime, c.min) << c.in;
    EXPECT_EQ(q.MaxMtime, c.max) << c.in;
  }
}

TEST(QueryTest, RelativeDates) {
  // 2024-03-10 is a Sunday and the day clocks move forward in this zone.
  const ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  struct testCase {
    std::string_view in;
    int64_t now, min, max;
  };
  // In the afternoon, after the clock change, and on the last day of a week that starts on Monday.
  const int64_t sunday = local(2024, 3, 10, 15, 30);
  // The very first instant of a Monday must already belong to the new week.
  const int64_t monday = local(2024, 3, 11, 0, 0);
  // One minute before the year ends, so the month's upper bound has to roll over from month 13 to
  // January.
  const int64_t december = local(2023, 12, 31, 23, 59);
  // The week start is the day minus (weekday + 6) % 7. For the Sunday, weekday 0, that is 10 - 6 =
  // 4 March. For Friday 1 March it is 1 - 4 = -3, which rolls back to 26 February. Both ends are
  // calendar midnights, not multiples of 24 hours, so "today" on the short Sunday still ends at
  // midnight.
  const testCase cases[] = {
      {"dm:today", sunday, local(2024, 3, 10), local(2024, 3, 11)},
      {"dm:yesterday", sunday, local(2024, 3, 9), local(2024, 3, 10)},
      {"dm:yesterday", local(2024, 3, 1, 12), local(2024, 2, 29), local(2024, 3, 1)},
      {"dm:thisweek", sunday, local(2024, 3, 4), local(2024, 3, 11)},
      {"dm:Week", monday, local(2024, 3, 11), local(2024, 3, 18)},
      {"dm:week", local(2024, 3, 1, 9), local(2024, 2, 26), local(2024, 3, 4)},  // a Friday
      {"dm:thismonth", sunday, local(2024, 3, 1), local(2024, 4, 1)},
      {"dm:month", december, local(2023, 12, 1), local(2024, 1, 1)},
      {"dm:thisyear", sunday, local(2024, 1, 1), local(2025, 1, 1)},
      {"date:year", december, local(2023, 1, 1), local(2024, 1, 1)},
  };
  for (const auto& c : cases) {
    const Query q = mustParse(c.in, c.now);
    EXPECT_EQ(q.MinMtime, c.min) << c.in;
    EXPECT_EQ(q.MaxMtime, c.max) << c.in;
  }
  // The Sunday is 23 hours long.
  EXPECT_EQ(local(2024, 3, 11) - local(2024, 3, 10), 23 * base::kHour);
}

TEST(QueryTest, SetSort) {
  Query q;
  // Keys are matched exactly, so a capital letter is enough to have the call ignored.
  q.SetSort("Size", true);
  EXPECT_EQ(q.Sort, "");
  EXPECT_FALSE(q.Desc);
  q.SetSort("size", true);
  EXPECT_EQ(q.Sort, "size");
  EXPECT_TRUE(q.Desc);
  // A refused key must leave the direction alone too; the false passed here would otherwise clear
  // Desc.
  q.SetSort("bogus", false);
  EXPECT_EQ(q.Sort, "size");
  EXPECT_TRUE(q.Desc);
  for (const std::string_view key : {"name", "path", "mtime", "ext"}) {
    q.SetSort(key, false);
    EXPECT_EQ(q.Sort, key);
  }
}

TEST(QueryTest, RegexQuery) {
  // The blanks at both ends are part of the expression and must survive, unlike in parsed text.
  const Query q = RegexQuery("  ^a.*b$ ");
  Query want;
  want.Text = "  ^a.*b$ ";
  want.Regex = true;
  // Set by hand because a default Query has a limit of 100.
  want.Limit = 0;
  EXPECT_EQ(q, want);
  // The checks from here on state the values outright, as the comparison above would not notice a
  // change in the defaults that both sides share.
  EXPECT_TRUE(q.Terms.empty());
  EXPECT_EQ(q.MinSize, -1);
  EXPECT_EQ(q.MaxSize, -1);
  EXPECT_EQ(q.MinMtime, -1);
  EXPECT_EQ(q.MaxMtime, -1);
  EXPECT_EQ(q.Offset, 0);
}

TEST(QueryTest, Truthy) {
  // The value is trimmed and lower-cased, then compared as a whole, so "nope", "00" and "0 0"
  // count as true.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},      {"1", true},    {"yes", true},   {"n", true},      {"nope", true},
      {"0", false},    {"no", false},  {"No", false},   {"OFF", false},   {"false", false},
      {" off\t", false}, {"\xE3\x80\x80no", false}, {"0 0", true}, {"00", true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(truthy(in), want) << in;
}

TEST(QueryTest, Tokenize) {
  struct testCase {
    std::string_view in;
    std::vector<std::string> want;
  };
  // A quote toggles the quoted state wherever it stands, even in mid-word, and an unclosed one
  // runs to the end of the text. Quotes stay in the tokens, so an empty pair is a token here;
  // dropping it is left to the parser.
  const testCase cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"\"a b\"", "c"}},
      {"x\"a\tb\"y z", {"x\"a\tb\"y", "z"}},
      {"\"\"", {"\"\""}},
      {"\"open  end", {"\"open  end"}},
      {"a\\\" b\" c", {"a\\\" b\"", "c"}},  // no escapes
      {"a\nb", {"a\nb"}},               // only blanks and tabs separate
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.in), c.want) << c.in;
}

TEST(QueryTest, TrimSpace) {
  // Whole encodings are matched, not single bytes. The lone \x80 in the last case is the final
  // byte of some space characters, yet it stops the trimming and protects the blanks inside it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", "x"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"\x80 x \x80", "\x80 x \x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

}  // namespace
}  // namespace trawld::index
