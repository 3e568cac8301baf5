// A filtered label scan's screen by stored value bounds. The flush keeps, in each node table's
// footer, the least and greatest integer and text of every property in each window of rows
// (sst/nodes/row_window_bounds.h). A point, IN list, range or prefix test of one property names
// the values that can pass; a window whose bounds meet none of them holds no passing row, so the
// scan neither reads nor decodes the property pages that cover only such rows.
//
//   a.id = 360, windows of `id`:  rows [0, 4096) 0..4095  -> kept
//                                 rows [4096, 8192) 4096..8191 -> left out
//
// A test the screen cannot bound (another kind, a function) gives no screen; a table without
// bounds is read whole as before. Integers keep every window that holds a float (2.0 = 2), and a
// float literal bounds the integers by whole bounds (a.x < 2.5: integers up to 2); texts compare
// bytewise, as Cypher compares them. ZELKRA_PAGE_SCREEN=0 turns the screen off.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parquet {
class FileMetaData;
}

namespace zelkra::storage {

struct PageValueScreen {
  // Closed text bounds; an absent bound is open.
  struct TextRange {
    std::optional<std::string> least;
    std::optional<std::string> greatest;
  };
  std::string property;
  // The passing values lie in the union of these ranges; only one of the two lists is used.
  std::vector<std::pair<int64_t, int64_t>> integers;
  std::vector<TextRange> texts;
  bool text = false;
  // Rows the screen left out, counted as the scan counts the rows it tested.
  mutable std::atomic<uint64_t> skipped_rows{0};
};

// Row ranges [first, end) within one row group.
using ScreenedRows = std::vector<std::pair<int64_t, int64_t>>;

// Of each row group of a table, the rows that may hold a passing value (ascending, disjoint), by
// the row windows' bounds in the table's footer; none where the table has no such bounds. A
// property without bounds holds no value: no row of it passes. Throws StorageError::Corrupted on
// malformed bounds.
std::optional<std::vector<std::optional<ScreenedRows>>> window_screened_row_groups(
    const parquet::FileMetaData& metadata, const PageValueScreen& screen);

// Unless ZELKRA_PAGE_SCREEN is exactly "0"; read at each scan.
bool page_screen_enabled();

}  // namespace zelkra::storage
