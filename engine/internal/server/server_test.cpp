#include "server/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace trawld::server {
namespace {

namespace fs = std::filesystem;

// A service run in-process over pipes, for what only a test can arrange
// (here: a pressure probe that always reports a busy machine).
class InProcess {
 public:
  explicit InProcess(Options opt, std::function<pressureInput()> probe) {
    EXPECT_EQ(pipe(in_), 0);
    EXPECT_EQ(pipe(out_), 0);
    opt.Log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMu_);
      log_.push_back(line);
    };
    srv_ = Server::New(std::move(opt));
    srv_->setPressureProbe(std::move(probe));
    runner_ = std::thread([this] { (void)srv_->Run(base::Context::Background(), in_[0], out_[1]); });
  }
  ~InProcess() {
    close(in_[1]);
    runner_.join();
    close(in_[0]);
    close(out_[0]);
    close(out_[1]);
  }
  void send(const std::string& s) { ASSERT_EQ(write(in_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // The next line that is not an event.
  nlohmann::json response() {
    for (;;) {
      const std::string l = line();
      if (l.empty()) return nullptr;
      if (!l.starts_with("{\"event\":")) return nlohmann::json::parse(l);
    }
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(logMu_);
    return log_;
  }

 private:
  std::string line() {
    std::string out;
    for (;;) {
      struct pollfd p = {out_[0], POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return "";
      char c;
      if (read(out_[0], &c, 1) != 1) return "";
      if (c == '\n') return out;
      out.push_back(c);
    }
  }
  int in_[2], out_[2];
  std::unique_ptr<Server> srv_;
  std::thread runner_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST(PressureGateTest, ABusyMachineSkipsRefreshRounds) {
  testutil::TempDir tmp("srv");
  fs::create_directories(tmp.path("small"));
  fs::create_directories(tmp.path("big/sub"));
  Options opt;
  opt.StateDir = tmp.path("state");
  opt.Roots = {tmp.path("small"), tmp.path("big")};
  opt.Watch = true;
  opt.WatchMaxDirs = 2;  // big/sub stays unwatched: the refresh must cover it
  opt.RefreshInterval = base::kSecond;
  opt.UnwatchedRefreshInterval = base::kSecond;
  opt.Version = "test";
  InProcess s(opt, [] {
    pressureInput in;
    in.load = 100;
    in.loadOK = true;
    in.cpuCores = 1;
    return in;
  });
  nlohmann::json st;
  for (int i = 0; i < 100; ++i) {
    s.send(R"({"id":1,"method":"status"})" "\n");
    st = s.response()["result"];
    if (st["refreshSkippedByPressure"].get<int64_t>() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(st["refreshSkippedByPressure"].get<int64_t>(), 2);
  EXPECT_EQ(st["refreshRounds"], 0);
  EXPECT_EQ(st["refreshMode"], "pressure");
  EXPECT_EQ(st["refreshReason"], "system pressure: load 100.00 over 0.80 (0.8 x 1 cpus)");
  EXPECT_EQ(st["refreshFallback"], true);
  // Retries follow a quarter of the cadence, at least a second, no jitter.
  EXPECT_EQ(st["refreshBackoffMs"], 1000);
  s.send(R"({"id":2,"method":"shutdown"})" "\n");
  EXPECT_EQ(s.response()["result"]["ok"], true);
  bool skippedLine = false;
  for (const std::string& l : s.log()) {
    skippedLine = skippedLine || l == "locator: periodic refresh skipped: system pressure: load 100.00 over 0.80 "
                                      "(0.8 x 1 cpus)";
  }
  EXPECT_TRUE(skippedLine);
}

}  // namespace
}  // namespace trawld::server
