/*
 * Merges text delta segments by supplying the text-specific steps to the shared run frame. Sources
 * are verified and kept as they are opened, winners are reconciled against their nodes, and both
 * the winners and the later term sums travel as messages through a bounded channel to build, which
 * feeds them to the segment builder. The sources and the summed statistics must be in place before
 * the steps that read them, and the live token count is complete only after the last winner.
 */
#include "zelkra/storage/search/compaction/delta_run/text_delta_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/index/index_build_settings.h"
#include "zelkra/storage/search/compaction/delta_run/delta_run_frame.h"
#include "zelkra/storage/search/lsm/state_object.h"
#include "zelkra/storage/search/text/segment/payload.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::storage::compaction {

using core::StorageError;
using delta_run::DeltaRunKind;
using search::SearchVersionRecord;

namespace {

// The text part of a DeltaRun (delta_run_frame.h): every source verified end to end and kept
// for its dictionary; the winners reconciled with their live tokens counted; after them the
// per-term sums of the sources' document-frequency deltas; a text v4 builder.
class TextPart {
 public:
  static constexpr DeltaRunKind kKind = DeltaRunKind::Text;
  using Index = catalog::TextIndexDescriptor;
  using Winner = text_v4::TextV4ReconciledRecord;
  using Message = std::variant<std::vector<Winner>, std::vector<TermDelta>>;

  static const std::vector<Index>& indexes(const catalog::Manifest& m) { return m.text_indexes; }

  TextPart(const Index& index, std::vector<std::string> filter_names)
      : index_(index), filter_names_(std::move(filter_names)) {}

  // Keeps the whole verified source, since after_winners needs its dictionary again, while the
  // caller gets just the version table.
  search::SearchVersionTable open_source(std::shared_ptr<RangeSource> object,
                                         const catalog::SstDescriptor& descriptor,
                                         const catalog::SearchLsmState& state,
                                         const catalog::SearchSegmentRef& segment) {
    sources_.push_back(verify_text_delta_source(std::move(object), descriptor, state, segment));
    return sources_.back().version_table;
  }

  // Accepts the sum only when both figures are held as int64_t and no term violation is counted;
  // otherwise it returns false and leaves statistics_ untouched. Figures of 6 and 60 become {6,
  // 60}, which build later hands to the builder.
  bool take_statistics(const catalog::SearchSegmentStats& sum) {
    const auto* text = std::get_if<catalog::TextSegmentStats>(&sum.variant);
    const int64_t* documents = text ? std::get_if<int64_t>(&text->doc_count.value) : nullptr;
    const int64_t* length = text ? std::get_if<int64_t>(&text->total_len.value) : nullptr;
    if (!documents || !length || text->term_df_violation_count != 0) return false;
    statistics_ = {*documents, *length};
    return true;
  }

  void read_limits(const core::EnvLookup& env) {
    limits_ = IndexBuildSettings::from_env(256, 128, 3, env);
  }

  uint64_t batch_limit(uint64_t share) const { return text_delta_run_batch_limit(share); }

  Winner reconcile(const SearchVersionRecord& winner, const std::optional<NodeRecord>& node) {
    return reconcile_text_winner(index_, filter_names_, winner, node, live_tokens_);
  }

  void after_winners(core::BoundedChannel<Message>& channel) const {
    merge_term_deltas(sources_, [&](std::vector<TermDelta> batch) {
      // A refused send means that the receiving side takes no more, so the exception ends the
      // merge instead of reading the remaining dictionaries for nobody.
      if (!channel.send(Message(std::move(batch)))) {
        throw delta_run::builder_stopped(kKind, "term statistics");
      }
    });
  }

  std::optional<delta_run::DeltaRunArtifact> build(core::BoundedChannel<Message>& channel,
                                                   const PhysicalSearchLsmPlan& plan,
                                                   const core::Uuid& output_id,
                                                   const core::EnvLookup&) const {
    text_v4::TextV4ExternalBuilder builder(plan.state,
                                           {plan.owned_event_ranges, filter_names_, output_id},
                                           limits_, true, statistics_);
    // Runs until the channel yields no further message. A message holds either winners or term
    // deltas, so whatever is not the first must be the second.
    while (auto message = channel.receive()) {
      if (auto* winners = std::get_if<std::vector<Winner>>(&*message)) {
        for (const auto& record : *winners) builder.push_reconciled(record);
      } else {
        for (const auto& [term, delta] : std::get<std::vector<TermDelta>>(*message)) {
          builder.push_term_delta(term, delta);
        }
      }
    }
    // Finishing consumes the builder, so it has to follow the last push; an empty result is passed
    // on as no artifact.
    std::optional<text_v4::TextV4Artifact> finished = std::move(builder).finish();
    if (!finished) return std::nullopt;
    return delta_run::DeltaRunArtifact{finished->segment, finished->version_table,
                                       finished->object_length, std::move(finished->file)};
  }

  // Must run after the last reconcile, because it stores live_tokens_. That count comes from the
  // live winners' own texts and is separate from statistics_, the sum of the sources' deltas.
  catalog::SstDescriptor output_descriptor(const delta_run::DeltaRunArtifact& artifact,
                                           std::string key) const {
    catalog::SstDescriptor d = search::search_segment_descriptor(
        artifact.segment, artifact.version_table, catalog::SstKind::TextIndex, 1, index_.name,
        std::move(key), artifact.length);
    d.kind_specific.variant =
        catalog::TextIndexStats{artifact.segment.live_payload_count, 0, live_tokens_};
    return d;
  }

 private:
  // Held by reference, so the descriptor must outlive this object.
  const Index& index_;
  const std::vector<std::string> filter_names_;
  std::vector<TextDeltaSource> sources_;
  text_v4::TextV4ReconciledStatistics statistics_;
  TextV4ExternalLimits limits_;
  uint64_t live_tokens_ = 0;  // written by reconcile only
};

}  // namespace

uint64_t text_delta_run_batch_limit(uint64_t share) {
  // A share of 0 gives 0 and is raised to 1, so a batch can always make progress; 1048576 gives 2;
  // 268435456 gives 512, and larger shares stay there.
  return std::clamp<uint64_t>(share / 524'288, 1, 512);
}

text_v4::TextV4ReconciledRecord reconcile_text_winner(const catalog::TextIndexDescriptor& index,
                                                      std::span<const std::string> filter_names,
                                                      const SearchVersionRecord& winner,
                                                      const std::optional<NodeRecord>& node,
                                                      uint64_t& live_tokens) {
  // Stays empty when the node is absent, and also when its properties and labels yield no payload
  // source; both count as not being a member of the index.
  std::optional<text_v4::TextV4PayloadSource> source;
  if (node) {
    source = text_v4::text_v4_payload_source_from_properties(
        index.properties, node->properties, node->labels.contains(index.label), filter_names);
  }
  // Starts without a payload, which is how a suppression is returned; only a live winner gets one,
  // at the end.
  text_v4::TextV4ReconciledRecord record{winner.op,  winner.payload_ordinal,     winner.node_id,
                                         winner.lsn, winner.payload_fingerprint, std::nullopt};
  const std::string id = delta_run::format_node_id(winner.node_id);
  const auto membership = [&] {
    return StorageError::corrupted(
        "<captured-nodes-snapshot>",
        fmt::format("text membership for NodeId {} disagrees with its source winner", id));
  };
  // A suppression claims that the node is not in the index, so a payload source contradicts it,
  // just as a missing one contradicts a live winner below.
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
  // The text is rebuilt from the node, not copied from a source segment, so the fingerprint is
  // what ties it to the version that won.
  const uint64_t fingerprint = text_v4::text_v4_reconciled_payload(*source);
  if (fingerprint != winner.payload_fingerprint) {
    throw StorageError::corrupted(
        "<captured-nodes-snapshot>",
        fmt::format("text payload for NodeId {} fingerprints to {}, source winner requires {}", id,
                    delta_run::format_fingerprint(fingerprint),
                    delta_run::format_fingerprint(winner.payload_fingerprint)));
  }
  const uint64_t tokens = text::tokenize(source->text).size();
  // The builtin stores the wrapped sum even when it reports overflow, so live_tokens is no longer
  // a usable count once this throws.
  if (__builtin_add_overflow(live_tokens, tokens, &live_tokens)) {
    throw StorageError::invariant("text DeltaRun live token count overflows");
  }
  // Moved last, because the fingerprint and the token count above still read the source.
  record.payload = std::move(source);
  return record;
}

PreparedSearchLsmOutput build_text_delta_run(PhysicalSearchLsmPlan plan, const StoreHandle& store,
                                             const catalog::Manifest& captured,
                                             const core::EnvLookup& env) {
  return delta_run::run_delta_run<TextPart>(std::move(plan), store, captured, env);
}

}  // namespace zelkra::storage::compaction
