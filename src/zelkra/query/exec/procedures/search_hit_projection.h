// Which properties the hits of a search procedure read: search.bm25, search.vector and
// db.index.vector.queryNodes read only what the rest of the query reads of the node they yield
// (the call's node_projection, set by the property-projection pass).
#pragma once

#include <string>
#include <vector>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::procedures {

// The call's node_projection, or null (every property) when it has none or
// ZELKRA_SEARCH_HIT_PROJECTION is exactly "0" (read at every call, so a cached plan follows the
// switch). Counts "SearchHits.projected" in the profile registry when it gives one.
const std::vector<std::string>* search_hit_projection(const plan::LogicalPlan::CallProcedure& call);

}  // namespace zelkra::query::exec::procedures
