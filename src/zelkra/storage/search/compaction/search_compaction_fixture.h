// Test fixture: a manifest whose search catalog is valid, holding one text index "docs" with
// delta segments over one node table each; no table group of it has compaction work.
#pragma once

#include <cstdint>
#include <string>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/search/lsm/state_object.h"

namespace zelkra::storage::compaction::testing {

inline core::Uuid fixture_uid(uint8_t kind, uint32_t n) {
  core::Uuid u;
  u.bytes[0] = kind;
  u.bytes[1] = static_cast<uint8_t>(n >> 8);
  u.bytes[2] = static_cast<uint8_t>(n);
  u.bytes[6] = 0x70;
  u.bytes[8] = 0x80;
  return u;
}

// `segments` delta segments, segment i owning event [i, i + 1) of node table i.
inline catalog::Manifest text_index_with_deltas(uint32_t segments, uint64_t segment_bytes = 100) {
  using namespace catalog;
  Manifest m;
  m.schema.labels["Doc"].name = "Doc";
  m.text_indexes = {{"docs", "Doc", {"body"}}};
  SearchLsmState state;
  state.index_name = "docs";
  state.kind = SearchIndexKind::Text;
  state.catalog_signature =
      *search_lsm::catalog_signature_by_name(m, SearchIndexKind::Text, "docs");
  state.generation_id = fixture_uid(9, 0);
  state.status = SearchLsmStatus::Active;
  state.next_event_seq = segments;
  for (uint32_t i = 0; i < segments; ++i) {
    // One level-1 node table per label with a current access bundle: no table group has work.
    SstDescriptor nodes;
    nodes.id = fixture_uid(1, i);
    nodes.scope = "L" + std::to_string(i);
    nodes.level = 1;
    nodes.min_lsn = 10 * i + 1;
    nodes.max_lsn = 10 * i + 10;
    nodes.kind_specific.variant = NodeTableStats{};
    NodePropertyPagesDescriptor pages;
    pages.id = nodes.id;
    pages.parent_sst_id = nodes.id;
    pages.format_version = 1;
    pages.size_bytes = 272;
    nodes.node_locator = NodeLocatorDescriptor{"sst/level1/x-nodes.nloc2", 10, 0, pages};
    m.ssts.push_back(nodes);

    SstDescriptor table;
    table.id = fixture_uid(2, i);
    table.kind = SstKind::TextIndex;
    table.scope = "docs";
    table.path = "sst/level1/x.ft4";
    table.size_bytes = segment_bytes;
    table.min_lsn = nodes.min_lsn;
    table.max_lsn = nodes.max_lsn;
    table.kind_specific.variant = TextIndexStats{1, 1, 10};
    m.ssts.push_back(table);

    SearchSegmentRef segment;
    segment.sst_id = table.id;
    segment.role = SearchSegmentRole::Delta;
    segment.format = SearchSegmentFormat::TextV4;
    segment.event_ranges = {{i, i + 1}};
    segment.min_lsn = table.min_lsn;
    segment.max_lsn = table.max_lsn;
    segment.mutation_count = 5;
    segment.live_payload_count = 4;
    segment.suppress_count = 1;
    segment.content_xxh3 = 99;
    segment.stats.variant =
        TextSegmentStats{SearchStatValue::delta(1), SearchStatValue::delta(10), 0};
    state.segments.push_back(segment);
    state.coverage.push_back({nodes.id, nodes.max_lsn, {{i, i + 1}}, {SegmentDisposition{}}});
  }
  state.compat_barrier_sst_id = fixture_uid(3, 0);
  m.ssts.push_back(search::barrier_descriptor(state, fixture_uid(3, 0), 0, "search/docs.slb", 400));
  m.search_lsm.push_back(state);
  return m;
}

// One delta text segment (a text table) owning event `event` and covering node table `nodes`,
// as a search flush adds it to `state`; returns the table's descriptor for the manifest.
inline catalog::SstDescriptor add_covering_text_delta(catalog::SearchLsmState& state,
                                                      const catalog::SstDescriptor& nodes,
                                                      uint64_t event) {
  using namespace catalog;
  SstDescriptor table;
  table.id = core::Uuid::new_v7();
  table.kind = SstKind::TextIndex;
  table.scope = state.index_name;
  table.path = "sst/level0/" + table.id.to_string() + ".ft4";
  table.size_bytes = 100;
  table.min_lsn = nodes.min_lsn;
  table.max_lsn = nodes.max_lsn;
  table.kind_specific.variant = TextIndexStats{1, 1, 10};
  SearchSegmentRef segment;
  segment.sst_id = table.id;
  segment.format = SearchSegmentFormat::TextV4;
  segment.event_ranges = {{event, event + 1}};
  segment.min_lsn = table.min_lsn;
  segment.max_lsn = table.max_lsn;
  segment.mutation_count = 1;
  segment.live_payload_count = 1;
  segment.content_xxh3 = 99;
  segment.stats.variant =
      TextSegmentStats{SearchStatValue::delta(1), SearchStatValue::delta(10), 0};
  state.segments.push_back(segment);
  state.coverage.push_back({nodes.id, nodes.max_lsn, {{event, event + 1}}, {SegmentDisposition{}}});
  return table;
}

}  // namespace zelkra::storage::compaction::testing
