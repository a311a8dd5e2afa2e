#include "platform/fileinfo.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "temp_dir.h"

namespace trawld::platform {
namespace {

class FileInfoTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  void writeFile(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(content.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  testutil::TempDir tmp_{"fileinfo"};
  const std::string dir_ = tmp_.dir();
};

TEST_F(FileInfoTest, ModeWordSizeAndTime) {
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
}

TEST_F(FileInfoTest, ErrorsCarryTheSystemCode) {
  const std::string missing = dir_ + "/missing";
  auto r = Lstat(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lstat " + missing + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_TRUE(IsNotExist(base::Error::Wrap("load", r.error())));
  EXPECT_FALSE(IsNotExist(base::Error::New("no such file or directory")));

  writeFile("plain", "", 0644);
  auto notDir = ReadDir(dir_ + "/plain");
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().code(), ENOTDIR);
  EXPECT_EQ(notDir.error().message(), "open " + dir_ + "/plain: not a directory");
}

TEST_F(FileInfoTest, ReadDirSortsByBytesWithTypes) {
  writeFile("b", "", 0644);
  writeFile("B", "", 0644);
  writeFile("a.txt", "", 0644);
  writeFile("\xC3\xA9", "", 0644);
  ASSERT_EQ(mkdir((dir_ + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("dir", (dir_ + "/ln").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0644), 0);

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
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a.txt", "b", "dir", "ln", "pipe", "\xC3\xA9"}));
}

TEST_F(FileInfoTest, AtomicWritesAndDirectories) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep).ok());
  ASSERT_TRUE(MkdirAll(deep + "/").ok());  // existing: no error
  auto st = Stat(deep);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->mode & kModePerm, 0755u & ~static_cast<uint32_t>(umask(022) & 0777));

  const std::string file = deep + "/f.json";
  ASSERT_TRUE(WriteFileAtomic(file, "one").ok());
  ASSERT_TRUE(WriteFileAtomic(file, "two").ok());
  EXPECT_EQ(*ReadFile(file), "two");
  EXPECT_FALSE(Lstat(file + ".tmp").has_value());

  // A failed write leaves the old file and no temporary behind.
  ASSERT_EQ(mkdir((file + ".tmp").c_str(), 0755), 0);  // the temporary name is taken by a directory
  EXPECT_FALSE(WriteFileAtomic(file, "three").ok());
  EXPECT_EQ(*ReadFile(file), "two");
  ASSERT_EQ(rmdir((file + ".tmp").c_str()), 0);

  EXPECT_TRUE(ReadFile(file, 3).has_value());
  EXPECT_TRUE(ReadFile(file, 2).error().Is(kErrFileTooLarge));

  EXPECT_FALSE(MkdirAll(file + "/x").ok());  // below a regular file
  EXPECT_TRUE(RemoveFile(file).ok());
  EXPECT_TRUE(RemoveFile(file).ok());  // already gone: no error
  EXPECT_TRUE(IsNotExist(ReadFile(file).error()));
}

}  // namespace
}  // namespace trawld::platform
