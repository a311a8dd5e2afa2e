#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/gotime.h"

namespace trawld::base {
namespace {

// A flag set with one flag of every kind, as the commands define them.
struct Fixture {
  std::ostringstream out;
  FlagSet fs{"demo", out};
  std::string state;
  StringList roots;
  bool json = false, enumerate = true;
  int64_t limit = 0, every = 0;

  Fixture() {
    fs.String("state", &state, "/var/x", "state directory");
    fs.Var("root", &roots, "directory to index (repeatable)");
    fs.Bool("json", &json, false, "print JSON");
    fs.Bool("enumerate", &enumerate, true, "enumerate");
    fs.Int("limit", &limit, 50, "maximum results");
    fs.Duration("every", &every, 0, "interval");
  }
};

const char kListing[] =
    "Usage of demo:\n"
    "  -enumerate\n    \tenumerate (default true)\n"
    "  -every duration\n    \tinterval\n"
    "  -json\n    \tprint JSON\n"
    "  -limit int\n    \tmaximum results (default 50)\n"
    "  -root value\n    \tdirectory to index (repeatable)\n"
    "  -state string\n    \tstate directory (default \"/var/x\")\n";

TEST(FlagsTest, ParsesValuesAndStopsAtPositionals) {
  Fixture f;
  ASSERT_TRUE(f.fs.Parse({"-state", "/s", "--root=/a", "--root", "/b,/c", "-json", "--enumerate=false",
                          "--limit=0x10", "-every", "1m30s", "report", "--json", "-x"})
                  .ok());
  EXPECT_EQ(f.state, "/s");
  EXPECT_EQ(f.roots.values(), (std::vector<std::string>{"/a", "/b,/c"}));
  EXPECT_EQ(f.roots.String(), "/a,/b,/c");
  EXPECT_TRUE(f.json);
  EXPECT_FALSE(f.enumerate);
  EXPECT_EQ(f.limit, 16);
  EXPECT_EQ(f.every, 90 * kSecond);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"report", "--json", "-x"}));
  EXPECT_TRUE(f.fs.WasSet("root"));
  EXPECT_FALSE(f.fs.WasSet("state") && !f.fs.WasSet("json"));
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagsTest, Terminators) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool json;
  };
  const Case cases[] = {
      {{}, {}, false},
      {{"--", "--json"}, {"--json"}, false},
      {{"-json", "-", "--json"}, {"-", "--json"}, true},
      {{"a", "-json"}, {"a", "-json"}, false},
      {{"-json", "--"}, {}, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse(c.args).ok());
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.json, c.json);
  }
}

TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--state"}, "flag needs an argument: -state"},
      {{"--limit"}, "flag needs an argument: -limit"},
      {{"--limit", "ten"}, "invalid value \"ten\" for flag -limit: parse error"},
      {{"--limit=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
      {{"--limit=1__0"}, "invalid value \"1__0\" for flag -limit: parse error"},
      {{"--every", "5"}, "invalid value \"5\" for flag -every: parse error"},
      {{"--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"--enumerate="}, "invalid boolean value \"\" for -enumerate: parse error"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    const Error err = f.fs.Parse(c.args);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(f.out.str(), c.message + "\n" + kListing);
  }
}

TEST(FlagsTest, HelpRequested) {
  for (const char* h : {"-h", "-help", "--h", "--help", "--help=1"}) {
    SCOPED_TRACE(h);
    Fixture f;
    const Error err = f.fs.Parse({"-json", h, "--bogus"});
    EXPECT_TRUE(err.Is(kErrHelp));
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(f.out.str(), kListing);
  }
}

TEST(FlagsTest, ListingShowsOnlyNonZeroDefaults) {
  std::ostringstream out;
  FlagSet fs("x", out);
  std::string s;
  int64_t i = 0, d = 0;
  bool b = false;
  fs.String("empty", &s, "", "no default shown");
  fs.Int("zero", &i, 0, "no default shown");
  fs.Duration("ten", &d, 10 * kMinute, "cadence");
  fs.Bool("on", &b, false, "two\nlines");
  EXPECT_EQ(fs.UsageText(),
            "Usage of x:\n"
            "  -empty string\n    \tno default shown\n"
            "  -on\n    \ttwo\n    \tlines\n"
            "  -ten duration\n    \tcadence (default 10m0s)\n"
            "  -zero int\n    \tno default shown\n");
}

}  // namespace
}  // namespace trawld::base
