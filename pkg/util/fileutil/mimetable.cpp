/*
 * Finds a media type by binary search in a constant table compiled in from an include file. The
 * search is only right on sorted rows, so the order is proved while compiling.
 */
#include "pkg/util/fileutil/mimetable.h"

#include <algorithm>

namespace fileutil {

namespace {

constexpr MimeTypeRow kRows[] = {
#include "pkg/util/fileutil/mimetable_rows.inc"
};

constexpr bool RowsSorted() {
  for (size_t i = 1; i < std::size(kRows); ++i) {
    if (!(kRows[i - 1].Ext < kRows[i].Ext)) return false;
  }
  return true;
}
static_assert(RowsSorted(), "mimetable_rows.inc must be sorted by extension, without duplicates");

}  // namespace

std::span<const MimeTypeRow> MimeTypeTable() { return kRows; }

// Matching is exact and case-sensitive, so callers pass a lower-cased extension with its dot.
std::string_view LookupMimeTypeTable(std::string_view ext) {
  auto it = std::lower_bound(std::begin(kRows), std::end(kRows), ext,
                             [](const MimeTypeRow& row, std::string_view e) { return row.Ext < e; });
  if (it == std::end(kRows) || it->Ext != ext) return {};
  return it->Type;
}

}  // namespace fileutil
