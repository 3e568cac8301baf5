// The planner statistics of one query, built from a snapshot's manifest by the driver and read
// by the passes that choose index lookups and join orders. No pass here reads them yet; the
// statistics themselves (per-label counts, property estimates, index definitions) come with the
// cost model. An empty value is the statistics of a namespace with nothing flushed.
#pragma once

namespace zelkra::query::optimize {

struct PlannerStats {};

}  // namespace zelkra::query::optimize
