#include "base/json_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fdio.h"
#include "fd_pipe.h"

namespace trawld::base {
namespace {

// What a reader yields from `input`, skipping the rest of the line after
// each error: "V:<raw>" for a value, "E:<message>" for an error.
std::vector<std::string> readAll(const std::string& input, size_t bufferBytes = 16) {
  int fds[2];
  EXPECT_TRUE(testutil::MakePipe(fds));
  std::thread writer([&] {
    WriteAllFD(fds[1], input.data(), input.size());
    testutil::CloseFD(fds[1]);
  });
  std::vector<std::string> out;
  JsonStreamReader r(fds[0], bufferBytes);
  std::string raw;
  for (;;) {
    const auto st = r.Next(&raw);
    if (st == JsonStreamReader::Status::End) break;
    if (st == JsonStreamReader::Status::Value) {
      out.push_back("V:" + raw);
    } else {
      out.push_back("E:" + raw);
      r.SkipLine();
    }
  }
  writer.join();
  testutil::CloseFD(fds[0]);
  return out;
}

using V = std::vector<std::string>;

TEST(JsonStreamTest, ValuesAndErrors) {
  struct Case {
    std::string input;
    V want;
  } cases[] = {
      {"{\"id\":1,\"method\":\"ping\"}\n", {"V:{\"id\":1,\"method\":\"ping\"}"}},
      {"{\"a\":1} {\"b\":2}\n", {"V:{\"a\":1}", "V:{\"b\":2}"}},
      {"{\n\"method\":\n\"ping\"\n}\n", {"V:{\n\"method\":\n\"ping\"\n}"}},
      {"1 \"x\" null [1,2] -0.5e+3", {"V:1", "V:\"x\"", "V:null", "V:[1,2]", "V:-0.5e+3"}},
      {"{\"a\":\"\\u00e9\\\"\\\\\"}", {"V:{\"a\":\"\\u00e9\\\"\\\\\"}"}},
      {"", {}},
      {" \n\t ", {}},
      // Garbage costs one error and the rest of its line.
      {"hello world\n{\"m\":1}\n",
       {"E:invalid character 'h' looking for beginning of value", "V:{\"m\":1}"}},
      {"{\"a\":tru}\n{\"m\":1}", {"E:invalid character '}' in literal true (expecting 'e')", "V:{\"m\":1}"}},
      {"{\"a\":1,}\n[1]", {"E:invalid character '}' looking for beginning of object key string", "V:[1]"}},
      {"[1,]\n2", {"E:invalid character ']' looking for beginning of value", "V:2"}},
      {"{\"a\" 1}\n", {"E:invalid character '1' after object key"}},
      {"{\"a\":1 \"b\":2}\n", {"E:invalid character '\"' after object key:value pair"}},
      {"[1 2]\n", {"E:invalid character '2' after array element"}},
      {"\"\\x\"\n", {"E:invalid character 'x' in string escape code"}},
      {"\"\\u12g4\"\n", {"E:invalid character 'g' in \\u hexadecimal character escape"}},
      {"01\n", {"V:0", "V:1"}},
      {"1.e5\n", {"E:invalid character 'e' after decimal point in numeric literal"}},
      {"-x\n", {"E:invalid character 'x' in numeric literal"}},
      {"\x01\n", {"E:invalid character '\\x01' looking for beginning of value"}},
      // An unfinished value at the end of input.
      {"{\"a\":1", {"E:unexpected end of JSON input"}},
      // A request cut short: the next line is still read.
      {"{\"method\":\"ping\"\n  {\"method\":\"ping\"}\n",
       {"E:invalid character '{' after object key:value pair", "V:{\"method\":\"ping\"}"}},
      // An error further into a multi-line value skips that line only.
      {"{\n\"a\":\n x}\n[2]\n", {"E:invalid character 'x' looking for beginning of value", "V:[2]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(readAll(c.input), c.want);
    EXPECT_EQ(readAll(c.input, 1 << 20), c.want);
  }
}

TEST(JsonStreamTest, ValuesLargerThanTheBuffer) {
  const std::string big(2 << 20, 'x');
  const std::string request = "{\"id\":7,\"params\":{\"query\":\"" + big + "\"}}";
  const V got = readAll(request + "\n" + request + "\n{}", 1 << 20);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "V:" + request);
  EXPECT_EQ(got[1], "V:" + request);
  EXPECT_EQ(got[2], "V:{}");
}

TEST(JsonStreamTest, ForEachMemberGivesRawValues) {
  std::vector<std::pair<std::string, std::string>> got;
  const bool ok = ForEachMember(
      " { \"id\" : [1, {\"x\":\"}\"}], \"METHOD\":\"ping\",\"p\\u0061rams\" :null,\"e\\u00e9\":-1.5e3 } ",
      [&](const std::string& name, std::string_view raw) { got.emplace_back(name, std::string(raw)); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"id", "[1, {\"x\":\"}\"}]"}, {"METHOD", "\"ping\""}, {"params", "null"}, {"e\xC3\xA9", "-1.5e3"}}));
  EXPECT_EQ(UnquoteJSON(" \"a\\n\\u00e9\\ud83d\\ude00\\ud800x\""), "a\n\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx");
  EXPECT_FALSE(ForEachMember("[1]", [](const std::string&, std::string_view) {}));
  EXPECT_EQ(RawKind(" [1]"), "array");
  EXPECT_EQ(RawKind("\"s\""), "string");
  EXPECT_EQ(RawKind("-1"), "number");
  EXPECT_EQ(RawKind("false"), "bool");
  EXPECT_EQ(RawKind("null"), "null");
  EXPECT_EQ(RawKind("{}"), "object");
}

TEST(JsonStreamTest, CompactJSON) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"{ \"a\" : [ 1 , \"x <y> & z\" ] }", "{\"a\":[1,\"x \\u003cy\\u003e \\u0026 z\"]}"},
      {"\"a\\\"b < c\"", "\"a\\\"b \\u003c c\""},
      {"\"line\xE2\x80\xA8sep\"", "\"line\\u2028sep\""},
      {"\"bad\xFF byte\"", "\"bad\\ufffd byte\""},
      {"\"\xC3\xA9 \xEF\xBF\xBD\"", "\"\xC3\xA9 \xEF\xBF\xBD\""},
      {" 12.50e1 ", "12.50e1"},
      {"null", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(CompactJSON(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace trawld::base
