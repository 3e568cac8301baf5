// The partners of one edge type, per node and direction, whose edge passes a hop's conditions on
// its relationship alone, built from one pass over the type's edges and their properties
// (GraphReads::kept_edge_properties), each condition tested once per distinct value. A hop whose
// WHERE tests its relationship's properties (optional, counted, or plain at any place of a path)
// reads a source's partners through these lists first: a partner whose edge fails is dropped
// before its far node is screened or read, and a source none of whose edges passes reads no
// partner list at all; the conditions are not tested again per match. An optional hop takes them
// from many sources (partner tables); a plain or counted hop also once the matches it will meet,
// counted ahead over its first sources (over their partner lists read ahead together, which the
// hop then finds kept: the count adds no read) and foretold over the whole scan, reach
// 1/kListedShare of its types' edges; from fewer, the conditions are tested per match. On 1M
// nodes / 5M edges, warm: `MATCH (a:Post) OPTIONAL MATCH (a)<-[r:LIKES]-(b) WHERE b.name IS NULL
// AND r.stars < 1` 1.1-3.9 s -> 0.09-0.17 s, the same over every node and an undirected hop 3.2-8.6
// s -> 0.66-1.4 s.
//
// ZELKRA_REL_FIRST set to exactly `0` turns it off (the conditions are tested on each match, a
// plain hop's by the Filter after it). Profile event: "Columnar.rel_first".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/graph_reads.h"

namespace zelkra::query::exec::columnar {

inline constexpr const char* kRelFirstEvent = "Columnar.rel_first";
// Counted when a hop takes them after its first sources, once later matches foretell enough.
inline constexpr const char* kLaterRelFirstEvent = "Columnar.rel_first_later";
// Counted when a plain hop that every match goes through finds that no edge of its types passes
// its conditions: the pipeline then stops, scanning and expanding no further batch (on 1M nodes
// / 5M edges, `(a)--(b)-[r:LIKES]->(c)` from 20k scanned nodes with `r.stars < 1`, which no edge
// holds: warm 440 -> 70 ms, cold 1.39 -> 0.95 s). ZELKRA_EMPTY_HOP=0 expands every batch.
inline constexpr const char* kEmptyHopEvent = "Columnar.empty_hop";
// Counted besides when the distinct values its types' edges hold of the one property its
// conditions read show it, with no pass over the types read (ZELKRA_EMPTY_HOP_VALUES=0 reads
// the pass): a property of more than kEmptyHopValuesLimit distinct values takes the pass. Values
// kept from an earlier query show it before the scan. On the query above: warm 70 -> 20 ms,
// cold 0.95 -> 0.50 s; where some value passes, the read of the values adds about 3% cold.
inline constexpr const char* kEmptyHopValuesEvent = "Columnar.empty_hop_values";
// Counted besides when the values show it before the scan, which then reads no node (on 1M nodes
// / 5M edges, `(a) WHERE a.lang IS NULL ... (a)<-[r:LIKES]-(b:User) WHERE r.stars < 1` grouped
// by b.age, warm: 136 -> 0.1 ms, cold 0.57 -> 0.24 s). ZELKRA_EMPTY_HOP_FIRST=0 scans first.
inline constexpr const char* kEmptyHopFirstEvent = "Columnar.empty_hop_first";
inline constexpr size_t kEmptyHopValuesLimit = 64;
// A plain hop that takes no passing partners reads its types' values, not only kept ones, once
// its matches foretold reach 1/kEmptyHopValuesShare of its types' edges: the read costs about a
// few bytes per edge of the property, a match expanded far more, while a small anchored hop never
// pays it. Counted besides when that read ends the pipeline. On 1M nodes / 5M edges, 3M of the
// type, a three-hop chain from 3000 users whose last hop no edge passes: cold 4.0 -> 0.8 s, warm
// 2.4 s -> 9 ms; where some edge passes, the read adds about 0.2 s cold.
inline constexpr double kEmptyHopValuesShare = 16;
inline constexpr const char* kEmptyHopForetoldEvent = "Columnar.empty_hop_foretold";
// After the scan, a plain or counted hop's matches are foretold from the nodes scanned times each
// hop's mean degree, so that the values are read before any hop expands a batch; counted when
// that read ends the pipeline.
inline constexpr const char* kEmptyHopScannedEvent = "Columnar.empty_hop_scanned";

// Building the lists costs about as much per edge of the type as the pass itself (on 1M nodes /
// 5M edges, 3M of the type, warm: a 2-hop count with 105k matches of the conditioned hop took
// 1.7 s testing each match against the pass and 3.0 s through the lists): a plain or counted hop
// from few sources takes them once its matches foretold reach 1/kListedShare of its edges.
inline constexpr double kListedShare = 2;
// From many sources (partner tables) the lists also spare the far side the matches that fail, so
// such a hop takes them unless its matches foretold stay under 1/kTabledShare of its edges: then
// the pass over every edge of the type would cost far more than the matches tested one by one.
inline constexpr double kTabledShare = 8;

bool rel_first_on(const core::EnvLookup& env);
// ZELKRA_EMPTY_HOP: on unless exactly `0`.
bool empty_hop_on(const core::EnvLookup& env);
// ZELKRA_EMPTY_HOP_VALUES: on unless exactly `0`.
bool empty_hop_values_on(const core::EnvLookup& env);
// ZELKRA_EMPTY_HOP_SCANNED: on unless exactly `0`.
bool empty_hop_foretold_on(const core::EnvLookup& env);

class PassingPartners {
 public:
  // The edges of `pass` whose flag in `passes` (one per edge) is set: leaving ones by their
  // source (`incoming` false) or arriving ones by their target.
  PassingPartners(const GraphReads::KeptEdgeProperties& pass, const std::vector<uint8_t>& passes,
                  bool incoming);

  // The partners of `node` whose edge passes, ascending; empty when none does. Nodes asked for in
  // ascending order are found by a search forward from the one asked for last.
  std::span<const core::NodeId> of(const core::NodeId& node);

 private:
  std::vector<core::NodeId> nodes_;  // ascending, each with a passing edge
  std::vector<uint64_t> offsets_;    // nodes_.size() + 1
  std::vector<core::NodeId> partners_;
  size_t last_ = 0;  // the place of the node asked for last
};

}  // namespace zelkra::query::exec::columnar
