#include "scan/excl.h"

#include <gtest/gtest.h>

namespace trawld::scan {
namespace {

struct SkipCase {
  const char* path;
  const char* name;
  bool isDir;
  bool want;
};

void checkSkip(const Excluder& e, std::initializer_list<SkipCase> cases) {
  for (const SkipCase& c : cases) {
    EXPECT_EQ(e.Skip(c.path, c.name, c.isDir), c.want)
        << "path " << c.path << " name " << c.name << " dir " << c.isDir;
  }
}

TEST(Excluder, BlankPatternsIgnored) {
  auto e = NewExcluder({"", "   ", "\t\n"}, true);
  EXPECT_TRUE(e->Empty());
  EXPECT_FALSE(e->Skip("/a/.npm", ".npm", true));
  EXPECT_FALSE(e->SkipPath("/a/.cargo", true));
  EXPECT_FALSE(e->SkipAnySegment("/home/go/pkg/mod"));
  EXPECT_FALSE(e->MatchName(""));
  EXPECT_FALSE(NewExcluder({"  "}, false)->Empty());  // caches still skipped
}

TEST(Excluder, NameRules) {
  auto e = NewExcluder({" node_modules ", "*.tmp", "[Tt]emp"}, true);
  EXPECT_FALSE(e->Empty());
  checkSkip(*e, {
      {"/p/node_modules", "node_modules", true, true},
      {"/p/Node_Modules", "Node_Modules", true, false},
      {"/p/node_modules", "node_modules", false, true},
      {"/p/A.TMP", "A.TMP", false, true},
      {"/p/a.tmp", "a.tmp", false, true},
      {"/p/a.tmpx", "a.tmpx", false, false},
      {"/p/Temp", "Temp", true, true},
      {"/p/temp", "temp", true, true},
      {"/p/TEMP", "TEMP", true, false},
      {"/Temp/x", "x", false, false},
  });
  EXPECT_TRUE(e->SkipPath("/p/Temp", true));
  EXPECT_TRUE(e->SkipPath("C:\\p\\a.TMP", false));
  EXPECT_TRUE(e->SkipPath("node_modules", true));
}

// Path globs follow the native path style: on Windows '\' separates and
// '/' is an ordinary character that '*' runs across.
#if defined(_WIN32)
constexpr bool kSlashSeparates = false;
#else
constexpr bool kSlashSeparates = true;
#endif

TEST(Excluder, PathGlobs) {
  auto e = NewExcluder({"node_modules/**", "a/b/**", "/srv/*/log"}, true);
  checkSkip(*e, {
      {"/p/node_modules", "node_modules", true, true},
      {"/p/NODE_MODULES", "NODE_MODULES", true, true},
      {"/p/node_modules", "node_modules", false, false},
      {"node_modules/x", "x", false, true},
      {"/p/b", "b", true, false},
      {"a/b/c", "c", false, true},
      {"/srv/web/log", "log", false, true},
      {"/srv/web/x/log", "log", false, !kSlashSeparates},
      {"\\srv\\web\\log", "log", false, false},
  });
  // "/**" has an empty recursive base: it skips no directory by name alone.
  auto root = NewExcluder({"/**"}, true);
  EXPECT_FALSE(root->Skip("x", "x", true));
  EXPECT_FALSE(root->Skip("", "", true));
  EXPECT_TRUE(root->Skip("/x", "x", false));  // the whole-path match still applies
  EXPECT_EQ(root->Skip("/x/y", "y", true), !kSlashSeparates);
#if defined(_WIN32)
  // Written natively, '*' stops at the separator.
  auto native = NewExcluder({"\\srv\\*\\log"}, true);
  checkSkip(*native, {
      {"\\srv\\web\\log", "log", false, true},
      {"\\srv\\web\\x\\log", "log", false, false},
      {"/srv/web/log", "log", false, false},
  });
#endif
}

TEST(IsCachePath, Segments) {
  struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/home/u/.cargo-home", true},
      {"/home/u/.CARGO/registry", true},
      {"/home/u/cargo", false},
      {"/home/u/go/pkg/mod", true},
      {"/home/u/GO/Pkg/MOD", true},
      {"C:\\Users\\u\\go\\pkg\\mod\\x", true},
      {"/home/u//go//pkg///mod/", true},
      {"/home/u/go/pkg/mod/github.com/x", true},
      {"/home/u/go/pkg", false},
      {"/home/u/pkg/mod", false},
      {"/home/u/.local/lib", true},
      {"/home/u/.local/lib/python3/x", true},
      {"/home/u/.local/share/pnpm", true},
      {"/home/u/.local/share", false},
      {"/home/u/share/pnpm", false},
      {"/home/u/.local/go", true},
      {"/home/u/.local", false},
      {"/opt/toolchain", true},
      {"/opt/Site-Packages/x", true},
      {"/opt/toolchains", false},
      {"", false},
      {"///", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCachePath(c.path), c.want) << c.path;
}

TEST(Excluder, CacheSkip) {
  auto excluded = NewExcluder({}, false);
  auto included = NewExcluder({}, true);
  EXPECT_FALSE(excluded->Empty());
  EXPECT_TRUE(included->Empty());
  EXPECT_TRUE(excluded->SkipPath("/home/u/go/pkg/mod", true));
  EXPECT_TRUE(excluded->SkipPath("/home/u/.npm/x.json", false));
  EXPECT_FALSE(excluded->SkipPath("/home/u/src", true));
  EXPECT_TRUE(excluded->SkipAnySegment("/home/u/.rustup/toolchains"));
  EXPECT_FALSE(included->SkipPath("/home/u/go/pkg/mod", true));
  EXPECT_FALSE(included->SkipAnySegment("/home/u/.rustup"));
}

TEST(Excluder, SkipAnySegment) {
  auto e = NewExcluder({"build", "*.bak", "/never/**"}, true);
  const std::string root = "/home/u/build/src";
  EXPECT_TRUE(e->SkipAnySegment(root));
  EXPECT_FALSE(e->SkipPath(root, true));
  EXPECT_TRUE(e->SkipAnySegment("C:\\x\\old.BAK\\y"));
  EXPECT_FALSE(e->SkipAnySegment("/home/u/src"));
  // Path globs alone never match single segments.
  EXPECT_FALSE(NewExcluder({"/never/**"}, true)->SkipAnySegment("/never/x"));
}

TEST(Excluder, MissingSkipsNothing) {
  const Excluder* none = nullptr;
  EXPECT_FALSE(Skip(none, "/a/node_modules", "node_modules", true));
  EXPECT_FALSE(SkipPath(none, "/home/go/pkg/mod", true));
  EXPECT_FALSE(SkipAnySegment(none, "/home/.cargo"));
  auto e = NewExcluder({"node_modules"}, true);
  EXPECT_TRUE(Skip(e.get(), "/a/node_modules", "node_modules", true));
  EXPECT_TRUE(Excluder().Empty());
}

}  // namespace
}  // namespace trawld::scan

namespace trawld::scan {
namespace {

// The walk judges entries through their directory's scope; it must answer
// exactly as Skip does on the full path.
TEST(ExcluderTest, SkipInAgreesWithSkip) {
  const char* dirs[] = {"/",          "/home/u",      "/home/u/.cargo/registry", "/home/u/go/pkg",
                        "/home/u/go", "/home/u/.local", "/home/u/.local/share",  "/srv/site-packages/x",
                        "/a\\b/.npm", "/x/y"};
  const char* names[] = {"mod", "lib", "pnpm", "go", "a.tmp", "build", "src", ".rustup", "x\\.npm", "Toolchain", "y"};
  for (bool includeCaches : {false, true}) {
    auto ex = NewExcluder({"*.tmp", "build", "/x/**"}, includeCaches);
    for (const char* dir : dirs) {
      const Excluder::DirScope scope = ex->ScopeOf(dir);
      for (const char* name : names) {
        const std::string path = std::string(dir) + (std::string(dir) == "/" ? "" : "/") + name;
        for (bool isDir : {false, true}) {
          EXPECT_EQ(ex->SkipIn(scope, path, name, isDir), ex->Skip(path, name, isDir))
              << path << " dir=" << isDir << " caches=" << includeCaches;
        }
      }
    }
  }
}

}  // namespace
}  // namespace trawld::scan
