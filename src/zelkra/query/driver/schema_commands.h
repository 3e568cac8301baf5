// The index and constraint commands of Cypher, run on the writer session with the writer mutex
// held: each checks the statement against the session's current manifest and publishes the
// changed schema through WriterSession::publish_catalog_change. Every refusal is a
// StorageError::Precondition with the command's exact message; nothing is published before
// every check has passed, so a refused command leaves the session as it was. Writes staged
// before a command stay staged.
#pragma once

#include <string>
#include <vector>

#include "zelkra/query/parser/clause.h"

namespace zelkra::storage {
class WriterSession;
}

namespace zelkra::query::driver {

// CREATE CONSTRAINT ... IS UNIQUE. The label's nodes, committed and staged, must not already
// hold one key twice. A single property is recorded as the unique flag of its definition (the
// one representation every write path enforces) beside the listed constraint.
void create_unique_constraint(storage::WriterSession& session,
                              const parser::Clause::CreateConstraint& statement);

// CREATE INDEX with one property (the property definition gains the indexed flag) or with two
// or more (an index definition).
void create_index(storage::WriterSession& session, const parser::Clause::CreateIndex& statement);

// "uniq_{label}_{p1}_{p2}..." and "idx_{label}_{p1}_{p2}...".
std::string default_constraint_name(const std::string& label,
                                    const std::vector<std::string>& properties);
std::string default_index_name(const std::string& label,
                               const std::vector<std::string>& properties);

}  // namespace zelkra::query::driver
