#include "usnstate/state.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fileinfo.h"

#include "special_files.h"
#include "temp_dir.h"

namespace trawld::usnstate {
namespace {

namespace fs = std::filesystem;

class USNStateTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<scan::USNState> sorted(std::vector<scan::USNState> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.Volume < b.Volume; });
    return v;
  }
  testutil::TempDir tmp_{"usnstate"};
  const std::string dir_ = tmp_.dir();
};

TEST_F(USNStateTest, PathJoinsFileName) {
  EXPECT_EQ(Path("/var/state"), testutil::NativePath("/var/state/usn-state.json"));
  EXPECT_EQ(Path("/var/state/"), testutil::NativePath("/var/state/usn-state.json"));
}

TEST_F(USNStateTest, SaveKeepsOtherVolumesAndReplacesItsOwn) {
  ASSERT_TRUE(Save(dir_, "D:", 7, 100, {"D:\\data"}).ok());
  ASSERT_TRUE(Save(dir_, "C:", 9, 200, {"C:\\Users", "C:\\<x>&"}).ok());
  EXPECT_EQ(readAll(Path(dir_)),
            R"({"volumes":{"C:":{"volume":"C:","journalId":9,"nextUsn":200,"roots":["C:\\Users","C:\\\u003cx\u003e\u0026"]},)"
            R"("D:":{"volume":"D:","journalId":7,"nextUsn":100,"roots":["D:\\data"]}}})");
  EXPECT_EQ(sorted(Load(dir_)), (std::vector<scan::USNState>{{"C:", 9, 200, {"C:\\Users", "C:\\<x>&"}},
                                                            {"D:", 7, 100, {"D:\\data"}}}));

  ASSERT_TRUE(Save(dir_, "C:", 10, 300, {}).ok());
  EXPECT_EQ(sorted(Load(dir_)),
            (std::vector<scan::USNState>{{"C:", 10, 300, {}}, {"D:", 7, 100, {"D:\\data"}}}));
  EXPECT_EQ(readAll(Path(dir_)),
            R"({"volumes":{"C:":{"volume":"C:","journalId":10,"nextUsn":300,"roots":[]},)"
            R"("D:":{"volume":"D:","journalId":7,"nextUsn":100,"roots":["D:\\data"]}}})");
  EXPECT_FALSE(fs::exists(Path(dir_) + ".tmp"));
}

TEST_F(USNStateTest, SaveCreatesMissingDirectories) {
  const std::string nested = tmp_.path("a/b");
  ASSERT_TRUE(Save(nested, "C:", 1, 2, {"C:\\"}).ok());
  EXPECT_EQ(Load(nested).size(), 1u);
  EXPECT_TRUE(fs::is_directory(tmp_.path("a")));
}

TEST_F(USNStateTest, SavedFilesAndDirectoriesHaveTheUsualPermissions) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX permission bits; Windows has access control lists instead";
#else
  const std::string nested = dir_ + "/a/b";
  ASSERT_TRUE(Save(dir_, "C:", 9, 200, {"C:\\Users"}).ok());
  ASSERT_TRUE(Save(nested, "C:", 1, 2, {"C:\\"}).ok());
  struct stat st;
  ASSERT_EQ(stat(Path(dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
}

TEST_F(USNStateTest, LoadDropsUnusableEntries) {
  {
    std::ofstream out(Path(dir_), std::ios::binary);
    out << R"({"Volumes":{)"
           R"("C:":{"volume":"C:","journalId":1,"nextUsn":0,"roots":["C:\\"]},)"
           R"("x":{"volume":"","journalId":1,"nextUsn":5},)"
           R"("E:":{"VOLUME":"E:","journalID":3,"nextUSN":8,"roots":null,"other":true}}})";
  }
  EXPECT_EQ(Load(dir_), (std::vector<scan::USNState>{{"E:", 3, 8, {}}}));
}

TEST_F(USNStateTest, UndecodableFileCountsAsEmpty) {
  {
    std::ofstream out(Path(dir_), std::ios::binary);
    out << "{not json";
  }
  EXPECT_TRUE(Load(dir_).empty());
  ASSERT_TRUE(Save(dir_, "C:", 1, 2, {}).ok());
  EXPECT_EQ(Load(dir_), (std::vector<scan::USNState>{{"C:", 1, 2, {}}}));
}

class USNStateSpecialFileTest : public USNStateTest, public testing::WithParamInterface<testutil::SpecialKind> {};

TEST_P(USNStateSpecialFileTest, OnlyARegularFileIsRead) {
  const testutil::SpecialKind kind = GetParam();
  if (const char* why = testutil::WhyNoSpecial(kind)) GTEST_SKIP() << why;
  ASSERT_TRUE(testutil::MakeSpecial(Path(dir_), kind));
  std::vector<scan::USNState> got{{"X:", 1, 1, {}}};
  EXPECT_TRUE(testutil::FinishesWithin(
      std::chrono::seconds(5), [&] { got = Load(dir_); }, [&] { testutil::ReleaseFifo(Path(dir_)); }));
  EXPECT_TRUE(got.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, USNStateSpecialFileTest, testing::ValuesIn(testutil::kSpecialKinds),
                         [](const testing::TestParamInfo<testutil::SpecialKind>& info) {
                           return testutil::SpecialTestName(info.param);
                         });

TEST_F(USNStateTest, OnlyAFileOfBoundedSizeIsRead) {
  ASSERT_TRUE(Save(dir_, "C:", 1, 2, {}).ok());
  const std::string text = readAll(Path(dir_));
  std::ofstream(Path(dir_), std::ios::binary) << text << std::string(kMaxFileBytes - text.size(), ' ');
  EXPECT_EQ(Load(dir_).size(), 1u);
  std::ofstream(Path(dir_), std::ios::app) << ' ';
  EXPECT_TRUE(Load(dir_).empty());
}

TEST_F(USNStateTest, EmptyDirOrVolumeDoesNothing) {
  EXPECT_TRUE(Save("", "C:", 1, 2, {}).ok());
  EXPECT_TRUE(Save(dir_, "", 1, 2, {}).ok());
  EXPECT_FALSE(fs::exists(Path(dir_)));
  EXPECT_TRUE(Load("").empty());
  EXPECT_TRUE(Load(dir_).empty());
  EXPECT_TRUE(Clear("").ok());
}

TEST_F(USNStateTest, ClearRemovesTheFile) {
  EXPECT_TRUE(Clear(dir_).ok());  // missing file
  ASSERT_TRUE(Save(dir_, "C:", 1, 2, {}).ok());
  ASSERT_TRUE(Clear(dir_).ok());
  EXPECT_FALSE(fs::exists(Path(dir_)));
  EXPECT_TRUE(Load(dir_).empty());
}

TEST_F(USNStateTest, SaveErrorsNameTheFile) {
  // A plain file where the directory should be.
  const std::string blocker = tmp_.path("file");
  { std::ofstream out(blocker); }
  base::Error err = Save(tmp_.path("file/sub"), "C:", 1, 2, {});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find(blocker), std::string::npos) << err.message();
}

TEST_F(USNStateTest, ConcurrentSavesAllSurvive) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([this, i] {
      const std::string volume(1, static_cast<char>('C' + i));
      for (int round = 1; round <= 5; round++) {
        EXPECT_TRUE(Save(dir_, volume + ":", static_cast<uint64_t>(i), round, {volume + ":\\"}).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto got = sorted(Load(dir_));
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(got[i].Volume, std::string(1, static_cast<char>('C' + i)) + ":");
    EXPECT_EQ(got[i].NextUSN, 5);
  }
}

}  // namespace
}  // namespace trawld::usnstate
