// What one statement run gives and takes, shared by the statement driver and the plan runs it
// hands a plan to: the outcome (result rows or the one failure the caller raises) and the
// context a caller hands over besides the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::storage {
class StorageCaches;
struct QueryLimits;
}  // namespace zelkra::storage

namespace zelkra::query::optimize {
class PlannerStatsCache;
}  // namespace zelkra::query::optimize

namespace zelkra::query::driver {

class StatementPlanCache;

struct StatementRows {
  std::vector<std::string> columns;
  std::vector<exec::Row> rows;
};

struct StatementFailure {
  enum class Class : uint8_t { ValueError, RuntimeError };
  Class exception_class = Class::RuntimeError;
  std::string message;
  bool operator==(const StatementFailure&) const = default;
};

using StatementOutcome = std::variant<StatementRows, StatementFailure>;

// What a caller hands over besides the text: the parameters, the cache set that the reads of a
// read query fill and use (the client's own; none: the session's), the namespace's planner
// statistics cache (none: every statement builds its own), the namespace's plan cache (none:
// every statement is planned anew), and the caller's limits, whose cancellation flag stops the
// query at its next check.
//
// A query (read or write) runs under the caller's limits joined with the settings: the row cap
// of ZELKRA_QUERY_ROW_CAP (default 10,000,000; a cap the caller gives wins) and the deadline of
// ZELKRA_QUERY_TIMEOUT_MS milliseconds from the start of its run (none when unset; the earlier
// of it and the caller's). A malformed setting fails the statement with "Cypher execution
// error: storage: ...". A commit checks the limits once, before it writes anything; once its
// WAL segment is being written it runs to its end.
struct StatementContext {
  exec::Params params;
  std::shared_ptr<storage::StorageCaches> caches;
  const storage::QueryLimits* limits = nullptr;
  std::shared_ptr<optimize::PlannerStatsCache> planner_stats;
  std::shared_ptr<StatementPlanCache> plans;
};

}  // namespace zelkra::query::driver
