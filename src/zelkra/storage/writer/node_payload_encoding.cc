/*
 * Encodes the records of a batch of rows in parallel, one output slot per row. The batch is cut
 * into contiguous shares, and each share writes only its own rows and slots, so the shares need no
 * lock between them. A refusal is stored in the row's slot instead of leaving the share, and the
 * rows behind it are still encoded.
 */
#include "zelkra/storage/writer/node_payload_encoding.h"

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/record/storable_record.h"
#include "zelkra/storage/sst/pages/node_property_pages_writer.h"

namespace zelkra::storage {

namespace {

// Rows per share of the work: fewer would cost more in hand-offs than they save.
constexpr size_t kRowsPerShare = 512;

bool has_null(const core::PropertyMap& properties) {
  return std::any_of(properties.begin(), properties.end(), [](const auto& property) {
    return property.second.kind() == core::Value::Kind::Null;
  });
}

// The row's properties lent to a record for as long as it lives.
struct LentRecord {
  LentRecord(core::PropertyMap& properties, uint32_t label_id, uint64_t schema_version)
      : owner(properties) {
    // Swapping avoids copying the map. The row's own map is empty until the destructor swaps it
    // back, which also happens when encoding the row throws.
    record.properties.swap(owner);
    record.labels = {label_id};
    record.schema_version = schema_version;
  }
  ~LentRecord() { record.properties.swap(owner); }
  // A copy would swap with the same row a second time on destruction.
  LentRecord(const LentRecord&) = delete;
  LentRecord& operator=(const LentRecord&) = delete;

  core::PropertyMap& owner;
  core::NodeWriteRecord record;
};

void encode_range(std::span<NodeUpsertRow> rows, std::span<EncodedNodePayload> out,
                  uint32_t label_id, size_t pooled_bytes, uint64_t schema_version,
                  const sst::pages::NodePropertyLimits& limits) {
  std::string json;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (has_null(rows[i].properties)) continue;
    EncodedNodePayload& slot = out[i];
    // Set before the checks, so a refused row also counts as encoded and its slot carries the
    // error.
    slot.encoded = true;
    slot.label_id = label_id;
    const LentRecord lent(rows[i].properties, label_id, schema_version);
    try {
      storable_node_json(lent.record, json);
      check_flushable_node_properties(lent.record.properties, limits);
    } catch (const core::StorageError&) {
      slot.error = std::current_exception();
      continue;
    }
    if (json.size() > pooled_bytes) {
      slot.block = SharedBytes::copy_of(json);
    } else {
      slot.short_json = json;
    }
  }
}

}  // namespace

void check_flushable_node_properties(const core::PropertyMap& properties,
                                     const sst::pages::NodePropertyLimits& limits) {
  for (const auto& [name, value] : properties) sst::pages::check_node_property(name, value, limits);
}

std::vector<EncodedNodePayload> encode_node_payloads(std::span<NodeUpsertRow> rows,
                                                     uint32_t label_id, size_t pooled_bytes,
                                                     uint64_t schema_version) {
  std::vector<EncodedNodePayload> out(rows.size());
  core::ThreadPool& pool = core::cpu_pool();
  const size_t shares = std::min(pool.worker_count(), rows.size() / kRowsPerShare);
  // With 1023 rows, 1023 / 512 gives one share, so every slot goes back with `encoded` false. The
  // return also keeps a zero share count, as for an empty batch, out of the division below.
  if (shares < 2) return out;
  const auto limits = sst::pages::NodePropertyLimits::from_env();
  // Rounded up so that no row is left over: 3001 rows in 5 shares give 601 each, and the last
  // share, from 2404, is cut from 3005 to 3001.
  const size_t per_share = (rows.size() + shares - 1) / shares;
  core::run_side_by_side(pool, shares, 0, [&](size_t share) {
    const size_t begin = std::min(rows.size(), share * per_share);
    const size_t end = std::min(rows.size(), begin + per_share);
    encode_range(rows.subspan(begin, end - begin), std::span(out).subspan(begin, end - begin),
                 label_id, pooled_bytes, schema_version, limits);
  });
  return out;
}

}  // namespace zelkra::storage
