// Rules that every read executor of a plan follows, so that the row-at-a-time walker and the
// factorised executor give the same answer to the same plan:
//
//   binding conflicts   when two rows are combined (cross product, hash join, Apply), a name
//                       bound on both sides takes the value of the right-hand row (the subplan
//                       row of Apply); the semi joins' residual is the one exception, where the
//                       emitted left row's binding wins
//   LIMIT 0             a TopN whose SKIP + LIMIT is 0 evaluates no sort key: its rows are
//                       dropped unread, so a key expression that would fail reports nothing
//   predicates          a Filter keeps a row only when its predicate is true: Null and any
//                       value that is not a Boolean drop it
//   write operators     refused with one message naming the write entry point
//   Expand sources      a source name missing from the row fails with "Expand source `{}` is
//                       not bound in the input row"; a source bound to anything but a Node,
//                       Null included, fails with "Expand source `{}` is not a Node"
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec {

// Inserts every binding of `from` into `into`, replacing a binding of the same name.
inline void insert_bindings(Row& into, const Row& from) {
  for (const auto& [name, value] : from) into.insert_or_assign(name, value);
}

// A copy of `left` with `right`'s bindings inserted: the right-hand value wins a conflict.
inline Row combine_rows(const Row& left, const Row& right) {
  Row out = left;
  insert_bindings(out, right);
  return out;
}

inline bool is_true(const RuntimeValue& v) {
  const bool* b = v.get_if<bool>();
  return b != nullptr && *b;
}

inline constexpr const char* kWriteInReadPlan =
    "write operators require execute_write(plan, &mut WriterSession, params)";

// Whether a TopN over `kept` = SKIP + LIMIT rows evaluates its sort keys at all.
inline bool top_n_evaluates_keys(uint64_t kept) { return kept != 0; }

inline std::string expand_source_unbound_message(std::string_view source) {
  return fmt::format("Expand source `{}` is not bound in the input row", source);
}

inline std::string expand_source_not_node_message(std::string_view source) {
  return fmt::format("Expand source `{}` is not a Node", source);
}

}  // namespace zelkra::query::exec
