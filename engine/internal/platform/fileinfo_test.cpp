#include "platform/fileinfo.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "temp_dir.h"

namespace trawld::platform {
namespace {

#ifdef _WIN32
constexpr int kNotFound = 2;   // ERROR_FILE_NOT_FOUND
constexpr int kNotDir = 267;   // ERROR_DIRECTORY
constexpr char kSep[] = "\\";
#else
constexpr int kNotFound = ENOENT;
constexpr int kNotDir = ENOTDIR;
constexpr char kSep[] = "/";
#endif

std::filesystem::path fsPath(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }

class FileInfoTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  // `mode` is set on Linux; Windows has no permission bits to set.
  void writeFile(const std::string& name, const std::string& content, [[maybe_unused]] unsigned mode) {
    const std::string path = dir_ + kSep + name;
    std::ofstream f(fsPath(path), std::ios::binary);
    ASSERT_TRUE(f.is_open());
    f << content;
    f.close();
#ifndef _WIN32
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
#endif
  }
  void makeDir(const std::string& name) { ASSERT_TRUE(std::filesystem::create_directory(fsPath(dir_ + kSep + name))); }
  testutil::TempDir tmp_{"fileinfo"};
  const std::string dir_ = tmp_.dir();
};

TEST_F(FileInfoTest, ModeWordSizeAndTime) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits, utimensat and symlink(); WindowsTest.ModeWordFromAttributes covers Windows";
#else
  writeFile("file.txt", "hello", 0640);
  const std::string file = dir_ + "/file.txt";
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0750), 0);
  ASSERT_EQ(symlink("file.txt", (dir_ + "/link").c_str()), 0);

  auto f = Lstat(file);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(f->mode, 0640u);
  EXPECT_EQ(f->mtime, 1700000000LL * 1'000'000'000 + 123456789);

  auto d = Lstat(dir_ + "/sub");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->mode, kModeDir | 0750u);
  EXPECT_EQ(d->size, 0);  // directories report no size
  EXPECT_TRUE(d->IsDir());

  auto l = Lstat(dir_ + "/link");
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->IsSymlink());
  EXPECT_FALSE(l->IsDir());
  EXPECT_EQ(l->mode & ~kModePerm, kModeSymlink);

  auto followed = Stat(dir_ + "/link");
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->mode, 0640u);
  EXPECT_EQ(followed->size, 5);
#endif
}

TEST_F(FileInfoTest, ErrorsCarryTheSystemCode) {
  const std::string missing = dir_ + kSep + "missing";
  auto r = Lstat(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), kNotFound);
#ifdef _WIN32
  EXPECT_EQ(r.error().message(), "lstat " + missing + ": " + ErrnoText(kNotFound));
#else
  EXPECT_EQ(r.error().message(), "lstat " + missing + ": no such file or directory");
#endif
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_TRUE(IsNotExist(base::Error::Wrap("load", r.error())));
  EXPECT_FALSE(IsNotExist(base::Error::New("no such file or directory")));

  writeFile("plain", "", 0644);
  const std::string plain = dir_ + kSep + "plain";
  auto notDir = ReadDir(plain);
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().code(), kNotDir);
#ifdef _WIN32
  EXPECT_EQ(notDir.error().message(), "open " + plain + ": " + ErrnoText(kNotDir));
#else
  EXPECT_EQ(notDir.error().message(), "open " + dir_ + "/plain: not a directory");
#endif
  EXPECT_FALSE(IsNotExist(notDir.error()));
}

TEST_F(FileInfoTest, ReadDirSortsByBytesWithTypes) {
  writeFile("B", "", 0644);
  writeFile("a.txt", "", 0644);
  writeFile("\xC3\xA9", "", 0644);
  makeDir("dir");
#ifdef _WIN32
  // Windows names ignore case ("b" would be "B" again); links and pipes
  // have Windows tests of their own.
  writeFile("c", "", 0644);
  const std::vector<std::string> want = {"B", "a.txt", "c", "dir", "\xC3\xA9"};
#else
  writeFile("b", "", 0644);
  ASSERT_EQ(symlink("dir", (dir_ + "/ln").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0644), 0);
  const std::vector<std::string> want = {"B", "a.txt", "b", "dir", "ln", "pipe", "\xC3\xA9"};
#endif

  auto entries = ReadDir(dir_);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    names.push_back(e.name);
    // Some file systems leave the type to lstat; when they report it, it is right.
    if (e.type == EntryType::Unknown) continue;
    const EntryType want = e.name == "dir"    ? EntryType::Dir
                           : e.name == "ln"   ? EntryType::Symlink
                           : e.name == "pipe" ? EntryType::Other
                                              : EntryType::File;
    EXPECT_EQ(e.type, want) << e.name;
  }
  EXPECT_EQ(names, want);
}

TEST_F(FileInfoTest, AtomicWritesAndDirectories) {
  const std::string deep = dir_ + kSep + "a" + kSep + "b" + kSep + "c";
  ASSERT_TRUE(MkdirAll(deep).ok());
  ASSERT_TRUE(MkdirAll(deep + kSep).ok());  // existing: no error
  auto st = Stat(deep);
  ASSERT_TRUE(st.has_value());
#ifdef _WIN32
  EXPECT_EQ(st->mode, kModeDir | 0777u);  // no permission bits to honour
#else
  EXPECT_EQ(st->mode & kModePerm, 0755u & ~static_cast<uint32_t>(umask(022) & 0777));
#endif

  const std::string file = deep + kSep + "f.json";
  ASSERT_TRUE(WriteFileAtomic(file, "one").ok());
  ASSERT_TRUE(WriteFileAtomic(file, "two").ok());
  EXPECT_EQ(*ReadFile(file), "two");
  EXPECT_FALSE(Lstat(file + ".tmp").has_value());

  // A failed write leaves the old file and no temporary behind.
  ASSERT_TRUE(std::filesystem::create_directory(fsPath(file + ".tmp")));  // the temporary name is taken by a directory
  EXPECT_FALSE(WriteFileAtomic(file, "three").ok());
  EXPECT_EQ(*ReadFile(file), "two");
  ASSERT_TRUE(std::filesystem::remove(fsPath(file + ".tmp")));

  EXPECT_TRUE(ReadFile(file, 3).has_value());
  EXPECT_TRUE(ReadFile(file, 2).error().Is(kErrFileTooLarge));

  EXPECT_FALSE(MkdirAll(file + "/x").ok());  // below a regular file
  EXPECT_TRUE(RemoveFile(file).ok());
  EXPECT_TRUE(RemoveFile(file).ok());  // already gone: no error
  EXPECT_TRUE(IsNotExist(ReadFile(file).error()));
}

}  // namespace
}  // namespace trawld::platform
