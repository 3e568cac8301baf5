/*
 * Settings are checked and a spool is opened by create; push then validates a row, encodes its
 * filters, weighs the record plus any schema growth against the memory budget, and appends the
 * record. Refusals go through invariant, which raises a StorageError, and the code after each such
 * call relies on it not returning. Row counters, names and the last id change only after the
 * write, but the first row stores the header and the dimension before its filters are looked at.
 */
#include "zelkra/storage/search/vector/base/external_builder.h"

#include <fmt/format.h>

#include <cmath>
#include <system_error>
#include <vector>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/vector/base/invariant_error.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

// The schema charge of one distinct filter property name.
constexpr uint64_t kSchemaNameOverhead = 72;

}  // namespace

VectorV5ExternalBuilder VectorV5ExternalBuilder::create(VectorV5BuildSettings settings) {
  // Both limits are checked before the file system is touched, so refused settings leave no
  // directory behind.
  if (settings.memory_budget < kMinMemoryBudget) {
    invariant(fmt::format("vector v5 external memory budget {} is below the minimum {}",
                          settings.memory_budget, kMinMemoryBudget));
  }
  if (settings.quantile_sample_rows < 2) {
    invariant("vector v5 external quantile_sample_rows must be at least 2");
  }
  std::error_code ec;
  std::filesystem::create_directories(settings.spool_dir, ec);
  if (ec) {
    invariant(fmt::format("cannot create vector v5 spool directory {}: {}",
                          settings.spool_dir.native(), ec.message()));
  }
  // symlink_status: a link to a directory is not a directory here.
  const auto status = std::filesystem::symlink_status(settings.spool_dir, ec);
  if (ec || !std::filesystem::is_directory(status)) {
    invariant(
        fmt::format("vector v5 spool path {} is not a directory", settings.spool_dir.native()));
  }
  SpoolFile spool = create_vector_v5_spool_file(settings.spool_dir);
  return VectorV5ExternalBuilder(std::move(settings), std::move(spool));
}

void VectorV5ExternalBuilder::push(const core::NodeId& node_id, std::span<const float> vector,
                                   const std::map<std::string, core::Value>& filters) {
  // The first row has no predecessor and passes. An equal id is refused as well as a lower one, so
  // no node can appear twice.
  if (last_node_id_ && !(node_id > *last_node_id_)) {
    invariant("vector v5 external winner stream must be strictly NodeId ascending");
  }
  if (vector.empty()) invariant("vector v5 external rows cannot have dimension zero");
  for (float x : vector) {
    if (!std::isfinite(x)) invariant("vector v5 external row contains a non-finite component");
  }
  // The first row sets the dimension for all later ones. The header is counted here, apart from
  // the row, because it stays in the spool even if a check below refuses the row.
  if (!dimension_) {
    dimension_ = vector.size();
    spool_.write_all(kSpoolMagic);
    if (vector.size() > UINT32_MAX) invariant("vector v5 spool dimension exceeds u32");
    std::string dim_bytes;
    core::append_le(dim_bytes, vector.size(), 4);
    spool_.write_all(dim_bytes);
    spool_.flush();
    spool_bytes_ = saturating_add(spool_bytes_, kSpoolHeaderBytes);
  } else if (*dimension_ != vector.size()) {
    invariant(fmt::format("vector v5 external row dimension {} != first row dimension {}",
                          vector.size(), *dimension_));
  }
  if (filters.size() > kMaxRowFilters) invariant("vector v5 row has too many filters");

  // These point at the caller's map keys, which outlive the call. Keeping them apart from
  // filter_names_ means a refused row adds nothing to the schema.
  std::vector<const std::string*> names;
  names.reserve(filters.size());
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [property, value] : filters) {
    if (property.size() > kMaxFilterFieldBytes) invariant("vector v5 filter property is too large");
    names.push_back(&property);
    std::string encoded;
    // The prefix keeps the kinds apart: true becomes "b:1", while the string "1" becomes "s:1".
    switch (value.kind()) {
      case core::Value::Kind::Null:
        // This moves on to the next filter, not just out of the switch. The name is already in
        // names, so it is charged to the schema without an entry.
        continue;
      case core::Value::Kind::Bool:
        encoded = *value.get_if<bool>() ? "b:1" : "b:0";
        break;
      case core::Value::Kind::Str:
        encoded = "s:" + *value.get_if<std::string>();
        break;
      default:
        invariant(
            fmt::format("vector v5 native filter `{}` must be String, Bool, or Null", property));
    }
    // The two prefix bytes count towards the limit.
    if (encoded.size() > kMaxFilterFieldBytes) invariant("vector v5 filter value is too large");
    entries.emplace_back(property, std::move(encoded));
  }

  uint64_t filter_bytes = 0;
  for (const auto& [p, v] : entries) {
    if (__builtin_add_overflow(filter_bytes, 8 + p.size() + v.size(), &filter_bytes)) {
      invariant("vector v5 spool filter size overflows");
    }
  }
  uint64_t length;
  if (__builtin_add_overflow(filter_bytes, 20 + 4 * vector.size(), &length)) {
    invariant("vector v5 spool payload size overflows");
  }
  if (entries.size() > UINT32_MAX) invariant("vector v5 spool filter count exceeds u32");
  std::string payload = encode_spool_payload(node_id, vector, entries);

  uint64_t schema_bytes = filter_schema_bytes_;
  for (const std::string* name : names) {
    if (!filter_names_.contains(*name)) {
      schema_bytes = saturating_add(schema_bytes, name->size() + kSchemaNameOverhead);
    }
  }
  // The extra 8 bytes are the 4-byte length and 4-byte CRC around the payload. With two floats and
  // a 70,000-character string under "v", the payload is 28 + (8 + 1 + 70,002) = 70,039, the frame
  // makes it 70,047, and the new name adds 73, giving 70,120. A total equal to the budget is
  // accepted.
  const uint64_t required = saturating_add(length + 8, schema_bytes);
  if (required > settings_.memory_budget) {
    invariant(fmt::format(
        "vector v5 spool row + filter schema requires {} bytes, above the configured memory "
        "budget {}",
        required, settings_.memory_budget));
  }
  write_spool_row(spool_, payload);

  // The members are updated after the write, so an exception from it leaves them describing the
  // earlier rows.
  for (const std::string* name : names) filter_names_.insert(*name);
  filter_schema_bytes_ = schema_bytes;
  max_row_bytes_ = std::max(max_row_bytes_, length + 8);
  peak_bytes_ = std::max(peak_bytes_, saturating_add(schema_bytes, length));
  spool_bytes_ = saturating_add(spool_bytes_, length + 8);
  if (rows_ == UINT64_MAX) invariant("vector v5 external input count overflows");
  rows_ += 1;
  last_node_id_ = node_id;
}

}  // namespace zelkra::storage::vector_v5
