// The scope carried through the lowering of one clause list, and the helpers every lowering
// step shares: the scope check of expressions and the errors of bindings.
//
//   MATCH (a)-->(b) WHERE c.x = 1   ->  BindingNotFound: binding `c` is not in scope at [22..23)
//   UNWIND [1] AS x UNWIND [2] AS x ->  DoubleBinding: binding `x` is already in scope at ...
//
// Lowering stops at the first error: every step throws LowerError (query_errors.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "zelkra/query/parser/expr.h"
#include "zelkra/query/plan/logical_plan.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::lower {

using parser::Expr;
using parser::Span;
using plan::LogicalPlan;
using plan::LowerError;
using plan::LowerErrorKind;
using plan::NameSet;
using plan::PlanBox;

// What a name in scope is known to hold; a name without an entry may hold anything.
enum class BindingKind : uint8_t { Node, Relationship, Path, Value };

struct LowerContext {
  NameSet scope;              // the names visible at this point, byte-wise order
  uint64_t anon_counter = 0;  // numbers the " anon{}" names of unnamed path elements
  std::map<std::string, BindingKind> kinds = {};  // names of a known kind, a subset of `scope`
  // Generated names ("__anon...") that a projection took out of scope. A later clause never
  // generates them again, so a pattern after a WITH never reuses a name of one before it: the
  // optimiser may then drop a WITH that only passes variables on without two bindings meeting.
  NameSet retired = {};
};

// BindingNotFound "binding `{name}` is not in scope".
LowerError binding_not_found(std::string_view name, Span span);
// DoubleBinding "binding `{name}` is already in scope".
LowerError double_binding(std::string_view name, Span span);
// InvalidPattern with `message`.
LowerError invalid_pattern(std::string message, Span span);

// Adds `name` to the scope; throws double_binding(name, span) when it is there already.
void bind_new(LowerContext& ctx, const std::string& name, Span span);

// Throws the BindingNotFound error of the first variable (depth-first, left to right) that is
// not in `scope`. Comprehensions, quantifiers and reduce are checked only in their list (and
// reduce's initial value), since the rest sees their own variables; pattern predicates,
// EXISTS, pattern comprehensions, literals, parameters and count(*) are always accepted.
void check_expr_in_scope(const Expr& expr, const NameSet& scope);
// The variable expression that check_expr_in_scope would report; null when there is none.
const Expr* first_variable_out_of_scope(const Expr& expr, const NameSet& scope);

// "__anon{n}" with the smallest n from 0 whose name is not in `scope`.
std::string fresh_anon_alias(const NameSet& scope);
// "__anon{n}" with the smallest n from 0 whose name is neither in scope nor retired.
std::string fresh_anon_alias(const LowerContext& ctx);
// The names a generated name must avoid: those in scope and the retired ones.
NameSet taken_names(const LowerContext& ctx);

}  // namespace zelkra::query::lower
