// The Cypher statement driver: one statement's text, run against the writer session whose
// writer mutex the caller holds, to its result (columns and rows) or to the one failure the
// caller raises. The driver never throws for a failure of the statement.
//
//   statement                          result
//   a schema command, alone            no columns, no rows (the catalog changed)
//   SHOW INDEXES / SHOW CONSTRAINTS    the five SHOW columns, one row per object
//   EXPLAIN [RAW] [VERBOSE] query      the column "plan", one row per line; nothing runs
//
//   failure                            class          text
//   lexer or parser diagnostic         ValueError     "Cypher parse error [{kind}]: {message} at
//   {span}" lowering                           ValueError     "Cypher lower error: {text}" schema
//   command                     RuntimeError   "zelkra storage error: {text}" execution
//   RuntimeError   "Cypher execution error: {text}"
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelkra/query/exec/runtime_value.h"

namespace zelkra::storage {
class WriterSession;
}

namespace zelkra::query::driver {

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

// Runs one statement. Statements other than schema commands, SHOW and EXPLAIN are planned (a
// lowering error is reported) but do not run yet: they fail with an execution error.
StatementOutcome run_statement(std::string_view text, storage::WriterSession& session);

}  // namespace zelkra::query::driver
