// Row-window value bounds of a node table's properties: for each property and each window of
// window rows consecutive rows (by row ordinal), the least and greatest integer and text it
// holds there, and whether it holds a float. A filtered scan leaves out the windows where a point,
// IN list or range of one property cannot pass (storage/read/labels/page_value_screen.h). The
// flush writes them, base64, under the Parquet footer key "zelkra.row_window_bounds": readers
// that do not know the key read the table as before. All integers little-endian.
//
//   "ZRWB" | u8 version 1 | u32 window rows | u32 properties | per property, names ascending:
//     u16 name length | name | u32 windows | per window: u8 flags, then
//       flags & 1 (integers)  i64 least | i64 greatest
//       flags & 2 (texts)     u8 n | least's first n bytes | u8 m | greatest's first m bytes
//       flags & 4             a float is held (no bound: any number may equal one)
//       flags & 8             the greatest text is longer than its m stored bytes
//   Window w of a property covers rows [w * window rows, (w + 1) * window rows); windows past the
//   property's last are empty. Texts compare bytewise; a stored least prefix is at most the
//   least text, and every text of the window starts with at most the stored greatest prefix.
//
// These bytes are stored in node tables: never change their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelkra/core/json/write_records.h"

namespace zelkra::storage::sst::nodes {

inline constexpr std::string_view kRowWindowBoundsKey = "zelkra.row_window_bounds";
inline constexpr uint32_t kRowWindowRows = 4096;  // the flush's, unless ZELKRA_ROW_WINDOW_ROWS
inline constexpr size_t kRowWindowTextBytes = 24;

struct RowWindowBound {
  static constexpr uint8_t kIntegers = 1;
  static constexpr uint8_t kTexts = 2;
  static constexpr uint8_t kFloat = 4;
  static constexpr uint8_t kTextCut = 8;
  uint8_t flags = 0;
  int64_t least = 0;
  int64_t greatest = 0;
  std::string least_text;
  std::string greatest_text;  // a prefix of the greatest text when kTextCut

  // Widens this window to hold what `other` holds too.
  void widen(const RowWindowBound& other);
  // Whether some integer of [lo, hi] may be held (a float may equal any).
  bool may_hold_integer(int64_t lo, int64_t hi) const;
  // Whether some text of [lo, hi] (absent bound: open) may be held.
  bool may_hold_text(const std::optional<std::string>& lo,
                     const std::optional<std::string>& hi) const;
};

// Of one property: its windows, the first at row 0.
using RowWindowBounds = std::vector<RowWindowBound>;

// Fed the rows in ordinal order from one thread.
class RowWindowBoundsBuilder {
 public:
  explicit RowWindowBoundsBuilder(uint32_t window_rows = kRowWindowRows)
      : window_rows_(window_rows == 0 ? kRowWindowRows : window_rows) {}
  void add(uint64_t ordinal, const core::PropertyList& properties);
  // Takes in the bounds `other` gathered over other rows, in any order (windows both fed are
  // widened to hold what either held); `other` is left empty.
  void merge(RowWindowBoundsBuilder& other);
  // The base64 text of the stored form.
  std::string encode() const;

 private:
  RowWindowBound& window_of(const std::string& name, uint64_t window);
  uint32_t window_rows_;
  std::unordered_map<std::string, RowWindowBounds> properties_;
};

// The windows of `property` from the stored text; none when the text has no entry for it
// (every window then holds nothing). Throws StorageError::Corrupted on malformed text.
std::optional<RowWindowBounds> decode_row_window_bounds(std::string_view stored,
                                                        std::string_view property,
                                                        uint32_t& window_rows);

}  // namespace zelkra::storage::sst::nodes
