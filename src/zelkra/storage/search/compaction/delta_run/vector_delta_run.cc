#include "zelkra/storage/search/compaction/delta_run/vector_delta_run.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/index/index_build_settings.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/search/compaction/delta_run/delta_run_protocol.h"
#include "zelkra/storage/search/compaction/delta_run/index_build_budget.h"
#include "zelkra/storage/search/lsm/delta_run_merge.h"
#include "zelkra/storage/search/lsm/state_object.h"
#include "zelkra/storage/search/lsm/version_table_reader.h"
#include "zelkra/storage/search/text/segment/payload.h"
#include "zelkra/storage/search/vector/delta/segment_reader.h"

namespace zelkra::storage::compaction {

using core::StorageError;
using delta_run::DeltaRunKind;
using search::SearchVersionRecord;
using search::SearchVersionTable;

namespace {

constexpr DeltaRunKind kVectorKind = DeltaRunKind::Vector;

struct VectorWinner {
  SearchVersionRecord winner;
  std::optional<vector_v6::VectorV6Payload> payload;
};
using VectorBatch = std::vector<VectorWinner>;

std::string_view page_bytes(const Bytes& b) {
  return b ? std::string_view(reinterpret_cast<const char*>(b->data()), b->size())
           : std::string_view();
}

// Framing, footer and its validation (open_segment), the version table and its scrub, every
// page against the version table, every filter directory and posting.
SearchVersionTable validate_vector_source(std::shared_ptr<RangeSource> source,
                                          const catalog::SstDescriptor& descriptor,
                                          const catalog::SearchLsmState& state,
                                          const catalog::SearchSegmentRef& segment,
                                          const catalog::VectorIndexDescriptor& index) {
  const auto open = vector_v6::open_segment(source, descriptor.size_bytes, state, segment, index);
  SearchVersionTable table =
      search::search_delta::open_version_table(source, open->footer.binding.version_table);
  search::search_delta::scrub_version_table(table);
  for (const search::VectorPageRef& page : open->footer.pages) {
    const uint64_t end = vector_v6::block_end(page.block);
    const Bytes stored = source->read_range(page.block.offset, end);
    const std::string raw = vector_v6::read_block(page_bytes(stored), page.block, "vector page");
    const std::vector<vector_v6::VectorV6Row> rows =
        vector_v6::decode_page(raw, page, open->footer.dim);
    std::vector<core::NodeId> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.node_id);
    const auto records = search::search_delta::read_version_pages(table, ids);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!records[i]) {
        throw StorageError::invariant("vector v6 live payload has no version-table record");
      }
      const SearchVersionRecord& r = *records[i];
      if (r.op != search::SearchVersionOp::Live || r.node_id != rows[i].node_id ||
          r.lsn != rows[i].lsn || r.payload_fingerprint != rows[i].fingerprint ||
          r.payload_ordinal != rows[i].ordinal) {
        throw StorageError::invariant("vector v6 live payload disagrees with version table");
      }
    }
  }
  for (const search::FilterPropertyRef& filter : open->footer.filters) {
    vector_v6::validate_filter_directory(filter, open->row_count());
    for (const search::FilterValueRef& value : filter.values) {
      const uint64_t end = vector_v6::block_end(value.block);
      const Bytes stored = source->read_range(value.block.offset, end);
      vector_v6::decode_filter_posting(
          vector_v6::read_block(page_bytes(stored), value.block, "filter posting block"),
          value.cardinality, value.posting_kind, open->row_count());
    }
  }
  return table;
}

const catalog::VectorIndexDescriptor& find_vector_entry(const catalog::Manifest& manifest,
                                                        const std::string& name) {
  const catalog::VectorIndexDescriptor* found = nullptr;
  size_t matches = 0;
  for (const auto& v : manifest.vector_indexes) {
    if (v.name == name) {
      found = &v;
      ++matches;
    }
  }
  if (matches != 1) {
    throw StorageError::precondition("vector DeltaRun catalog entry is missing or ambiguous");
  }
  return *found;
}

catalog::SstDescriptor vector_output_descriptor(const catalog::SearchSegmentRef& segment,
                                                const search::SearchVersionTableRef& table,
                                                const catalog::VectorIndexDescriptor& index,
                                                std::string key, uint64_t length) {
  catalog::SstDescriptor d = search::search_segment_descriptor(
      segment, table, catalog::SstKind::VectorGraph, 1, index.name, std::move(key), length);
  d.kind_specific.variant = catalog::VectorGraphStats{
      index.dim,
      std::string(
          catalog::EnumNames<catalog::VectorMetric>::names[static_cast<size_t>(index.metric)]),
      segment.live_payload_count,
      index.r,
      index.l_build,
      index.alpha,
      0};
  return d;
}

}  // namespace

uint64_t vector_delta_run_batch_limit(uint64_t share, uint32_t dim) {
  const uint64_t per_record = 4 * static_cast<uint64_t>(dim) + 512;
  return std::clamp<uint64_t>((share / 8) / per_record, 1, 512);
}

std::optional<vector_v6::VectorV6Payload> reconcile_vector_winner(
    const catalog::VectorIndexDescriptor& index, std::span<const std::string> filter_names,
    const std::optional<NodeRecord>& node, const SearchVersionRecord& winner) {
  std::optional<vector_v6::VectorV6Payload> payload;
  if (node) {
    auto source = text_v4::vector_v6_payload_source_from_properties(
        index, filter_names, node->labels.contains(index.label), node->properties);
    if (source) {
      payload = vector_v6::VectorV6Payload{std::move(source->components),
                                           std::move(source->native_filters)};
    }
  }
  const std::string id = delta_run::format_node_id(winner.node_id);
  if (winner.op == search::SearchVersionOp::Suppress) {
    if (payload) {
      throw StorageError::corrupted(
          "<captured-nodes-snapshot>",
          fmt::format("vector membership for NodeId {} disagrees with its source winner", id));
    }
    if (winner.payload_fingerprint != search::kSuppressFingerprint) {
      throw StorageError::corrupted(
          "<search-delta-version-tables>",
          fmt::format("suppression for NodeId {} has a non-canonical fingerprint", id));
    }
    return std::nullopt;
  }
  if (!payload) {
    throw StorageError::corrupted(
        "<captured-nodes-snapshot>",
        fmt::format("vector membership for NodeId {} disagrees with its source winner", id));
  }
  const uint64_t fingerprint =
      search::vector_v6_payload_fingerprint(payload->components, payload->filter_values);
  if (fingerprint != winner.payload_fingerprint) {
    throw StorageError::corrupted(
        "<captured-nodes-snapshot>",
        fmt::format("vector payload for NodeId {} fingerprints to {}, source winner requires {}",
                    id, delta_run::format_fingerprint(fingerprint),
                    delta_run::format_fingerprint(winner.payload_fingerprint)));
  }
  return payload;
}

PreparedSearchLsmOutput build_vector_delta_run(PhysicalSearchLsmPlan plan, const StoreHandle& store,
                                               const catalog::Manifest& captured,
                                               const core::EnvLookup& env) {
  const auto start = std::chrono::steady_clock::now();
  const catalog::VectorIndexDescriptor index = find_vector_entry(captured, plan.state.index_name);
  const std::vector<std::string> filter_names =
      catalog::search_lsm::native_filter_properties(captured.schema.labels, index.label);
  const auto selected = delta_run::check_selection(kVectorKind, plan);
  uint64_t input_bytes = 0;
  std::vector<SearchVersionTable> tables;
  for (size_t i = 0; i < selected.size(); ++i) {
    const catalog::SstDescriptor& descriptor = plan.descriptors[i];
    delta_run::check_source(kVectorKind, *selected[i], descriptor, input_bytes);
    auto source = delta_run::head_segment_object(descriptor, store);
    try {
      tables.push_back(
          validate_vector_source(std::move(source), descriptor, plan.state, *selected[i], index));
    } catch (const std::exception& e) {
      throw delta_run::source_invalid(descriptor, e);
    }
  }
  search::DeltaRunMerge merge = search::delta_run::physical_merge(std::move(tables));
  delta_run::check_version_counts(kVectorKind, plan, merge.total_source_records);

  const catalog::SearchSegmentStats sum = delta_run::sum_delta_run_statistics(plan);
  const auto* vector_sum = std::get_if<catalog::VectorSegmentStats>(&sum.variant);
  const int64_t* live_delta =
      vector_sum ? std::get_if<int64_t>(&vector_sum->live_count.value) : nullptr;
  if (!live_delta) {
    throw StorageError::invariant("vector DeltaRun selected invalid signed statistics");
  }

  const VectorV6ExternalLimits external = index_build_memory_bytes(env);
  const std::optional<uint64_t> share = index_build_memory_budget(1, env);
  if (!share) throw StorageError::invariant("vector DeltaRun has no build memory share");
  const uint64_t batch_limit = vector_delta_run_batch_limit(*share, index.dim);

  vector_v6::VectorV6BuildLimits limits;
  limits.rows_per_page = external.page_rows;
  limits.compression_level = static_cast<int32_t>(external.zstd_level);
  limits.memory_budget = external.memory_bytes;
  limits.max_distinct_values = external.filter_distinct_value_cap;
  const core::Uuid output_id = core::Uuid::new_v7();
  const catalog::SearchLsmState state = plan.state;
  const vector_v6::VectorV6Generation generation{plan.owned_event_ranges, filter_names, output_id};

  Snapshot snapshot(LoadedManifest::make({}, captured, std::nullopt, std::nullopt),
                    std::make_shared<const MemtableMap>(), store);
  const auto produce = [&](core::BoundedChannel<VectorBatch>& channel) {
    while (true) {
      std::vector<SearchVersionRecord> winners =
          search::delta_run::merge_versions(merge, batch_limit);
      if (winners.empty()) return;
      std::vector<core::NodeId> ids;
      ids.reserve(winners.size());
      for (const auto& w : winners) ids.push_back(w.node_id);
      std::vector<std::optional<NodeRecord>> nodes = snapshot.nodes().batch_lookup("", ids);
      if (nodes.size() != winners.size()) {
        throw StorageError::invariant("vector DeltaRun point-read returned the wrong cardinality");
      }
      VectorBatch batch;
      batch.reserve(winners.size());
      for (size_t i = 0; i < winners.size(); ++i) {
        batch.push_back(
            {winners[i], reconcile_vector_winner(index, filter_names, nodes[i], winners[i])});
      }
      if (!channel.send(std::move(batch))) throw delta_run::builder_stopped(kVectorKind);
    }
  };
  const auto build = [&](core::BoundedChannel<VectorBatch>& channel) {
    auto builder = vector_v6::VectorV6ExternalBuilder::create(state, index, generation, limits,
                                                              *live_delta, env);
    while (auto batch = channel.receive()) {
      for (const VectorWinner& w : *batch) {
        const vector_v6::VectorV6Mutation mutation{w.winner.node_id, w.winner.lsn,
                                                   w.winner.payload_fingerprint};
        vector_v6::reconciled_vector_push(builder, mutation,
                                          w.winner.op == search::SearchVersionOp::Live,
                                          w.payload ? &*w.payload : nullptr);
      }
    }
    return std::move(builder).finish();
  };
  std::optional<vector_v6::FinishedVectorV6Segment> finished =
      delta_run::run_with_builder<VectorBatch, vector_v6::FinishedVectorV6Segment>(kVectorKind,
                                                                                   produce, build);
  if (!finished) {
    throw StorageError::invariant(
        "non-empty vector DeltaRun source merge produced no output artifact");
  }
  if (merge.winners_emitted == 0 || merge.winners_emitted != finished->segment.mutation_count) {
    throw StorageError::invariant("vector DeltaRun output count disagrees with reconciled winners");
  }

  PreparedSearchLsmOutput out;
  out.object_key = delta_run::delta_run_object_key(kVectorKind, output_id, index.name);
  out.descriptor = vector_output_descriptor(finished->segment, finished->version_table, index,
                                            out.object_key, finished->length);
  out.segment = finished->segment;
  out.object_length = finished->length;
  out.file = std::make_shared<SpoolTempFile>(std::move(finished->file));
  out.input_bytes = input_bytes;
  out.source_version_records = merge.total_source_records;
  out.reconciled_winners = merge.winners_emitted;
  out.plan = std::move(plan);
  out.elapsed_ms = delta_run::elapsed_millis(start);
  return out;
}

}  // namespace zelkra::storage::compaction
