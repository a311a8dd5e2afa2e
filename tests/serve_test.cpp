// Runs `trawld serve` over pipes and checks the protocol as a host sees it:
// the exact response bytes, events and their order, bad input, start-up
// from a stored index, and saving at shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "error_texts.h"
#include "special_files.h"
#include "temp_dir.h"

namespace trawld {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::Child;
using testutil::RunProcess;

// `s` as a JSON string literal, as the service writes a path (a backslash
// is escaped).
std::string q(const std::string& s) { return json(s).dump(); }

// `s` as Go's %q writes it in messages: quoted, with backslashes, quotes
// and NUL bytes escaped (enough for the paths here).
std::string goQuote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\0') {
      out += "\\x00";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// Under Wine, the watcher hears of changes inside a directory that existed
// before the watch began only once some Wine process has opened or listed
// it; the test lists it, as Windows needs no such help. Nothing to do
// elsewhere.
void listForWine([[maybe_unused]] const std::string& dir) {
#if defined(_WIN32)
  for (const auto& e : fs::directory_iterator(dir)) (void)e;
#endif
}

void makeTree(const std::string& root, int files) {
  fs::create_directories(root + "/sub");
  for (int i = 0; i < files; ++i) std::ofstream(root + "/sub/file" + std::to_string(i) + ".txt") << i;
  std::ofstream(root + "/report.pdf") << "pdf";
}

// One running service.
class Service {
 public:
  explicit Service(std::vector<std::string> args) : child_(argv(std::move(args))) {}

  bool send(const std::string& text) { return child_.Write(text); }

  // The next output line; fails the test when none arrives.
  std::string line() {
    std::string l;
    EXPECT_TRUE(child_.ReadLine(&l)) << "no output line; stderr: " << child_.Err();
    return l;
  }

  // Lines up to and including the next response (a line without "event").
  std::string response(std::vector<std::string>* events = nullptr) {
    for (;;) {
      std::string l;
      if (!child_.ReadLine(&l)) {
        ADD_FAILURE() << "no response; stderr: " << child_.Err();
        return "";
      }
      if (!l.starts_with("{\"event\":")) return l;
      if (events != nullptr) events->push_back(l);
    }
  }

  // The event `name` among `seen` (lines already read), else the next one
  // to arrive: a short rebuild's events may come before its response.
  std::string findEvent(const std::vector<std::string>& seen, const std::string& name) {
    const std::string prefix = "{\"event\":\"" + name + "\"";
    for (const std::string& l : seen) {
      if (l.starts_with(prefix)) return l;
    }
    return waitEvent(name);
  }

  // Skips lines until the event `name` (whose line is returned).
  std::string waitEvent(const std::string& name) {
    const std::string prefix = "{\"event\":\"" + name + "\"";
    for (;;) {
      std::string l;
      if (!child_.ReadLine(&l)) {
        ADD_FAILURE() << "no " << name << " event; stderr: " << child_.Err();
        return "";
      }
      if (l.starts_with(prefix)) return l;
    }
  }

  testutil::ProcessResult finish(const std::string& input = "") { return child_.Finish(input); }
#if !defined(_WIN32)
  void closeOutput() { child_.CloseOutput(); }
#endif
  int64_t pid() const { return child_.pid(); }

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), {TRAWLD_BINARY, "serve"});
    return args;
  }
  Child child_;
};

class ServeTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path("root");
    state_ = tmp_.path("state");
    makeTree(root_, 5);
  }
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--state", state_, "--no-watch", "--root", root_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Starts a service and waits until its initial scan (if any) is over.
  std::unique_ptr<Service> startReady(std::vector<std::string> extra = {}) {
    auto s = std::make_unique<Service>(args(std::move(extra)));
    const std::string ready = s->line();
    EXPECT_TRUE(ready.starts_with("{\"event\":\"ready\",\"params\":{")) << ready;
    if (json::parse(ready)["params"]["scanning"] == true) s->waitEvent("stats");
    return s;
  }

  testutil::TempDir tmp_{"serve"};
  std::string root_, state_;
};

TEST_F(ServeTest, InitialScanEventsInOrder) {
  Service s(args());
  std::vector<json> lines;
  for (;;) {
    lines.push_back(json::parse(s.line()));
    if (lines.back()["event"] == "stats") break;
  }
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0]["event"], "ready");
  EXPECT_EQ(lines[0]["params"]["scanning"], true);
  EXPECT_EQ(lines[0]["params"].size(), 66u);
  EXPECT_EQ(lines[0]["params"]["catchUp"], "");  // a fresh start has nothing to catch up on
  EXPECT_EQ(lines[1], json::parse(R"({"event":"scan","params":{"phase":"start","roots":[)" + q(root_) + R"(]}})"));
  size_t i = 2;
  while (lines[i]["params"]["phase"] == "progress") ++i;
  ASSERT_GT(i, 2u);  // at least the final report
  EXPECT_EQ(lines[i - 1]["params"]["current"], "");
  EXPECT_EQ(lines[i]["params"]["phase"], "done");
  EXPECT_EQ(lines[i]["params"]["entries"], 8);  // root, sub, report.pdf, 5 files
  EXPECT_TRUE(lines[i]["params"].contains("tookMs"));
  EXPECT_EQ(lines[i + 1], json::parse(R"({"event":"scan","params":{"entries":8,"phase":"done"}})"));
  EXPECT_EQ(lines[i + 2]["event"], "stats");
  EXPECT_EQ(lines[i + 2]["params"]["scanning"], false);
  EXPECT_EQ(lines[i + 2]["params"]["entries"], 8);
  EXPECT_EQ(s.finish().exitCode, 0);
}

TEST_F(ServeTest, ResponseBytesAndIds) {
  auto s = startReady();
  struct Case {
    std::string request, want;
  } cases[] = {
      {R"({"id":1,"method":"ping"})", R"({"id":1,"result":{"ok":true,"version":"0.20.2"}})"},
      {R"({"method":"ping"})", R"({"result":{"ok":true,"version":"0.20.2"}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"result":{"ok":true,"version":"0.20.2"}})"},
      {R"({"id":"a<b>&c","method":"ping"})", R"({"id":"a\u003cb\u003e\u0026c","result":{"ok":true,"version":"0.20.2"}})"},
      {R"({"ID": { "b" : [ 1.50 , 2e3 ], "a":"x" },"Method":"ping"})",
       R"({"id":{"b":[1.50,2e3],"a":"x"},"result":{"ok":true,"version":"0.20.2"}})"},
      {R"({"id":2,"method":"Ping"})", R"({"id":2,"error":{"code":"error","message":"unknown method \"Ping\""}})"},
      {"null", R"({"error":{"code":"error","message":"unknown method \"\""}})"},
      {R"({"id":3,"method":"search"})", R"({"id":3,"error":{"code":"error","message":"unexpected end of JSON input"}})"},
      {R"({"id":4,"method":"roots","params":"ignored"})", R"({"id":4,"result":{"roots":[)" + q(root_) + R"(]}})"},
      {R"([1,2])", R"({"error":{"code":"bad-request","message":"json: cannot unmarshal array into a request object"}})"},
      {R"({"id":5,"method":7})",
       R"({"error":{"code":"bad-request","message":"json: cannot unmarshal number into request.method of type string"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(s->send(c.request + "\n"));
    EXPECT_EQ(s->response(), c.want);
  }
  EXPECT_EQ(s->finish().exitCode, 0);
}

TEST_F(ServeTest, SearchParamsAndDump) {
  auto s = startReady();
  auto ask = [&](const std::string& params) {
    s->send(R"({"id":1,"method":"search","params":)" + params + "}\n");
    return json::parse(s->response());
  };
  auto names = [](const json& r) {
    std::vector<std::string> out;
    for (const auto& h : r["result"]["hits"]) out.push_back(h["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ask("null")["result"]["total"], 8);
  EXPECT_EQ(names(ask(R"({"query":"file","limit":2,"sort":"name","desc":true})")), (V{"file4.txt", "file3.txt"}));
  EXPECT_EQ(names(ask(R"({"query":"file","limit":2,"sort":"Name","desc":true})")), (V{"file0.txt", "file1.txt"}));
  EXPECT_EQ(names(ask(R"({"Query":"ext:pdf"})")), (V{"report.pdf"}));
  EXPECT_EQ(names(ask(R"({"query":"ext:pdf","regex":true})")), V{});
  EXPECT_EQ(names(ask(R"({"query":"FILE0","case":true})")), V{});
  EXPECT_EQ(names(ask(R"({"query":"case: FILE0","case":false})")), V{});
  EXPECT_EQ(ask(R"({"query":"x","limit":1.5})")["error"]["code"], "error");
  EXPECT_EQ(ask(R"({"query":5})")["error"]["code"], "error");
  EXPECT_EQ(ask("[]")["error"]["code"], "error");
  EXPECT_EQ(ask(R"({"query":"file: folder:"})")["error"]["message"], "folder: and file: contradict each other");

  s->send(R"({"id":2,"method":"dump","params":{"limit":3}})" "\n");
  json d = json::parse(s->response());
  ASSERT_EQ(d["result"]["entries"].size(), 3u);
  EXPECT_EQ(d["result"]["done"], false);
  EXPECT_EQ(d["result"]["next"], 3);
  const uint64_t gen = d["result"]["generation"];
  s->send(R"({"id":3,"method":"dump","params":{"after":3}})" "\n");
  d = json::parse(s->response());
  EXPECT_EQ(d["result"]["entries"].size(), 5u);
  EXPECT_EQ(d["result"]["done"], true);
  s->send(R"({"id":4,"method":"dump","params":{"since":)" + std::to_string(gen) + "}}\n");
  EXPECT_EQ(s->response(), R"({"id":4,"result":{"done":true,"entries":[],"generation":)" + std::to_string(gen) +
                               R"(,"next":0,"unchanged":true}})");
  EXPECT_EQ(s->finish().exitCode, 0);
}

TEST_F(ServeTest, FramingAndBadInput) {
  auto s = startReady();
  // Two requests on one line, one spread over three, garbage between.
  s->send("{\"id\":1,\"method\":\"ping\"} {\"id\":2,\"method\":\"ping\"}\n{\"id\":3,\n\"method\":\n\"ping\"}\n");
  for (int id : {1, 2, 3}) EXPECT_EQ(json::parse(s->response())["id"], id);
  s->send("\x01\x02 garbage {{{\n{\"id\":4,\"method\":\"ping\"}\n");
  EXPECT_EQ(json::parse(s->response())["error"]["code"], "bad-request");
  EXPECT_EQ(json::parse(s->response())["id"], 4);

  // A 2 MiB request is answered.
  const std::string big(2 << 20, 'q');
  s->send(R"({"id":5,"method":"search","params":{"query":")" + big + "\"}}\n");
  const json r = json::parse(s->response());
  EXPECT_EQ(r["id"], 5);
  EXPECT_EQ(r["result"]["total"], 0);

  // Many pipelined searches are all answered, in order.
  std::string batch;
  constexpr int kN = 10000;
  for (int i = 0; i < kN; ++i) batch += R"({"id":)" + std::to_string(i) + R"(,"method":"search","params":{"query":"file3","limit":1}})" "\n";
  batch += R"({"id":"end","method":"shutdown"})" "\n";
  batch += R"({"id":"after","method":"ping"})" "\n";  // not read: the service stops first
  const auto res = s->finish(batch);
  EXPECT_EQ(res.exitCode, 0);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = res.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(res.out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(kN + 1));
  for (int i = 0; i < kN; i += 997) {
    const json l = json::parse(lines[i]);
    EXPECT_EQ(l["id"], i);
    EXPECT_EQ(l["result"]["hits"][0]["name"], "file3.txt");
  }
  EXPECT_EQ(lines[kN], R"({"id":"end","result":{"ok":true}})");
}

// Inputs a hostile or careless host sends: each is answered, and the
// service lives on with its index.
TEST_F(ServeTest, HostileRequestsAreAnsweredAndTheServiceLives) {
  auto s = startReady();
  // A page beyond the 64-bit limit is empty, not a crash.
  s->send(R"({"id":1,"method":"search","params":{"query":"file","offset":9223372036854775000,"limit":5000}})" "\n");
  json r = json::parse(s->response());
  EXPECT_EQ(r["result"]["total"], 5) << r;
  EXPECT_EQ(r["result"]["returned"], 0);
  EXPECT_EQ(r["result"]["offset"], 9223372036854775000LL);
  EXPECT_EQ(r["result"]["truncated"], false);

  // A lone surrogate or invalid UTF-8 in params reads as U+FFFD.
  s->send(R"({"id":2,"method":"search","params":{"query":"\ud800"}})" "\n");
  r = json::parse(s->response());
  EXPECT_EQ(r["result"]["total"], 0) << r;
  s->send("{\"id\":3,\"method\":\"search\",\"params\":{\"query\":\"file\xff\"}}\n");
  r = json::parse(s->response());
  EXPECT_EQ(r["result"]["total"], 0) << r;
  // A broken value inside params is a reader's message, not a library's.
  s->send(R"({"id":4,"method":"search","params":{"query":"\x"}})" "\n");
  const std::string bad = s->response();
  EXPECT_EQ(bad.find("json.exception"), std::string::npos) << bad;

  // A root holding a NUL byte cannot name a directory: the rebuild is
  // refused at once and the old index stays.
  const std::string nulRoot = root_ + std::string("\0x", 2);
  s->send(R"({"id":5,"method":"rebuild","params":{"roots":[)" + q(nulRoot) + R"(]}})" "\n");
  EXPECT_EQ(s->response(), R"({"id":5,"error":{"code":"error","message":)" +
                               q("invalid root: path " + goQuote(nulRoot) + " contains a NUL byte") + "}}");
  s->send(R"({"id":6,"method":"roots"})" "\n");
  EXPECT_EQ(json::parse(s->response())["result"]["roots"], json::array({root_}));
  EXPECT_EQ(s->finish(R"({"id":7,"method":"shutdown"})" "\n").exitCode, 0);

  // The same root stored in meta.json stops serve before any scan.
  std::ifstream in(state_ + "/meta.json");
  std::string meta((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string quoted = q(root_);
  ASSERT_NE(meta.find(quoted), std::string::npos) << meta;
  meta.replace(meta.find(quoted), quoted.size(), q(nulRoot));
  std::ofstream(state_ + "/meta.json") << meta;
  const auto res = RunProcess({TRAWLD_BINARY, "serve", "--state", state_, "--no-watch"});
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_EQ(res.err, "trawld: invalid root: path " + goQuote(nulRoot) + " contains a NUL byte\n");
}

TEST_F(ServeTest, ShutdownSavesAndTheNextStartReusesTheIndex) {
  {
    auto s = startReady();
    s->send(R"({"id":1,"method":"shutdown"})" "\n");
    EXPECT_EQ(s->response(), R"({"id":1,"result":{"ok":true}})");
    EXPECT_EQ(s->finish().exitCode, 0);
  }
  ASSERT_TRUE(fs::exists(state_ + "/index.snapshot"));
  const json meta = json::parse(std::ifstream(state_ + "/meta.json"));
  EXPECT_EQ(meta.value("incomplete", false), false);
  EXPECT_EQ(meta["roots"], json::array({root_}));

  // Same roots: loaded, no scan.
  {
    Service s(args());
    const json ready = json::parse(s.line());
    EXPECT_EQ(ready["params"]["scanning"], false);
    EXPECT_EQ(ready["params"]["entries"], 8);
    EXPECT_EQ(ready["params"]["snapshotFormat"], 3);
    const auto r = s.finish();
    EXPECT_EQ(r.out, "");  // nothing unsaved, nothing to report
    EXPECT_NE(r.err.find("locator: loaded 8 entries from " + state_ + "\n"), std::string::npos) << r.err;
  }
  // A root spelled differently, a missing meta.json, an incomplete index:
  // each starts fresh.
  auto startsFresh = [&](std::vector<std::string> a) {
    Service s(std::move(a));
    const bool scanning = json::parse(s.line())["params"]["scanning"];
    s.finish();
    return scanning;
  };
  EXPECT_FALSE(startsFresh({"--state", state_, "--no-watch", "--root", root_ + "/sub/.."}));  // cleaned alike
  fs::create_directories(tmp_.path("ROOT"));
  EXPECT_TRUE(startsFresh({"--state", state_, "--no-watch", "--root", tmp_.path("ROOT")}));
  // That run saved its own index; put ours back by scanning, then damage it.
  ASSERT_EQ(RunProcess({TRAWLD_BINARY, "scan", "--state", state_, root_}).exitCode, 0);
  EXPECT_FALSE(startsFresh(args()));
  json m = json::parse(std::ifstream(state_ + "/meta.json"));
  m["incomplete"] = true;
  std::ofstream(state_ + "/meta.json") << m.dump();
  EXPECT_TRUE(startsFresh(args()));
  ASSERT_EQ(RunProcess({TRAWLD_BINARY, "scan", "--state", state_, root_}).exitCode, 0);
  fs::remove(state_ + "/meta.json");
  EXPECT_TRUE(startsFresh(args()));
}

// A host that stops reading costs nothing stored: the lines the service
// can no longer write are lost, and it goes on until its input ends, then
// saves. (On Linux the first such write raises SIGPIPE, which would end
// the process before its save.)
TEST_F(ServeTest, AHostThatStopsReadingStillGetsTheIndexSaved) {
#if defined(_WIN32)
  GTEST_SKIP() << "a write to a pipe nobody reads fails on Windows without a signal";
#else
  auto s = startReady();
  s->closeOutput();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->send(R"({"id":1,"method":"ping"})" "\n"));
  const testutil::ProcessResult r = s->finish(R"({"id":2,"method":"shutdown"})" "\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const testutil::ProcessResult q = RunProcess({TRAWLD_BINARY, "query", "--state", state_, "--json", "report"});
  ASSERT_EQ(q.exitCode, 0) << q.err;
  EXPECT_EQ(json::parse(q.out)["total"], 1);
#endif
}

TEST_F(ServeTest, AFailedInitialScanKeepsTheStoredIndex) {
  ASSERT_EQ(RunProcess({TRAWLD_BINARY, "scan", "--state", state_, root_}).exitCode, 0);
  // Roots that cannot be scanned set the stored index aside; the failed
  // scan must not save its empty index over it, at any tick or at the end.
  {
    Service s({"--state", state_, "--no-watch", "--save-debounce", "1s", "--root", tmp_.path("missing")});
    EXPECT_EQ(json::parse(s.line())["params"]["scanning"], true);
    EXPECT_EQ(json::parse(s.waitEvent("error"))["params"]["message"],
              "initial scan failed: no readable root directory");
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // past the debounce and a tick
    const auto r = s.finish();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("locator: keeping the stored index in " + state_ + " (8 entries)"), std::string::npos)
        << r.err;
  }
  const json meta = json::parse(std::ifstream(state_ + "/meta.json"));
  EXPECT_EQ(meta["roots"], json::array({root_}));
  const auto q = RunProcess({TRAWLD_BINARY, "query", "--state", state_, "file"});
  EXPECT_NE(q.out.find("5 match(es)"), std::string::npos) << q.out << q.err;
}

TEST_F(ServeTest, RebuildSwapsTheIndex) {
  auto s = startReady();
  const std::string other = tmp_.path("other");
  makeTree(other, 2);
  s->send(R"({"id":1,"method":"rebuild","params":{"roots":[)" + q(other) + R"(]}})" "\n");
  std::vector<std::string> events;
  EXPECT_EQ(s->response(&events), R"({"id":1,"result":{"started":true}})");
  const json rebuilt = json::parse(s->findEvent(events, "rebuilt"));
  EXPECT_EQ(rebuilt["params"]["roots"], json::array({other}));
  EXPECT_EQ(rebuilt["params"]["entries"], 5);
  s->send(R"({"id":2,"method":"roots"})" "\n");
  EXPECT_EQ(json::parse(s->response())["result"]["roots"], json::array({other}));

  // A rebuild has let go of its lock when "rebuilt" arrives: a host may
  // ask for the next one at once.
  for (int i = 0; i < 20; ++i) {
    s->send(R"({"id":4,"method":"rebuild","params":{"roots":[)" + q(other) + R"(]}})" "\n");
    events.clear();
    ASSERT_EQ(s->response(&events), R"({"id":4,"result":{"started":true}})") << "rebuild " << i;
    s->findEvent(events, "rebuilt");
  }

  // A failed rebuild keeps the index.
  events.clear();
  s->send(R"({"id":3,"method":"rebuild","params":{"roots":[)" + q(tmp_.path("missing")) + R"(]}})" "\n");
  EXPECT_EQ(s->response(&events), R"({"id":3,"result":{"started":true}})");
  EXPECT_EQ(json::parse(s->findEvent(events, "error"))["params"]["message"],
            "rebuild failed: no readable root directory");
  s->send(R"({"id":4,"method":"search","params":{"query":"file"}})" "\n");
  EXPECT_EQ(json::parse(s->response())["result"]["total"], 2);
  EXPECT_EQ(s->finish().exitCode, 0);
}

TEST_F(ServeTest, SavesOnItsOwnAfterTheDebounce) {
  auto s = startReady({"--save-debounce", "1s"});
  // The initial scan left the index dirty: the scheduler (ticking every
  // 500 ms) saves it about a second later, without a shutdown.
  json st;
  for (int i = 0; i < 100; ++i) {
    s->send(R"({"id":1,"method":"status"})" "\n");
    st = json::parse(s->response())["result"];
    if (st["saveCount"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(st["saveCount"], 1);
  EXPECT_EQ(st["saveLastFull"], true);
  EXPECT_EQ(st["snapshotFormat"], 3);
  EXPECT_TRUE(fs::exists(state_ + "/index.snapshot"));
  // Nothing changed since: no further save, not even at shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  s->send(R"({"id":2,"method":"status"})" "\n");
  EXPECT_EQ(json::parse(s->response())["result"]["saveCount"], 1);
  const auto r = s->finish();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.find("save failed"), std::string::npos) << r.err;
}

TEST_F(ServeTest, UnwritableStateDirectoryKeepsServingAndRetries) {
  std::ofstream(tmp_.path("file")) << "x";
  const std::string state = tmp_.path("file") + "/state";  // cannot be created
  Service s({"--state", state, "--no-watch", "--save-debounce", "1s", "--root", root_});
  s.waitEvent("stats");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  s.send(R"({"id":1,"method":"search","params":{"query":"report"}})" "\n");
  EXPECT_EQ(json::parse(s.response())["result"]["total"], 1);
  const auto r = s.finish();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.err.starts_with("state lock: mkdir " + tmp_.path("file") + ": " +
                                testutil::ErrorText(testutil::FsError::fileInTheWay) + " (serving without it)\n"))
      << r.err;
  // Tried at a tick, again at the next ticks, and once more at shutdown.
  size_t failures = 0;
  for (size_t at = 0; (at = r.err.find("locator: save failed: ", at)) != std::string::npos; ++at) ++failures;
  EXPECT_GE(failures, 3u) << r.err;
}

TEST_F(ServeTest, StatusFiguresAndQueryTimes) {
  auto s = startReady();
  for (int i = 0; i < 20; ++i) {
    s->send(R"({"id":1,"method":"search","params":{"query":"file"}})" "\n");
    s->response();
  }
  s->send(R"({"id":2,"method":"status"})" "\n" R"({"id":3,"method":"status"})" "\n");
  const json a = json::parse(s->response())["result"];
  const json b = json::parse(s->response())["result"];
  EXPECT_EQ(a.size(), 66u);
  EXPECT_EQ(a["queryCount"], 20);
  EXPECT_EQ(a["recentQueryMs"].size(), 16u);
  EXPECT_EQ(a["lastQueryMs"], a["recentQueryMs"].back());
  // Memory figures are sampled at most once a second.
  for (const char* k : {"rssBytes", "hwmBytes", "heapBytes", "numGC", "snapshotBytes"}) EXPECT_EQ(a[k], b[k]) << k;
  EXPECT_GT(a["rssBytes"].get<int64_t>(), 0);
  EXPECT_EQ(a["stateDir"], state_);
  EXPECT_EQ(a["watching"], false);
  EXPECT_EQ(a["refreshMode"], "");
  EXPECT_EQ(a["nextRefreshAt"], 0);
  EXPECT_EQ(s->finish().exitCode, 0);
}

TEST_F(ServeTest, KilledDuringSavesTheStoredIndexStillLoads) {
  // Rebuilds make every save a full one; kill the service at different
  // moments around them and check that the state directory always loads.
  for (int round = 0; round < 6; ++round) {
    Child c({TRAWLD_BINARY, "serve", "--state", state_, "--no-watch", "--save-debounce", "1s", "--root", root_});
    std::string line;
    ASSERT_TRUE(c.ReadLine(&line));
    c.Write(R"({"id":1,"method":"rebuild","params":{}})" "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + 150 * round));
    c.Kill();
    c.Finish();
    if (!fs::exists(state_ + "/index.snapshot")) continue;  // killed before the first save
    const auto st = RunProcess({TRAWLD_BINARY, "status", "--state", state_, "--json"});
    ASSERT_EQ(st.exitCode, 0) << "round " << round << ": " << st.err;
    EXPECT_EQ(json::parse(st.out)["stats"]["entries"], 8) << round;
  }
}

class ServeSpecialFilesTest : public ServeTest, public testing::WithParamInterface<testutil::SpecialKind> {};

TEST_P(ServeSpecialFilesTest, SpecialStateFilesNeverHang) {
  const testutil::SpecialKind kind = GetParam();
  if (const char* why = testutil::WhyNoSpecial(kind)) GTEST_SKIP() << why;
  constexpr int kTimeoutMs = 10000;
  struct Case {
    const char* name;
    bool fresh;  // the stored index cannot be used: start with a scan
  } cases[] = {
      {"index.snapshot", true},
      {"meta.json", true},
      {"index.journal", false},  // ignored: the snapshot alone loads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + testutil::SpecialName(kind));
    fs::remove_all(state_);
    ASSERT_EQ(RunProcess({TRAWLD_BINARY, "scan", "--state", state_, root_}).exitCode, 0);
    ASSERT_TRUE(testutil::MakeSpecial(state_ + "/" + c.name, kind));

    // With roots: the service starts, answers and stops.
    {
      Child child({TRAWLD_BINARY, "serve", "--state", state_, "--no-watch", "--root", root_});
      std::string ready;
      if (!child.ReadLine(&ready, kTimeoutMs)) {
        ADD_FAILURE() << "no ready event; stderr: " << child.Err();
        continue;  // the child is killed as it goes
      }
      EXPECT_EQ(json::parse(ready)["params"]["scanning"], c.fresh) << ready;
      const auto r = child.Finish(R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"shutdown"})" "\n",
                                  kTimeoutMs);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(r.out.find(R"({"id":2,"result":{"ok":true}})"), std::string::npos) << r.out;
    }
    // Without roots, the stored ones are looked for.
    if (c.fresh) {
      ASSERT_TRUE(testutil::MakeSpecial(state_ + "/" + c.name, kind));  // the service may have saved over it
      const auto r = RunProcess({TRAWLD_BINARY, "serve", "--state", state_, "--no-watch"}, "", {}, kTimeoutMs);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "trawld: serve needs --root or an existing snapshot\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServeSpecialFilesTest, testing::ValuesIn(testutil::kSpecialKinds),
                         [](const testing::TestParamInfo<testutil::SpecialKind>& info) {
                           return testutil::SpecialTestName(info.param);
                         });

// Whether the child ends within `ms` milliseconds (its input left open).
bool exitsWithin(const Child& c, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!c.Exited()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(ServeTest, ASecondWriterFailsAtOnceWhileReadersGoOn) {
  ASSERT_EQ(RunProcess({TRAWLD_BINARY, "scan", "--state", state_, root_}).exitCode, 0);
  auto s = startReady();
  const std::string inUse = "trawld: state directory " + state_ + " is in use by another trawld (process " +
                            std::to_string(s->pid()) + ")\n";
  const std::vector<std::string> writers[] = {
      {"serve", "--state", state_, "--no-watch", "--root", root_},
      {"serve", "--state", state_, "--no-watch"},  // the stored roots
      {"scan", "--state", state_, root_},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(testing::PrintToString(w));
    std::vector<std::string> argv = {TRAWLD_BINARY};
    argv.insert(argv.end(), w.begin(), w.end());
    Child second(argv);  // its input stays open: a service would run on
    EXPECT_TRUE(exitsWithin(second, 5000));
    const auto r = second.Finish("", 5000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, inUse);
  }

  // Readers take no lock.
  auto r = RunProcess({TRAWLD_BINARY, "status", "--state", state_, "--json"}, "", {}, 10000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["stats"]["entries"], 8);
  r = RunProcess({TRAWLD_BINARY, "query", "--state", state_, "--json", "report"}, "", {}, 10000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["total"], 1);

  // The first service still works and lets go when it ends; the lock file stays.
  s->send(R"({"id":1,"method":"search","params":{"query":"report"}})" "\n");
  EXPECT_EQ(json::parse(s->response())["result"]["total"], 1);
  EXPECT_EQ(s->finish().exitCode, 0);
  EXPECT_TRUE(fs::is_regular_file(state_ + "/index.lock"));
  r = RunProcess({TRAWLD_BINARY, "scan", "--state", state_, root_}, "", {}, 10000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Searches until `query` has `want` hits (changes arrive asynchronously).
bool searchUntil(Service& s, const std::string& query, int want) {
  for (int i = 0; i < 300; ++i) {
    s.send(R"({"id":9,"method":"search","params":{"query":")" + query + R"("}})" "\n");
    if (json::parse(s.response())["result"]["total"] == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits until the service reports its watcher running.
bool waitWatching(Service& s) {
  for (int i = 0; i < 200; ++i) {
    s.send(R"({"id":8,"method":"status"})" "\n");
    if (json::parse(s.response())["result"]["watching"] == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits until the watcher reports changes made in `root` from now on.
// ReadDirectoryChangesW reports only what changes after a root's first
// read, which the service starts on a thread of its own once it says it is
// watching: a probe file grows a byte at a time until a search shows its
// size, and then goes. Nothing to wait for elsewhere: inotify's watches are
// in place before the service reports them.
bool waitLive([[maybe_unused]] Service& s, [[maybe_unused]] const std::string& root) {
#if defined(_WIN32)
  const fs::path probe = fs::path(root) / "watch-probe.txt";
  for (int i = 0; i < 200; ++i) {
    std::ofstream(probe, std::ios::app) << "p";
    const uint64_t size = fs::file_size(probe);
    s.send(R"({"id":7,"method":"search","params":{"query":"watch-probe"}})" "\n");
    const json r = json::parse(s.response())["result"];
    if (r["total"] == 1 && r["hits"][0]["size"] == size) {
      fs::remove(probe);
      return searchUntil(s, "watch-probe", 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
#else
  return true;
#endif
}

// Directories under individual watch: inotify watches each directory;
// ReadDirectoryChangesW watches each root as one tree and counts none.
#if defined(_WIN32)
constexpr int kWatchDirsOfTheTree = 0;
#else
constexpr int kWatchDirsOfTheTree = 2;
#endif

TEST_F(ServeTest, WatchedChangesAreSavedAsAJournalAndReplayed) {
  const std::vector<std::string> watchArgs = {"--state", state_, "--root", root_};
  {
    Service s(watchArgs);
    ASSERT_TRUE(waitWatching(s));  // after the initial scan
    ASSERT_TRUE(waitLive(s, root_));
    ASSERT_TRUE(searchUntil(s, "live-one", 0));
    listForWine(root_ + "/sub");
    std::ofstream(root_ + "/sub/live-one.txt") << "1";
    ASSERT_TRUE(searchUntil(s, "live-one", 1));
    s.send(R"({"id":1,"method":"status"})" "\n");
    const json st = json::parse(s.response())["result"];
    EXPECT_EQ(st["watching"], true);
    EXPECT_EQ(st["watchRoots"], 1);
    EXPECT_EQ(st["watchDirs"], kWatchDirsOfTheTree);
    EXPECT_EQ(st["refreshFallback"], false);
    EXPECT_EQ(s.finish().exitCode, 0);  // a full save: the index was new
  }
  ASSERT_FALSE(fs::exists(state_ + "/index.journal"));
  {
    Service s(watchArgs);
    const json ready = json::parse(s.line());
    EXPECT_EQ(ready["params"]["scanning"], false);
    ASSERT_TRUE(waitWatching(s));
    ASSERT_TRUE(waitLive(s, root_));
    listForWine(root_ + "/sub");
    fs::remove(root_ + "/sub/file0.txt");
    std::ofstream(root_ + "/after-restart.txt") << "2";
    ASSERT_TRUE(searchUntil(s, "after-restart", 1));
    ASSERT_TRUE(searchUntil(s, "file0", 0));
    EXPECT_EQ(s.finish().exitCode, 0);  // only the journal is written
  }
  ASSERT_TRUE(fs::exists(state_ + "/index.journal"));
  {
    Service s({"--state", state_, "--no-watch", "--root", root_});
    const json ready = json::parse(s.line())["params"];
    EXPECT_EQ(ready["scanning"], false);
    EXPECT_GE(ready["journalEntries"].get<int64_t>(), 2);
    EXPECT_TRUE(searchUntil(s, "after-restart", 1));
    EXPECT_TRUE(searchUntil(s, "file0", 0));
    const auto r = s.finish();
    EXPECT_NE(r.err.find("locator: replayed "), std::string::npos) << r.err;
  }
  // A journal that cannot be written (here its temporary name is taken by
  // a directory) is replaced by a full snapshot at once, not retried
  // forever while the changes wait.
  fs::create_directories(state_ + "/index.journal.tmp");
  {
    Service s(watchArgs);
    ASSERT_TRUE(waitWatching(s));
    ASSERT_TRUE(waitLive(s, root_));
    std::ofstream(root_ + "/journal-blocked.txt") << "3";
    ASSERT_TRUE(searchUntil(s, "journal-blocked", 1));
    const auto r = s.finish();
    EXPECT_NE(r.err.find("; writing a full snapshot instead"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("the final save failed"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(state_ + "/index.journal"));
  const auto q = RunProcess({TRAWLD_BINARY, "query", "--state", state_, "journal-blocked"});
  EXPECT_NE(q.out.find("1 match(es)"), std::string::npos) << q.out << q.err;
}

TEST_F(ServeTest, ASaveCompactsAnIndexHeavyWithDeletedRecords) {
  Service s({"--state", state_, "--save-debounce", "1s", "--root", root_});
  ASSERT_TRUE(waitWatching(s));
  ASSERT_TRUE(waitLive(s, root_));
  json st = json::object();
  fs::create_directories(root_ + "/many");
  for (int i = 0; i < 1100; ++i) std::ofstream(root_ + "/many/m" + std::to_string(i));
  ASSERT_TRUE(searchUntil(s, "m1099", 1));
  fs::remove_all(root_ + "/many");
  ASSERT_TRUE(searchUntil(s, "m1099", 0));
  // 1,100 deleted records against 8 live ones: the next save compacts and
  // writes a full base. (The count of compactions goes up before that save
  // ends and says whether it was full.)
  for (int i = 0; i < 100 && (st["compactCount"] != 1 || st["saveLastFull"] != true); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.send(R"({"id":2,"method":"status"})" "\n");
    st = json::parse(s.response())["result"];
  }
  EXPECT_EQ(st["compactCount"], 1);
  EXPECT_EQ(st["deleted"], 0);
  EXPECT_EQ(st["entries"], 8);
  EXPECT_EQ(st["saveLastFull"], true);
  EXPECT_TRUE(searchUntil(s, "file3", 1));
  EXPECT_EQ(s.finish().exitCode, 0);
}

// Deletions the kernel's notification queue could not hold (the service
// stopped while a tree went) are found by the rescan that follows the
// overflow, which the host hears of; the stored index has them too.
TEST_F(ServeTest, AnOverflowedWatchQueueEndsWithTheIndexEqualToTheDisk) {
#if defined(_WIN32)
  GTEST_SKIP() << "a process cannot be stopped and continued by a signal on Windows";
#else
  int64_t queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  if (queue > 200000) GTEST_SKIP() << "the notification queue holds " << queue << " events";
  const int64_t files = queue + 4000;
  fs::create_directories(root_ + "/gone");
  for (int64_t i = 0; i < files; ++i) std::ofstream(root_ + "/gone/g" + std::to_string(i) + ".gone");
  Service s({"--state", state_, "--root", root_});
  ASSERT_TRUE(waitWatching(s));
  ASSERT_TRUE(searchUntil(s, "ext:gone", static_cast<int>(files)));
  // After the first scan's catch-up round (up to 30 s on a busy machine).
  json cu = json::object();
  for (int i = 0; i < 1200 && cu.value("catchUp", "") != "done"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.send(R"({"id":8,"method":"status"})" "\n");
    cu = json::parse(s.response())["result"];
  }
  ASSERT_EQ(cu["catchUp"], "done");
  ASSERT_EQ(::kill(static_cast<pid_t>(s.pid()), SIGSTOP), 0);
  fs::remove_all(root_ + "/gone");
  std::ofstream(root_ + "/sub/while-stopped.txt") << "new";
  ASSERT_EQ(::kill(static_cast<pid_t>(s.pid()), SIGCONT), 0);
  std::vector<std::string> events;
  bool equal = false;
  auto total = [&](const std::string& query) {
    s.send(R"({"id":9,"method":"search","params":{"query":")" + query + R"(","limit":1}})" "\n");
    return json::parse(s.response(&events))["result"]["total"].get<int64_t>();
  };
  int64_t stale = -1;
  for (int i = 0; i < 600 && !equal; ++i) {
    stale = total("ext:gone");
    equal = stale == 0 && total("while-stopped") == 1;
    if (!equal) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(equal) << stale << " deleted files still found";
  bool warned = false;
  for (const std::string& e : events) {
    warned = warned || (e.starts_with(R"({"event":"warning")") && e.find("overflowed") != std::string::npos);
  }
  EXPECT_TRUE(warned) << testing::PrintToString(events);
  EXPECT_EQ(s.finish().exitCode, 0);
  for (const auto& [query, want] : {std::pair{"ext:gone", 0}, std::pair{"while-stopped", 1}}) {
    const auto r = RunProcess({TRAWLD_BINARY, "query", "--state", state_, "--json", query});
    EXPECT_EQ(json::parse(r.out)["total"], want) << query << r.out << r.err;
  }
#endif
}

// A shutdown right after a large removal saves the index without what was
// removed: the changes the kernel had queued are applied first.
TEST_F(ServeTest, AShutdownAppliesTheQueuedChangesBeforeItSaves) {
#if defined(_WIN32)
  GTEST_SKIP() << "a process cannot be stopped and continued by a signal on Windows";
#else
  constexpr int kFiles = 12000;  // within the kernel's default queue of 16,384 events
  fs::create_directories(root_ + "/doomed");
  for (int i = 0; i < kFiles; ++i) std::ofstream(root_ + "/doomed/d" + std::to_string(i) + ".doomed");
  Service s({"--state", state_, "--root", root_});
  ASSERT_TRUE(waitWatching(s));
  ASSERT_TRUE(searchUntil(s, "ext:doomed", kFiles));
  // Stopped, the service reads nothing while the tree goes; it wakes to
  // the end of its input and the queued removals at once.
  const auto pid = static_cast<pid_t>(s.pid());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  fs::remove_all(root_ + "/doomed");
  std::thread cont([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGCONT);
  });
  const auto done = s.finish();
  cont.join();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  const auto r = RunProcess({TRAWLD_BINARY, "query", "--state", state_, "--json", "ext:doomed"});
  EXPECT_EQ(json::parse(r.out)["total"], 0) << r.err;
#endif
}

// Files made and removed while the first scan walks, before the watcher is
// armed, reach the index all the same: the index equals the disk once the
// scan and its catch-up round are over.
TEST_F(ServeTest, ChangesDuringTheFirstScanAreNotLost) {
#if defined(_WIN32)
  GTEST_SKIP() << "under Wine the churn cannot keep pace with the scan";
#else
  constexpr int kDirs = 200, kFilesPerDir = 100;
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = root_ + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".txt");
  }
  // Churn from before the start until the round is over: each step makes
  // a file and removes the one made eight steps before.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::vector<std::string> made;
    for (int i = 0; !stop.load(); ++i) {
      const std::string p = root_ + "/d" + std::to_string((i * 37) % kDirs) + "/c" + std::to_string(i) + ".churn";
      std::ofstream(p) << i;
      made.push_back(p);
      if (made.size() > 8) fs::remove(made[made.size() - 9]);
      // Light churn: the round runs at idle priority and must get its turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Service s({"--state", state_, "--root", root_});
  json st = json::object();
  // The round may wait up to 30 s for a busy machine (as a test machine is).
  for (int i = 0; i < 1200 && st.value("catchUp", "") != "done"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.send(R"({"id":8,"method":"status"})" "\n");
    st = json::parse(s.response())["result"];
  }
  stop.store(true);
  churn.join();
  EXPECT_EQ(st["catchUp"], "done");
  int64_t onDisk = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_)) onDisk += e.path().extension() == ".churn";
  EXPECT_TRUE(searchUntil(s, "ext:churn", static_cast<int>(onDisk))) << onDisk << " on disk";
  EXPECT_EQ(s.finish().exitCode, 0);
#endif
}

// A root renamed away stops being watched, and status says so; renamed
// back, it is rescanned and watched again.
TEST_F(ServeTest, ARootRenamedAwayAndBackIsWatchedAgain) {
#if defined(_WIN32)
  GTEST_SKIP() << "Wine keeps the read of a moved root pending without an error, so the watcher cannot see it go";
#else
  Service s({"--state", state_, "--root", root_});
  ASSERT_TRUE(waitWatching(s));
  auto status = [&] {
    s.send(R"({"id":8,"method":"status"})" "\n");
    return json::parse(s.response())["result"];
  };
  fs::rename(root_, root_ + ".away");
  json st = json::object();
  for (int i = 0; i < 200 && st.value("watchDegraded", false) != true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    st = status();
  }
  EXPECT_EQ(st["watchDegraded"], true);
  EXPECT_NE(st["watchReason"].get<std::string>().find(root_), std::string::npos) << st["watchReason"];
  std::ofstream(root_ + ".away/sub/while-away.txt") << "1";
  fs::rename(root_ + ".away", root_);
  // Seen within a few seconds, rescanned (after up to 30 s on a busy
  // machine), then watched live again.
  bool back = false;
  for (int i = 0; i < 1200 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    st = status();
    back = st["watching"] == true && st["watchDegraded"] == false && st["catchUp"] == "done";
  }
  EXPECT_TRUE(back) << st.dump();
  EXPECT_TRUE(searchUntil(s, "while-away", 1));
  std::ofstream(root_ + "/sub/after-return.txt") << "2";
  EXPECT_TRUE(searchUntil(s, "after-return", 1));
  EXPECT_EQ(s.finish().exitCode, 0);
#endif
}

// More changes than the journal keeps make the next save a full one; what
// changes while that save is written must be stored all the same.
TEST_F(ServeTest, ChangesDuringTheFullSaveAfterAJournalOverflowAreStored) {
#if defined(_WIN32)
  GTEST_SKIP() << "130,000 files take many minutes under Wine";
#endif
  Service s({"--state", state_, "--save-debounce", "100ms", "--save-max-interval", "300ms", "--root", root_});
  ASSERT_TRUE(waitWatching(s));
  const std::string dir = root_ + "/flood";
  fs::create_directories(dir);
  constexpr int kFiles = 130000;  // the journal keeps 100,000 changes
  for (int i = 0; i < kFiles; ++i) std::ofstream(dir + "/f" + std::to_string(i) + ".flood");
  bool all = false;
  for (int i = 0; i < 1200 && !all; ++i) {
    s.send(R"({"id":9,"method":"search","params":{"query":"ext:flood","limit":1}})" "\n");
    all = json::parse(s.response())["result"]["total"] == kFiles;
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(all);
  EXPECT_EQ(s.finish().exitCode, 0);
  const auto r = RunProcess({TRAWLD_BINARY, "query", "--state", state_, "--limit", "1", "ext:flood"});
  EXPECT_NE(r.out.find(std::to_string(kFiles) + " match(es)"), std::string::npos) << r.out << r.err;
}

TEST(ServeCommandTest, FlagChecksAndStoredRoots) {
  testutil::TempDir tmp("serve-cmd");
  const std::string state = tmp.path("state");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--state", state}, "trawld: serve needs --root or an existing snapshot\n"},
      {{"--state", state, "--watch-max-dirs", "-1", "/x"}, "trawld: --watch-max-dirs must not be negative\n"},
      {{"--state", state, "--unwatched-refresh", "-1s", "/x"}, "trawld: --unwatched-refresh must not be negative\n"},
      {{"--state", state, "--snapshot-compression", "lz4", "/x"},
       "trawld: unsupported snapshot compression \"lz4\" (want none or zstd)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TRAWLD_BINARY, "serve"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // Without roots, a state directory written by scan supplies them and its
  // exclusions; a relative root becomes absolute.
  makeTree(tmp.path("root"), 1);
  ASSERT_EQ(RunProcess({TRAWLD_BINARY, "scan", "--state", state, "--exclude", "*.pdf", tmp.path("root")}).exitCode, 0);
  auto r = RunProcess({TRAWLD_BINARY, "serve", "--state", state, "--no-watch", "--snapshot-compression", "ZSTD"},
                      R"({"id":1,"method":"search","params":{"query":""}})" "\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(R"("total":3)"), std::string::npos) << r.out;  // root, sub, file0.txt
}

}  // namespace
}  // namespace trawld
