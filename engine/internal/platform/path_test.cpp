#include "platform/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/strconv.h"

namespace trawld::platform {
namespace {

constexpr PathStyle kPosix = PathStyle::Posix;
constexpr PathStyle kWindows = PathStyle::Windows;

// One input and the expected result in each style.
struct BothCase {
  std::string_view in;
  std::string_view posix;
  std::string_view windows;
};

// One input and the expected result in a single style.
struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(PathTest, Separators) {
  EXPECT_EQ(Separator(kPosix), '/');
  EXPECT_EQ(Separator(kWindows), '\\');
  EXPECT_TRUE(IsSeparator(kPosix, '/'));
  EXPECT_FALSE(IsSeparator(kPosix, '\\'));
  EXPECT_TRUE(IsSeparator(kWindows, '/'));
  EXPECT_TRUE(IsSeparator(kWindows, '\\'));
  EXPECT_FALSE(IsSeparator(kWindows, ':'));
#ifdef _WIN32
  EXPECT_EQ(NativePathStyle(), kWindows);
#else
  EXPECT_EQ(NativePathStyle(), kPosix);
#endif
}

TEST(PathTest, CleanBothStyles) {
  const BothCase cases[] = {
      // Already clean.
      {"abc", "abc", "abc"},
      {"abc/def", "abc/def", R"(abc\def)"},
      {".", ".", "."},
      {"..", "..", ".."},
      {"../..", "../..", R"(..\..)"},
      {"../../abc", "../../abc", R"(..\..\abc)"},
      {"/abc", "/abc", R"(\abc)"},
      {"/", "/", R"(\)"},
      // Empty is the current directory.
      {"", ".", "."},
      // Trailing separators go.
      {"abc/", "abc", "abc"},
      {"a/b/c/", "a/b/c", R"(a\b\c)"},
      {"./", ".", "."},
      {"../", "..", ".."},
      {"../../", "../..", R"(..\..)"},
      {"/abc/", "/abc", R"(\abc)"},
      // Runs of separators collapse.
      {"abc//def//ghi", "abc/def/ghi", R"(abc\def\ghi)"},
      {"abc//", "abc", "abc"},
      // "." elements go.
      {"abc/./def", "abc/def", R"(abc\def)"},
      {"/./abc/def", "/abc/def", R"(\abc\def)"},
      {"abc/.", "abc", "abc"},
      // ".." removes the element before it.
      {"abc/def/ghi/../jkl", "abc/def/jkl", R"(abc\def\jkl)"},
      {"abc/def/../ghi/../jkl", "abc/jkl", R"(abc\jkl)"},
      {"abc/def/..", "abc", "abc"},
      {"abc/def/../..", ".", "."},
      {"/abc/def/../..", "/", R"(\)"},
      {"abc/def/../../..", "..", ".."},
      {"/abc/def/../../..", "/", R"(\)"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno", R"(..\..\mno)"},
      {"/../abc", "/abc", R"(\abc)"},
      {"/../a", "/a", R"(\a)"},
      {"/..", "/", R"(\)"},
      {"a/../b:/../../c", "../c", R"(..\c)"},
      {"abc/./../def", "def", "def"},
      {"abc//./../def", "def", "def"},
      {"abc/../../././../def", "../../def", R"(..\..\def)"},
      // Where the styles part: backslashes, volumes, UNC and device paths.
      {R"(a\b)", R"(a\b)", R"(a\b)"},
      {R"(a\..\b)", R"(a\..\b)", "b"},
      {R"(a\\b\)", R"(a\\b\)", R"(a\b)"},
      {"//a//b", "/a/b", R"(\\a\\b)"},
      {"c:/Users//me/./x/..", "c:/Users/me", R"(c:\Users\me)"},
      {"C:", "C:", "C:."},
      {"a/../c:/b", "c:/b", R"(.\c:\b)"},
      {R"(/a/../??/a)", R"(/??/a)", R"(\.\??\a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(kPosix, c.in), c.posix);
    EXPECT_EQ(Clean(kWindows, c.in), c.windows);
  }
}

TEST(PathTest, CleanWindows) {
  const Case cases[] = {
      {"c:", "c:."},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(c:\b:\..\..\..\d)", R"(c:\d)"},
      {R"(\)", R"(\)"},
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},
      {R"(\\i\..\i\c$)", R"(\\i\..\i\c$)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\..\x)", R"(\\host\share\x)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {"//host/share/foo/../baz", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
      {R"(\\a\b\..\c)", R"(\\a\b\c)"},
      {"//abc", R"(\\abc)"},
      {"///abc", R"(\\\abc)"},
      {"//abc//", R"(\\abc\\)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:\a)", R"(\\?\C:\a)"},
      {R"(\??\C:)", R"(\??\C:.)"},
      // An element with a colon must not move to the start of the path.
      {R"(.\c:)", R"(.\c:)"},
      {R"(.\c:\foo)", R"(.\c:\foo)"},
      {R"(.\c:foo)", R"(.\c:foo)"},
      {"a/../c:", R"(.\c:)"},
      {R"(a\..\c:)", R"(.\c:)"},
      {"a/../../c:", R"(..\c:)"},
      {"foo:bar", "foo:bar"},
      // ".\" is added only when cleaning rewrote the text.
      {R"(foo:bar\baz)", R"(foo:bar\baz)"},
      {"foo:bar/baz", R"(.\foo:bar\baz)"},
      // Nor may a path turn into a device path "\??\...".
      {R"(\a\..\??\c:\x)", R"(\.\??\c:\x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(kWindows, c.in), c.want);
  }
}

TEST(PathTest, CleanPath) {
  const BothCase cases[] = {
      {"", "", ""},
      {".", ".", "."},
      {"/", "/", R"(\)"},
      {"a//b/", "a/b", R"(a\b)"},
      {R"(a\b)", R"(a\b)", R"(a\b)"},
      {"c:/Users//me/./x/..", "c:/Users/me", R"(c:\Users\me)"},
      {"C:", "C:", R"(C:\)"},
      {R"(C:\)", R"(C:\)", R"(C:\)"},
      {"C:.", "C:.", "C:."},
      {"//host/share", "/host/share", R"(\\host\share)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(kPosix, c.in), c.posix);
    EXPECT_EQ(CleanPath(kWindows, c.in), c.windows);
  }
}

TEST(PathTest, VolumeName) {
  // Windows: the expected volume is a prefix of the input.
  const Case cases[] = {
      {"", ""},
      {"c:/foo/bar", "c:"},
      {"c:", "c:"},
      {"2:", "2:"},
      {"a", ""},
      {R"(\foo)", ""},
      {R"(\\\host)", R"(\\\host)"},
      {R"(\\\host\share)", R"(\\\host)"},
      {R"(\\host)", R"(\\host)"},
      {R"(\\host\)", R"(\\host\)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share)"},
      {"//host/share//foo///bar", "//host/share"},
      {"//.", "//."},
      {"//./", "//./"},
      {"//./NUL", "//./NUL"},
      {"//?/NUL", "//?/NUL"},
      {"/??", "/??"},
      {R"(/??/NUL)", R"(/??/NUL)"},
      {"/??x", ""},
      {"//./a/b", "//./a"},
      {"//./C:/a/b/c", "//./C:"},
      {"//./UNC/host/share/a/b/c", "//./UNC/host/share"},
      {"//./unc/host", "//./unc/host"},
      {R"(//./UNC/host\)", R"(//./UNC/host\)"},
      {"//./UNC", "//./UNC"},
      {"//./UNCx/a", "//./UNCx"},
      {R"(\\?\x)", R"(\\?\x)"},
      {R"(\??\x)", R"(\??\x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VolumeName(kWindows, c.in), c.want);
    EXPECT_EQ(VolumeNameLen(kWindows, c.in), c.want.size());
  }
  for (std::string_view in : {"", "c:/foo", "//host/share/x", R"(\\host\share)"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(VolumeNameLen(kPosix, in), 0u);
    EXPECT_EQ(VolumeName(kPosix, in), "");
  }
}

TEST(PathTest, Base) {
  const BothCase cases[] = {
      {"", ".", "."},
      {".", ".", "."},
      {"/.", ".", "."},
      {"/", "/", R"(\)"},
      {"////", "/", R"(\)"},
      {"x/", "x", "x"},
      {"abc", "abc", "abc"},
      {"abc/def", "def", "def"},
      {"a/b/.x", ".x", ".x"},
      {"a/b/c.", "c.", "c."},
      {"a/b/c.x", "c.x", "c.x"},
      {R"(a\b)", R"(a\b)", "b"},
      {R"(c:\)", R"(c:\)", R"(\)"},
      {"c:", "c:", R"(\)"},
      {"c:.", "c:.", "."},
      {R"(C:\a\b\)", R"(C:\a\b\)", "b"},
      {"c:a/b", "b", "b"},
      {R"(\\host\share\)", R"(\\host\share\)", R"(\)"},
      {R"(\\host\share\a)", R"(\\host\share\a)", "a"},
      {"//host/share/a/b", "b", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base(kPosix, c.in), c.posix);
    EXPECT_EQ(Base(kWindows, c.in), c.windows);
  }
}

TEST(PathTest, Dir) {
  const BothCase cases[] = {
      {"", ".", "."},
      {".", ".", "."},
      {"/.", "/", R"(\)"},
      {"/", "/", R"(\)"},
      {"/foo", "/", R"(\)"},
      {"x/", "x", "x"},
      {"abc", ".", "."},
      {"abc/def", "abc", "abc"},
      {"a/b/.x", "a/b", R"(a\b)"},
      {"a/b/c.x", "a/b", R"(a\b)"},
      {"/../x", "/", R"(\)"},
      {"x//", "x", "x"},
      {"abc////def", "abc", "abc"},
      {R"(a\b)", ".", "a"},
      {R"(c:\)", ".", R"(c:\)"},
      {"c:.", ".", "c:."},
      {"c:/a", "c:", R"(c:\)"},
      {R"(c:\a\b)", ".", R"(c:\a)"},
      {R"(c:a\b\c)", ".", R"(c:a\b)"},
      {R"(\\host\share)", ".", R"(\\host\share)"},
      {R"(\\host\share\)", ".", R"(\\host\share\)"},
      {R"(\\host\share\a)", ".", R"(\\host\share\)"},
      {"//host/share/a/b", "/host/share/a", R"(\\host\share\a)"},
      {R"(\\\\)", ".", R"(\\\\)"},
      {"////", "/", R"(\\\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Dir(kPosix, c.in), c.posix);
    EXPECT_EQ(Dir(kWindows, c.in), c.windows);
  }
}

TEST(PathTest, Join) {
  struct JoinCase {
    std::string_view a, b, posix, windows;
  };
  const JoinCase cases[] = {
      {"", "", "", ""},
      {"a", "", "a", "a"},
      {"", "b", "b", "b"},
      {"a", "b", "a/b", R"(a\b)"},
      {"/", "", "/", R"(\)"},
      {"/", "a", "/a", R"(\a)"},
      {"/", "a/b", "/a/b", R"(\a\b)"},
      {"/a", "b", "/a/b", R"(\a\b)"},
      {"a", "/b", "a/b", R"(a\b)"},
      {"/a", "/b", "/a/b", R"(\a\b)"},
      {"a/", "b", "a/b", R"(a\b)"},
      {"a/", "", "a", "a"},
      {"a", "../..", "..", ".."},
      {R"(C:\Windows\)", "System32", R"(C:\Windows\/System32)", R"(C:\Windows\System32)"},
      {R"(C:\)", "Windows", R"(C:\/Windows)", R"(C:\Windows)"},
      {"C:", "a", "C:/a", "C:a"},
      {"C:", R"(a\b)", R"(C:/a\b)", R"(C:a\b)"},
      {"C:", "", "C:", "C:."},
      {"C:", R"(\a)", R"(C:/\a)", R"(C:\a)"},
      {"C:.", "a", "C:./a", "C:a"},
      {"C:a", "b", "C:a/b", R"(C:a\b)"},
      {R"(\\host\share)", "foo", R"(\\host\share/foo)", R"(\\host\share\foo)"},
      {"//host/share", "foo/bar", "/host/share/foo/bar", R"(\\host\share\foo\bar)"},
      // Separators from the second element never make a UNC prefix.
      {"/", "/a", "/a", R"(\a)"},
      {R"(\)", R"(\\a\b)", R"(\/\\a\b)", R"(\a\b)"},
      {R"(\\)", "a", R"(\\/a)", R"(\\a)"},
      {"//", "a", "/a", R"(\\a)"},
      {R"(\\a\)", "b", R"(\\a\/b)", R"(\\a\b)"},
      {R"(a:\b\c)", R"(x\..\y:\..\..\z)", R"(a:\b\c/x\..\y:\..\..\z)", R"(a:\b\z)"},
      // Nor a device path "\??".
      {R"(\)", R"(??\a)", R"(\/??\a)", R"(\.\??\a)"},
      {R"(\)", "??", R"(\/??)", R"(\.\??)"},
      {"/", "??x", "/??x", R"(\.\??x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + std::string(c.b));
    EXPECT_EQ(Join(kPosix, c.a, c.b), c.posix);
    EXPECT_EQ(Join(kWindows, c.a, c.b), c.windows);
  }
}

TEST(PathTest, IsAbs) {
  struct AbsCase {
    std::string_view in;
    bool posix, windows;
  };
  const AbsCase cases[] = {
      {"", false, false},
      {"/", true, false},
      {R"(\)", false, false},
      {"/usr/bin/gcc", true, false},
      {"..", false, false},
      {"/a/../bb", true, false},
      {".", false, false},
      {"./", false, false},
      {"lala", false, false},
      {R"(\Windows)", false, false},
      {R"(C:\)", false, true},
      {R"(c\)", false, false},
      {"c::", false, false},
      {"c:", false, false},
      {R"(c:a\b)", false, false},
      {R"(c:\a\b)", false, true},
      {"c:/a/b", false, true},
      {R"(\\host\share)", false, true},
      {R"(\\host\share\)", false, true},
      {"//host/share/foo/bar", true, true},
      {R"(\\?\a\b\c)", false, true},
      {R"(\??\a\b\c)", false, true},
      {R"(\??\a)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsAbs(kPosix, c.in), c.posix);
    EXPECT_EQ(IsAbs(kWindows, c.in), c.windows);
  }
}

TEST(PathTest, AbsCleansAbsolutePaths) {
  const Case posix[] = {{"/a/./b/../c/", "/a/c"}, {"/", "/"}, {"//x/..", "/"}};
  for (const auto& c : posix) {
    SCOPED_TRACE(c.in);
    auto got = Abs(kPosix, c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  const Case windows[] = {
      {"C:/x/../y/", R"(C:\y)"},
      {R"(c:\)", R"(c:\)"},
      {R"(\\host\share\..\x)", R"(\\host\share\x)"},
      {"//host/share", R"(\\host\share)"},
  };
  for (const auto& c : windows) {
    SCOPED_TRACE(c.in);
    auto got = Abs(kWindows, c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PathTest, AbsJoinsRelativePathsToTheWorkingDirectory) {
  const PathStyle native = NativePathStyle();
  const std::string wd = std::filesystem::current_path().string();
  for (std::string_view in : {"", ".", "a", "a/./b/..", ".."}) {
    SCOPED_TRACE(in);
    auto got = Abs(native, in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, Join(native, wd, in));
    EXPECT_TRUE(IsAbs(native, *got));
  }
}

TEST(PathTest, AbsRejectsRelativeForeignPaths) {
  const PathStyle foreign = NativePathStyle() == kPosix ? kWindows : kPosix;
  const std::string_view inputs[] = {"", "a", R"(a\b)", "C:x", R"(\x)", "x/y"};
  for (std::string_view in : inputs) {
    SCOPED_TRACE(in);
    auto got = Abs(foreign, in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "cannot make " + base::Quote(in) + " absolute on this system");
  }
}

}  // namespace
}  // namespace trawld::platform
