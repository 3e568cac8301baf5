// Node row decoding: rows of a node SST record batch, and node version texts, to NodeRecords.
//
// Columns a batch must provide when its rows are decoded (a column of another array kind is
// "missing" too): node_id fixed_size_binary(16) ("node_id column missing"; another width:
// "node_id row length != 16"), tombstone bool, lsn uint64, __overflow_json utf8,
// __schema_version uint64. __labels is optional: a missing or different column yields no label
// ids. A declared property without its prop_<name> column (a table written before the property
// was declared) reads as absent, unless the overflow text holds it.
//
// Properties: the typed cells (column_value_at), then the overflow JSON entries, which replace a
// typed value of the same name. Labels: ids through the label dictionary, ids past its end
// skipped, names sorted without repeats; the fallback label stands in for an empty result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"

namespace arrow {
class Buffer;
class RecordBatch;
}  // namespace arrow

namespace zelkra::storage::sst::nodes {

struct NodeRowLookup {
  enum class Kind { NotFound, Tombstone, Live };
  Kind kind = Kind::NotFound;
  uint64_t lsn = 0;                  // of the tombstone or the live row
  std::optional<NodeRecord> record;  // Live only
};

// The newest version of a node seen by a batch lookup: a tombstone when `record` is absent.
struct NodeVersion {
  uint64_t lsn = 0;
  std::optional<NodeRecord> record;
};

struct NodeIdHash {
  size_t operator()(const core::NodeId& id) const noexcept;
};
using NodeIdSet = std::unordered_set<core::NodeId, NodeIdHash>;
using NodeVersions = std::unordered_map<core::NodeId, NodeVersion, NodeIdHash>;

inline constexpr uint64_t kDefaultBatchLookupChunk = 8192;

// ZELKRA_BATCH_LOOKUP_CHUNK at each call: a decimal u64 with an optional "+"; unset, malformed,
// out of range or 0 gives 8192.
uint64_t batch_lookup_chunk_from_env();

std::set<std::string> label_names_from_ids(std::span<const uint32_t> ids,
                                           const catalog::LabelDict& labels,
                                           std::string_view fallback_label);
// The label names of `row` from the __labels column (list<uint32>, non-null items in order).
std::set<std::string> labels_at(const arrow::RecordBatch& batch, int64_t row,
                                const catalog::LabelDict& labels, std::string_view fallback_label);

// Moves every entry of `source` into `target`, replacing a value of the same name.
void merge_properties(core::PropertyMap& target, core::PropertyMap&& source);

// A node version text (NodeWriteRecord JSON) as a record. Throws from_json's error.
NodeRecord row_from_exact_parts(const core::NodeId& id, uint64_t lsn, std::string_view text,
                                const catalog::LabelDict& labels, std::string_view fallback_label);

// The first row whose node_id is `id`, in the first batch holding one. Throws StorageError.
NodeRowLookup find_node_row(const RecordBatches& batches,
                            std::span<const catalog::PropertyDef> properties,
                            const core::NodeId& id, const catalog::LabelDict& labels,
                            std::string_view fallback_label);

// One id in a whole object in memory: only the row groups whose node_id statistics can hold it
// are read ("parquet open: {}", "parquet build: {}", "parquet read: {}").
NodeRowLookup lookup_node_in_object(const std::shared_ptr<arrow::Buffer>& object,
                                    std::span<const catalog::PropertyDef> properties,
                                    const core::NodeId& id, const catalog::LabelDict& labels,
                                    std::string_view fallback_label);

// Stores in `versions` every requested row newer than the version held (at equal lsn the one
// seen first stays). A failure leaves what was stored before in the map.
void batch_rows_for_ids(const RecordBatches& batches,
                        std::span<const catalog::PropertyDef> properties,
                        const catalog::LabelDict& labels, std::string_view fallback_label,
                        const NodeIdSet& requested, NodeVersions& versions);

}  // namespace zelkra::storage::sst::nodes
