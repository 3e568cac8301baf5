/*
 * Answers a full-text query from an index, or returns nullopt when no index can be used for this
 * snapshot. Both public searches check the declaration, walk the memtable once and hand the ids it
 * excludes to text_search. Only the unfiltered one goes on to search_legacy, and only when the
 * outcome is NotSearchLsm. There the barrier picks one table, whose object is opened, compared
 * with its reference if bound, probed for excluded ids and then searched. The road argument is set
 * before each return and names the step that decided.
 */
#include "zelkra/storage/search/read/full_text_search.h"

#include <arrow/buffer.h>

#include <algorithm>
#include <map>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/storage/memtable/memtable_views.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/legacy_base.h"
#include "zelkra/storage/search/lsm/search_lsm_barrier.h"
#include "zelkra/storage/search/lsm/segment_access.h"
#include "zelkra/storage/search/read/text/text_search.h"
#include "zelkra/storage/search/text/table/legacy_source.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"

namespace zelkra::storage {

namespace {

using Hits = std::vector<text::ScoredHit>;

// What the unflushed writes mean for an index search. When live_with_label is true the walk
// stopped early, so excluded is only a partial list and must not be used.
struct MemtableExclusions {
  bool live_with_label = false;
  std::vector<core::NodeId> excluded;  // memtable order
};

// Puts each node entry in one of three classes: a tombstone or a live node without the label is
// excluded, and a live node with the label ends the walk. Deleting node 150 and moving node 120 to
// another label leaves both ids in excluded.
MemtableExclusions walk_memtable(const SnapshotState& state, std::string_view label) {
  MemtableExclusions out;
  MemtableCursor cursor(state.memtable(), state.staged());
  while (const std::optional<MemtableItem> item = cursor.next()) {
    const MemKey::Node* node = item->first->as_node();
    // Edges and other keys that are not nodes carry no indexed text, so they leave the index
    // usable.
    if (!node) continue;
    // Tested before the payload is parsed. The entry does not tell which labels the node had, so a
    // deleted node is excluded whatever they were.
    if (item->second->is_tombstone()) {
      out.excluded.push_back(node->id);
      continue;
    }
    const std::vector<uint32_t> labels =
        core::NodeWriteRecord::labels_from_json(item->second->payload.view());
    // The label alone decides and the query is not looked at. Even a node that matches nothing
    // changes the document counts that BM25 scores rest on.
    if (label_ids_contain(labels, state.label_dict(), label)) {
      out.live_with_label = true;
      return out;
    }
    // An older flushed version of this node may have carried the label, so an index may still hold
    // it.
    out.excluded.push_back(node->id);
  }
  return out;
}

text_v3::TextQuery legacy_query(const text::TextQuery& query) {
  return {query.terms, query.phrases, query.prefixes};
}

// A barrier-bound base serves the index only when the reader, its table descriptor and the
// state's segment reference describe the same object.
bool bound_base_agrees(const text_v3::LegacyTextSource& source,
                       const catalog::SstDescriptor& descriptor,
                       const catalog::SearchSegmentRef& segment) {
  const auto* reader = std::get_if<std::shared_ptr<const text_v3::TextV3Reader>>(&source.source);
  // A version 2 body is not a TextV3Reader and has no footer here to compare, so it never passes
  // as a bound base.
  if (!reader) return false;
  const auto* table = std::get_if<catalog::TextIndexStats>(&descriptor.kind_specific.variant);
  if (!table) return false;
  const text_v3::Footer& footer = (*reader)->footer();
  // One row stands for one document, and the key range is the raw bytes of the smallest and
  // largest NodeId. A single difference means that the descriptor speaks of another object.
  if (table->doc_count != footer.document_count || table->term_count != footer.term_count ||
      table->total_len != footer.total_tokens || descriptor.row_count != footer.document_count ||
      descriptor.min_key != footer.min_node_id.bytes ||
      descriptor.max_key != footer.max_node_id.bytes) {
    return false;
  }
  const auto* stats = std::get_if<catalog::TextSegmentStats>(&segment.stats.variant);
  if (!stats) return false;
  // Each count is a variant. One that does not hold a plain uint64_t is treated as a disagreement,
  // not as a value to skip.
  const auto* doc_count = std::get_if<uint64_t>(&stats->doc_count.value);
  const auto* total_len = std::get_if<uint64_t>(&stats->total_len.value);
  if (!doc_count || *doc_count != footer.document_count || !total_len ||
      *total_len != footer.total_tokens || stats->term_df_violation_count != 0) {
    return false;
  }
  // Legacy objects have no filter postings, so a reference that lists complete filter properties
  // cannot describe one.
  if (!segment.complete_filter_properties.empty()) return false;
  // Ties the reference to the descriptor itself: the key derived from the descriptor and the
  // format must equal the recorded content hash.
  return search::legacy_base_key(descriptor, static_cast<uint8_t>(segment.format), {}) ==
         segment.content_xxh3;
}

// Asks only whether the object contains one of the ids, not whether that node would match the
// query.
bool holds_any(const text_v3::LegacyTextSource& source, std::span<const core::NodeId> ids) {
  if (ids.empty()) return false;
  if (const auto* body =
          std::get_if<std::shared_ptr<const text_v3::TextIndexBody>>(&source.source)) {
    // The binary search relies on this list being in ascending order; ids may come in any order.
    const std::vector<core::NodeId>& sorted = (*body)->sorted_node_ids;
    return std::any_of(ids.begin(), ids.end(), [&](const core::NodeId& id) {
      return std::binary_search(sorted.begin(), sorted.end(), id);
    });
  }
  // The probe may read from the object and throw StorageError, so search_legacy calls this inside
  // its try block.
  return std::get<std::shared_ptr<const text_v3::TextV3Reader>>(source.source)
      ->probe_membership(ids);
}

std::vector<std::pair<core::NodeId, double>> search_source(const text_v3::LegacyTextSource& source,
                                                           std::optional<uint64_t> k,
                                                           const text::TextQuery& query) {
  const text_v3::TextQuery legacy = legacy_query(query);
  // Bounds the result when k is absent and nothing else limits the number of hits.
  const uint64_t limit = core::env_usize_or("ZELKRA_SEARCH_MAX_RESULT_BYTES",
                                            search_lsm_read::kDefaultSearchMaxResultBytes);
  if (const auto* body =
          std::get_if<std::shared_ptr<const text_v3::TextIndexBody>>(&source.source)) {
    return (*body)->search(k, legacy, limit, search_workspace_max_bytes());
  }
  // The reader's signature asks for it; the values are dropped.
  text_v3::TextV3SearchStats stats;
  return std::get<std::shared_ptr<const text_v3::TextV3Reader>>(source.source)
      ->search(k, legacy, stats, limit, search_workspace_max_bytes());
}

// Steps 4 to 6: the one legacy object the barrier names.
std::optional<Hits> search_legacy(const Snapshot& snapshot, std::optional<uint64_t> k,
                                  std::string_view index_name, const text::TextQuery& query,
                                  std::span<const core::NodeId> excluded, FullTextRoad& road) {
  const SnapshotState& state = snapshot.state();
  const catalog::Manifest& manifest = state.manifest();
  const search::FetchObject fetch = [&](const catalog::SstDescriptor& d) {
    const Bytes bytes = state.fetch_object_checked(d);
    return std::string(reinterpret_cast<const char*>(bytes->data()),
                       static_cast<size_t>(bytes->size()));
  };
  const search::LegacyIndexIsStale is_stale = [&](const std::string& name, catalog::SstKind kind) {
    return snapshot.properties().legacy_index_is_stale(name, kind);
  };
  const std::optional<search::SearchLsmBarrier> barrier = search::search_lsm_barrier(
      manifest, std::string(index_name), catalog::SearchIndexKind::Text, fetch, is_stale);
  if (!barrier) {
    road = FullTextRoad::NoBarrier;
    return std::nullopt;
  }
  // Both forms of the barrier give a position in manifest.ssts. The checked at() below throws on a
  // position outside the list.
  const auto* bound = std::get_if<search::SearchLsmBarrier::Bound>(&barrier->variant);
  const size_t position =
      bound ? bound->descriptor
            : std::get<search::SearchLsmBarrier::Legacy>(barrier->variant).descriptor;
  const catalog::SstDescriptor& descriptor = manifest.ssts.at(position);

  // Set ahead of the checks, so that each nullopt from here on reports LegacyRefused; only a
  // complete answer replaces it.
  road = FullTextRoad::LegacyRefused;
  const search::SearchObjectContext context{state.store().store, state.store().paths, nullptr,
                                            installed_query_limits()};
  const std::optional<text_v3::LegacyTextSource> source =
      text_v3::open_legacy_text_source(context, state.storage_caches().get(), descriptor);
  if (!source) return std::nullopt;
  // Only a bound base comes with a segment reference to compare against.
  if (bound && !bound_base_agrees(*source, descriptor, bound->segment)) return std::nullopt;

  std::vector<std::pair<core::NodeId, double>> found;
  try {
    // Dropping excluded nodes from the hits afterwards would not do: the object's scores count
    // them, and its best k were cut with them included. With k = 10 and one excluded node among
    // the hits, nine would be left although an eleventh document may match.
    if (holds_any(*source, excluded)) return std::nullopt;
    found = search_source(*source, k, query);
  } catch (const core::StorageError& e) {
    // Damaged, missing or replaced data sends the caller to the exact scan.
    if (!search::means_absent(e)) throw;
    report_search_fallback(state.storage_caches().get(), index_name, e.text());
    return std::nullopt;
  }
  // Keeps the highest score per NodeId: (7, 1.5) followed by (7, 2.0) leaves 2.0.
  std::map<core::NodeId, double> best;
  for (const auto& [id, score] : found) {
    const auto [it, inserted] = best.emplace(id, score);
    if (!inserted && score > it->second) it->second = score;
  }
  Hits hits;
  hits.reserve(best.size());
  for (const auto& [id, score] : best) hits.push_back({id, score});
  // Restores hit order, since the map yields ids in ascending order. Without k the cut is the full
  // size, so nothing is dropped.
  text::sort_and_cut_hits(hits, k.value_or(hits.size()));
  road = FullTextRoad::Legacy;
  return hits;
}

// Name and label must match on the same declaration; the name declared for another label does not
// count.
bool text_index_declared(const SnapshotState& state, std::string_view index_name,
                         std::string_view label) {
  const auto& indexes = state.manifest().text_indexes;
  return std::any_of(indexes.begin(), indexes.end(),
                     [&](const auto& d) { return d.name == index_name && d.label == label; });
}

}  // namespace

std::optional<Hits> legacy_full_text_search(const Snapshot& snapshot, std::optional<uint64_t> k,
                                            std::string_view index_name, std::string_view label,
                                            const text::TextQuery& query, FullTextRoad& road) {
  const SnapshotState& state = snapshot.state();
  if (!text_index_declared(state, index_name, label)) {
    road = FullTextRoad::NoIndex;
    return std::nullopt;
  }
  // Comes before any index is read, because a live node with the label rules out both the
  // Search-LSM index and the legacy object.
  const MemtableExclusions memtable = walk_memtable(state, label);
  if (memtable.live_with_label) {
    road = FullTextRoad::UnflushedNode;
    return std::nullopt;
  }
  const search_lsm_read::SearchTextRequest request{snapshot, index_name, query,
                                                   k,        {},         memtable.excluded};
  search_lsm_read::SearchTextOutcome outcome = search_lsm_read::text_search(request);
  switch (outcome.kind) {
    case search_lsm_read::SearchTextOutcome::Kind::Hits:
      road = FullTextRoad::SearchLsm;
      // The explicit move is needed because a member of a local variable is not moved implicitly
      // on return.
      return std::move(outcome.hits);
    case search_lsm_read::SearchTextOutcome::Kind::Unavailable:
      road = FullTextRoad::SearchLsmUnavailable;
      return std::nullopt;
    // Only this outcome leads to the legacy object; an unavailable Search-LSM index ends the
    // search above.
    case search_lsm_read::SearchTextOutcome::Kind::NotSearchLsm:
      break;
  }
  return search_legacy(snapshot, k, index_name, query, memtable.excluded, road);
}

// For callers that do not need the road; its starting value is overwritten and then dropped.
std::optional<Hits> legacy_full_text_search(const Snapshot& snapshot, std::optional<uint64_t> k,
                                            std::string_view index_name, std::string_view label,
                                            const text::TextQuery& query) {
  FullTextRoad road = FullTextRoad::NoIndex;
  return legacy_full_text_search(snapshot, k, index_name, label, query, road);
}

std::optional<Hits> native_filter_full_text_search(const Snapshot& snapshot, uint64_t k,
                                                   std::string_view index_name,
                                                   std::string_view label,
                                                   const text::TextQuery& query,
                                                   const NativeFilterTerms& filter) {
  const SnapshotState& state = snapshot.state();
  if (!text_index_declared(state, index_name, label)) return std::nullopt;
  const MemtableExclusions memtable = walk_memtable(state, label);
  if (memtable.live_with_label) return std::nullopt;
  const search_lsm_read::SearchTextRequest request{snapshot, index_name, query,
                                                   k,        filter,     memtable.excluded};
  search_lsm_read::SearchTextOutcome outcome = search_lsm_read::text_search(request);
  // Unavailable and NotSearchLsm both end here, and the caller cannot tell them apart.
  if (outcome.kind != search_lsm_read::SearchTextOutcome::Kind::Hits) return std::nullopt;
  return std::move(outcome.hits);
}

}  // namespace zelkra::storage
