/*
 * Keeps the columns a label scan has already decoded in the shared decoded row-group cache, so
 * that a later scan of the same table can read them back. Each entry is found by the table's path
 * and a 64-bit key packed from an entry kind, a name hash, a row group and a batch number. Tagged
 * cells become a typed Arrow array when they are of one kind, or a raw copy of the cells when
 * kinds are mixed, and are wrapped as a record batch of one column. Keeping is best effort: a
 * missing cache, a number too large for the key, a column over the budget check or a failed
 * allocation leaves nothing kept, and the lookup then gives null, on which the caller has to
 * decode.
 */
#include "zelkra/storage/read/tables/scan_column_cache.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"

namespace zelkra::storage {
namespace {

using Tag = core::TaggedCell::Tag;

// Bit 63 sets these keys apart from plain row-group numbers, which index the same cache under the
// same path. Below it lie the kind in bits 62 and 61, the name hash in bits 32 to 60, the group in
// bits 16 to 31 and the batch in bits 0 to 15. Neither kind bit means fixed columns, and both
// together mean label members.
constexpr uint64_t kScanEntry = uint64_t{1} << 63;
constexpr uint64_t kCellsEntry = uint64_t{1} << 62;
constexpr uint64_t kRowsEntry = uint64_t{1} << 61;
// Group and batch each have 16 bits in the key; a larger number would spill into the neighbouring
// field, so it gets no key at all.
constexpr size_t kMaxNumber = 0xFFFF;

// Group 3 gives 0x8000000000030000. The batch field stays zero because one entry holds all the
// batches of the group.
std::optional<uint64_t> fixed_key(size_t group) {
  if (group > kMaxNumber) return std::nullopt;
  return kScanEntry | (static_cast<uint64_t>(group) << 16);
}

// The key of an entry that belongs to one name. Group 2 and batch 5 give 0x00020005 as its low
// half. Two names may share a hash and so a key, which is why kept_column compares the stored name
// on reading.
std::optional<uint64_t> named_key(uint64_t kind, size_t group, size_t batch,
                                  const std::string& name) {
  if (group > kMaxNumber || batch > kMaxNumber) return std::nullopt;
  // The mask leaves 29 bits, so that after the shift by 32 the hash ends at bit 60 and cannot
  // touch the kind bits.
  const uint64_t hash = static_cast<uint64_t>(std::hash<std::string>{}(name)) & 0x1FFFFFFF;
  return kScanEntry | kind | (hash << 32) | (static_cast<uint64_t>(group) << 16) |
         static_cast<uint64_t>(batch);
}

std::optional<uint64_t> cells_key(size_t group, size_t batch, const std::string& property) {
  return named_key(kCellsEntry, group, batch, property);
}

std::optional<uint64_t> rows_key(size_t group, size_t batch, const std::string& label) {
  return named_key(kRowsEntry, group, batch, label);
}

// Group and batch are fixed at zero: there is one entry per label for the whole table, not one per
// batch.
std::optional<uint64_t> members_key(const std::string& label) {
  return named_key(kCellsEntry | kRowsEntry, 0, 0, label);
}

// The one named column of a kept entry; null when the entry is not that.
std::shared_ptr<arrow::Array> kept_column(const std::shared_ptr<const DecodedRowGroup>& kept,
                                          const std::string& name) {
  // The name comparison turns a hash collision into a miss; without it the column of another
  // property or label would be returned.
  if (kept == nullptr || kept->size() != 1 || kept->front() == nullptr ||
      kept->front()->num_columns() != 1 || kept->front()->schema()->field(0)->name() != name) {
    return nullptr;
  }
  return kept->front()->column(0);
}

// The bytes of ids held where they lie, for a column that views them.
class HeldIdsBuffer : public arrow::Buffer {
 public:
  // The base class is initialised first, so it takes the pointer and size from `ids` before the
  // pointer is moved into the member.
  explicit HeldIdsBuffer(std::shared_ptr<const std::vector<core::NodeId>> ids)
      : arrow::Buffer(reinterpret_cast<const uint8_t*>(ids->data()),
                      static_cast<int64_t>(ids->size() * sizeof(core::NodeId))),
        ids_(std::move(ids)) {}

 private:
  // Owns the memory the base class points into; the ids live as long as any array that holds this
  // buffer.
  std::shared_ptr<const std::vector<core::NodeId>> ids_;
};

DecodedRowGroup one_column(const std::string& name, std::shared_ptr<arrow::Array> column) {
  auto schema = arrow::schema({arrow::field(name, column->type())});
  // Read before `column` is moved into the batch.
  const int64_t length = column->length();
  return DecodedRowGroup{arrow::RecordBatch::Make(std::move(schema), length, {std::move(column)})};
}

// Kept columns are built where the node table reads decode (see node_sst_memory_pool).
arrow::MemoryPool* kept_pool() { return sst::nodes::node_sst_memory_pool(); }

// Runs a builder over the cells, calling `append` only for those that are not Null. Returns null
// on any Arrow error, so a half-built column is never handed out.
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

// The validity bitmap of `cells`: a bit set for each cell that is not Null; null when the
// buffer cannot be allocated.
std::shared_ptr<arrow::Buffer> validity_of(std::span<const core::TaggedCell> cells) {
  const auto length = static_cast<int64_t>(cells.size());
  arrow::Result<std::unique_ptr<arrow::Buffer>> bits =
      arrow::AllocateBuffer(arrow::bit_util::BytesForBits(length), kept_pool());
  if (!bits.ok()) return nullptr;
  uint8_t* bitmap = (*bits)->mutable_data();
  // The allocated bytes are uninitialised and SetBit only turns bits on, so Null cells depend on
  // this clearing. It covers the unused bits of the last byte too: 10 cells take 2 bytes.
  std::memset(bitmap, 0, static_cast<size_t>((*bits)->size()));
  for (size_t k = 0; k < cells.size(); ++k) {
    if (cells[k].tag != Tag::Null) arrow::bit_util::SetBit(bitmap, static_cast<int64_t>(k));
  }
  return std::shared_ptr<arrow::Buffer>(std::move(*bits));
}

// Integers and floats are written straight into a values buffer, with a validity bitmap only
// where a cell is Null (a Null slot holds 0, as a builder leaves it): a builder's append per
// cell costs more than the page decode that made the cells. The cells' kind is checked in the
// same pass (every cell Null or of `kind`), since a first scan after opening builds a kept
// column of every batch it decodes; null when a cell is of another kind.
template <class ArrayType, class Read>
std::shared_ptr<arrow::Array> fixed_width_column(std::span<const core::TaggedCell> cells, Tag kind,
                                                 Read&& read) {
  using Value = typename ArrayType::value_type;
  const auto length = static_cast<int64_t>(cells.size());
  arrow::Result<std::unique_ptr<arrow::Buffer>> values =
      arrow::AllocateBuffer(length * static_cast<int64_t>(sizeof(Value)), kept_pool());
  if (!values.ok()) return nullptr;
  auto* out = reinterpret_cast<Value*>((*values)->mutable_data());
  int64_t nulls = 0;
  bool alike = true;
  // For the Int cells 7, Null, 9 this writes 7, 0, 9 and counts one null; the bitmap made
  // afterwards has bits 0 and 2 set. A cell of another kind does not end the loop but clears
  // `alike`, and the result is dropped below.
  for (size_t k = 0; k < cells.size(); ++k) {
    const bool null = cells[k].tag == Tag::Null;
    const bool of_kind = cells[k].tag == kind;
    alike = alike && (null || of_kind);
    out[k] = of_kind ? read(cells[k]) : Value{};
    nulls += null ? 1 : 0;
  }
  if (!alike) return nullptr;
  std::shared_ptr<arrow::Buffer> validity;
  // Without nulls the bitmap stays null, which Arrow reads as all slots valid. With nulls, a
  // failed bitmap allocation has to fail the column, or the zeros would pass for values.
  if (nulls != 0 && !(validity = validity_of(cells))) return nullptr;
  return std::make_shared<ArrayType>(length, std::shared_ptr<arrow::Buffer>(std::move(*values)),
                                     std::move(validity), nulls);
}

// Texts are written the same way: offsets and bytes sized up front from the counted text bytes,
// a validity bitmap only where a cell is Null (an empty slot).
std::shared_ptr<arrow::Array> text_column(std::span<const core::TaggedCell> cells,
                                          uint64_t text_bytes) {
  const auto length = static_cast<int64_t>(cells.size());
  arrow::Result<std::unique_ptr<arrow::Buffer>> offsets =
      arrow::AllocateBuffer((length + 1) * static_cast<int64_t>(sizeof(int32_t)), kept_pool());
  arrow::Result<std::unique_ptr<arrow::Buffer>> bytes =
      arrow::AllocateBuffer(static_cast<int64_t>(text_bytes), kept_pool());
  if (!offsets.ok() || !bytes.ok()) return nullptr;
  auto* at = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  char* data = reinterpret_cast<char*>((*bytes)->mutable_data());
  int32_t end = 0;
  int64_t nulls = 0;
  at[0] = 0;
  // The texts "ab", Null, "c" give the offsets 0, 2, 2, 3: slot k spans offsets k to k + 1, so a
  // Null or empty text repeats the previous end. An empty text skips the copy, and its pointer is
  // not used.
  for (size_t k = 0; k < cells.size(); ++k) {
    const core::TaggedCell& cell = cells[k];
    if (cell.tag == Tag::Null) {
      ++nulls;
    } else if (cell.length != 0) {
      std::memcpy(data + end, cell.text, cell.length);
      end += static_cast<int32_t>(cell.length);
    }
    at[k + 1] = end;
  }
  std::shared_ptr<arrow::Buffer> validity;
  if (nulls != 0 && !(validity = validity_of(cells))) return nullptr;
  return std::make_shared<arrow::StringArray>(
      length, std::shared_ptr<arrow::Buffer>(std::move(*offsets)),
      std::shared_ptr<arrow::Buffer>(std::move(*bytes)), std::move(validity), nulls);
}

// Cells of mixed kinds are kept unless ZELKRA_KEEP_MIXED_CELLS is exactly "0". Read at each keep.
bool keep_mixed_road() {
  const char* text = core::env_value("ZELKRA_KEEP_MIXED_CELLS");
  return text == nullptr || std::string_view(text) != "0";
}

}  // namespace

// Packs cells of any kinds but Other into one buffer: first the cell structs, then the bytes of
// all texts. Each copied Text cell is pointed at its bytes in that same buffer, so the column does
// not depend on the memory of the caller's cells. Null cells are stored as cells with their tag,
// not as Arrow nulls. Returns null for an Other cell or a failed allocation.
std::shared_ptr<arrow::Array> mixed_cells_column(std::span<const core::TaggedCell> cells) {
  uint64_t text_bytes = 0;
  for (const core::TaggedCell& cell : cells) {
    if (cell.tag == Tag::Other) return nullptr;
    if (cell.tag == Tag::Text) text_bytes += cell.length;
  }
  const uint64_t head = cells.size() * sizeof(core::TaggedCell);
  arrow::Result<std::unique_ptr<arrow::Buffer>> buffer =
      arrow::AllocateBuffer(static_cast<int64_t>(head + text_bytes), kept_pool());
  if (!buffer.ok()) return nullptr;
  uint8_t* data = (*buffer)->mutable_data();
  // Arrow's buffers are 64-byte aligned: the cells can be read in place.
  auto* out = reinterpret_cast<core::TaggedCell*>(data);
  char* text = reinterpret_cast<char*>(data + head);
  for (size_t k = 0; k < cells.size(); ++k) {
    out[k] = cells[k];
    if (cells[k].tag != Tag::Text) continue;
    if (cells[k].length != 0) std::memcpy(text, cells[k].text, cells[k].length);
    // Set for empty texts as well, so no copied Text cell keeps a pointer into the caller's
    // memory. These are absolute addresses: a copy of the cells alone still needs this buffer
    // alive.
    out[k].text = text;
    text += cells[k].length;
  }
  // The array's length covers only the cell structs; the text bytes behind them are reached
  // through the cells' pointers and live as long as the array's buffer.
  return std::make_shared<arrow::FixedSizeBinaryArray>(
      arrow::fixed_size_binary(static_cast<int32_t>(sizeof(core::TaggedCell))),
      static_cast<int64_t>(cells.size()), std::shared_ptr<arrow::Buffer>(std::move(*buffer)));
}

// Reads back a column made by mixed_cells_column, or returns null so that the caller treats it as
// a typed one. Only type, width and the absence of nulls are tested. The pointer is borrowed from
// `column` and is valid only while its buffer is.
const core::TaggedCell* mixed_cells(const arrow::Array& column) {
  if (column.type_id() != arrow::Type::FIXED_SIZE_BINARY || column.null_count() != 0) {
    return nullptr;
  }
  const auto& cells = static_cast<const arrow::FixedSizeBinaryArray&>(column);
  if (cells.byte_width() != static_cast<int32_t>(sizeof(core::TaggedCell))) return nullptr;
  return reinterpret_cast<const core::TaggedCell*>(cells.raw_values());
}

// Builds a typed column when all cells that are not Null share one kind out of Int, Float, Bool
// and Text. Returns null for mixed kinds, an Other cell, too much text or a failed allocation;
// keep_cells may then try mixed_cells_column. An Int followed by a Float is mixed, with no
// widening.
std::shared_ptr<arrow::Array> tagged_cells_column(std::span<const core::TaggedCell> cells) {
  // Integers and floats: their kind is that of the first cell not Null, checked as they are
  // written.
  const auto first = std::find_if(cells.begin(), cells.end(),
                                  [](const core::TaggedCell& c) { return c.tag != Tag::Null; });
  if (first != cells.end() && first->tag == Tag::Int) {
    return fixed_width_column<arrow::Int64Array>(cells, Tag::Int,
                                                 [](const core::TaggedCell& c) { return c.i; });
  }
  if (first != cells.end() && first->tag == Tag::Float) {
    return fixed_width_column<arrow::DoubleArray>(cells, Tag::Float,
                                                  [](const core::TaggedCell& c) { return c.f; });
  }
  // What gets here starts with a Bool, Text or Other cell, or has only Null cells or none. This
  // pass settles the kind and counts the text bytes before anything is allocated.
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
    case Tag::Int:  // every cell Null
      return fixed_width_column<arrow::Int64Array>(cells, Tag::Int,
                                                   [](const core::TaggedCell& c) { return c.i; });
    case Tag::Bool: {
      arrow::BooleanBuilder builder(kept_pool());
      return build_column(cells, builder,
                          [&](const core::TaggedCell& c) { return builder.Append(c.b); });
    }
    case Tag::Text:
      // Arrow's StringArray has 32-bit offsets, so a longer text total cannot be expressed.
      if (text_bytes > INT32_MAX) return nullptr;
      return text_column(cells, text_bytes);
    default:
      return nullptr;
  }
}

// Null covers no cache, a group without a key and an entry that is not resident; the caller cannot
// tell them apart and need not.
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

// The column may be typed or hold raw cells, depending on which form keep_cells could build;
// mixed_cells tells the two apart.
std::shared_ptr<arrow::Array> ScanColumnCache::cells(size_t group, size_t batch,
                                                     const std::string& property) const {
  const std::optional<uint64_t> key = cells_key(group, batch, property);
  if (caches_ == nullptr || !key) return nullptr;
  return kept_column(caches_->get_decoded_row_group(path_, *key), property);
}

void ScanColumnCache::keep_cells(size_t group, size_t batch, const std::string& property,
                                 std::span<const core::TaggedCell> cells) const {
  const std::optional<uint64_t> key = cells_key(group, batch, property);
  if (caches_ == nullptr || !key) return;
  // A column weighs at least a bit per cell: one that cannot fit the budget is not built.
  if (caches_->budgets().decoded_row_groups < cells.size() / 8) return;
  std::shared_ptr<arrow::Array> column = tagged_cells_column(cells);
  // The raw form is the fallback whenever the typed one came back null, so it also takes text too
  // long for 32-bit offsets.
  if (column == nullptr && keep_mixed_road()) column = mixed_cells_column(cells);
  if (column == nullptr) return;
  caches_->insert_decoded_row_group(
      path_, *key, std::make_shared<const DecodedRowGroup>(one_column(property, column)));
}

// A column of length zero means the batch was kept with no live rows, while null means nothing
// usable is kept. Type and nulls are checked so that the caller can read the values as plain
// 64-bit integers.
std::shared_ptr<arrow::Array> ScanColumnCache::live_rows(size_t group, size_t batch,
                                                         const std::string& label) const {
  const std::optional<uint64_t> key = rows_key(group, batch, label);
  if (caches_ == nullptr || !key) return nullptr;
  std::shared_ptr<arrow::Array> rows =
      kept_column(caches_->get_decoded_row_group(path_, *key), label);
  if (rows == nullptr || rows->type_id() != arrow::Type::INT64 || rows->null_count() != 0) {
    return nullptr;
  }
  return rows;
}

void ScanColumnCache::keep_live_rows(size_t group, size_t batch, const std::string& label,
                                     std::span<const int64_t> rows) const {
  const std::optional<uint64_t> key = rows_key(group, batch, label);
  if (caches_ == nullptr || !key) return;
  // Each row number takes 8 bytes, so a budget of 800 bytes admits at most 100 rows. Dividing the
  // budget avoids the overflow that multiplying the row count could bring.
  if (caches_->budgets().decoded_row_groups / 8 < rows.size()) return;
  arrow::Int64Builder builder(kept_pool());
  if (!builder.AppendValues(rows.data(), static_cast<int64_t>(rows.size())).ok()) return;
  std::shared_ptr<arrow::Array> column;
  if (!builder.Finish(&column).ok()) return;
  caches_->insert_decoded_row_group(
      path_, *key, std::make_shared<const DecodedRowGroup>(one_column(label, column)));
}

std::shared_ptr<arrow::Array> ScanColumnCache::label_members(const std::string& label) const {
  const std::optional<uint64_t> key = members_key(label);
  if (caches_ == nullptr || !key) return nullptr;
  std::shared_ptr<arrow::Array> ids =
      kept_column(caches_->get_decoded_row_group(path_, *key), label);
  // The order matters: the type id has to be confirmed before the cast to the fixed-size type that
  // reads the width.
  if (ids == nullptr || ids->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*ids->type()).byte_width() != 16 ||
      ids->null_count() != 0) {
    return nullptr;
  }
  return ids;
}

// Limits the ids to an eighth of the budget at 16 bytes each, so that one label's list cannot
// crowd out the scan columns. A budget of 64 MiB allows 524288 ids. It needs only the count, so a
// caller can ask before it has the ids together.
bool ScanColumnCache::can_keep_label_members(const std::string& label, size_t count) const {
  return caches_ != nullptr && members_key(label) &&
         caches_->budgets().decoded_row_groups / 8 / 16 >= count;
}

// Shares the caller's vector instead of copying it, so the ids must not change after this call. A
// null pointer or a list over the limit is ignored.
void ScanColumnCache::keep_label_members(
    const std::string& label, std::shared_ptr<const std::vector<core::NodeId>> ids) const {
  const std::optional<uint64_t> key = members_key(label);
  if (!key || ids == nullptr || !can_keep_label_members(label, ids->size())) return;
  static_assert(sizeof(core::NodeId) == 16, "a node id is its 16 bytes");
  // Taken before `ids` is moved into the buffer on the next line.
  const auto length = static_cast<int64_t>(ids->size());
  auto values = std::make_shared<HeldIdsBuffer>(std::move(ids));
  auto column = std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16), length,
                                                              std::move(values));
  caches_->insert_decoded_row_group(
      path_, *key, std::make_shared<const DecodedRowGroup>(one_column(label, column)));
}

}  // namespace zelkra::storage
