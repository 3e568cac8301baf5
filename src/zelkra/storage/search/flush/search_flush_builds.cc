/*
 * Turns node mutations into index segments and settles how each index leaves the flush. For every
 * mutation the after-image is parsed once, then each open build derives its own before and after
 * payloads, gives their fingerprints to the classifier and the payloads to its builder. At the end
 * finish_search_flush_builds publishes a segment, a proof of emptiness or a bare state object, or
 * resets a failed index to an empty building generation. Pushing must be complete before
 * finishing, which consumes the builders and moves the states out.
 */
#include "zelkra/storage/search/flush/search_flush_builds.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "zelkra/core/errors/error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/value/civil_time.h"
#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/search/flush/search_flush_settings.h"
#include "zelkra/storage/search/flush/search_flush_support.h"
#include "zelkra/storage/search/lsm/segment_digests.h"
#include "zelkra/storage/search/lsm/state_object.h"
#include "zelkra/storage/search/text/segment/payload.h"

namespace zelkra::storage::search_flush {
namespace {

using catalog::SearchIndexKind;
using core::StorageError;

// The after-image of a mutation, parsed once for every build.
struct AfterImage {
  core::NodeWriteRecord record;
  // Stays false for a deletion and for a payload that did not parse; record is then only a default
  // value and must not be read as the node's content.
  bool present = false;
};

// The after-image carries label ids, so it is matched against the id that prepare looked up. A
// label without an id in the dictionary matches no node.
bool after_has_label(const SearchFlushBuild& build, const AfterImage& after) {
  if (!after.present || !build.label_id) return false;
  const auto& ids = after.record.labels;
  return std::find(ids.begin(), ids.end(), *build.label_id) != ids.end();
}

// The stored record is matched by label name, unlike the after-image, so no dictionary id is
// needed here.
bool before_has_label(const SearchFlushBuild& build, const FlushNodeMutation& m) {
  return m.before && m.before->labels.contains(build.label);
}

// Empty when the properties and label yield no payload, which the callers treat as the index
// holding nothing for that side.
std::optional<vector_v6::VectorV6Payload> vector_payload(const SearchFlushBuild& build,
                                                         bool has_label,
                                                         const core::PropertyMap& properties) {
  auto source = text_v4::vector_v6_payload_source_from_properties(
      build.vector, build.filter_properties, has_label, properties);
  if (!source) return std::nullopt;
  return vector_v6::VectorV6Payload{std::move(source->components),
                                    std::move(source->native_filters)};
}

// An absent payload stays nullopt instead of getting a number, so the classifier can tell it from
// any real fingerprint.
std::optional<uint64_t> vector_fingerprint(const std::optional<vector_v6::VectorV6Payload>& p) {
  if (!p) return std::nullopt;
  return search::vector_v6_payload_fingerprint(p->components, p->filter_values);
}

// An insert arrives with only the after payload, a delete with only the before payload and an
// update with both. The builder receives null for a missing side.
void push_vector(SearchFlushBuild& build, const FlushNodeMutation& m, const AfterImage& after) {
  static const core::PropertyMap kNoProperties;
  const auto before = vector_payload(build, before_has_label(build, m),
                                     m.before ? m.before->properties : kNoProperties);
  const auto now = vector_payload(build, after_has_label(build, after),
                                  after.present ? after.record.properties : kNoProperties);
  // The classifier sees every pushed mutation, because whether its digest is needed is known only
  // when the builder finishes without a segment.
  classify_search_mutation(*build.classifier, m.node_id, m.lsn, vector_fingerprint(before),
                           vector_fingerprint(now));
  vector_v6::checked_vector_push(*build.vector_builder, m.node_id, m.lsn,
                                 before ? &*before : nullptr, now ? &*now : nullptr);
}

std::optional<text_v4::TextV4PayloadSource> text_source(const SearchFlushBuild& build,
                                                        bool has_label,
                                                        const core::PropertyMap& properties) {
  return text_v4::text_v4_payload_source_from_properties(build.text.properties, properties,
                                                         has_label, build.filter_properties);
}

// Each side's payload is tokenised and fingerprinted once: the fingerprints feed the classifier,
// the after side's token count the segment's total length, and the builder takes both as built.
void push_text(SearchFlushBuild& build, const FlushNodeMutation& m, const AfterImage& after) {
  static const core::PropertyMap kNoProperties;
  auto before = text_source(build, before_has_label(build, m),
                            m.before ? m.before->properties : kNoProperties);
  auto now = text_source(build, after_has_label(build, after),
                         after.present ? after.record.properties : kNoProperties);
  std::optional<text_v4::TextV4PreparedPayload> before_payload;
  std::optional<text_v4::TextV4PreparedPayload> after_payload;
  std::optional<uint64_t> before_fp;
  std::optional<uint64_t> after_fp;
  if (before) {
    before_payload = text_v4::prepare_text_v4_payload(std::move(*before));
    before_fp = before_payload->fingerprint;
  }
  if (now) {
    after_payload = text_v4::prepare_text_v4_payload(std::move(*now));
    after_fp = after_payload->fingerprint;
  }
  // Counts the tokens this segment adds as live. An after-image of 12 tokens adds 12 if the node
  // is new to the index or its fingerprint changed, and 0 if both fingerprints are equal. A
  // deletion has no after payload and adds nothing; tokens of the old version are not subtracted.
  if (after_payload && !(before_fp && before_fp == after_fp)) {
    const uint64_t tokens = after_payload->payload.tokens.size();
    if (build.live_token_total > UINT64_MAX - tokens) {
      throw StorageError::invariant("FT4 live token count overflows");
    }
    build.live_token_total += tokens;
  }
  classify_search_mutation(*build.classifier, m.node_id, m.lsn, before_fp, after_fp);
  // The payloads are moved away here, so fingerprints and token count have to be taken beforehand.
  build.text_builder->push(text_v4::TextV4PreparedMutation{
      std::move(before_payload), std::move(after_payload), m.node_id, m.lsn});
}

// Must run after the last push, since the text statistics take live_token_total as it stands at
// this moment.
catalog::SstDescriptor segment_descriptor(const SearchFlushBuild& build,
                                          const catalog::SearchSegmentRef& segment,
                                          const search::SearchVersionTableRef& table,
                                          std::string path, uint64_t size) {
  catalog::SstDescriptor d = search::search_segment_descriptor(
      segment, table,
      build.kind == SearchIndexKind::Text ? catalog::SstKind::TextIndex
                                          : catalog::SstKind::VectorGraph,
      0, build.name(), std::move(path), size);
  if (build.kind == SearchIndexKind::Text) {
    d.kind_specific.variant =
        catalog::TextIndexStats{segment.live_payload_count, 0, build.live_token_total};
  } else {
    const auto& v = build.vector;
    // The metric's enum value indexes the name table, so the two have to keep the same order.
    d.kind_specific.variant = catalog::VectorGraphStats{
        v.dim,
        std::string(
            catalog::EnumNames<catalog::VectorMetric>::names[static_cast<size_t>(v.metric)]),
        segment.live_payload_count,
        v.r,
        v.l_build,
        v.alpha,
        0};
  }
  return d;
}

// A finished segment, whatever its format.
struct FinishedSegment {
  catalog::SearchSegmentRef segment;
  search::SearchVersionTableRef table;
  SpoolTempFile file;
  // Byte length of the finished object, used for both the descriptor and the upload body, so the
  // two cannot disagree.
  uint64_t length = 0;
};

// Finishing consumes the builder, so the pointer is cleared at once and a build can be finished
// only once. Returns nullopt when the builder produced no segment.
std::optional<FinishedSegment> finish_builder(SearchFlushBuild& build) {
  if (build.kind == SearchIndexKind::Vector) {
    auto done = std::move(*build.vector_builder).finish();
    build.vector_builder.reset();
    if (!done) return std::nullopt;
    return FinishedSegment{std::move(done->segment), done->version_table, std::move(done->file),
                           done->length};
  }
  auto done = std::move(*build.text_builder).finish();
  build.text_builder.reset();
  if (!done) return std::nullopt;
  return FinishedSegment{std::move(done->segment), done->version_table, std::move(done->file),
                         done->object_length};
}

void finish_one(SearchFlushBuild& build, const catalog::SstDescriptor& nodes,
                const NamespacePaths& paths, IndexBuildOutputs& outputs) {
  std::optional<FinishedSegment> done = finish_builder(build);
  // No segment means the event changed nothing for this index. For event [7, 8) the range is added
  // to the proven empty ones, the coverage entry carries the classifier's digest as proof, and the
  // state moves on to 8. The segment limit is not consulted, as no segment is added.
  if (!done) {
    const uint64_t digest = classifier_digest(*build.classifier);
    build.state.proven_empty_event_ranges.push_back({build.start, build.end});
    register_index_build(std::move(build.state), build.start, build.end,
                         {catalog::ProvenEmptyDisposition{kClassifierVersion, digest}}, nodes,
                         paths, outputs);
    return;
  }
  // The limit counts segments before the new one: with a maximum of 8, an index holding 7 may add
  // its eighth, and one holding 8 fails until compaction lowers the number.
  if (build.state.segments.size() >= build.max_segments) {
    throw StorageError::precondition(fmt::format(
        "search index '{}' has {} active segments and {}={}; compact it before "
        "flushing another delta",
        build.name(), build.state.segments.size(), kMaxSegmentsVar, build.max_segments));
  }
  const bool text = build.kind == SearchIndexKind::Text;
  const std::string name = fmt::format("{}-{}-{}.{}", sst_id_hex(done->segment.sst_id),
                                       text ? "text-index" : "vector-graph",
                                       object_name_segment(build.name()), text ? "ft4" : "vg6");
  // Built while done->segment is still whole; it is moved into the state below.
  catalog::SstDescriptor descriptor = segment_descriptor(
      build, done->segment, done->table, flush::level_relative_path(0, name), done->length);
  std::vector<SpoolTempFile> files;
  files.push_back(std::move(done->file));
  // Ownership of the spool file passes to the upload body, so the file outlives this build.
  outputs.uploads.push_back(
      FlushObject{paths.sst_path(0, name), flush::spooled_body(std::move(files), done->length)});
  outputs.descriptors.push_back(std::move(descriptor));
  // The segment has to be in the state before register_index_build, which encodes the state and
  // moves it away.
  build.state.segments.push_back(std::move(done->segment));
  register_index_build(std::move(build.state), build.start, build.end,
                       {catalog::SegmentDisposition{}}, nodes, paths, outputs);
}

// An empty building generation in place of `state`: its segments are retired.
void reset_to_building(catalog::SearchLsmState& state, IndexBuildOutputs& outputs) {
  // Collected before the list is cleared, otherwise the old segments would be dropped from the
  // state without being retired.
  for (const catalog::SearchSegmentRef& g : state.segments)
    outputs.retired_sst_ids.insert(g.sst_id);
  // The fresh generation id sets the empty state apart from the one it replaces. next_event_seq
  // and the barrier id are left alone: the event count does not restart, and reissue_state_object
  // needs the old barrier to retire it.
  state.generation_id = core::Uuid::new_v7();
  state.status = catalog::SearchLsmStatus::Building;
  state.base_frontier.reset();
  state.segments.clear();
  state.proven_empty_event_ranges.clear();
  state.coverage.clear();
  state.equal_lsn_conflict_count = 0;
}

// The cause of a failure, as the index's note gives it.
std::string failure_text(const std::exception& e) { return e.what(); }

}  // namespace

// The first cause is kept, as later errors may only follow from it. Dropping the builders releases
// what they hold before the flush ends.
void SearchFlushBuild::fail(std::string cause) {
  if (!failure) failure = std::move(cause);
  vector_builder.reset();
  text_builder.reset();
}

void push_search_flush_mutations(std::vector<FlushNodeMutation>& mutations,
                                 std::vector<SearchFlushBuild>& builds) {
  for (const FlushNodeMutation& m : mutations) {
    AfterImage after;
    std::optional<std::string> parse_failure;
    // An empty view stands for a deletion and is not parsed.
    if (!m.after.empty()) {
      try {
        after.record = core::NodeWriteRecord::from_json(m.after);
        after.present = true;
      } catch (const Error& e) {
        parse_failure = failure_text(e);
      }
    }
    for (SearchFlushBuild& build : builds) {
      if (!build.open()) continue;
      // The after-image is common to all builds, so one that cannot be parsed fails each build
      // still open.
      if (parse_failure) {
        build.fail(*parse_failure);
        continue;
      }
      try {
        if (build.kind == SearchIndexKind::Vector) {
          push_vector(build, m, after);
        } else {
          push_text(build, m, after);
        }
      } catch (const Error& e) {
        // Caught per build, so the same mutation still reaches the remaining indexes.
        build.fail(failure_text(e));
      }
    }
  }
}

IndexBuildOutputs finish_search_flush_builds(std::vector<SearchFlushBuild>& builds,
                                             const catalog::SstDescriptor& nodes,
                                             const NamespacePaths& paths) {
  IndexBuildOutputs outputs;
  for (SearchFlushBuild& build : builds) {
    // The committed state of a kept generation stays as it is; no object, descriptor or state is
    // put out for it.
    if (build.mode == BuildMode::Keep && !build.failed()) continue;
    if (build.mode == BuildMode::Publish && !build.failed()) {
      // The generation is new to the manifest, so its state object is issued, but without a
      // coverage entry for this flush.
      reissue_state_object(std::move(build.state), paths, outputs);
      continue;
    }
    if (!build.failed()) {
      // The outputs of a failing index are dropped with it; only its state is reissued.
      IndexBuildOutputs own;
      // finish_one moves build.state out on its way, so a copy is needed to recover the old
      // segments and barrier if a later step throws.
      catalog::SearchLsmState base = build.state;
      try {
        finish_one(build, nodes, paths, own);
        // Merged only after finish_one has returned, so an index that fails halfway leaves no
        // upload or descriptor behind.
        for (FlushObject& o : own.uploads) outputs.uploads.push_back(std::move(o));
        for (auto& d : own.descriptors) outputs.descriptors.push_back(std::move(d));
        for (auto& s : own.states) outputs.states.push_back(std::move(s));
        outputs.retired_sst_ids.insert(own.retired_sst_ids.begin(), own.retired_sst_ids.end());
        continue;
      } catch (const Error& e) {
        // The restored state lists the segments from before this flush, which are the ones
        // reset_to_building has to retire.
        build.state = std::move(base);
        build.fail(failure_text(e));
      }
    }
    // Reached by builds that failed earlier and by those that failed just now. They write straight
    // to the shared outputs, and an error thrown from here on is not caught in this function.
    reset_to_building(build.state, outputs);
    reissue_state_object(std::move(build.state), paths, outputs);
  }
  return outputs;
}

}  // namespace zelkra::storage::search_flush
