// An aligned-text table writer for command output: text is written in cells
// ended by '\t' and lines ended by '\n'; Flush writes the table with the
// cells of each column padded to the column's widest cell plus the padding,
// column by column over each run of consecutive lines that have that column.
// A line's last cell (not ended by '\t') takes no part in the alignment.
//
// Widths count UTF-8 code points, or what the width function given counts.
// With the padding character '\t' every padded cell is filled with tabs up to
// the next multiple of the tab width (the width a terminal gives a tab), so
// columns line up on screen.
//
// Not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/result.h"

namespace cmd {

// The number of UTF-8 code points in s (the width the table counts).
size_t CodePointWidth(std::string_view s);

class AlignedTable {
 public:
  using WidthFunc = size_t (*)(std::string_view cell);
  AlignedTable(base::Writer* out, size_t minWidth, size_t tabWidth, size_t padding, char padChar,
               WidthFunc width = CodePointWidth)
      : out_(out), minWidth_(minWidth), tabWidth_(tabWidth), padding_(padding), padChar_(padChar), width_(width) {}

  void Write(std::string_view text) { pending_ += text; }
  // Writes everything held so far as one table and returns the writer's
  // error, if any.
  base::Result<> Flush();

 private:
  struct Cell {
    std::string text;
    size_t width = 0;
  };
  using Line = std::vector<Cell>;  // the last cell is the one not ended by '\t'

  void format(std::string& dst, size_t line0, size_t line1);
  void writeLines(std::string& dst, size_t line0, size_t line1);
  void writePadding(std::string& dst, size_t textWidth, size_t cellWidth) const;

  base::Writer* out_;
  const size_t minWidth_;
  const size_t tabWidth_;
  const size_t padding_;
  const char padChar_;
  const WidthFunc width_;
  std::string pending_;
  std::vector<Line> lines_;
  std::vector<bool> endsLine_;
  std::vector<size_t> widths_;
};

}  // namespace cmd
