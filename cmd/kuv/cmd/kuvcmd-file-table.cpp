/*
 * Turns buffered text with tab-ended cells into padded columns and hands the result to the writer
 * in one write. Flush splits the text into lines of measured cells, then format recurses one
 * column at a time, keeping the widths of the enclosing columns as a stack in widths_, and
 * writeLines emits lines against that stack.
 */
#include "cmd/kuv/cmd/kuvcmd-file-table.h"

#include <algorithm>

namespace cmd {

size_t CodePointWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

base::Result<> AlignedTable::Flush() {
  lines_.clear();
  endsLine_.clear();
  Line line;
  Cell cell;
  auto endCell = [&] {
    cell.width = width_(cell.text);
    line.push_back(std::move(cell));
    cell = Cell{};
  };
  for (char c : pending_) {
    if (c == '\t') {
      endCell();
    } else if (c == '\n') {
      endCell();
      lines_.push_back(std::move(line));
      endsLine_.push_back(true);
      line.clear();
    } else {
      cell.text += c;
    }
  }
  // Text after the last newline still makes a line, marked so that no newline is added to it.
  if (!cell.text.empty() || !line.empty()) {
    endCell();
    lines_.push_back(std::move(line));
    endsLine_.push_back(false);
  }
  pending_.clear();
  std::string dst;
  widths_.clear();
  format(dst, 0, lines_.size());
  lines_.clear();
  if (dst.empty()) return base::Ok();
  if (auto r = out_->Write(dst); !r) return r.error();
  return base::Ok();
}

void AlignedTable::format(std::string& dst, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t i = line0; i < line1; ++i) {
    // The column is the recursion depth; a line whose last cell is here or earlier has nothing to
    // align and ends a block.
    if (column + 1 >= lines_[i].size()) continue;
    // Line i has a cell in this column: the lines before it are done, and a
    // block of this column starts here.
    writeLines(dst, line0, i);
    line0 = i;
    size_t width = minWidth_;
    for (; i < line1 && column + 1 < lines_[i].size(); ++i) {
      width = std::max(width, lines_[i][column].width + padding_);
    }
    widths_.push_back(width);
    format(dst, line0, i);
    widths_.pop_back();
    line0 = i;
    --i;  // the loop's increment moves to the line after the block
  }
  writeLines(dst, line0, line1);
}

void AlignedTable::writeLines(std::string& dst, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      dst += line[j].text;
      if (j < widths_.size() && j + 1 < line.size()) writePadding(dst, line[j].width, widths_[j]);
    }
    if (endsLine_[i]) dst += '\n';
  }
}

void AlignedTable::writePadding(std::string& dst, size_t textWidth, size_t cellWidth) const {
  if (padChar_ == '\t') {
    if (tabWidth_ == 0) return;
    // With tab width 8, cell width 10 and text width 3, full is 16 and n is 13, so two tabs move
    // from 3 to 8 to 16.
    const size_t full = (cellWidth + tabWidth_ - 1) / tabWidth_ * tabWidth_;
    const size_t n = full > textWidth ? full - textWidth : 0;
    dst.append((n + tabWidth_ - 1) / tabWidth_, '\t');
    return;
  }
  if (cellWidth > textWidth) dst.append(cellWidth - textWidth, padChar_);
}

}  // namespace cmd
