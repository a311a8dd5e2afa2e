#include "platform/console.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace trawld::platform {
namespace {

TEST(ConsoleTest, IncompleteUTF8Tail) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},              // é cut after its lead byte
      {"a\xC3\xA9", 0},          // é whole
      {"\xE4\xB8", 2},           // 中 cut after two bytes
      {"\xE4\xB8\xAD", 0},       // 中 whole
      {"\xF0\x9F\x98", 3},       // 😀 cut after three bytes
      {"\xF0\x9F\x98\x80", 0},   // 😀 whole
      {"x\x80", 0},              // a stray continuation byte never finishes
      {"\xFF", 0},               // nor a byte that starts nothing
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IncompleteUTF8Tail(text), want) << testing::PrintToString(text);
}

// A stream flushed after every write, as std::cerr is, with a character
// written a byte at a time: every piece handed on is whole.
TEST(ConsoleTest, PiecesNeverSplitACharacter) {
  std::vector<std::string> pieces;
  WholeCharsBuf buf([&](std::string_view s) { pieces.emplace_back(s); });
  std::ostream out(&buf);
  out << std::unitbuf;
  out << "name: " << '\xE4' << '\xB8' << '\xAD' << "\xE6\x96" << "\x87.txt\n";
  out << "caf\xC3" << "\xA9";
  out.flush();
  std::string all;
  for (const std::string& p : pieces) {
    EXPECT_EQ(IncompleteUTF8Tail(p), 0u) << testing::PrintToString(p);
    all += p;
  }
  EXPECT_EQ(all, "name: \xE4\xB8\xAD\xE6\x96\x87.txt\ncaf\xC3\xA9");
}

// Without flushes, text goes on at each line's end.
TEST(ConsoleTest, LinesGoOnAtTheirEnd) {
  std::vector<std::string> pieces;
  WholeCharsBuf buf([&](std::string_view s) { pieces.emplace_back(s); });
  std::ostream out(&buf);
  out << "one\ntw";
  EXPECT_EQ(pieces, std::vector<std::string>{"one\ntw"});
  out << "o";
  EXPECT_EQ(pieces.size(), 1u);
  out.flush();
  EXPECT_EQ(pieces, (std::vector<std::string>{"one\ntw", "o"}));
}

}  // namespace
}  // namespace trawld::platform
