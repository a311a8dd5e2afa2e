// TabWriter aligns tab-separated cells into columns, as the query table
// needs: text is cut into cells at '\t' (and '\v'); the cells of one column
// in a block of adjacent lines are padded with blanks to the widest cell
// plus `padding`; the last cell of each line is not padded. A line without
// any tab ends the block. Widths count code points. A '\f' forces a flush.
// Text between a pair of 0xFF bytes is passed through with its width
// counted but its tabs not interpreted.
//
// Output is buffered until Flush (or a block ends). One thread at a time;
// `out` must outlive the writer.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace trawld::base {

class TabWriter {
 public:
  TabWriter(std::ostream& out, int minWidth, int tabWidth, int padding, char padChar);

  void Write(std::string_view text);
  void Flush();

 private:
  struct Cell {
    size_t size = 0;   // bytes
    size_t width = 0;  // code points
    bool htab = false;
  };

  void append(std::string_view text);
  void updateWidth();
  size_t terminateCell(bool htab);
  void endEscape();
  void flushNoDefers();
  void reset();
  size_t format(size_t pos0, size_t line0, size_t line1);
  size_t writeLines(size_t pos0, size_t line0, size_t line1);
  void writePadding(size_t textWidth, size_t cellWidth);

  std::ostream& out_;
  size_t minWidth_;
  size_t padding_;
  char padChar_;

  std::string buf_;        // text of the buffered cells
  size_t pos_ = 0;         // end of the text already counted in cell_.width
  Cell cell_;              // the cell being collected
  bool inEscape_ = false;  // inside a 0xFF-delimited run
  std::vector<std::vector<Cell>> lines_;
  std::vector<size_t> widths_;  // widths of the columns being formatted
};

}  // namespace trawld::base
