#include "zelkra/storage/read/labels/page_value_screen.h"

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/exception.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"
#include "zelkra/storage/sst/nodes/row_window_bounds.h"

namespace zelkra::storage {

namespace {

// Whether page `p` of the column index may hold a value within one of the screen's ranges.
bool page_may_pass(const parquet::ColumnIndex& index, size_t p, const PageValueScreen& screen) {
  if (index.null_pages()[p]) return false;  // nulls pass no comparison, IN or prefix test
  if (screen.text) {
    const std::string& least = index.encoded_min_values()[p];
    const std::string& greatest = index.encoded_max_values()[p];
    return std::any_of(screen.texts.begin(), screen.texts.end(), [&](const auto& r) {
      return (!r.greatest || least <= *r.greatest) && (!r.least || *r.least <= greatest);
    });
  }
  int64_t least = 0;
  int64_t greatest = 0;
  if (const auto* i64 = dynamic_cast<const parquet::Int64ColumnIndex*>(&index)) {
    least = i64->min_values()[p];
    greatest = i64->max_values()[p];
  } else if (const auto* i32 = dynamic_cast<const parquet::Int32ColumnIndex*>(&index)) {
    least = i32->min_values()[p];
    greatest = i32->max_values()[p];
  } else {
    return true;
  }
  return std::any_of(screen.integers.begin(), screen.integers.end(),
                     [&](const auto& r) { return least <= r.second && r.first <= greatest; });
}

bool screened_kind(catalog::DataType::Kind kind, bool text) {
  using Kind = catalog::DataType::Kind;
  return text ? kind == Kind::Utf8 || kind == Kind::LargeUtf8
              : kind == Kind::Int32 || kind == Kind::Int64;
}

}  // namespace

std::optional<std::vector<std::optional<ScreenedRows>>> screened_row_groups(
    const parquet::FileMetaData& metadata, const std::shared_ptr<arrow::io::RandomAccessFile>& file,
    const catalog::LabelDef& label, const PageValueScreen& screen) {
  const auto def = std::find_if(label.properties.begin(), label.properties.end(),
                                [&](const auto& p) { return p.name == screen.property; });
  if (def == label.properties.end() || !screened_kind(def->data_type.kind, screen.text)) {
    return std::nullopt;
  }
  const int leaf = sst::nodes::find_leaf_under(*metadata.schema(),
                                               sst::nodes::property_column_name(screen.property));
  if (leaf < 0) return std::nullopt;
  // The column and offset indexes of every row group lie together before the footer: one read
  // spans them all.
  const int groups = metadata.num_row_groups();
  int64_t first = INT64_MAX;
  int64_t end = 0;
  for (int g = 0; g < groups; ++g) {
    const std::unique_ptr<parquet::ColumnChunkMetaData> chunk =
        metadata.RowGroup(g)->ColumnChunk(leaf);
    for (const auto& at : {chunk->GetColumnIndexLocation(), chunk->GetOffsetIndexLocation()}) {
      if (!at) continue;
      first = std::min(first, at->offset);
      end = std::max(end, at->offset + at->length);
    }
  }
  if (first >= end) return std::nullopt;  // written without a page index
  constexpr std::string_view kRead = "parquet page index read: ";
  const std::shared_ptr<arrow::Buffer> bytes =
      sst::nodes::check_arrow(file->ReadAt(first, end - first), kRead);
  if (bytes->size() != end - first) {
    throw core::StorageError::invariant(std::string(kRead) + "short read");
  }
  const parquet::ReaderProperties properties = parquet::default_reader_properties();
  const parquet::ColumnDescriptor& descr = *metadata.schema()->Column(leaf);
  std::vector<std::optional<ScreenedRows>> out(static_cast<size_t>(groups));
  for (int g = 0; g < groups; ++g) {
    const std::unique_ptr<parquet::RowGroupMetaData> group = metadata.RowGroup(g);
    const std::unique_ptr<parquet::ColumnChunkMetaData> chunk = group->ColumnChunk(leaf);
    const auto column_at = chunk->GetColumnIndexLocation();
    const auto offset_at = chunk->GetOffsetIndexLocation();
    if (!column_at || !offset_at) continue;
    std::unique_ptr<parquet::ColumnIndex> column;
    std::unique_ptr<parquet::OffsetIndex> offsets;
    try {
      column = parquet::ColumnIndex::Make(descr, bytes->data() + (column_at->offset - first),
                                          column_at->length, properties);
      offsets = parquet::OffsetIndex::Make(bytes->data() + (offset_at->offset - first),
                                           offset_at->length, properties);
    } catch (const parquet::ParquetException&) {
      // The index only narrows the read: a group whose index does not parse is read whole,
      // and the read of its pages reports any damage to them.
      continue;
    }
    const std::vector<parquet::PageLocation>& pages = offsets->page_locations();
    if (pages.size() != column->null_pages().size() ||
        (!screen.text && column->encoded_min_values().size() != pages.size())) {
      continue;
    }
    ScreenedRows rows;
    const int64_t group_rows = group->num_rows();
    for (size_t p = 0; p < pages.size(); ++p) {
      if (!page_may_pass(*column, p, screen)) continue;
      const int64_t from = pages[p].first_row_index;
      const int64_t to = p + 1 < pages.size() ? pages[p + 1].first_row_index : group_rows;
      if (!rows.empty() && rows.back().second == from) {
        rows.back().second = to;
      } else {
        rows.emplace_back(from, to);
      }
    }
    out[static_cast<size_t>(g)] = std::move(rows);
  }
  return out;
}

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
