// RowPredicate: a Filter's predicate made ready once for the rows it tests. A conjunction
// (`a AND b AND ...`) of comparisons of a bound variable's property with a literal or a given
// parameter (`n.age >= 30`, `$city = n.city`, `=`, `<>`, `<`, `<=`, `>`, `>=`) and of bare
// properties (`n.active`) is tested in place: the constants are converted once, the property
// read where the node, relationship or map holds it, and the first conjunct that is not true
// settles the row. Such conjuncts cannot fail, so stopping early changes no answer. Any other
// predicate, a row that lacks one of the variables and the `_id` key go through `evaluate`.
#pragma once

#include <string>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/expr.h"

namespace zelkra::query::exec {

class RowPredicate {
 public:
  // `predicate` and `params` must outlive the RowPredicate.
  RowPredicate(const parser::Expr& predicate, const Params& params);

  // Whether the predicate is true for the row (Null and non-Boolean values are not). Throws
  // plan::EvalError as `evaluate` does.
  bool holds(const Row& row) const;

 private:
  struct Conjunct {
    std::string variable;
    std::string key;
    bool bare = false;  // the property itself is the condition
    parser::BinaryOp op = parser::BinaryOp::Eq;
    bool constant_first = false;  // `30 < n.age`: the constant is the left operand
    RuntimeValue constant;
    parser::Span span;
  };

  const parser::Expr& predicate_;
  const Params& params_;
  std::vector<Conjunct> conjuncts_;
  bool compiled_ = false;
};

}  // namespace zelkra::query::exec
