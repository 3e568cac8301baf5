// A counted hop: the last hop of a pipeline whose relationship and target nothing reads past the
// hop's own target screen and the MATCH's uniqueness test. Each match of its source then differs
// from its others only in how often it occurs, so the pipeline counts a source's edges through
// the hop once (kept per source) and carries the count as the match's weight instead of one
// match per edge; a match whose count is 0 goes no further.
//
//   (a)-[r1]->(b:Post)-[r2]-(c) RETURN min(b.x)     per match (a, r1, b): weight =
//                                                   |partners of b through r2 passing c's screen|
//                                                   - |those that are r1 itself|
//
// Under an aggregation or DISTINCT that reads no match's multiplicity (min, max, DISTINCT
// aggregates, groups alone) and without conditions on the relationship or earlier hops to tell
// apart, a weight need only tell none from some: each source's first partner is screened, and
// its others only when that one fails. The row cap is then held to the sources' partners
// (those screened or not); past it, the query is answered again counting every edge.
//
// ZELKRA_COLUMNAR_COUNTED_HOP set to exactly `0` turns it off (every edge becomes a match), and
// ZELKRA_FIRST_PARTNER set to exactly `0` counts every passing partner whatever reads the weight.
// Profile events: "Columnar.counted_hop", kFirstPartnerEvent, kFirstPartnerGaveUpEvent.
#pragma once

#include <string>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"

namespace zelkra::query::exec::columnar {

bool counted_hop_on(const core::EnvLookup& env);
bool first_partner_on(const core::EnvLookup& env);

inline constexpr const char* kFirstPartnerEvent = "Columnar.first_partner";
inline constexpr const char* kFirstPartnerGaveUpEvent = "Columnar.first_partner_gave_up";

// A relationship an earlier hop of the match followed, by its type and stored ends (EdgeKey).
struct StoredEdge {
  const std::string* type = nullptr;
  core::NodeId src;
  core::NodeId dst;

  bool operator==(const StoredEdge& o) const {
    return *type == *o.type && src == o.src && dst == o.dst;
  }
};

}  // namespace zelkra::query::exec::columnar
