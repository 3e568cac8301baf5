/*
 * Looks up node versions by id in one Parquet node table. pinned_input pairs the table's file with
 * its parsed footer, and both lookups take that pair, so the footer alone decides which row groups
 * are read. lookup_node handles a single id and stops at the first row group that answers.
 * batch_lookup splits many ids into chunks and passes the rows of each chunk on together with the
 * caller's versions.
 */
#include "zelkra/storage/sst/nodes/node_sst_lookup.h"

#include <arrow/record_batch.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <vector>

#include "zelkra/core/storage_error.h"
#include "zelkra/storage/cache/range_source_input_file.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"
#include "zelkra/storage/sst/nodes/node_sst_footer.h"

namespace zelkra::storage::sst::nodes {

NodeSstInput pinned_input(const NodeSstFileReader& reader) {
  auto metadata = reader.get_metadata();
  if (!metadata.ok()) {
    // A status that carries a storage error is rethrown as that error; check_arrow gets only the
    // remaining failures and must not return, because the metadata is dereferenced below.
    if (auto error = storage_error_from_status(metadata.status())) throw *error;
    check_arrow(metadata.status(), "parquet open: ");
  }
  return {reader.input_file(), std::move(*metadata)};
}

NodeRowLookup lookup_node(const NodeSstInput& input,
                          std::span<const catalog::PropertyDef> properties, const core::NodeId& id,
                          const catalog::LabelDict& labels, std::string_view fallback_label) {
  const std::vector<int> kept = row_groups_for_node_ids(*input.metadata, std::span(&id, 1));
  if (kept.empty()) return {};
  auto reader = open_parquet_reader(input.file, input.metadata, "parquet build: ");
  // Row groups are opened one at a time, and a result of any kind but NotFound ends the search, so
  // later groups are not read.
  for (int rg : kept) {
    auto batches = check_arrow(reader->GetRecordBatchReader({rg}), "parquet build: ");
    NodeRowLookup found = find_node_row(read_all_batches(*batches, "parquet read: "), properties,
                                        id, labels, fallback_label);
    if (found.kind != NodeRowLookup::Kind::NotFound) return found;
  }
  return {};
}

void batch_lookup(const NodeSstInput& input, std::span<const catalog::PropertyDef> properties,
                  std::span<const core::NodeId> ids, const catalog::LabelDict& labels,
                  std::string_view fallback_label, NodeVersions& versions) {
  if (ids.empty()) return;
  const uint64_t chunk = batch_lookup_chunk_from_env();
  // Ten ids with a chunk of 4 are taken as 0..4, 4..8 and 8..10. The chunk must be at least 1, or
  // start would never advance.
  for (size_t start = 0; start < ids.size(); start += chunk) {
    const size_t end = start + std::min<uint64_t>(chunk, ids.size() - start);
    std::vector<core::NodeId> sorted(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                     ids.begin() + static_cast<std::ptrdiff_t>(end));
    // std::unique drops only adjacent duplicates, so the sort has to come first: 7, 3, 7 becomes
    // 3, 7. An id repeated in another chunk is looked up again there.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const std::vector<int> row_groups = row_groups_for_node_ids(*input.metadata, sorted);
    // Only this chunk has nothing to read; later chunks may still match row groups.
    if (row_groups.empty()) continue;
    auto requested = std::make_shared<const NodeIdSet>(sorted.begin(), sorted.end());
    batch_rows_for_ids(read_rows_by_node_ids(input, row_groups, requested), properties, labels,
                       fallback_label, *requested, versions);
  }
}

}  // namespace zelkra::storage::sst::nodes
