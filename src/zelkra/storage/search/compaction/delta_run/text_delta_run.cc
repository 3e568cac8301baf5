#include "zelkra/storage/search/compaction/delta_run/text_delta_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <variant>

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
#include "zelkra/storage/search/text/segment/payload.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::storage::compaction {

using core::StorageError;
using delta_run::DeltaRunKind;
using search::SearchVersionRecord;

namespace {

constexpr DeltaRunKind kTextKind = DeltaRunKind::Text;

using WinnerBatch = std::vector<text_v4::TextV4ReconciledRecord>;
using TextMessage = std::variant<WinnerBatch, std::vector<TermDelta>>;

const catalog::TextIndexDescriptor& find_text_entry(const catalog::Manifest& manifest,
                                                    const std::string& name) {
  const catalog::TextIndexDescriptor* found = nullptr;
  size_t matches = 0;
  for (const auto& t : manifest.text_indexes) {
    if (t.name == name) {
      found = &t;
      ++matches;
    }
  }
  if (matches != 1) {
    throw StorageError::precondition("text DeltaRun catalog entry is missing or ambiguous");
  }
  return *found;
}

catalog::SstDescriptor text_output_descriptor(const catalog::SearchSegmentRef& segment,
                                              const search::SearchVersionTableRef& table,
                                              const std::string& index_name, std::string key,
                                              uint64_t length, uint64_t live_tokens) {
  catalog::SstDescriptor d = search::search_segment_descriptor(
      segment, table, catalog::SstKind::TextIndex, 1, index_name, std::move(key), length);
  d.kind_specific.variant = catalog::TextIndexStats{segment.live_payload_count, 0, live_tokens};
  return d;
}

}  // namespace

uint64_t text_delta_run_batch_limit(uint64_t share) {
  return std::clamp<uint64_t>(share / 524'288, 1, 512);
}

text_v4::TextV4ReconciledRecord reconcile_text_winner(const catalog::TextIndexDescriptor& index,
                                                      std::span<const std::string> filter_names,
                                                      const SearchVersionRecord& winner,
                                                      const std::optional<NodeRecord>& node,
                                                      uint64_t& live_tokens) {
  std::optional<text_v4::TextV4PayloadSource> source;
  if (node) {
    source = text_v4::text_v4_payload_source_from_properties(
        index.properties, node->properties, node->labels.contains(index.label), filter_names);
  }
  text_v4::TextV4ReconciledRecord record{winner.op,  winner.payload_ordinal,     winner.node_id,
                                         winner.lsn, winner.payload_fingerprint, std::nullopt};
  const std::string id = delta_run::format_node_id(winner.node_id);
  const auto membership = [&] {
    return StorageError::corrupted(
        "<captured-nodes-snapshot>",
        fmt::format("text membership for NodeId {} disagrees with its source winner", id));
  };
  if (winner.op == search::SearchVersionOp::Suppress) {
    if (source) throw membership();
    if (winner.payload_fingerprint != search::kSuppressFingerprint) {
      throw StorageError::corrupted(
          "<search-delta-version-tables>",
          fmt::format("text suppression for NodeId {} has a non-canonical fingerprint", id));
    }
    return record;
  }
  if (!source) throw membership();
  const uint64_t fingerprint = text_v4::text_v4_reconciled_payload(*source);
  if (fingerprint != winner.payload_fingerprint) {
    throw StorageError::corrupted(
        "<captured-nodes-snapshot>",
        fmt::format("text payload for NodeId {} fingerprints to {}, source winner requires {}", id,
                    delta_run::format_fingerprint(fingerprint),
                    delta_run::format_fingerprint(winner.payload_fingerprint)));
  }
  const uint64_t tokens = text::tokenize(source->text).size();
  if (__builtin_add_overflow(live_tokens, tokens, &live_tokens)) {
    throw StorageError::invariant("text DeltaRun live token count overflows");
  }
  record.payload = std::move(source);
  return record;
}

PreparedSearchLsmOutput build_text_delta_run(PhysicalSearchLsmPlan plan, const StoreHandle& store,
                                             const catalog::Manifest& captured,
                                             const core::EnvLookup& env) {
  const auto start = std::chrono::steady_clock::now();
  const catalog::TextIndexDescriptor index = find_text_entry(captured, plan.state.index_name);
  const std::vector<std::string> filter_names =
      catalog::search_lsm::native_filter_properties(captured.schema.labels, index.label);
  const auto selected = delta_run::check_selection(kTextKind, plan);
  uint64_t input_bytes = 0;
  std::vector<TextDeltaSource> sources;
  for (size_t i = 0; i < selected.size(); ++i) {
    const catalog::SstDescriptor& descriptor = plan.descriptors[i];
    delta_run::check_source(kTextKind, *selected[i], descriptor, input_bytes);
    auto object = delta_run::head_segment_object(descriptor, store);
    try {
      sources.push_back(
          verify_text_delta_source(std::move(object), descriptor, plan.state, *selected[i]));
    } catch (const std::exception& e) {
      throw delta_run::source_invalid(descriptor, e);
    }
  }
  std::vector<search::SearchVersionTable> tables;
  for (const TextDeltaSource& s : sources) tables.push_back(s.version_table);
  search::DeltaRunMerge merge = search::delta_run::physical_merge(std::move(tables));
  delta_run::check_version_counts(kTextKind, plan, merge.total_source_records);

  const catalog::SearchSegmentStats sum = delta_run::sum_delta_run_statistics(plan);
  const auto* text_sum = std::get_if<catalog::TextSegmentStats>(&sum.variant);
  const int64_t* doc_delta = text_sum ? std::get_if<int64_t>(&text_sum->doc_count.value) : nullptr;
  const int64_t* len_delta = text_sum ? std::get_if<int64_t>(&text_sum->total_len.value) : nullptr;
  if (!doc_delta || !len_delta || text_sum->term_df_violation_count != 0) {
    throw StorageError::invariant("text DeltaRun selected invalid signed statistics");
  }

  const TextV4ExternalLimits limits = IndexBuildSettings::from_env(256, 128, 3, env);
  const std::optional<uint64_t> share = index_build_memory_budget(1, env);
  if (!share) throw StorageError::invariant("text DeltaRun has no build memory share");
  const uint64_t batch_limit = text_delta_run_batch_limit(*share);

  const core::Uuid output_id = core::Uuid::new_v7();
  const catalog::SearchLsmState state = plan.state;
  const text_v4::TextV4Generation generation{plan.owned_event_ranges, filter_names, output_id};
  const text_v4::TextV4ReconciledStatistics statistics{*doc_delta, *len_delta};

  Snapshot snapshot(LoadedManifest::make({}, captured, std::nullopt, std::nullopt),
                    std::make_shared<const MemtableMap>(), store);
  uint64_t live_tokens = 0;
  const auto produce = [&](core::BoundedChannel<TextMessage>& channel) {
    while (true) {
      std::vector<SearchVersionRecord> winners =
          search::delta_run::merge_versions(merge, batch_limit);
      if (winners.empty()) break;
      std::vector<core::NodeId> ids;
      ids.reserve(winners.size());
      for (const auto& w : winners) ids.push_back(w.node_id);
      std::vector<std::optional<NodeRecord>> nodes = snapshot.nodes().batch_lookup("", ids);
      if (nodes.size() != winners.size()) {
        throw StorageError::invariant("text DeltaRun point-read returned the wrong cardinality");
      }
      WinnerBatch batch;
      batch.reserve(winners.size());
      for (size_t i = 0; i < winners.size(); ++i) {
        batch.push_back(
            reconcile_text_winner(index, filter_names, winners[i], nodes[i], live_tokens));
      }
      if (!channel.send(TextMessage(std::move(batch)))) throw delta_run::builder_stopped(kTextKind);
    }
    merge_term_deltas(sources, [&](std::vector<TermDelta> batch) {
      if (!channel.send(TextMessage(std::move(batch)))) {
        throw delta_run::builder_stopped(kTextKind, "term statistics");
      }
    });
  };
  const auto build = [&](core::BoundedChannel<TextMessage>& channel) {
    text_v4::TextV4ExternalBuilder builder(state, generation, limits, true, statistics);
    while (auto message = channel.receive()) {
      if (auto* winners = std::get_if<WinnerBatch>(&*message)) {
        for (const auto& record : *winners) builder.push_reconciled(record);
      } else {
        for (const auto& [term, delta] : std::get<std::vector<TermDelta>>(*message)) {
          builder.push_term_delta(term, delta);
        }
      }
    }
    return std::move(builder).finish();
  };
  std::optional<text_v4::TextV4Artifact> finished =
      delta_run::run_with_builder<TextMessage, text_v4::TextV4Artifact>(kTextKind, produce, build);
  if (!finished) {
    throw StorageError::invariant(
        "non-empty text DeltaRun source merge produced no output artifact");
  }
  if (merge.winners_emitted == 0 || merge.winners_emitted != finished->segment.mutation_count) {
    throw StorageError::invariant("text DeltaRun output count disagrees with reconciled winners");
  }

  PreparedSearchLsmOutput out;
  out.object_key = delta_run::delta_run_object_key(kTextKind, output_id, index.name);
  out.descriptor = text_output_descriptor(finished->segment, finished->version_table, index.name,
                                          out.object_key, finished->object_length, live_tokens);
  out.segment = finished->segment;
  out.object_length = finished->object_length;
  out.file = std::make_shared<SpoolTempFile>(std::move(finished->file));
  out.input_bytes = input_bytes;
  out.source_version_records = merge.total_source_records;
  out.reconciled_winners = merge.winners_emitted;
  out.plan = std::move(plan);
  out.elapsed_ms = delta_run::elapsed_millis(start);
  return out;
}

}  // namespace zelkra::storage::compaction
