// The one-argument functions over graph values, lists, maps and numbers. Each takes the
// evaluated argument; a kind it does not handle, Null included, gives Null.
//
//   id, elementid       Node: its id text; Rel: "{src}:{dst}", "{type}-{src}->{dst}"
//   type, labels        Rel's edge type; Node's labels in label order
//   keys, properties    Map, Node, Rel: keys in key order; a copy of the map
//   size (= length)     characters of a String, items of a List or Map, vector components,
//                       relationships of a Path (Null for an empty Path)
//   head, last, tail    of a List (Null, Null and [] for an empty list)
//   nodes, relationships of a Path
//   reverse             List or String (by characters)
//   abs, sign, sqrt     Integer or Float; abs of INT64_MIN wraps to itself
//   ceil, floor, round  a Float (round: halves away from zero); an Integer as a Float
#pragma once

#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec {

enum class ScalarFunction : uint8_t {
  Id,
  ElementId,
  Type,
  Labels,
  Keys,
  Properties,
  Size,
  Head,
  Last,
  Tail,
  Nodes,
  Relationships,
  Reverse,
  Abs,
  Sign,
  Sqrt,
  Ceil,
  Floor,
  Round,
};

RuntimeValue apply_scalar_function(ScalarFunction function, RuntimeValue value);

}  // namespace zelkra::query::exec
