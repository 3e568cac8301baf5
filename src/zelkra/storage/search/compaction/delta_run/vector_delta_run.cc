/*
 * Merges vector delta segments by giving the shared driver run_delta_run a VectorPart, which
 * supplies the steps that are specific to vectors. Sources are checked in full when opened, and
 * each winning version record is then paired with a payload rebuilt from its node. The pairs
 * travel in batches through a bounded channel to build, which feeds them to an external builder
 * and returns the finished segment as an artifact for the output descriptor. The live count and
 * the build limits are kept in the part, so they have to be set before build runs.
 */
#include "zelkra/storage/search/compaction/delta_run/vector_delta_run.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/index/index_build_settings.h"
#include "zelkra/storage/search/compaction/delta_run/delta_run_frame.h"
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

// One element of a channel batch. The payload is missing exactly when the winner is a suppression,
// since reconcile_vector_winner throws for any other winner without one.
struct VectorWinner {
  SearchVersionRecord winner;
  std::optional<vector_v6::VectorV6Payload> payload;
};

// The view borrows the buffer, so the Bytes must outlive it. A null handle gives an empty view.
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
  // The scrub comes before the page loop because the rows below are judged by this table's
  // records.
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
    // Answers come back by position: entry i belongs to ids[i] and is empty when the table has no
    // record for that node.
    const auto records = search::search_delta::read_version_pages(table, ids);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!records[i]) {
        throw StorageError::invariant("vector v6 live payload has no version-table record");
      }
      const SearchVersionRecord& r = *records[i];
      // A stored row has to be the very version the table names, down to its ordinal. A row whose
      // node the table marks as suppressed fails here as well.
      if (r.op != search::SearchVersionOp::Live || r.node_id != rows[i].node_id ||
          r.lsn != rows[i].lsn || r.payload_fingerprint != rows[i].fingerprint ||
          r.payload_ordinal != rows[i].ordinal) {
        throw StorageError::invariant("vector v6 live payload disagrees with version table");
      }
    }
  }
  // The decoded postings are dropped, since decoding is done only for its checks against the
  // declared cardinality and the segment's row count.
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

// The vector part of a DeltaRun (delta_run_frame.h): every source validated through its stored
// object; the winners reconciled with their payloads; a vector v6 builder.
class VectorPart {
 public:
  static constexpr DeltaRunKind kKind = DeltaRunKind::Vector;
  using Index = catalog::VectorIndexDescriptor;
  using Winner = VectorWinner;
  using Message = std::vector<VectorWinner>;

  static const std::vector<Index>& indexes(const catalog::Manifest& m) { return m.vector_indexes; }

  VectorPart(const Index& index, std::vector<std::string> filter_names)
      : index_(index), filter_names_(std::move(filter_names)) {}

  SearchVersionTable open_source(std::shared_ptr<RangeSource> object,
                                 const catalog::SstDescriptor& descriptor,
                                 const catalog::SearchLsmState& state,
                                 const catalog::SearchSegmentRef& segment) const {
    return validate_vector_source(std::move(object), descriptor, state, segment, index_);
  }

  // Takes over the summed live count that build passes to the builder. Returns false and leaves
  // the count untouched when the statistics are not vector statistics or do not hold the count as
  // an int64_t.
  bool take_statistics(const catalog::SearchSegmentStats& sum) {
    const auto* vector = std::get_if<catalog::VectorSegmentStats>(&sum.variant);
    const int64_t* live = vector ? std::get_if<int64_t>(&vector->live_count.value) : nullptr;
    if (!live) return false;
    live_delta_ = *live;
    return true;
  }

  // Without this call the builder would run on the default values of VectorV6BuildLimits instead
  // of those derived from the environment.
  void read_limits(const core::EnvLookup& env) {
    const VectorV6ExternalLimits external = index_build_memory_bytes(env);
    limits_.rows_per_page = external.page_rows;
    limits_.compression_level = static_cast<int32_t>(external.zstd_level);
    limits_.memory_budget = external.memory_bytes;
    limits_.max_distinct_values = external.filter_distinct_value_cap;
  }

  uint64_t batch_limit(uint64_t share) const {
    return vector_delta_run_batch_limit(share, index_.dim);
  }

  Winner reconcile(const SearchVersionRecord& winner, const std::optional<NodeRecord>& node) const {
    return {winner, reconcile_vector_winner(index_, filter_names_, node, winner)};
  }

  // Nothing follows the winners in a vector run, so the channel is left alone.
  void after_winners(core::BoundedChannel<Message>&) const {}

  // Drains the channel until receive yields nothing, and only then finishes the builder. The
  // result is empty when the builder finishes without a segment.
  std::optional<delta_run::DeltaRunArtifact> build(core::BoundedChannel<Message>& channel,
                                                   const PhysicalSearchLsmPlan& plan,
                                                   const core::Uuid& output_id,
                                                   const core::EnvLookup& env) const {
    auto builder = vector_v6::VectorV6ExternalBuilder::create(
        plan.state, index_, {plan.owned_event_ranges, filter_names_, output_id}, limits_,
        live_delta_, env);
    while (auto batch = channel.receive()) {
      for (const VectorWinner& w : *batch) {
        // The winner keeps the LSN and fingerprint of its source record; the merge does not assign
        // new ones.
        const vector_v6::VectorV6Mutation mutation{w.winner.node_id, w.winner.lsn,
                                                   w.winner.payload_fingerprint};
        vector_v6::reconciled_vector_push(builder, mutation,
                                          w.winner.op == search::SearchVersionOp::Live,
                                          w.payload ? &*w.payload : nullptr);
      }
    }
    std::optional<vector_v6::FinishedVectorV6Segment> finished = std::move(builder).finish();
    if (!finished) return std::nullopt;
    // The artifact takes over the spool file, while the other fields are copied out of `finished`.
    return delta_run::DeltaRunArtifact{finished->segment, finished->version_table, finished->length,
                                       std::move(finished->file)};
  }

  catalog::SstDescriptor output_descriptor(const delta_run::DeltaRunArtifact& artifact,
                                           std::string key) const {
    catalog::SstDescriptor d = search::search_segment_descriptor(
        artifact.segment, artifact.version_table, catalog::SstKind::VectorGraph, 1, index_.name,
        std::move(key), artifact.length);
    // The graph settings come from the index descriptor, and only the live count comes from the
    // merged segment. The metric is stored by name, using its enum value as the position in the
    // catalog's name table.
    d.kind_specific.variant = catalog::VectorGraphStats{
        index_.dim,
        std::string(
            catalog::EnumNames<catalog::VectorMetric>::names[static_cast<size_t>(index_.metric)]),
        artifact.segment.live_payload_count,
        index_.r,
        index_.l_build,
        index_.alpha,
        0};
    return d;
  }

 private:
  // A reference, so the index descriptor must outlive the part.
  const Index& index_;
  const std::vector<std::string> filter_names_;
  int64_t live_delta_ = 0;
  vector_v6::VectorV6BuildLimits limits_;
};

}  // namespace

// With dim 768 a record is charged 4 x 768 + 512 = 3584 bytes. A share of 8 MiB leaves 1048576 for
// a batch, which gives 292 records; 64 MiB would give 2340 and is cut to 512. A share of 0 still
// gives 1, so a batch can always hold a record. The product is computed in 64 bits, so a large dim
// does not wrap.
uint64_t vector_delta_run_batch_limit(uint64_t share, uint32_t dim) {
  const uint64_t per_record = 4 * static_cast<uint64_t>(dim) + 512;
  return std::clamp<uint64_t>((share / 8) / per_record, 1, 512);
}

std::optional<vector_v6::VectorV6Payload> reconcile_vector_winner(
    const catalog::VectorIndexDescriptor& index, std::span<const std::string> filter_names,
    const std::optional<NodeRecord>& node, const SearchVersionRecord& winner) {
  // The payload is rebuilt before the winner's kind is looked at, because both kinds are tested
  // against whether the node yields one. A missing node and a node that yields no payload source
  // count the same: neither is a member of the index.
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
  // A suppression agrees only with a node that yields no payload. Its fingerprint must also be the
  // fixed suppress value, and a mismatch there is blamed on the version tables rather than on the
  // nodes snapshot.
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
  // The fingerprint is recomputed over both the components and the filter values, so the node's
  // vector and its filter properties are each held to what the source recorded.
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
  return delta_run::run_delta_run<VectorPart>(std::move(plan), store, captured, env);
}

}  // namespace zelkra::storage::compaction
