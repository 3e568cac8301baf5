#include "zelkra/storage/compaction/node_merge.h"

#include <algorithm>
#include <future>
#include <string>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/compaction/compaction_settings.h"
#include "zelkra/storage/flush/per_label_stats.h"
#include "zelkra/storage/index/property/sidecar_scratch.h"
#include "zelkra/storage/sst/nodes/read/exact_node_record.h"
#include "zelkra/storage/sst/pages/node_property_limits.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;

// Every writer and scratch plan of the output. Winners are gathered into feed batches. A full
// batch is fed on a thread of its own while the merge gathers the next: the table writer and
// the exact records on two more threads, the scratch records, the property pages and the
// statistics on the feeding one, as a flush does. One batch is in flight at a time; every
// thread is joined before its batch is dropped, on failure too (the futures' destructors wait).
class MergeOutputBuilder {
 public:
  MergeOutputBuilder(const NodeMergeRequest& request, uint64_t expected_rows)
      : chunk_rows_(merge_chunk_rows(request.env)),
        feed_rows_(std::min<uint64_t>(chunk_rows_, kMaxFeedRows)),
        table_(request.label, sst::nodes::NodeSstWriterOptions::for_table(expected_rows),
               chunk_rows_),
        unique_(unique_index_entries(request.schema, request.label_dict, request.env)),
        equality_(equality_index_properties(index_property_list(request.schema), request.env)),
        composite_(composite_index_definitions(request.schema.indexes, request.env)),
        labels_(sidecar_sorter(request.env)),
        locator_(request.env),
        pages_(sst::pages::NodePropertyLimits::from_env(request.env), request.table_id.bytes,
               request.env) {
    batch_.reserve(feed_rows_);
  }

  void write(MaterializedNodeRow row) {
    batch_.push_back(std::move(row));
    if (batch_.size() == feed_rows_) hand_over();
  }

  NodeMergeOutput finish(const NodeMergeRequest& request) && {
    hand_over();
    settle();
    NodeMergeOutput out{
        .table = std::move(table_).finish(),
        .locator = std::move(locator_).finish(),
        .pages = std::move(pages_).finish(),
        .label_stats = {},
        .unique = std::move(unique_),
        .equality = std::move(equality_),
        .composite = std::move(composite_),
        .labels = std::move(labels_),
    };
    if (out.pages.node_count != out.table.row_count) {
      throw StorageError::invariant(
          "compacted node property pages row count differs from Nodes SST");
    }
    out.label_stats = std::move(stats_).finish(request.schema, request.label_dict);
    return out;
  }

 private:
  // Rows a feed batch holds at most; a larger chunk setting is left to the table writer.
  static constexpr uint64_t kMaxFeedRows = 16384;

  // Waits for the batch in flight (its error is the merge's), then feeds the gathered batch on a
  // thread of its own while the merge gathers the next one.
  void hand_over() {
    settle();
    if (batch_.empty()) return;
    std::swap(batch_, feeding_);
    batch_.clear();
    batch_.reserve(feed_rows_);
    in_flight_ = std::async(std::launch::async, [this] { feed(); });
  }

  void settle() {
    if (in_flight_.valid()) in_flight_.get();
  }

  void feed() {
    std::vector<MaterializedNodeRow>& rows = feeding_;
    parsed_.clear();
    parsed_.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (const auto& record = rows[i].record) {
        parsed_[i] = core::FlatNodeWriteRecord{
            core::PropertyList(record->properties.begin(), record->properties.end()),
            record->schema_version, record->labels};
      }
    }
    // When every table chunk is one feed batch, the writer may read the parsed records: the
    // batch is written before they are dropped.
    const bool whole_chunks = chunk_rows_ == feed_rows_;
    std::future<void> table = std::async(std::launch::async, [&] {
      for (size_t i = 0; i < rows.size(); ++i) {
        const MaterializedNodeRow& row = rows[i];
        table_.push_row(
            sst::nodes::NodeSstRow{row.payload, row.node_id, row.lsn,
                                   whole_chunks && parsed_[i] ? &*parsed_[i] : nullptr});
      }
      if (whole_chunks) table_.write_batch();
    });
    std::future<void> locator = std::async(std::launch::async, [&] {
      for (const MaterializedNodeRow& row : rows) {
        std::optional<std::string_view> payload;
        if (row.payload) payload = row.payload.view();
        locator_.push(row.node_id, records_.encode(payload ? &*payload : nullptr, row.lsn));
      }
    });
    static const core::PropertyList kNoProperties;
    for (size_t i = 0; i < rows.size(); ++i) {
      const core::NodeId& id = rows[i].node_id;
      if (const auto& record = parsed_[i]) {
        push_unique_scratch_records(unique_, id, record->labels, record->properties);
        push_equality_scratch_records(equality_, id, record->properties);
        push_composite_scratch_records(composite_, id, record->properties);
        push_label_scratch_records(labels_, id, record->labels);
        stats_.add_row(record->labels, record->properties);
      }
      if (ordinal_ == UINT64_MAX) {
        throw StorageError::invariant("node property ordinal exceeds u64");
      }
      pages_.push_property_list(id, ordinal_++,
                                parsed_[i] ? parsed_[i]->properties : kNoProperties);
    }
    table.get();
    locator.get();
    rows.clear();
    parsed_.clear();
  }

  uint64_t chunk_rows_;
  uint64_t feed_rows_;
  sst::nodes::NodeSstWriter table_;
  UniqueSidecarPlan unique_;
  EqualitySidecarPlan equality_;
  CompositeSidecarPlan composite_;
  ExternalPairSorter labels_;
  NodeLocatorSidecarBuilder locator_;
  sst::nodes::ExactNodeRecordEncoder records_;
  sst::pages::NodePropertyPagesWriter pages_;
  flush::PerLabelStatsBuilder stats_;
  std::vector<MaterializedNodeRow> batch_;    // being gathered by the merge
  std::vector<MaterializedNodeRow> feeding_;  // being fed
  std::vector<std::optional<core::FlatNodeWriteRecord>> parsed_;
  uint64_t ordinal_ = 0;
  // Last: destroyed first, so a batch in flight is waited for before what it feeds goes.
  std::future<void> in_flight_;
};

}  // namespace

NodeMergeOutput merge_node_inputs(NodeMergeRequest request) {
  std::vector<NodeMergeCursor> inputs;
  inputs.reserve(request.sources.size());
  std::vector<core::NodeId> min_keys;
  uint64_t expected_rows = 0;
  for (NodeMergeSource& source : request.sources) {
    min_keys.push_back(source.min_key);
    inputs.push_back(NodeMergeCursor::open(request.label.properties, std::move(source)));
    const uint64_t rows = inputs.back().rows();
    expected_rows = rows > UINT64_MAX - expected_rows ? UINT64_MAX : expected_rows + rows;
  }
  request.sources.clear();

  MergeOutputBuilder builder(request, expected_rows);
  static constexpr NodeMergeTexts kTexts{"manifest references an empty node compaction input",
                                         kCompactionInputPath,
                                         "node SST first key disagrees with manifest min_key"};
  const uint64_t activated = run_node_merge(
      min_keys, kTexts,
      [&](size_t input) -> NodeMergeCursor& {
        inputs[input].activate();
        return inputs[input];
      },
      [&](size_t, const NodeMergeCursor& input) {
        MaterializedNodeRow winner = input.materialize();
        if (winner.record && request.winners != nullptr) {
          request.winners->winner(winner.node_id, winner.lsn, *winner.record);
        }
        if (winner.record || !request.authoritative) builder.write(std::move(winner));
      },
      [](size_t) {});
  inputs.clear();
  NodeMergeOutput out = std::move(builder).finish(request);
  out.inputs_activated = activated;
  return out;
}

NodeAccessBundle rebuild_node_access_bundle(Bytes table,
                                            std::span<const catalog::PropertyDef> declared,
                                            const core::Uuid& table_id,
                                            const core::EnvLookup& env) {
  NodeMergeCursor input = NodeMergeCursor::open(declared, NodeMergeSource{std::move(table), {}});
  NodeLocatorSidecarBuilder locator(env);
  sst::nodes::ExactNodeRecordEncoder records;
  sst::pages::NodePropertyPagesWriter pages(sst::pages::NodePropertyLimits::from_env(env),
                                            table_id.bytes, env);
  uint64_t ordinal = 0;
  for (input.activate(); input.current(); input.advance()) {
    const MaterializedNodeRow row = input.materialize();
    std::optional<std::string_view> payload;
    if (row.payload) payload = row.payload.view();
    locator.push(row.node_id, records.encode(payload ? &*payload : nullptr, row.lsn));
    core::PropertyList properties;
    if (row.record) properties.assign(row.record->properties.begin(), row.record->properties.end());
    pages.push_property_list(row.node_id, ordinal, properties);
    if (ordinal == UINT64_MAX) throw StorageError::invariant("node property ordinal exceeds u64");
    ++ordinal;
  }
  return NodeAccessBundle{std::move(locator).finish(), std::move(pages).finish()};
}

}  // namespace zelkra::storage::compaction
