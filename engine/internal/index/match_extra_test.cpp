/*
 * Tables of inputs and expected results pin down the matching primitives: folding search, prefix
 * and suffix tests, globs, whole words, and the planners that reduce a glob or a regular
 * expression to a literal. `plan` builds the expected plans for the planner test and the input
 * plans for the prefilter test, so both work on the same four fields. A plan's `prefilter` may
 * turn a name away only when the expression can't match it, and `skipRegex` says that the literal
 * test alone gives the answer. The last test runs `compileRegex`, `planRegex` and `prefilter` on
 * the same pattern to check that they agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "index/match.h"

namespace trawld::index {
namespace {

// The result is a byte offset, or -1 when there is no match, and an empty needle is found at 0
// even in empty text. Only the text is folded, so the caller has to lower-case the needle first.
TEST(MatchExtraTest, IndexOfFold) {
  // "Report" starts right after the 70 x's, so the first match is at 70 and not at the later
  // lower-case copy at 86. The needle "ry" has candidates at each r, but e or t follows every one
  // of them, so the search must give up with -1.
  const std::string longText = std::string(70, 'x') + "Report" + std::string(10, 'y') + "report";
  // 'R' appears upper-case at 3, the first lower-case 'r' only at 40.
  const std::string mixedFirst = "abcRxx" + std::string(34, '-') + "r" + std::string(30, '-') + "REPORT.txt";
  const std::string longDots = std::string(80, 'a') + ".txt";
  // Each position but the last two starts with "aa" and then fails on the "b" of "aab", so the
  // search has to step past many near matches without stopping early.
  const std::string longRun(100, 'a');
  struct testCase {
    std::string_view text, needle;
    int64_t want;
  };
  const testCase cases[] = {
      {"abc", "", 0},
      {"", "", 0},
      {"ab", "abc", -1},
      {"README.TXT", "readme", 0},
      {"my-README.TXT", ".txt", 9},
      {"My Report", "report", 3},
      {"abc", "x", -1},
      {longText, "report", 70},
      {longText, "ry", -1},
      {mixedFirst, "report", 71},
      {mixedFirst, "rx", 3},
      {longDots, ".txt", 80},
      {longDots, ".TXT", -1},  // the needle is expected lower case
      {longRun, "aab", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indexOfFold(c.text, c.needle), c.want) << c.text << " / " << c.needle;
  }
}

// Both arguments are folded here, unlike in indexOfFold, so capitals may stand on either side.
TEST(MatchExtraTest, HasPrefixSuffixFold) {
  EXPECT_TRUE(hasPrefixFold("README.md", "readme"));
  EXPECT_TRUE(hasPrefixFold("readme.md", "README"));
  EXPECT_TRUE(hasPrefixFold("abc", ""));
  EXPECT_FALSE(hasPrefixFold("re", "readme"));
  EXPECT_FALSE(hasPrefixFold("xreadme", "readme"));
  EXPECT_TRUE(hasSuffixFold("photo.JPG", ".jpg"));
  EXPECT_TRUE(hasSuffixFold("photo.jpg", ".JPG"));
  EXPECT_FALSE(hasSuffixFold("photo.jpeg", ".jpg"));
  // Text shorter than the suffix must give false before a start offset is used: 2 - 4 would wrap
  // around in size_t.
  EXPECT_FALSE(hasSuffixFold("pg", ".jpg"));
}

// A pattern has to cover the whole text. `*` takes a run of bytes that may be empty, `?` takes
// exactly one byte, and with `exact` false the case of letters is ignored.
TEST(MatchExtraTest, GlobMatch) {
  struct testCase {
    std::string_view text, pattern;
    bool exact, want;
  };
  // Several rows need a star to grow after a first attempt fails. In "aabxcd" against "*ab*cd" the
  // first star starts empty, fails at the second a, and then takes one a. In "mississippi" the
  // second star of "m*iss*ppi" must take "issi" so that "ppi" ends the text.
  const testCase cases[] = {
      {"abc", "a?c", true, true},
      {"ac", "a?c", true, false},
      {"a\xC3\xA9" "c", "a??c", true, true},  // "?" is one byte
      {"a\xC3\xA9" "c", "a?c", true, false},
      {"notes.TXT", "*.TXT", true, true},
      {"notes.txt", "*.TXT", true, false},
      {"notes.txt", "*.TXT", false, true},
      {"xaxb", "*a*b", true, true},
      {"xaxbx", "*a*b", true, false},
      {"aabxcd", "*ab*cd", true, true},
      {"abab", "*ab", true, true},
      {"mississippi", "m*iss*ppi", true, true},
      {"ab", "ab*", true, true},
      {"ab", "ab**", true, true},
      {"ab", "a*b*", true, true},
      {"ab", "ab?", true, false},
      {"", "", true, true},
      {"", "*", true, true},
      {"", "?", true, false},
      {"a", "", true, false},
      {"abc", "ABC", false, true},
      {"abc", "ABC", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.text, c.pattern, c.exact), c.want) << c.text << " / " << c.pattern << " exact=" << c.exact;
  }
}

// An occurrence counts only when neither neighbour is a word character. Letters and the underscore
// are word characters, while "-", ".", a space, the ends of the text and the bytes of a Han
// character are boundaries.
TEST(MatchExtraTest, ContainsWord) {
  struct testCase {
    std::string_view text, word;
    bool exact, want;
  };
  // A failed occurrence must not end the search. In "rePORT PORTs Port" the one at 2 follows an e
  // and the one at 7 is followed by an s, but the one at 13 stands alone.
  const testCase cases[] = {
      {"port.txt", "port", true, true},
      {"my-port.txt", "port", true, true},
      {"my_port.txt", "port", true, false},
      {"report.txt", "port", true, false},
      {"ports", "port", true, false},
      {"ports port", "port", true, true},
      {"\xE4\xB8\xAD" "port" "\xE6\x96\x87", "port", true, true},  // 中port文
      {"my-PORT.txt", "port", false, true},
      {"my-PORT.txt", "port", true, false},
      {"rePORT PORTs Port", "port", false, true},
      {"rePORT PORTs", "port", false, false},
      {"anything", "", true, true},
      {"", "port", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsWord(c.text, c.word, c.exact), c.want) << c.text << " / " << c.word << " exact=" << c.exact;
  }
}

// A glob whose stars stand only at its ends can become a plain prefix, suffix or substring test.
// Anything else is globGeneral, including "*a**", which means the same as "*a*", and "abc", which
// has no star.
TEST(MatchExtraTest, PlanGlob) {
  struct testCase {
    std::string_view pattern;
    globKind kind;
    // The text left once the stars are dropped. It is empty for globAll and globGeneral, which
    // have no literal to test.
    std::string_view lit;
  };
  const testCase cases[] = {
      {"*", globKind::globAll, ""},
      {"**", globKind::globAll, ""},
      {"***", globKind::globAll, ""},
      {"abc*", globKind::globPrefix, "abc"},
      {"*.txt", globKind::globSuffix, ".txt"},
      {"*abc*", globKind::globContains, "abc"},
      {"a*b", globKind::globGeneral, ""},
      {"*a*b", globKind::globGeneral, ""},
      {"a*?", globKind::globGeneral, ""},
      {"a?c", globKind::globGeneral, ""},
      {"*a**", globKind::globGeneral, ""},
      {"abc", globKind::globGeneral, ""},
  };
  for (const auto& c : cases) {
    const auto [kind, lit] = planGlob(c.pattern);
    EXPECT_EQ(kind, c.kind) << c.pattern;
    EXPECT_EQ(lit, c.lit) << c.pattern;
  }
}

// With `fold` set, `lit` has to be given in lower case, as the planner returns it. `skip` is true
// only where the literal test is equivalent to the whole expression.
regexPlan plan(regexLitKind kind, std::string lit, bool fold, bool skip) {
  regexPlan p;
  p.kind = kind;
  p.lit = std::move(lit);
  p.fold = fold;
  p.skipRegex = skip;
  return p;
}

// The planner looks for a literal of at least two bytes that each match must contain. Anchors
// touching it narrow the kind to prefix, suffix or exact, and whatever the literal doesn't express
// keeps `skipRegex` false so that the expression still runs.
TEST(MatchExtraTest, PlanRegex) {
  using K = regexLitKind;
  // The default plan, which lets every name through to the expression. Invalid patterns such as
  // "(" get it too, so reporting the error is left to compileRegex.
  const regexPlan none;
  struct testCase {
    std::string_view pattern;
    regexPlan want;
  };
  // A repetition binds to the last character only, so that character leaves the literal: "abc+"
  // keeps "ab", while "ab+" keeps just "a", which is too short, and gets no plan. In
  // "(?i)^Desktop$" the s and k split the word into "de" and "top". The longer run is kept, and
  // since it no longer reaches both anchors the kind is litContains.
  const testCase cases[] = {
      {"(?i)^report$", plan(K::litExact, "report", true, true)},
      {"(?i)^REPORT$", plan(K::litExact, "report", true, true)},
      {"(?i)report\\d", plan(K::litContains, "report", true, false)},
      {"(?i)r\\d", none},
      {"(?i).*report", none},
      {"(?i)abc$", plan(K::litSuffix, "abc", true, true)},
      {"a|b", none},
      {"abc.*|x", none},
      {"^report$", plan(K::litExact, "report", false, true)},
      {"\\Areport\\z", plan(K::litExact, "report", false, true)},
      {"(?m)^report$", none},  // line anchors: a name may hold a line break
      {"^Report", plan(K::litPrefix, "Report", false, true)},
      {"report", plan(K::litContains, "report", false, true)},
      {"\\.txt$", plan(K::litSuffix, ".txt", false, true)},
      {"a\\|b", plan(K::litContains, "a|b", false, true)},
      {"(report)", plan(K::litContains, "report", false, true)},
      {"((report))$", plan(K::litSuffix, "report", false, true)},
      {"(?P<n>report)$", plan(K::litSuffix, "report", false, true)},
      {"((?i)Report)", plan(K::litContains, "report", true, true)},
      {"(ab)c", plan(K::litContains, "abc", false, false)},
      {"ab(?i)CD", plan(K::litContains, "abcd", true, false)},
      {"abc(?i)", plan(K::litContains, "abc", false, true)},
      {"ab+", none},
      {"abc+", plan(K::litContains, "ab", false, false)},
      {"abc*?", plan(K::litContains, "ab", false, false)},
      {"ab(?i)*", none},  // the star still binds to "b"
      {"a\\Q\\E*bc", none},
      {"\\Qa.b\\E$", plan(K::litSuffix, "a.b", false, true)},
      {"\\Qa|b(", plan(K::litContains, "a|b(", false, true)},
      // RE2 folds s and k with non-ASCII letters: the run between them filters.
      {"(?i)sk", none},
      {"(?i)^Desktop$", plan(K::litContains, "top", true, false)},
      {"(?i)tasks\\d", plan(K::litContains, "ta", true, false)},
      {"^desktop$", plan(K::litExact, "desktop", false, true)},
      {"(?i)^\xC3\xA4" "b$", none},  // ^äb$: folded non-ASCII
      {"(?i)^\xC3\x84" "b", none},    // ^Äb
      {"(?i)\xC3\xA4" "b.*", none},
      {"^\xC3\xA4" "b$", plan(K::litExact, "\xC3\xA4" "b", false, true)},
      {"\xC3\xA4.*", plan(K::litContains, "\xC3\xA4", false, false)},  // two bytes
      {"\xC3\xA4" "bc+", plan(K::litContains, "\xC3\xA4" "b", false, false)},
      {"()^abc", plan(K::litPrefix, "abc", false, true)},
      {"abc()", plan(K::litContains, "abc", false, true)},
      {"abc^", plan(K::litContains, "abc", false, false)},
      {"^abc$def", plan(K::litPrefix, "abc", false, false)},
      {"a^bc", none},
      {"abc\\b", plan(K::litContains, "abc", false, false)},
      {"ab\\x41", plan(K::litContains, "ab", false, false)},
      {"ab(c|d)", plan(K::litContains, "ab", false, false)},
      {"ab[|]", plan(K::litContains, "ab", false, false)},
      {"ab[]|]", plan(K::litContains, "ab", false, false)},
      {"ab[[:alpha:]|]", plan(K::litContains, "ab", false, false)},
      {"ab(c)*", plan(K::litContains, "ab", false, false)},
      {"(^abc)", none},
      {"[ab]c", none},
      {"(?i:abc)", none},
      {"(?:abc)", none},
      {"a{2}bc", none},
      {"xya{2}bc", plan(K::litContains, "xy", false, false)},
      {"abc{", plan(K::litContains, "ab", false, false)},
      {"^$", none},
      {"", none},
      {"(", none},
      {"a)", none},
  };
  // The fields are compared one by one, so a failure shows which part of the plan differs.
  for (const auto& c : cases) {
    const regexPlan got = planRegex(c.pattern);
    EXPECT_EQ(got.kind, c.want.kind) << c.pattern;
    EXPECT_EQ(got.lit, c.want.lit) << c.pattern;
    EXPECT_EQ(got.fold, c.want.fold) << c.pattern;
    EXPECT_EQ(got.skipRegex, c.want.skipRegex) << c.pattern;
  }
}

// Two nested groups are unwrapped in the table above, but 3000 give the default plan. That is a
// valid answer for any pattern, because it rejects no name.
TEST(MatchExtraTest, PlanRegexDeepNesting) {
  const std::string deep = std::string(3000, '(') + "abc" + std::string(3000, ')');
  EXPECT_EQ(planRegex(deep), regexPlan{});
}

// False means that the name can't match. True settles the matter only for plans with `skipRegex`,
// and otherwise the expression still has to run.
TEST(MatchExtraTest, Prefilter) {
  using K = regexLitKind;
  struct testCase {
    regexPlan p;
    std::string_view name;
    bool want;
  };
  // Without `fold` bytes are compared as they are, so "port" misses "rePORT.txt"; with it the
  // literal is found at 2. Names shorter than the literal, such as "txt" for ".txt", must be
  // rejected for each kind.
  const testCase cases[] = {
      {regexPlan{}, "anything", true},
      {plan(K::litContains, "port", false, false), "report.txt", true},
      {plan(K::litContains, "port", false, false), "rePORT.txt", false},
      {plan(K::litContains, "port", true, false), "rePORT.txt", true},
      {plan(K::litContains, "port", true, false), "pot", false},
      {plan(K::litPrefix, "re", false, true), "report", true},
      {plan(K::litPrefix, "re", false, true), "Report", false},
      {plan(K::litPrefix, "re", true, true), "Report", true},
      {plan(K::litPrefix, "re", true, true), "r", false},
      {plan(K::litSuffix, ".txt", false, true), "a.txt", true},
      {plan(K::litSuffix, ".txt", false, true), "a.TXT", false},
      {plan(K::litSuffix, ".txt", true, true), "a.TXT", true},
      {plan(K::litSuffix, ".txt", true, true), "txt", false},
      {plan(K::litExact, "report", false, true), "report", true},
      {plan(K::litExact, "report", false, true), "Report", false},
      {plan(K::litExact, "report", false, true), "report2", false},
      {plan(K::litExact, "report", true, true), "REPORT", true},
      {plan(K::litExact, "report", true, true), "REPORTS", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.prefilter(c.name), c.want) << c.p.lit << " / " << c.name;
  }
}

// Messages are compared in full, so their wording is fixed by these rows. Each quotes the complete
// pattern in backquotes, flags included, as "(?i)(" shows.
TEST(MatchExtraTest, CompileRegexErrors) {
  struct testCase {
    std::string_view pattern;
    std::string_view want;
  };
  const testCase cases[] = {
      {"(", "error parsing regexp: missing closing ): `(`"},
      {"(?i)(", "error parsing regexp: missing closing ): `(?i)(`"},
      {"a)", "error parsing regexp: unexpected ): `a)`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `[z-a]`"},
      {"\\", "error parsing regexp: trailing backslash at end of expression: `\\`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `a**`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
  };
  for (const auto& c : cases) {
    const auto re = compileRegex(c.pattern);
    // error() may be read only when there is no value, so a pattern that compiles by mistake has
    // to end the test here.
    ASSERT_FALSE(re.has_value()) << c.pattern;
    EXPECT_EQ(re.error().message(), c.want);
  }
  const auto ok = compileRegex("(?i)^rep.rt\\d+$");
  // The streamed message is evaluated only when the assertion fails, which is the only case where
  // error() may be read.
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The first star opens the result and the second the pointer it holds. The dot takes the O and
  // `\d+` takes 42; the name below has no digit and fails.
  EXPECT_TRUE(RE2::PartialMatch("REPORT42", **ok));
  EXPECT_FALSE(RE2::PartialMatch("REPORT", **ok));
}

// With leftmost-first matching the earlier alternative wins, so "a|ab" takes "a" from "ab".
// Leftmost-longest matching would take both letters.
TEST(MatchExtraTest, CompileRegexLeftmostFirst) {
  const auto re = compileRegex("a|ab");
  ASSERT_TRUE(re.has_value());
  re2::StringPiece m;
  // The single submatch slot receives the whole match. It points into the string literal, which
  // outlives the call, so `m` can be read afterwards.
  ASSERT_TRUE((*re)->Match("ab", 0, 2, RE2::UNANCHORED, &m, 1));
  EXPECT_EQ(std::string(m.data(), m.size()), "a");
}

// Where the expression folds beyond ASCII, the prefilter lets the name
// through and the expression decides.
TEST(MatchExtraTest, FoldNonASCIIGoesToRegex) {
  // The first two patterns get the default plan. The third is filtered by "top", which the name
  // contains, although its s and k are the non-ASCII letters that fold to them.
  const std::pair<std::string, std::string> cases[] = {
      {"(?i)^\xC3\xA4" "b$", "\xC3\x84" "B"},                       // ^äb$, ÄB
      {"(?i)sk", "\xC5\xBF" "\xE2\x84\xAA" ".txt"},                   // ſK.txt
      {"(?i)^desktop$", "de" "\xC5\xBF" "\xE2\x84\xAA" "top"},        // deſKtop
  };
  for (const auto& [pattern, name] : cases) {
    const auto re = compileRegex(pattern);
    ASSERT_TRUE(re.has_value());
    EXPECT_TRUE(RE2::PartialMatch(name, **re)) << pattern;
    const regexPlan p = planRegex(pattern);
    EXPECT_TRUE(p.prefilter(name)) << pattern;
    EXPECT_FALSE(p.skipRegex) << pattern;
  }
}

}  // namespace
}  // namespace trawld::index
