// A service run in-process over pipes, for the tests of what only a test
// can arrange (a pressure probe, a simulated volume): requests go in as
// lines, answers come back with the events met on the way and the log
// lines kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/fdio.h"
#include "fd_pipe.h"
#include "server/server.h"

namespace trawld::server {

class InProcess {
 public:
  // With `probe`, the service judges the machine's load by it; with
  // `maxYield`, a busy machine holds rounds off that long at most.
  explicit InProcess(Options opt, std::function<pressureInput()> probe = nullptr, int64_t maxYield = 0) {
    EXPECT_TRUE(testutil::MakePipe(in_));
    EXPECT_TRUE(testutil::MakePipe(out_));
    opt.Log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back(line);
    };
    srv_ = Server::New(std::move(opt));
    if (probe) srv_->setPressureProbe(std::move(probe));
    if (maxYield > 0) srv_->setPressureMaxYield(maxYield, maxYield);
    runner_ = std::thread([this] { (void)srv_->Run(base::Context::Background(), in_[0], out_[1]); });
  }
  ~InProcess() {
    testutil::CloseFD(in_[1]);
    runner_.join();
    testutil::CloseFD(in_[0]);
    testutil::CloseFD(out_[0]);
    testutil::CloseFD(out_[1]);
  }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  void send(const std::string& s) { ASSERT_TRUE(base::WriteAllFD(in_[1], s.data(), s.size())); }
  // The next line that is not an event, or null when none comes; events
  // met on the way are kept.
  nlohmann::json response() {
    for (;;) {
      const std::string l = line();
      if (l.empty()) return nullptr;
      nlohmann::json j = nlohmann::json::parse(l);
      if (!j.contains("event")) return j;
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(j));
    }
  }
  // The result of one call, or null.
  nlohmann::json call(const std::string& method, const std::string& params = "{}") {
    send(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}\n");
    const nlohmann::json r = response();
    return r.is_null() ? r : r["result"];
  }
  nlohmann::json status() { return call("status"); }
  // How many entries a search finds, or -1 without an answer.
  int64_t searchTotal(const std::string& query) {
    const nlohmann::json r = call("search", R"({"query":")" + query + R"("})");
    return r.is_null() ? -1 : r["total"].get<int64_t>();
  }
  // Polls until `pred` holds, for up to 10 s.
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // The messages of the warning events written so far.
  std::vector<std::string> warnings() {
    (void)call("ping");  // reads the events written before its answer
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e["event"] == "warning") out.push_back(e["params"]["message"]);
    }
    return out;
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // Whether a log line holds `text`.
  bool logged(const std::string& text) {
    for (const std::string& l : log()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string line() {
    std::string out;
    for (;;) {
      // A resume reads the whole pending journal before its first answer.
      if (!testutil::WaitReadable(out_[0], 60000)) return "";
      char c;
      std::string err;
      if (base::ReadFD(out_[0], &c, 1, &err) != 1) return "";
      if (c == '\n') return out;
      out.push_back(c);
    }
  }

  int in_[2], out_[2];
  std::unique_ptr<Server> srv_;
  std::thread runner_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<nlohmann::json> events_;
};

}  // namespace trawld::server
