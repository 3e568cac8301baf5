// The Cypher statement driver: one statement's text, run against a writer session, to its
// result (columns and rows) or to the one failure the caller raises. The driver never throws
// for a failure of the statement.
//
// A read (a query without writes, EXPLAIN of any query, SHOW) runs on the committed view the
// session last published and never takes the writer mutex; a write query and the other schema
// commands run on the session with the writer mutex held. Parsing and lowering need neither.
// A read gets the same answer either way: staged writes are never visible to it, and every
// change of the committed state (commit, flush, catalog change) is published before the writer
// mutex is released, so a read that follows a write of the same thread sees it.
//
//   statement                          result
//   a schema command, alone            no columns, no rows (the catalog changed)
//   SHOW INDEXES / SHOW CONSTRAINTS    the five SHOW columns, one row per object
//   EXPLAIN [RAW] [VERBOSE] query      the column "plan", one row per line; nothing runs
//   a read query                       its rows, read from the committed state
//   a write query                      its rows, after the whole staged batch is committed
//
//   failure                 class          text
//   lexer or parser         ValueError     "Cypher parse error [{kind}]: {message} at {span}"
//   lowering                ValueError     "Cypher lower error: {text}"
//   schema command          RuntimeError   "zelkra storage error: {text}"
//   execution or commit     RuntimeError   "Cypher execution error: {text}"

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelkra/query/driver/statement_outcome.h"

namespace zelkra::storage {
struct CommittedView;
class WriterSession;
}  // namespace zelkra::storage

namespace zelkra::query::driver {

// How a statement reaches the writer session.
class SessionAccess {
 public:
  virtual ~SessionAccess() = default;
  // The committed view as the session last published it. Never waits for the writer mutex.
  virtual std::shared_ptr<const storage::CommittedView> committed_view() const = 0;
  // Runs `work` with the writer mutex held (waiting for it in turn); false, without running it,
  // when the statement is cancelled before its turn comes.
  virtual bool with_session(const std::function<void(storage::WriterSession&)>& work) const = 0;
};

// None when the statement was cancelled while it waited for the writer mutex.
std::optional<StatementOutcome> run_statement(std::string_view text, const SessionAccess& access,
                                              const StatementContext& context = {});

// The statement on a session the caller holds alone (under its writer mutex, if it has one).
StatementOutcome run_statement(std::string_view text, storage::WriterSession& session,
                               const StatementContext& context = {});

}  // namespace zelkra::query::driver
