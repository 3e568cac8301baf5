// The canonical dump of a parsed statement: one line per clause, naming its kind and writing
// its expressions and patterns in their text form (expr_text.cc). Parser tests and the Cypher
// case files compare statements by this text, so it shows every field the parser fills, spans
// excepted.
//
//   Explain RAW VERBOSE                       only when the flags are set
//   Match (a)-[:R*1..3]->(b) WHERE (a.x > 1)  OptionalMatch for OPTIONAL MATCH
//   Return DISTINCT a AS x ORDER BY a.y DESC SKIP 1 LIMIT 2
//   Foreach x IN [1, 2]                       then its body, indented by two spaces
//   CallSubquery                              then its query, indented by two spaces
//   UnionAll                                  between branches (Union without ALL)
//   CreateVectorIndex name=v label=Doc property=e metric=cosine dimension=3 r=- ...
//
// Clause nesting is bounded by the parser, so the dump recurses at most that deep.
#pragma once

#include <string>

#include "zelkra/query/parser/clause.h"

namespace zelkra::query::parser {

// Lines end with "\n".
std::string dump_query(const Query& query);

}  // namespace zelkra::query::parser
