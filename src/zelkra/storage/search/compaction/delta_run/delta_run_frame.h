// The outline of a DeltaRun, the same for both kinds: find the index's catalog entry; check the
// selection; bind, check and validate every source; merge their version tables; check the
// summed statistics; read the build limits and the memory share; then reconcile the winners in
// batches against the captured nodes and feed them to the kind's builder on its own thread
// (delta_run_protocol.h), check the finished segment against the winners and describe it as the
// prepared output. The steps run in this order for both kinds, so a fault reports the same
// error whichever kind meets it, with the kind's word in its text.
//
// What differs is a kind's part, a class with these members (text_delta_run.cc and
// vector_delta_run.cc have the two):
//
//   static constexpr DeltaRunKind kKind;
//   using Index    the catalog entry type;        static indexes(manifest): the entries
//   using Winner   one reconciled winner;         using Message: what the channel carries, made
//                                                 from a std::vector<Winner> batch
//   Part(const Index&, std::vector<std::string> filter_names)
//   open_source(object, descriptor, state, segment)  validates one source, returns its table
//   take_statistics(summed stats)   false when they are not the kind's signed deltas
//   read_limits(env)                the build limits, before the memory share is asked for
//   batch_limit(share)              winners per batch
//   reconcile(winner, node)         the winner rebuilt from its node (producer thread)
//   after_winners(channel)          what the builder takes after the winners (producer thread)
//   build(channel, plan, output_id, env)  the builder's loop and finish (builder thread); it may
//                                  read only what the part held before the run started
//   output_descriptor(artifact, key)  the output's descriptor (after the builder is joined)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/catalog/manifest.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/runtime/bounded_channel.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/search/compaction/delta_run/delta_run_protocol.h"
#include "zelkra/storage/search/compaction/delta_run/index_build_budget.h"
#include "zelkra/storage/search/compaction/delta_run/prepared_search_output.h"
#include "zelkra/storage/search/lsm/delta_run_merge.h"
#include "zelkra/storage/search/lsm/version_table_format.h"

namespace zelkra::storage::compaction::delta_run {

// A finished output segment as the builder hands it back, whatever its kind.
struct DeltaRunArtifact {
  catalog::SearchSegmentRef segment;
  search::SearchVersionTableRef version_table;
  uint64_t length = 0;
  SpoolTempFile file;  // rewound to offset 0
};

// The one entry of `entries` named `name` (Precondition "{kind} DeltaRun catalog entry is
// missing or ambiguous" for none or several).
template <class Index>
const Index& find_index_entry(DeltaRunKind kind, const std::vector<Index>& entries,
                              const std::string& name) {
  const Index* found = nullptr;
  size_t matches = 0;
  for (const Index& entry : entries) {
    if (entry.name == name) {
      found = &entry;
      ++matches;
    }
  }
  if (matches != 1) {
    throw core::StorageError::precondition(std::string(kind_word(kind)) +
                                           " DeltaRun catalog entry is missing or ambiguous");
  }
  return *found;
}

template <class Part>
PreparedSearchLsmOutput run_delta_run(PhysicalSearchLsmPlan plan, const StoreHandle& store,
                                      const catalog::Manifest& captured,
                                      const core::EnvLookup& env) {
  using core::StorageError;
  using Message = typename Part::Message;
  constexpr DeltaRunKind kind = Part::kKind;
  const std::string word = kind_word(kind);
  const auto start = std::chrono::steady_clock::now();
  const typename Part::Index& index =
      find_index_entry(kind, Part::indexes(captured), plan.state.index_name);
  Part part(index,
            catalog::search_lsm::native_filter_properties(captured.schema.labels, index.label));

  const auto selected = check_selection(kind, plan);
  uint64_t input_bytes = 0;
  std::vector<search::SearchVersionTable> tables;
  for (size_t i = 0; i < selected.size(); ++i) {
    const catalog::SstDescriptor& descriptor = plan.descriptors[i];
    check_source(kind, *selected[i], descriptor, input_bytes);
    auto object = head_segment_object(descriptor, store);
    try {
      tables.push_back(part.open_source(std::move(object), descriptor, plan.state, *selected[i]));
    } catch (const std::exception& e) {
      throw source_invalid(descriptor, e);
    }
  }
  search::DeltaRunMerge merge = search::delta_run::physical_merge(std::move(tables));
  check_version_counts(kind, plan, merge.total_source_records);
  if (!part.take_statistics(sum_delta_run_statistics(plan))) {
    throw StorageError::invariant(word + " DeltaRun selected invalid signed statistics");
  }

  part.read_limits(env);
  const std::optional<uint64_t> share = index_build_memory_budget(1, env);
  if (!share) throw StorageError::invariant(word + " DeltaRun has no build memory share");
  const uint64_t batch_limit = part.batch_limit(*share);
  const core::Uuid output_id = core::Uuid::new_v7();

  Snapshot snapshot(LoadedManifest::make({}, captured, std::nullopt, std::nullopt),
                    std::make_shared<const MemtableMap>(), store);
  const auto produce = [&](core::BoundedChannel<Message>& channel) {
    while (true) {
      std::vector<search::SearchVersionRecord> winners =
          search::delta_run::merge_versions(merge, batch_limit);
      if (winners.empty()) break;
      std::vector<core::NodeId> ids;
      ids.reserve(winners.size());
      for (const auto& w : winners) ids.push_back(w.node_id);
      std::vector<std::optional<NodeRecord>> nodes = snapshot.nodes().batch_lookup("", ids);
      if (nodes.size() != winners.size()) {
        throw StorageError::invariant(word + " DeltaRun point-read returned the wrong cardinality");
      }
      std::vector<typename Part::Winner> batch;
      batch.reserve(winners.size());
      for (size_t i = 0; i < winners.size(); ++i) {
        batch.push_back(part.reconcile(winners[i], nodes[i]));
      }
      if (!channel.send(Message(std::move(batch)))) throw builder_stopped(kind);
    }
    part.after_winners(channel);
  };
  const auto build = [&](core::BoundedChannel<Message>& channel) {
    return part.build(channel, plan, output_id, env);
  };
  std::optional<DeltaRunArtifact> finished =
      run_with_builder<Message, DeltaRunArtifact>(kind, produce, build);
  if (!finished) {
    throw StorageError::invariant("non-empty " + word +
                                  " DeltaRun source merge produced no output artifact");
  }
  if (merge.winners_emitted == 0 || merge.winners_emitted != finished->segment.mutation_count) {
    throw StorageError::invariant(word +
                                  " DeltaRun output count disagrees with reconciled winners");
  }

  PreparedSearchLsmOutput out;
  out.object_key = delta_run_object_key(kind, output_id, index.name);
  out.descriptor = part.output_descriptor(*finished, out.object_key);
  out.segment = finished->segment;
  out.object_length = finished->length;
  out.file = std::make_shared<SpoolTempFile>(std::move(finished->file));
  out.input_bytes = input_bytes;
  out.source_version_records = merge.total_source_records;
  out.reconciled_winners = merge.winners_emitted;
  out.plan = std::move(plan);
  out.elapsed_ms = elapsed_millis(start);
  return out;
}

}  // namespace zelkra::storage::compaction::delta_run
