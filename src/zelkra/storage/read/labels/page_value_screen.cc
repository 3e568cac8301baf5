/*
 * Turns the value bounds stored in a table's footer into the rows of each row group that a
 * filtered scan still has to read. Windows that may hold a passing value are joined into
 * table-wide row ranges, which are then cut at the row group borders and renumbered from each
 * group's first row. With no bounds in the footer there is no answer at all, while a property
 * missing from them gives every group an empty list.
 */
#include "zelkra/storage/read/labels/page_value_screen.h"

#include <arrow/util/key_value_metadata.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "zelkra/storage/sst/nodes/row_window_bounds.h"

namespace zelkra::storage {

std::optional<std::vector<std::optional<ScreenedRows>>> window_screened_row_groups(
    const parquet::FileMetaData& metadata, const PageValueScreen& screen) {
  const std::shared_ptr<const arrow::KeyValueMetadata> kv = metadata.key_value_metadata();
  if (kv == nullptr) return std::nullopt;
  const int key = kv->FindKey(std::string(sst::nodes::kRowWindowBoundsKey));
  if (key < 0) return std::nullopt;
  uint32_t window_rows = 0;
  const std::optional<sst::nodes::RowWindowBounds> windows =
      sst::nodes::decode_row_window_bounds(kv->value(key), screen.property, window_rows);
  const auto may_pass = [&](const sst::nodes::RowWindowBound& w) {
    if (screen.text) {
      return std::any_of(screen.texts.begin(), screen.texts.end(),
                         [&](const auto& r) { return w.may_hold_text(r.least, r.greatest); });
    }
    return std::any_of(screen.integers.begin(), screen.integers.end(),
                       [&](const auto& r) { return w.may_hold_integer(r.first, r.second); });
  };
  // The kept windows as table row ranges; none kept where the property holds no value.
  ScreenedRows kept;
  if (windows) {
    for (size_t w = 0; w < windows->size(); ++w) {
      if (!may_pass((*windows)[w])) continue;
      const auto from = static_cast<int64_t>(w) * window_rows;
      const int64_t to = from + window_rows;
      // Touching windows are joined: with 4096 rows a window, windows 0, 1 and 3 give [0, 8192)
      // and [12288, 16384).
      if (!kept.empty() && kept.back().second == from) {
        kept.back().second = to;
      } else {
        kept.emplace_back(from, to);
      }
    }
  }
  std::vector<std::optional<ScreenedRows>> out(static_cast<size_t>(metadata.num_row_groups()));
  int64_t first = 0;
  auto at = kept.begin();
  for (size_t g = 0; g < out.size(); ++g) {
    const int64_t end = first + metadata.RowGroup(static_cast<int>(g))->num_rows();
    ScreenedRows rows;
    while (at != kept.end() && at->second <= first) ++at;
    // `k` runs ahead while `at` stays, since a range may reach into the next group too. For a
    // group of rows 10000 to 20000, [12288, 16384) becomes [2288, 6384). The cut at `end` also
    // trims a last window that reaches past the table's rows.
    for (auto k = at; k != kept.end() && k->first < end; ++k) {
      rows.emplace_back(std::max(k->first, first) - first, std::min(k->second, end) - first);
    }
    out[g] = std::move(rows);
    first = end;
  }
  return out;
}

bool page_screen_enabled() {
  const char* text = std::getenv("ZELKRA_PAGE_SCREEN");
  return text == nullptr || std::string_view(text) != "0";
}

}  // namespace zelkra::storage
