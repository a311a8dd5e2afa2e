#include "platform/lock.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/file.h"
#include "platform/fileinfo.h"
#include "special_files.h"
#include "temp_dir.h"

namespace trawld::platform {
namespace {

#ifdef _WIN32
constexpr bool kDirectoryOpens = true;
const std::string kNoSuchPath = ErrnoText(3);  // ERROR_PATH_NOT_FOUND
#else
constexpr bool kDirectoryOpens = false;
const std::string kNoSuchPath = "no such file or directory";
#endif

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LockTest, OneHolderAtATime) {
  testutil::TempDir tmp("lock");
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("index.lock");

  base::Result<FileLock> first = LockFile(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->Held());
#ifdef _WIN32
  auto st = Stat(path);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->mode, 0666u);  // a plain, writable file
#else
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));
#endif

  // The content can be replaced, and read by others meanwhile.
  ASSERT_TRUE(first->SetContent("a longer text").ok());
  ASSERT_TRUE(first->SetContent("1234").ok());
  EXPECT_EQ(contentOf(path), "1234");

  // Each LockFile is a holder of its own, in this process too.
  base::Result<FileLock> second = LockFile(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(kErrLocked));
  EXPECT_EQ(second.error().message(), "lock " + path + ": locked by another process");

  // Moving keeps the lock; releasing frees it and leaves the file.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(moved.Held());
  EXPECT_FALSE(LockFile(path).has_value());
  moved.Release();
  EXPECT_FALSE(moved.Held());
  EXPECT_EQ(contentOf(path), "1234");
  base::Result<FileLock> third = LockFile(path);
  EXPECT_TRUE(third.has_value()) << third.error().message();
}

TEST(LockTest, RefusesWhatIsNotARegularFile) {
  testutil::TempDir tmp("lock");
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("index.lock");
  for (const testutil::SpecialKind kind : testutil::kSpecialKinds) {
    SCOPED_TRACE(testutil::SpecialName(kind));
    ASSERT_TRUE(testutil::MakeSpecial(path, kind));
    base::Result<FileLock> lock = base::Error::New("not run");
    EXPECT_TRUE(testutil::FinishesWithin(
        std::chrono::seconds(5), [&] { lock = LockFile(path); }, [&] { testutil::ReleaseFifo(path); }));
    ASSERT_FALSE(lock.has_value());
    // A directory cannot be opened for writing at all (Linux; Windows opens
    // it and then refuses it by what it is).
    if (kind == testutil::SpecialKind::Directory && !kDirectoryOpens) {
      EXPECT_EQ(lock.error().message(), "open " + path + ": is a directory");
    } else {
      EXPECT_TRUE(lock.error().Is(kErrNotRegular));
      EXPECT_EQ(lock.error().message(), "open " + path + ": not a regular file");
    }
  }
  base::Result<FileLock> missingDir = LockFile(tmp.path("missing/index.lock"));
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_EQ(missingDir.error().message(), "open " + tmp.path("missing/index.lock") + ": " + kNoSuchPath);
  EXPECT_TRUE(IsNotExist(missingDir.error()));
}

}  // namespace
}  // namespace trawld::platform
