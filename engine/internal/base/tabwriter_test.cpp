/*
 * Feeds text to a TabWriter and compares the complete output, covering column widths, block
 * boundaries, escapes and flushes.
 */
#include "base/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace trawld::base {
namespace {

// Each element is a separate Write, so a row can split a cell between calls. The Flush is needed
// because text still buffered would not be in `out` yet.
std::string format(const std::vector<std::string>& writes) {
  std::ostringstream out;
  TabWriter w(out, 0, 4, 2, ' ');
  for (const std::string& s : writes) w.Write(s);
  w.Flush();
  return out.str();
}

TEST(TabWriterTest, Layouts) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::string want;
  };
  // A column is as wide as its widest cell plus 2. In the split writes row, xxx makes the first
  // column 5 wide and the joined bb makes the second 4.
  const Case cases[] = {
      {"query table",
       {"SIZE\tMODIFIED\tPATH\n", "1.5 KB\t2024-01-02 03:04\t/a/b\n", "12 B\t2024-01-02 03:04\t/c\n"},
       "SIZE    MODIFIED          PATH\n"
       "1.5 KB  2024-01-02 03:04  /a/b\n"
       "12 B    2024-01-02 03:04  /c\n"},
      {"header only", {"SIZE\tMODIFIED\tPATH\n"}, "SIZE  MODIFIED  PATH\n"},
      {"split writes", {"a\tb", "b\tc\nxx", "x\ty\tz\n"}, "a    bb  c\nxxx  y   z\n"},
      {"wide code points count once", {"\xC3\xA9\xC3\xA9\tx\nabc\ty\n"}, "\xC3\xA9\xC3\xA9   x\nabc  y\n"},
      {"line without tab ends the block", {"a\tb\nlong line\nxxxx\ty\n"}, "a  b\nlong line\nxxxx  y\n"},
      {"shorter line ends a column block", {"a\tb\tc\nd\te\nfff\tg\th\n"}, "a    b  c\nd    e\nfff  g  h\n"},
      {"empty cells", {"\tx\n\t\ty\n"}, "  x\n    y\n"},
      {"no trailing newline", {"a\tb\ncc\td"}, "a   b\ncc  d"},
      {"escaped tab is text", {"\xFF" "a\tb" "\xFF\tc\nd\te\n"}, "\xFF" "a\tb" "\xFF  c\nd    e\n"},
      {"form feed flushes", {"a\tb\f" "cccc\td\n"}, "a  b\ncccc  d\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace trawld::base
