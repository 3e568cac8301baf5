/*
 * Lists a pattern's variables in written order, skipping anonymous parts: `(a)-[r]->()-->(b)`
 * appends a, r, b. Existing entries in `out` stay and repeated names are repeated.
 */
#include "zelkra/query/optimize/analysis/expression_walk.h"

namespace zelkra::query::optimize {

void pattern_names(const parser::PatternElement& pattern, std::vector<std::string>& out) {
  if (pattern.start.variable) out.push_back(pattern.start.variable->name);
  for (const parser::PatternSegment& segment : pattern.segments) {
    if (segment.relationship.variable) out.push_back(segment.relationship.variable->name);
    if (segment.node.variable) out.push_back(segment.node.variable->name);
  }
}

}  // namespace zelkra::query::optimize
