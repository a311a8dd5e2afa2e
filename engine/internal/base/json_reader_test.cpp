#include "base/json_reader.h"

#include <gtest/gtest.h>

namespace trawld::base {
namespace {

TEST(JsonReaderTest, MembersMatchExactlyThenIgnoringCase) {
  const char* const names[] = {"nextUsn", "roots"};
  EXPECT_EQ(FieldIndex("nextUsn", names), 0);
  EXPECT_EQ(FieldIndex("NEXTUSN", names), 0);
  EXPECT_EQ(FieldIndex("Roots", names), 1);
  EXPECT_EQ(FieldIndex("root", names), -1);

  const auto j = nlohmann::json::parse(R"({"VOLUMES": 1, "volumes": 2, "Other": 3})");
  ASSERT_NE(FindMember(j, "volumes"), nullptr);
  EXPECT_EQ(*FindMember(j, "volumes"), 2);  // the exact name wins
  EXPECT_EQ(*FindMember(j, "other"), 3);
  EXPECT_EQ(FindMember(j, "missing"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json::array(), "x"), nullptr);
}

TEST(JsonReaderTest, ParseReadsBrokenTextAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string want;  // the string value parsed
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {R"("\ud800")", fffd},                      // lone high surrogate
      {R"("a\udc00b")", "a" + fffd + "b"},         // lone low surrogate
      {R"("\ud800\u0041")", fffd + "A"},          // high surrogate without its low half
      {R"("\\ud800")", "\\ud800"},                 // an escaped backslash, not an escape
      {"\"a\xFF" "b\"", "a" + fffd + "b"},          // invalid UTF-8
      {"\"\xE2\x82\"", fffd + fffd},                // a cut sequence counts byte by byte
      {"\"\xEF\xBF\xBD\"", fffd},                   // a real U+FFFD is kept
  };
  for (const auto& c : cases) {
    Result<nlohmann::json> j = ParseJSON(c.in);
    ASSERT_TRUE(j.has_value()) << c.in << ": " << j.error().message();
    EXPECT_EQ(j->get<std::string>(), c.want) << c.in;
  }

  // Syntax errors read as the reader's own message, with a position and
  // without the library's tag or an echo of the input.
  for (const char* bad : {"{\"a\":", "[1,]", "{\"q\": tru}", "\"\\x\""}) {
    Result<nlohmann::json> j = ParseJSON(bad);
    ASSERT_FALSE(j.has_value()) << bad;
    const std::string& msg = j.error().message();
    EXPECT_TRUE(msg.starts_with("json: parse error at line 1, column ")) << msg;
    EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("last read"), std::string::npos) << msg;
  }
}

TEST(JsonReaderTest, DecodersKeepNullsAndNameTypeErrors) {
  int64_t i = 7;
  EXPECT_TRUE(DecodeInt64(nullptr, &i, "S.n").ok());
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(DecodeInt64(nlohmann::json(-3), &i, "S.n").ok());
  EXPECT_EQ(i, -3);
  EXPECT_EQ(DecodeInt64(nlohmann::json("x"), &i, "S.n").message(),
            "json: cannot unmarshal string into S.n of type int64");
  EXPECT_EQ(DecodeInt64(nlohmann::json(18446744073709551615ull), &i, "S.n").message(),
            "json: cannot unmarshal number into S.n of type int64");
  uint64_t u = 0;
  EXPECT_FALSE(DecodeUint64(nlohmann::json(-1), &u, "S.u").ok());
  std::vector<std::string> list = {"old"};
  EXPECT_TRUE(DecodeStrings(nullptr, &list, "S.l").ok());
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(DecodeStrings(nlohmann::json::parse(R"(["a","b"])"), &list, "S.l").ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(DecodeStrings(nlohmann::json::parse(R"([1])"), &list, "S.l").message(),
            "json: cannot unmarshal number into S.l of type string");
  bool b = false;
  EXPECT_EQ(DecodeBool(nlohmann::json("yes"), &b, "S.b").message(),
            "json: cannot unmarshal string into S.b of type bool");
}

}  // namespace
}  // namespace trawld::base
