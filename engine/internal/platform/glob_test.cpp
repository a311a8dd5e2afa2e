#include "platform/glob.h"

#include <gtest/gtest.h>

namespace trawld::platform {
namespace {

struct GlobCase {
  const char* pattern;
  const char* name;
  bool want;
};

void checkAll(PathStyle style, std::initializer_list<GlobCase> cases) {
  for (const GlobCase& c : cases) {
    EXPECT_EQ(PathGlobMatch(style, c.pattern, c.name), c.want)
        << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST(PathGlobMatch, Posix) {
  checkAll(PathStyle::Posix, {
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
      {"a*b*c", "axbyc", true},
      {"a*b", "axbxb", true},
      {"a*b", "axbxc", false},
      {"?", "a", true},
      {"?", "/", false},
      {"?", "é", true},
      {"??", "é", false},
      {"a?c", "a日c", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[xa-cz]", "z", true},
      {"[é-ê]", "ê", true},
      {"[^a]", "é", true},
      {"[^a]", "/", false},
      {"[/]", "/", false},
      {"[", "[", false},
      {"[a", "a", false},
      {"[a-", "a", false},
      {"[]", "]", false},
      {"[]a]", "a", false},
      {"[a-]", "a", false},
      {"*[", "x[", false},
      {"a]", "a]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\[a\\]", "[a]", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"a\\", "a\\", false},
      {"a\\b", "ab", true},
      {"a\\b", "a\\b", false},
  });
}

TEST(PathGlobMatch, Windows) {
  checkAll(PathStyle::Windows, {
      {"*", "a\\b", false},
      {"*", "a/b", true},
      {"*\\*", "a\\b", true},
      {"a\\b", "a\\b", true},
      {"a\\b", "ab", false},
      {"\\*", "\\x", true},
      {"\\*", "*", false},
      {"?", "\\", false},
      {"?", "é", true},
      {"[a-c]", "b", true},
      {"[^a-c]", "d", true},
      {"[^a-c]", "\\", false},
      {"[\\]", "\\", false},
      {"[a", "a", false},
      {"ABC", "abc", false},
  });
}

}  // namespace
}  // namespace trawld::platform
