// The catalog procedures of the namespaces "db" and "db.schema": what the snapshot holds.
//
//   db.labels()                  "label"              the label names, ascending
//   db.relationshipTypes()       "relationshipType"   the edge type names, ascending
//   db.propertyKeys()            "propertyKey"        the property keys, ascending
//   db.schema.visualization()    "nodes", "relationships"   one row: the schema graph
//
// The schema graph has one node per label (schema_overview_rows, its identifier a hash of the
// name) and one relationship per edge type whose source and target labels are known: from the
// schema's definition of the type, else from one sampled live edge (the type's first in the
// memtable, else the first live edge of its forward tables in index order) whose endpoints'
// labels are resolved through the memtable's node records, then by lookup.
//
// A call with any argument fails with "procedure `{}` takes no arguments", before the name is
// looked at; a (namespace, name) pair outside the four fails with "unknown procedure `{}`
// (available: db.labels, db.relationshipTypes, db.propertyKeys, db.schema.visualization)".
// Storage failures are thrown as the StorageError of the read.
#pragma once

#include <string>

#include "zelkra/query/exec/procedures/procedure_results.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::procedures {

ProcedureTable call_catalog_procedure(const std::string& namespace_name, const std::string& name,
                                      const std::vector<parser::Expr>& arguments,
                                      const storage::Snapshot& snapshot);

}  // namespace zelkra::query::exec::procedures
