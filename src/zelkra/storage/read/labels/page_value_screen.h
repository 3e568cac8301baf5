// A filtered label scan's screen by per-page value bounds. A node table's Parquet page index
// holds, for each data page of a typed property column, its least and greatest value (column
// index) and its first row (offset index); for the properties held in the node property pages,
// the flush stores the least and greatest value of each window of rows in the table's footer. A
// point, IN list or range test of one property names the values that can pass; a page whose bounds
// meet none of them, or that holds only nulls, holds no passing row, so the scan neither reads nor
// decodes the rows it covers.
//
//   a.id = 360, pages of prop_id in row group 0:  [0, 20000) 0..19999   -> kept
//                                                 [20000, 40000) 20000..39999 -> left out
//
// A test the screen cannot bound (another kind, a function) gives no screen; a table without a
// page index, or whose column is of another kind, is read whole as before. Integers screen Int32
// and Int64 columns, texts screen Utf8 and LargeUtf8 columns (byte order, as Cypher compares
// texts). ZELKRA_PAGE_SCREEN=0 turns the screen off.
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
namespace arrow::io {
class RandomAccessFile;
}

namespace zelkra::catalog {
struct LabelDef;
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

// Of each row group of a table, the rows that may hold a passing value (ascending, disjoint),
// or none where the screen does not apply to the group (every row is read). None as a whole
// where the table has no typed column of the property of a screened kind or no page index.
// Throws StorageError where the page index cannot be read or parsed.
std::optional<std::vector<std::optional<ScreenedRows>>> screened_row_groups(
    const parquet::FileMetaData& metadata, const std::shared_ptr<arrow::io::RandomAccessFile>& file,
    const catalog::LabelDef& label, const PageValueScreen& screen);

// The same from the row windows' value bounds that the flush stores in the table's footer
// (sst/nodes/row_window_bounds.h), for properties held in the node property pages; none where the
// table has no such bounds. Throws StorageError::Corrupted on malformed bounds.
std::optional<std::vector<std::optional<ScreenedRows>>> window_screened_row_groups(
    const parquet::FileMetaData& metadata, const PageValueScreen& screen);

// Unless ZELKRA_PAGE_SCREEN is exactly "0"; read at each scan.
bool page_screen_enabled();

}  // namespace zelkra::storage
