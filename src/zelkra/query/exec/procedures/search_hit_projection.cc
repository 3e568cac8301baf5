/*
 * Hands out the call's own list of property names while the switch allows it; the pointer goes
 * into `call` and must not outlive it.
 */
#include "zelkra/query/exec/procedures/search_hit_projection.h"

#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/runtime/profile_registry.h"

namespace zelkra::query::exec::procedures {

const std::vector<std::string>* search_hit_projection(
    const plan::LogicalPlan::CallProcedure& call) {
  if (!call.node_projection || !core::env_cache_switch("ZELKRA_SEARCH_HIT_PROJECTION"))
    return nullptr;
  core::profile::record("SearchHits.projected", 0);
  return &*call.node_projection;
}

}  // namespace zelkra::query::exec::procedures
