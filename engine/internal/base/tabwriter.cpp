#include "base/tabwriter.h"

#include <algorithm>

#include "base/utf8.h"

namespace trawld::base {

namespace {
constexpr char kEscape = '\xff';
}  // namespace

// The tab width only matters when padding with tabs, which this writer never
// does; it is accepted so call sites state the table's full layout.
TabWriter::TabWriter(std::ostream& out, int minWidth, int /*tabWidth*/, int padding, char padChar)
    : out_(out),
      minWidth_(static_cast<size_t>(minWidth)),
      padding_(static_cast<size_t>(padding)),
      padChar_(padChar) {
  reset();
}

void TabWriter::reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  inEscape_ = false;
  lines_.clear();
  widths_.clear();
  lines_.emplace_back();
}

void TabWriter::append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

void TabWriter::updateWidth() {
  cell_.width += RuneCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

size_t TabWriter::terminateCell(bool htab) {
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = Cell{};
  return lines_.back().size();
}

void TabWriter::endEscape() {
  updateWidth();
  cell_.width -= 2;  // the two escape bytes take no room
  inEscape_ = false;
}

void TabWriter::Write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (inEscape_) {
      if (ch == kEscape) {
        append(text.substr(n, i + 1 - n));
        n = i + 1;
        endEscape();
      }
      continue;
    }
    if (ch == '\t' || ch == '\v' || ch == '\n' || ch == '\f') {
      append(text.substr(n, i - n));
      updateWidth();
      n = i + 1;
      const size_t ncells = terminateCell(ch == '\t');
      if (ch == '\n' || ch == '\f') {
        lines_.emplace_back();
        // A line of one cell does not affect the columns of the lines after
        // it, so everything so far can be written.
        if (ch == '\f' || ncells == 1) flushNoDefers();
      }
    } else if (ch == kEscape) {
      append(text.substr(n, i - n));
      updateWidth();
      n = i;
      inEscape_ = true;
    }
  }
  append(text.substr(n));
}

void TabWriter::Flush() {
  flushNoDefers();
  out_.flush();
}

void TabWriter::flushNoDefers() {
  if (cell_.size > 0) {
    if (inEscape_) endEscape();
    terminateCell(false);
  }
  format(0, 0, lines_.size());
  reset();
}

void TabWriter::writePadding(size_t textWidth, size_t cellWidth) {
  if (cellWidth > textWidth) out_ << std::string(cellWidth - textWidth, padChar_);
}

size_t TabWriter::writeLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const std::vector<Cell>& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (c.size > 0) {
        out_.write(buf_.data() + pos, static_cast<std::streamsize>(c.size));
        pos += c.size;
      }
      if (j < widths_.size()) writePadding(c.width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no newline yet: write what it holds.
      out_.write(buf_.data() + pos, static_cast<std::streamsize>(cell_.size));
      pos += cell_.size;
    } else {
      out_.put('\n');
    }
  }
  return pos;
}

// Formats lines [line0, line1) whose columns left of widths_.size() are
// already measured: finds each block of lines that have a cell in the next
// column, measures it, and recurses for the columns to its right.
size_t TabWriter::format(size_t pos, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t cur = line0; cur < line1; ++cur) {
    if (column + 1 >= lines_[cur].size()) continue;
    // This line has a cell in this column: a block of such lines begins.
    pos = writeLines(pos, line0, cur);
    line0 = cur;
    size_t width = minWidth_;
    for (; cur < line1; ++cur) {
      const std::vector<Cell>& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + padding_);
    }
    widths_.push_back(width);
    pos = format(pos, line0, cur);
    widths_.pop_back();
    line0 = cur;
  }
  return writeLines(pos, line0, line1);
}

}  // namespace trawld::base
