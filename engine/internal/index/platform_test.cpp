/*
 * Checks the path helpers for Windows and POSIX rules alike on whatever host runs the tests, since
 * the style is passed as an argument. Fixed tables pin down edge cases such as drive roots, UNC
 * shares and names without an extension. Two randomized tests build paths from small fragments and
 * compare the quick helpers with the slower platform functions, which serve as the reference.
 * Their generators have fixed seeds, so a failing path comes up again on the next run.
 */
#include "index/platform.h"

#include <gtest/gtest.h>

#include <random>

namespace trawld::index {
namespace {

constexpr PathStyle kWin = PathStyle::Windows;
constexpr PathStyle kPosix = PathStyle::Posix;

TEST(IndexPlatformTest, CleanPath) {
  struct Case {
    PathStyle style;
    std::string in, want;
  };
  // Roots keep their final separator while other paths lose it: "C:\data\" becomes "C:\data", but
  // a bare "C:" gains a backslash and the share root "\\host\share\" keeps one. The case of the
  // drive letter is left alone. Under POSIX rules a backslash is an ordinary name byte, so "a\b"
  // comes back unchanged.
  const Case cases[] = {
      {kWin, "c:/Users//me/./x/..", "c:\\Users\\me"},
      {kWin, "C:", "C:\\"},
      {kWin, "", ""},
      {kWin, "C:\\data\\", "C:\\data"},
      {kWin, "\\\\host\\share\\x\\..", "\\\\host\\share\\"},
      {kPosix, "", ""},
      {kPosix, "/", "/"},
      {kPosix, "//usr///share/./x/../", "/usr/share"},
      {kPosix, "/..", "/"},
      {kPosix, "a\\b", "a\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.style, c.in), c.want) << c.in;
}

// Whatever the fast check calls clean must come out of cleaning unchanged.
TEST(IndexPlatformTest, FastCleanCheckAgreesWithCleaning) {
  // The pieces are joined with nothing between them, so neighbours can merge into names such as
  // "a.." or "C:a" as well as forming real separators and dot elements.
  const char* const parts[] = {"/", "\\", "a", "b", ".", "..", "C:", "x.y", ":", "\xC3\xA9"};
  std::mt19937 rng(5);
  int clean = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string p;
    const int n = 1 + static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) p += parts[rng() % 10];
    for (const PathStyle style : {kWin, kPosix}) {
      // Only a positive answer is tested. A check that is too cautious and refuses a clean path
      // costs nothing here.
      if (!isCleanFast(style, p)) continue;
      ++clean;
      // A fatal assertion ends the test at the first bad path instead of reporting thousands of
      // them.
      ASSERT_EQ(platform::CleanPath(style, p), p) << p;
    }
  }
  // Guards against an empty pass: if isCleanFast refused everything, the loop above would compare
  // nothing.
  EXPECT_GT(clean, 1000);
  EXPECT_TRUE(isCleanFast(kPosix, "/usr/share/doc"));
  EXPECT_TRUE(isCleanFast(kWin, "C:\\Users\\me"));
  EXPECT_TRUE(isCleanFast(kWin, "C:\\"));
  EXPECT_FALSE(isCleanFast(kWin, "C:/Users"));
  EXPECT_FALSE(isCleanFast(kPosix, "/usr/"));
  EXPECT_FALSE(isCleanFast(kPosix, "/a/./b"));
}

// The quick directory cut must give what platform::Dir gives for every
// clean path, drive, Posix, UNC or relative.
TEST(IndexPlatformTest, CleanDirAgreesWithDir) {
  const char* const parts[] = {"/", "\\", "a", "b", ".", "..", "C:", "x.y", "\\\\srv\\share", "\xC3\xA9"};
  std::mt19937 rng(9);
  for (int i = 0; i < 100000; ++i) {
    std::string p;
    const int n = 1 + static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) p += parts[rng() % 10];
    for (const PathStyle style : {kWin, kPosix}) {
      // The raw text is cleaned first because cleanDir is compared with Dir on cleaned input only.
      const std::string c = platform::CleanPath(style, p);
      // A new buffer for each call, so no result can lean on bytes left by an earlier path.
      std::string buf;
      ASSERT_EQ(cleanDir(style, c, &buf), platform::Dir(style, c)) << c;
    }
  }
}

TEST(IndexPlatformTest, CleanElement) {
  EXPECT_TRUE(isCleanElement(kWin, "a.txt"));
  EXPECT_TRUE(isCleanElement(kPosix, "a\\b"));
  EXPECT_TRUE(isCleanElement(kWin, "..."));
  for (const char* bad : {"", ".", "..", "a\\b", "a/b"}) EXPECT_FALSE(isCleanElement(kWin, bad)) << bad;
  // The backslash name is absent from this list because POSIX accepts it as one element.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(isCleanElement(kPosix, bad)) << bad;
}

TEST(IndexPlatformTest, ExtOf) {
  // A dot that starts or ends the name gives no extension, and of several dots the last one
  // counts. The length limit lies between 16 letters, which are returned, and 17, which give an
  // empty result. The "\xFF" "A" literals are split because a hex escape would otherwise swallow
  // the following A.
  const std::pair<std::string, std::string> cases[] = {
      {"Report.PDF", "pdf"},
      {"a.TXT", "txt"},
      {"archive.tar.gz", "gz"},
      {".gitignore", ""},
      {".profile", ""},
      {"notes.", ""},
      {"x.", ""},
      {"noext", ""},
      {"a." + std::string(16, 'X'), std::string(16, 'x')},
      {"a." + std::string(17, 'x'), ""},
      {"photo.J\xC3\x89G", "j\xC3\xA9g"},  // non-ASCII letters lower-cased too
      {"bin.\xFF" "A", "\xFF" "a"},          // invalid bytes stay
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(extOf(name), want) << name;
}

TEST(IndexPlatformTest, FlagsAndModes) {
  EXPECT_EQ(flagsFor(0444), FlagReadOnly);
  // 0555 has no write bits either, yet a directory is not reported as read-only.
  EXPECT_EQ(flagsFor(kModeDir | 0555), FlagDir);
  EXPECT_EQ(flagsFor(0644), 0);
  EXPECT_EQ(flagsFor(kModeSymlink | 0777), FlagSymlink);
  EXPECT_EQ(flagsFor(kModeSymlink | 0444), FlagSymlink | FlagReadOnly);
  EXPECT_EQ(modeFromFlags(FlagReadOnly), 0444u);
  EXPECT_EQ(modeFromFlags(0), 0644u);
  // The low bits 0x1ED are octal 0755; the 0x1FF below is 0777.
  EXPECT_EQ(modeFromFlags(FlagDir), 0x800001EDu);
  EXPECT_EQ(modeFromFlags(FlagSymlink), 0x080001FFu);
  EXPECT_EQ(modeFromFlags(FlagDir | FlagSymlink), 0x080001FFu);  // the link wins
  // Each of these sets survives the trip to a mode and back. A directory combined with a symlink
  // could not, since it returns as a symlink alone.
  for (const Flags f : {Flags{0}, FlagDir, FlagSymlink, FlagReadOnly, Flags(FlagSymlink | FlagReadOnly)}) {
    EXPECT_EQ(flagsFor(modeFromFlags(f)), f) << int(f);
  }
}

TEST(IndexPlatformTest, Comparisons) {
  EXPECT_TRUE(pathsEqual(kWin, "C:\\Users\\Me", "c:\\users\\ME"));
  EXPECT_TRUE(pathsEqual(kWin, "C:\\CAF\xC3\x89", "c:\\caf\xC3\xA9"));
  EXPECT_FALSE(pathsEqual(kPosix, "/home/README", "/home/readme"));
  EXPECT_TRUE(pathsEqual(kPosix, "/home/README", "/home/README"));

  EXPECT_TRUE(pathsHavePrefix(kWin, "C:\\Data\\x", "c:\\data\\"));
  EXPECT_FALSE(pathsHavePrefix(kPosix, "/Data/x", "/data/"));
  // The path is shorter than the prefix here.
  EXPECT_FALSE(pathsHavePrefix(kPosix, "/d", "/data"));

  // The root is passed twice, plain and with its separator: the first form matches the root
  // itself, the second what lies below it. That keeps "C:\database" out of "C:\data". For a root
  // such as "C:\" both forms are the same text.
  EXPECT_TRUE(pathUnderOrEqual(kWin, "C:\\data", "C:\\data", "C:\\data\\"));
  EXPECT_TRUE(pathUnderOrEqual(kWin, "c:\\DATA\\x", "C:\\data", "C:\\data\\"));
  EXPECT_FALSE(pathUnderOrEqual(kWin, "C:\\database", "C:\\data", "C:\\data\\"));
  EXPECT_TRUE(pathUnderOrEqual(kWin, "C:\\x", "C:\\", "C:\\"));
  EXPECT_TRUE(pathUnderOrEqual(kPosix, "/etc/x", "/", "/"));
  EXPECT_FALSE(pathUnderOrEqual(kPosix, "/Etc/x", "/etc", "/etc/"));

  EXPECT_TRUE(isPathSepByte(kWin, '\\'));
  EXPECT_FALSE(isPathSepByte(kPosix, '\\'));
  // Windows accepts both separators, so the backslash at index 3 wins; for POSIX the last one is
  // the slash at index 1.
  EXPECT_EQ(lastPathSep(kWin, "a/b\\c"), 3u);
  EXPECT_EQ(lastPathSep(kPosix, "a/b\\c"), 1u);
}

TEST(IndexPlatformTest, BaseNameView) {
  struct Case {
    PathStyle style;
    std::string in, want;
  };
  // A root has no last element, so the result is its separator, for a UNC share as well as for a
  // drive.
  const Case cases[] = {
      {kWin, "C:\\", "\\"},           {kWin, "D:\\data", "data"},  {kWin, "C:\\a.b\\file", "file"},
      {kWin, "\\\\host\\share", "\\"}, {kPosix, "/", "/"},          {kPosix, "/etc", "etc"},
      {kPosix, "/a\\b", "a\\b"},      {kPosix, "rel/x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(baseNameView(c.style, c.in), c.want) << c.in;
}

}  // namespace
}  // namespace trawld::index
