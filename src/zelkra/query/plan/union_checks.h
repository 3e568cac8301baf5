// The two tests on a parsed clause list that lowering runs over the branches of a UNION: whether
// the branch produces result rows, and which columns it returns. Only the last clause counts.
//
//   MATCH (n) CREATE (m)                   exposes no rows
//   MATCH (n) RETURN n.name, count(*) AS c  exposes rows, columns [n.name, c]
//   CALL db.labels() YIELD label AS l       exposes rows, columns [l]
//   CALL db.labels()                        exposes rows, no column list (the check skips it)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/parser/clause.h"

namespace zelkra::query::plan {

// True when the list ends with RETURN or a procedure CALL, or with a CALL subquery whose first
// clause list and every UNION branch expose rows. An empty list exposes none.
bool exposes_rows(const parser::ClauseList& clauses);

// After RETURN: per item its alias, else its expression's text (an empty list when the RETURN
// has no items). After a procedure CALL with YIELD: per yield item its alias, else its column.
// Anything else, a CALL without YIELD included: no list, so the column comparison skips it.
std::optional<std::vector<std::string>> returned_columns(const parser::ClauseList& clauses);

}  // namespace zelkra::query::plan
