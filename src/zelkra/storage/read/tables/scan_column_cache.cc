#include "zelkra/storage/read/tables/scan_column_cache.h"

#include <arrow/api.h>

#include <functional>
#include <optional>

#include "zelkra/storage/read_cache/storage_caches.h"

namespace zelkra::storage {
namespace {

using Tag = core::TaggedCell::Tag;

constexpr uint64_t kScanEntry = uint64_t{1} << 63;
constexpr uint64_t kCellsEntry = uint64_t{1} << 62;
constexpr size_t kMaxNumber = 0xFFFF;

std::optional<uint64_t> fixed_key(size_t group) {
  if (group > kMaxNumber) return std::nullopt;
  return kScanEntry | (static_cast<uint64_t>(group) << 16);
}

std::optional<uint64_t> cells_key(size_t group, size_t batch, const std::string& property) {
  if (group > kMaxNumber || batch > kMaxNumber) return std::nullopt;
  const uint64_t name = static_cast<uint64_t>(std::hash<std::string>{}(property)) & 0x3FFFFFFF;
  return kScanEntry | kCellsEntry | (name << 32) | (static_cast<uint64_t>(group) << 16) |
         static_cast<uint64_t>(batch);
}

template <class Builder, class Append>
std::shared_ptr<arrow::Array> build_column(std::span<const core::TaggedCell> cells,
                                           Builder& builder, Append&& append) {
  if (!builder.Reserve(static_cast<int64_t>(cells.size())).ok()) return nullptr;
  for (const core::TaggedCell& cell : cells) {
    const arrow::Status status = cell.tag == Tag::Null ? builder.AppendNull() : append(cell);
    if (!status.ok()) return nullptr;
  }
  std::shared_ptr<arrow::Array> out;
  if (!builder.Finish(&out).ok()) return nullptr;
  return out;
}

}  // namespace

std::shared_ptr<arrow::Array> tagged_cells_column(std::span<const core::TaggedCell> cells) {
  std::optional<Tag> kind;
  uint64_t text_bytes = 0;
  for (const core::TaggedCell& cell : cells) {
    if (cell.tag == Tag::Null) continue;
    if (cell.tag == Tag::Other || (kind && *kind != cell.tag)) return nullptr;
    kind = cell.tag;
    if (cell.tag == Tag::Text) text_bytes += cell.length;
  }
  // A batch of Null cells reads as Null whatever its column's type.
  switch (kind.value_or(Tag::Int)) {
    case Tag::Int: {
      arrow::Int64Builder builder;
      return build_column(cells, builder,
                          [&](const core::TaggedCell& c) { return builder.Append(c.i); });
    }
    case Tag::Float: {
      arrow::DoubleBuilder builder;
      return build_column(cells, builder,
                          [&](const core::TaggedCell& c) { return builder.Append(c.f); });
    }
    case Tag::Bool: {
      arrow::BooleanBuilder builder;
      return build_column(cells, builder,
                          [&](const core::TaggedCell& c) { return builder.Append(c.b); });
    }
    case Tag::Text: {
      if (text_bytes > INT32_MAX) return nullptr;
      arrow::StringBuilder builder;
      if (!builder.ReserveData(static_cast<int64_t>(text_bytes)).ok()) return nullptr;
      return build_column(cells, builder, [&](const core::TaggedCell& c) {
        return builder.Append(c.text, static_cast<int32_t>(c.length));
      });
    }
    default:
      return nullptr;
  }
}

std::shared_ptr<const DecodedRowGroup> ScanColumnCache::fixed(size_t group) const {
  const std::optional<uint64_t> key = fixed_key(group);
  if (caches_ == nullptr || !key) return nullptr;
  return caches_->get_decoded_row_group(path_, *key);
}

void ScanColumnCache::keep_fixed(size_t group, DecodedRowGroup batches) const {
  const std::optional<uint64_t> key = fixed_key(group);
  if (caches_ == nullptr || !key) return;
  caches_->insert_decoded_row_group(path_, *key,
                                    std::make_shared<const DecodedRowGroup>(std::move(batches)));
}

std::shared_ptr<arrow::Array> ScanColumnCache::cells(size_t group, size_t batch,
                                                     const std::string& property) const {
  const std::optional<uint64_t> key = cells_key(group, batch, property);
  if (caches_ == nullptr || !key) return nullptr;
  const std::shared_ptr<const DecodedRowGroup> kept = caches_->get_decoded_row_group(path_, *key);
  if (kept == nullptr || kept->size() != 1 || kept->front() == nullptr ||
      kept->front()->num_columns() != 1 || kept->front()->schema()->field(0)->name() != property) {
    return nullptr;
  }
  return kept->front()->column(0);
}

void ScanColumnCache::keep_cells(size_t group, size_t batch, const std::string& property,
                                 std::span<const core::TaggedCell> cells) const {
  const std::optional<uint64_t> key = cells_key(group, batch, property);
  if (caches_ == nullptr || !key) return;
  // A column weighs at least a bit per cell: one that cannot fit the budget is not built.
  if (caches_->budgets().decoded_row_groups < cells.size() / 8) return;
  std::shared_ptr<arrow::Array> column = tagged_cells_column(cells);
  if (column == nullptr) return;
  auto schema = arrow::schema({arrow::field(property, column->type())});
  DecodedRowGroup kept{arrow::RecordBatch::Make(std::move(schema), column->length(), {column})};
  caches_->insert_decoded_row_group(path_, *key,
                                    std::make_shared<const DecodedRowGroup>(std::move(kept)));
}

}  // namespace zelkra::storage
