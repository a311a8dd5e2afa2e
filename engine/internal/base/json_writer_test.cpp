#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trawld::base {
namespace {

TEST(JsonWriterTest, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJSONString(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWriterTest, CompactForm) {
  JsonWriter w;
  w.BeginObject()
      .Member("id", int64_t{7})
      .Key("result")
      .BeginObject()
      .Member("total", uint64_t{18446744073709551615u})
      .Key("hits")
      .BeginArray()
      .String("a")
      .Null()
      .Bool(false)
      .EndArray()
      .Key("empty")
      .BeginObject()
      .EndObject()
      .EndObject()
      .Key("raw")
      .Raw(R"({"x":[1,2]})")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"id":7,"result":{"total":18446744073709551615,"hits":["a",null,false],"empty":{}},"raw":{"x":[1,2]}})");
}

TEST(JsonWriterTest, IndentedForm) {
  JsonWriter w(2);
  w.BeginObject()
      .Member("version", "0.20.2")
      .Key("roots")
      .BeginArray()
      .String("/a")
      .String("/b")
      .EndArray()
      .Key("excludes")
      .BeginArray()
      .EndArray()
      .Key("none")
      .Null()
      .Key("stats")
      .BeginObject()
      .Member("entries", 3)
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"version\": \"0.20.2\",\n"
            "  \"roots\": [\n"
            "    \"/a\",\n"
            "    \"/b\"\n"
            "  ],\n"
            "  \"excludes\": [],\n"
            "  \"none\": null,\n"
            "  \"stats\": {\n"
            "    \"entries\": 3\n"
            "  }\n"
            "}");
  JsonWriter top(2);
  top.BeginArray().EndArray();
  EXPECT_EQ(top.str(), "[]");
}

TEST(JsonWriterTest, Numbers) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},          {1, "1"},           {-2.5, "-2.5"},      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},       {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},       {1e21, "1e+21"},     {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},                    {-1e-10, "-1e-10"},  {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},         {INFINITY, "null"},
  };
  for (const auto& [v, want] : cases) {
    JsonWriter w;
    w.Double(v);
    EXPECT_EQ(w.str(), want) << v;
  }
  JsonWriter ints;
  ints.BeginArray().Int(INT64_MIN).Int(0).Uint(0).EndArray();
  EXPECT_EQ(ints.str(), "[-9223372036854775808,0,0]");
}

}  // namespace
}  // namespace trawld::base
