// Query values as stored property values.
#pragma once

#include <string>
#include <variant>

#include "zelkra/core/value/value.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/expr.h"

namespace zelkra::query::exec::write {

// The stored form of `value`, depth first. A node, relationship or path (at any depth) is not
// storable: the message
//   property value at `{expression text}` is NODE — only scalars, lists, and string-keyed maps
//   are storable
// names the whole property's expression; callers raise it as ExecError::Runtime.
std::variant<core::Value, std::string> to_stored_value(const RuntimeValue& value,
                                                       const parser::Expr& expression);

}  // namespace zelkra::query::exec::write
