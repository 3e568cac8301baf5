// The answer of EdgeTypeCount: the relationships of the listed types whose two ends are stored
// nodes. The store keeps a relationship whose end node was deleted without it (or never
// written: an edge write does not check its ends), and count_edges counts it, but the Expand
// that the count replaces gives such a relationship no row. So the ends are screened: every
// type's edges are read in one pass (GraphReads::partner_table) and the distinct ends are
// screened for existence in batches, as a counted expansion screens its partners.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/graph_reads.h"

namespace zelkra::query::exec {

// The number of relationships of `types` (summed in order) joining two stored nodes. Throws
// ExecError.
uint64_t count_joined_edges(const GraphReads& reads, const std::vector<std::string>& types,
                            const core::EnvLookup& env);

}  // namespace zelkra::query::exec
