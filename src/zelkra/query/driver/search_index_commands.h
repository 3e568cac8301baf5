// The vector and full-text index commands of Cypher, run on the writer session with the writer
// mutex held: each checks the statement against the current manifest's index lists and
// publishes the edited manifest through WriterSession::publish_manifest_change. Refusals are
// StorageError::Precondition with the command's exact message and publish nothing; an
// IF [NOT] EXISTS statement with nothing to do publishes nothing either.
#pragma once

#include "zelkra/query/parser/clause.h"

namespace zelkra::storage {
class WriterSession;
}

namespace zelkra::query::driver {

void create_vector_index(storage::WriterSession& session,
                         const parser::Clause::CreateVectorIndex& statement);
void create_text_index(storage::WriterSession& session,
                       const parser::Clause::CreateFulltextIndex& statement);
// Removes the index from every list of the manifest (descriptors, build entries, Search-LSM
// states, tables); its objects stay in the store.
void drop_vector_index(storage::WriterSession& session,
                       const parser::Clause::DropVectorIndex& statement);
void drop_text_index(storage::WriterSession& session, const parser::Clause::DropIndex& statement);

}  // namespace zelkra::query::driver
