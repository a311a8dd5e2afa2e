#include "platform/file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/fileinfo.h"
#include "special_files.h"
#include "temp_dir.h"

namespace trawld::platform {
namespace {

using testutil::MakeSpecial;
using testutil::SpecialKind;
using namespace std::chrono_literals;

#ifdef _WIN32
const std::string kNoSuchFile = ErrnoText(2);  // ERROR_FILE_NOT_FOUND
#else
const std::string kNoSuchFile = "no such file or directory";
#endif

std::filesystem::path fsPath(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }

std::string contentOf(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  std::string path(const std::string& name) const { return tmp_.path(name); }

  testutil::TempDir tmp_{"file"};
};

TEST_F(FileTest, OpenRegularTakesRegularFilesOnly) {
  enum Want { kOpens, kMissing, kRefused };
  const std::string target = path("target");
  std::ofstream(target) << "content";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    Want want;
  } cases[] = {
      {"regular file", [](const std::string& p) { std::ofstream(p) << "content"; }, kOpens},
      {"nothing", [](const std::string&) {}, kMissing},
      {"directory", [](const std::string& p) { ASSERT_TRUE(MakeSpecial(p, SpecialKind::Directory)); }, kRefused},
  // Windows: devices and pipes in WindowsTest.OpenRegularRefusesDevicesAndPipes,
  // links in WindowsTest.ReparsePoints.
#ifndef _WIN32
      {"link to a regular file", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }, kOpens},
      {"dangling link", [&](const std::string& p) { ASSERT_EQ(symlink(path("gone").c_str(), p.c_str()), 0); }, kMissing},
      {"fifo", [](const std::string& p) { ASSERT_TRUE(MakeSpecial(p, SpecialKind::Fifo)); }, kRefused},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_TRUE(MakeSpecial(p, SpecialKind::DevZeroLink)); }, kRefused},
      {"link to a directory", [&](const std::string& p) { ASSERT_EQ(symlink(tmp_.dir().c_str(), p.c_str()), 0); }, kRefused},
#endif
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path("case" + std::to_string(i++));
    c.make(p);
    base::Result<File> f = base::Error::New("not run");
    EXPECT_TRUE(testutil::FinishesWithin(
        5s, [&] { f = OpenRegular(p); }, [&] { testutil::ReleaseFifo(p); }));
    switch (c.want) {
      case kOpens: {
        ASSERT_TRUE(f.has_value()) << f.error().message();
        EXPECT_EQ(f->path(), p);
        EXPECT_EQ(*f->Size(), 7);
        char buf[16];
        EXPECT_EQ(*f->Read(buf, sizeof(buf)), 7u);
        EXPECT_EQ(std::string(buf, 7), "content");
        EXPECT_EQ(*f->Read(buf, sizeof(buf)), 0u);
        EXPECT_TRUE(f->Close().ok());
        EXPECT_FALSE(f->IsOpen());
        break;
      }
      case kMissing:
        ASSERT_FALSE(f.has_value());
        EXPECT_TRUE(IsNotExist(f.error()));
        EXPECT_EQ(f.error().message(), "open " + p + ": " + kNoSuchFile);
        break;
      case kRefused:
        ASSERT_FALSE(f.has_value());
        EXPECT_TRUE(f.error().Is(kErrNotRegular));
        EXPECT_FALSE(IsNotExist(f.error()));
        EXPECT_EQ(f.error().message(), "open " + p + ": not a regular file");
        break;
    }
  }
}

TEST_F(FileTest, CreateReplacingStartsAFreshFile) {
  const std::string target = path("target");
  std::ofstream(target) << "keep";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"an old file", [](const std::string& p) { std::ofstream(p) << "a longer old content"; }},
#ifndef _WIN32
      {"fifo", [](const std::string& p) { ASSERT_TRUE(MakeSpecial(p, SpecialKind::Fifo)); }},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_TRUE(MakeSpecial(p, SpecialKind::DevZeroLink)); }},
      {"link to a file", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }},
#endif
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path("case" + std::to_string(i++) + ".tmp");
    c.make(p);
    base::Result<File> f = base::Error::New("not run");
    EXPECT_TRUE(testutil::FinishesWithin(
        5s, [&] { f = CreateReplacing(p); }, [&] { testutil::ReleaseFifo(p); }));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_TRUE(f->Write("new", 3).ok());
    EXPECT_TRUE(f->Close().ok());
#ifdef _WIN32
    auto st = Lstat(p);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(st->mode, 0666u);  // a plain, writable file
#else
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));
#endif
    EXPECT_EQ(contentOf(p), "new");
  }
  EXPECT_EQ(contentOf(target), "keep");

  // A directory is not cleared away.
  const std::string dir = path("dir.tmp");
  ASSERT_TRUE(MakeSpecial(dir, SpecialKind::Directory));
  base::Result<File> f = CreateReplacing(dir);
  ASSERT_FALSE(f.has_value());
#ifdef _WIN32
  EXPECT_EQ(f.error().message(), "remove " + dir + ": " + ErrnoText(5));  // ERROR_ACCESS_DENIED
#else
  EXPECT_EQ(f.error().message(), "remove " + dir + ": is a directory");
#endif
  EXPECT_TRUE(Stat(dir)->IsDir());
}

TEST_F(FileTest, RenameAndReadLimits) {
  const std::string from = path("from"), to = path("to");
  std::ofstream(from) << "12345";
  std::ofstream(to) << "old";
  ASSERT_TRUE(Rename(from, to).ok());
  EXPECT_EQ(*ReadFile(to), "12345");
  EXPECT_TRUE(IsNotExist(ReadFile(from).error()));
  base::Error err = Rename(from, to);
  EXPECT_EQ(err.message(), "rename " + from + " " + to + ": " + kNoSuchFile);
  EXPECT_TRUE(IsNotExist(err));

  EXPECT_EQ(*ReadFile(to, 5), "12345");
  base::Result<std::string> big = ReadFile(to, 4);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(kErrFileTooLarge));
  EXPECT_EQ(big.error().message(), "read " + to + ": file too large");
}

TEST_F(FileTest, ReadFileRefusesWhatIsNotARegularFile) {
  for (const SpecialKind kind : testutil::kSpecialKinds) {
    SCOPED_TRACE(testutil::SpecialName(kind));
    const std::string p = path("meta.json");
    ASSERT_TRUE(testutil::MakeSpecial(p, kind));
    base::Result<std::string> got = std::string();
    // A limit keeps the endless device from filling the memory if it is read.
    EXPECT_TRUE(testutil::FinishesWithin(
        5s, [&] { got = ReadFile(p, 1 << 20); }, [&] { testutil::ReleaseFifo(p); }));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "open " + p + ": not a regular file");
    EXPECT_FALSE(IsNotExist(got.error()));
  }
}

TEST_F(FileTest, WriteFileAtomicReplacesWhateverHoldsTheTemporaryName) {
#ifdef _WIN32
  GTEST_SKIP() << "no FIFO or link to a device can sit at a file name on Windows";
#else
  const std::string p = path("meta.json");
  for (const SpecialKind kind : {SpecialKind::Fifo, SpecialKind::DevZeroLink}) {
    SCOPED_TRACE(testutil::SpecialName(kind));
    ASSERT_TRUE(testutil::MakeSpecial(p + ".tmp", kind));
    base::Error err;
    EXPECT_TRUE(testutil::FinishesWithin(
        5s, [&] { err = WriteFileAtomic(p, "new"); }, [&] { testutil::ReleaseFifo(p + ".tmp"); }));
    EXPECT_TRUE(err.ok()) << err.message();
    // A new file, not the pipe or link moved over the name.
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(contentOf(p), "new");
    EXPECT_FALSE(Lstat(p + ".tmp").has_value());
  }
#endif
}

}  // namespace
}  // namespace trawld::platform
