/*
 * Computes the one-argument functions through a single switch in apply_scalar_function, which owns
 * its argument. List, map and path cases therefore move elements or whole containers out of the
 * argument, while node and relationship cases read through const pointers and copy. property_map,
 * size_of and numeric_rounding hold the logic of cases that accept several kinds or share a shape.
 */
#include "zelkra/query/expr/scalar_functions.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zelkra/query/expr/text_functions.h"

namespace zelkra::query::exec {
namespace {

using Kind = RuntimeValue::Kind;

// Borrows the map inside the value, so the pointer is good only while the value lives and is not
// changed. Null means the kind has no properties.
const RuntimeValue::Map* property_map(const RuntimeValue& value) {
  if (const RuntimeValue::Map* m = value.get_if<RuntimeValue::Map>()) return m;
  if (const NodeValue* n = value.as_node()) return &n->properties;
  if (const RelValue* r = value.as_rel()) return &r->properties;
  return nullptr;
}

RuntimeValue size_of(const RuntimeValue& value) {
  switch (value.kind()) {
    case Kind::String:
      // Counts characters, not bytes: "é" takes two bytes and has size 1.
      return RuntimeValue::integer(character_count(*value.get_if<std::string>()));
    case Kind::List:
      return RuntimeValue::integer(
          static_cast<int64_t>(value.get_if<RuntimeValue::List>()->size()));
    case Kind::Map:
      return RuntimeValue::integer(static_cast<int64_t>(value.get_if<RuntimeValue::Map>()->size()));
    case Kind::Vector:
      return RuntimeValue::integer(
          static_cast<int64_t>(value.get_if<std::vector<float>>()->size()));
    case Kind::Vector8:
      return RuntimeValue::integer(static_cast<int64_t>(value.get_if<core::VecI8>()->codes.size()));
    case Kind::Path: {
      // Nodes and relationships alternate in a path, so half the elements, rounded down, are
      // relationships: 5 elements (three nodes, two relationships) give 2, and a lone node gives
      // 0.
      const size_t elements = value.get_if<RuntimeValue::Path>()->elements.size();
      if (elements == 0) return RuntimeValue::null();
      return RuntimeValue::integer(static_cast<int64_t>(elements / 2));
    }
    default:
      return RuntimeValue::null();
  }
}

// A Float rounded to the nearest integer, halves away from zero (std::round's rule).
double round_half_away(double x) { return std::round(x); }

// An Integer skips the rounding call and is only converted, so 7 gives 7.0; beyond 2^53 in
// magnitude the conversion itself may lose low digits.
RuntimeValue numeric_rounding(const RuntimeValue& value, double (*round)(double)) {
  if (const int64_t* i = value.get_if<int64_t>()) {
    return RuntimeValue::floating(static_cast<double>(*i));
  }
  if (const double* d = value.get_if<double>()) return RuntimeValue::floating(round(*d));
  return RuntimeValue::null();
}

}  // namespace

// Several cases consume the value, so a caller that still needs its argument must pass a copy.
RuntimeValue apply_scalar_function(ScalarFunction function, RuntimeValue value) {
  switch (function) {
    case ScalarFunction::Id:
    case ScalarFunction::ElementId: {
      if (const NodeValue* n = value.as_node()) return RuntimeValue::string(n->id.to_string());
      if (const RelValue* r = value.as_rel()) {
        // Relationships of different types between the same two nodes share this text; the element
        // id below puts the type in front and tells them apart.
        if (function == ScalarFunction::Id) {
          return RuntimeValue::string(r->src.to_string() + ":" + r->dst.to_string());
        }
        return RuntimeValue::string(r->edge_type + "-" + r->src.to_string() + "->" +
                                    r->dst.to_string());
      }
      return RuntimeValue::null();
    }
    case ScalarFunction::Type:
      if (const RelValue* r = value.as_rel()) return RuntimeValue::string(r->edge_type);
      return RuntimeValue::null();
    case ScalarFunction::Labels: {
      const NodeValue* n = value.as_node();
      if (n == nullptr) return RuntimeValue::null();
      RuntimeValue::List labels;
      labels.reserve(n->labels.size());
      for (const std::string& label : n->labels) labels.push_back(RuntimeValue::string(label));
      return RuntimeValue::list(std::move(labels));
    }
    case ScalarFunction::Keys: {
      const RuntimeValue::Map* map = property_map(value);
      if (map == nullptr) return RuntimeValue::null();
      RuntimeValue::List keys;
      keys.reserve(map->size());
      for (const auto& entry : *map) keys.push_back(RuntimeValue::string(entry.first));
      return RuntimeValue::list(std::move(keys));
    }
    case ScalarFunction::Properties: {
      // A map argument is owned and can be moved out whole. The properties of a node or
      // relationship are reached through a const pointer below and have to be copied.
      if (auto* m = std::get_if<RuntimeValue::Map>(&value.data())) {
        return RuntimeValue::map(std::move(*m));
      }
      const RuntimeValue::Map* map = property_map(value);
      if (map == nullptr) return RuntimeValue::null();
      return RuntimeValue::map(*map);
    }
    case ScalarFunction::Size:
      return size_of(value);
    case ScalarFunction::Head:
    case ScalarFunction::Last: {
      auto* list = std::get_if<RuntimeValue::List>(&value.data());
      // The empty check must come before front and back, which are undefined on an empty list.
      if (list == nullptr || list->empty()) return RuntimeValue::null();
      return std::move(function == ScalarFunction::Head ? list->front() : list->back());
    }
    case ScalarFunction::Tail: {
      auto* list = std::get_if<RuntimeValue::List>(&value.data());
      if (list == nullptr) return RuntimeValue::null();
      // Erasing the first element shifts the rest down, so the cost is linear in the list. An
      // empty list skips the erase, which would be undefined at end(), and comes back as [].
      if (!list->empty()) list->erase(list->begin());
      return RuntimeValue::list(std::move(*list));
    }
    case ScalarFunction::Nodes:
    case ScalarFunction::Relationships: {
      auto* path = std::get_if<RuntimeValue::Path>(&value.data());
      if (path == nullptr) return RuntimeValue::null();
      const Kind wanted = function == ScalarFunction::Nodes ? Kind::Node : Kind::Rel;
      // Nodes sit at even positions and relationships at odd ones: in node, relationship, node,
      // Nodes visits 0 and 2 and Relationships visits 1. The kind test below drops an element that
      // does not match its position, and an empty path gives [].
      const size_t first = function == ScalarFunction::Nodes ? 0 : 1;
      RuntimeValue::List out;
      for (size_t i = first; i < path->elements.size(); i += 2) {
        if (path->elements[i].kind() == wanted) out.push_back(std::move(path->elements[i]));
      }
      return RuntimeValue::list(std::move(out));
    }
    case ScalarFunction::Reverse: {
      if (auto* list = std::get_if<RuntimeValue::List>(&value.data())) {
        std::reverse(list->begin(), list->end());
        return RuntimeValue::list(std::move(*list));
      }
      if (const std::string* s = value.get_if<std::string>()) {
        // Reversing bytes instead would break up multi-byte characters.
        return RuntimeValue::string(reverse_characters(*s));
      }
      return RuntimeValue::null();
    }
    case ScalarFunction::Abs:
      if (const int64_t* i = value.get_if<int64_t>()) {
        // The negation is done unsigned, where wrapping is defined: INT64_MIN becomes 2^63 and
        // casts back to INT64_MIN. Writing -*i would be undefined for that value.
        const auto u = static_cast<uint64_t>(*i);
        return RuntimeValue::integer(static_cast<int64_t>(*i < 0 ? 0 - u : u));
      }
      if (const double* d = value.get_if<double>()) return RuntimeValue::floating(std::fabs(*d));
      return RuntimeValue::null();
    case ScalarFunction::Sign:
      if (const int64_t* i = value.get_if<int64_t>()) {
        return RuntimeValue::integer(*i > 0 ? 1 : (*i < 0 ? -1 : 0));
      }
      if (const double* d = value.get_if<double>()) {
        // The sign of a Float is an Integer too. NaN fails both comparisons and so gives 0, as
        // does -0.0.
        return RuntimeValue::integer(*d > 0 ? 1 : (*d < 0 ? -1 : 0));
      }
      return RuntimeValue::null();
    case ScalarFunction::Sqrt:
      if (const int64_t* i = value.get_if<int64_t>()) {
        // A negative number gives NaN, neither Null nor an error.
        return RuntimeValue::floating(std::sqrt(static_cast<double>(*i)));
      }
      if (const double* d = value.get_if<double>()) return RuntimeValue::floating(std::sqrt(*d));
      return RuntimeValue::null();
    case ScalarFunction::Ceil:
      // std::ceil is overloaded, so the lambda fixes the double version and converts to the plain
      // function pointer that numeric_rounding takes.
      return numeric_rounding(value, [](double x) { return std::ceil(x); });
    case ScalarFunction::Floor:
      return numeric_rounding(value, [](double x) { return std::floor(x); });
    case ScalarFunction::Round:
      // 2.5 gives 3.0 and -2.5 gives -3.0.
      return numeric_rounding(value, round_half_away);
  }
  // Every case above returns, so this is reached only by a value outside the enumerators.
  return RuntimeValue::null();
}

}  // namespace zelkra::query::exec
