/*
 * Finds the built-in function a query names and runs it on arguments that are already evaluated.
 * call_function turns the name into a Builtin tag through lookup and kTable, then picks the body
 * by that tag. Tags that scalar_function can translate go to apply_scalar_function with their one
 * argument; the others are dispatched by a second switch, to bodies from other headers or to the
 * helpers here. The argument vector belongs to the call, which is why some bodies may move values
 * out of it. A new function needs a tag, a table entry and a case in one of the two switches.
 */
#include "zelkra/query/expr/function_call.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "zelkra/query/expr/bm25_function.h"
#include "zelkra/query/expr/conversion_functions.h"
#include "zelkra/query/expr/date_functions.h"
#include "zelkra/query/expr/function_args.h"
#include "zelkra/query/expr/range_function.h"
#include "zelkra/query/expr/scalar_functions.h"
#include "zelkra/query/expr/text_functions.h"
#include "zelkra/query/expr/vector_functions.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::EvalError;
using plan::EvalErrorKind;

// The groups follow the way arguments are checked: tags of the first two pass through
// single_argument in call_function, while those of the last hand the whole argument vector to
// their body. Two names may share a tag, as "size" and "length" both give Size.
enum class Builtin : uint8_t {
  // one argument, scalar_functions.h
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
  // one argument, strings and conversions
  Trim,
  Ltrim,
  Rtrim,
  ToUpper,
  ToLower,
  ToBoolean,
  ToFloat,
  ToInteger,
  ToString,
  Vector,
  // their own argument rules
  Left,
  Right,
  Substring,
  Replace,
  Split,
  Range,
  Path,
  Date,
  DateTime,
  LocalDateTime,
  Timestamp,
  Bm25,
  Coalesce,
  DotProduct,
  CosineSimilarity,
  EuclideanDistance,
  LabelEq,
  RelsDistinct,
  BoundNode,
};

struct Entry {
  // Has to be spelled in lower case, since lookup compares bytes exactly and callers pass
  // lower-cased names.
  std::string_view name;
  Builtin builtin;
};

// Grouped by name length; lookup compares the length before any byte.
constexpr std::array kTable = {
    Entry{"id", Builtin::Id},
    Entry{"abs", Builtin::Abs},
    Entry{"type", Builtin::Type},
    Entry{"keys", Builtin::Keys},
    Entry{"size", Builtin::Size},
    Entry{"head", Builtin::Head},
    Entry{"last", Builtin::Last},
    Entry{"tail", Builtin::Tail},
    Entry{"trim", Builtin::Trim},
    Entry{"ceil", Builtin::Ceil},
    Entry{"sqrt", Builtin::Sqrt},
    Entry{"sign", Builtin::Sign},
    Entry{"left", Builtin::Left},
    Entry{"date", Builtin::Date},
    Entry{"bm25", Builtin::Bm25},
    Entry{"nodes", Builtin::Nodes},
    Entry{"ltrim", Builtin::Ltrim},
    Entry{"rtrim", Builtin::Rtrim},
    Entry{"round", Builtin::Round},
    Entry{"floor", Builtin::Floor},
    Entry{"right", Builtin::Right},
    Entry{"split", Builtin::Split},
    Entry{"range", Builtin::Range},
    Entry{"labels", Builtin::Labels},
    Entry{"length", Builtin::Size},
    Entry{"vector", Builtin::Vector},
    Entry{"__path", Builtin::Path},
    Entry{"tolower", Builtin::ToLower},
    Entry{"toupper", Builtin::ToUpper},
    Entry{"reverse", Builtin::Reverse},
    Entry{"tofloat", Builtin::ToFloat},
    Entry{"replace", Builtin::Replace},
    Entry{"tostring", Builtin::ToString},
    Entry{"datetime", Builtin::DateTime},
    Entry{"coalesce", Builtin::Coalesce},
    Entry{"elementid", Builtin::ElementId},
    Entry{"tointeger", Builtin::ToInteger},
    Entry{"toboolean", Builtin::ToBoolean},
    Entry{"substring", Builtin::Substring},
    Entry{"timestamp", Builtin::Timestamp},
    Entry{"__label_eq", Builtin::LabelEq},
    Entry{"__rels_distinct", Builtin::RelsDistinct},
    Entry{"__bound_node", Builtin::BoundNode},
    Entry{"properties", Builtin::Properties},
    Entry{"dot_product", Builtin::DotProduct},
    Entry{"localdatetime", Builtin::LocalDateTime},
    Entry{"relationships", Builtin::Relationships},
    Entry{"cosine_similarity", Builtin::CosineSimilarity},
    Entry{"euclidean_distance", Builtin::EuclideanDistance},
};

// Scans the table from the top and returns the first entry with the same bytes, or nullopt for an
// unknown name. The scan folds no case: "toupper" is found, "toUpper" would not be.
std::optional<Builtin> lookup(std::string_view name) {
  for (const Entry& entry : kTable) {
    if (entry.name.size() == name.size() && entry.name == name) return entry.builtin;
  }
  return std::nullopt;
}

// Returns the first argument that is not Null, so (null, 2, 3) gives 2; no arguments, or only
// Nulls, give Null. The arguments were evaluated before the call, so an error in a later one is
// not avoided by an earlier value.
RuntimeValue coalesce(std::vector<RuntimeValue>& args) {
  for (RuntimeValue& arg : args) {
    // The winner is moved out and leaves a moved-from value in args, which the caller must not
    // read again.
    if (!arg.is_null()) return std::move(arg);
  }
  return RuntimeValue::null();
}

// The path of a named pattern: its nodes and relationships in order, copied. A Path argument
// is a variable-length segment that starts at the node before it: everything after its first
// element is spliced in (nothing for a zero-length segment).
RuntimeValue path_function(std::vector<RuntimeValue> args) {
  RuntimeValue::List elements;
  // Only a first estimate: a spliced segment can add more elements than the one argument it came
  // from.
  elements.reserve(args.size());
  for (RuntimeValue& arg : args) {
    if (auto* piece = std::get_if<RuntimeValue::Path>(&arg.data())) {
      // Without this test, begin() + 1 on an empty path would step past its end.
      if (!piece->elements.empty()) {
        // The first element is skipped because the node before the segment was already added by
        // the previous argument. For the arguments a and Path[a, r, b] the result is [a, r, b],
        // not [a, a, r, b]; for Path[a] the range is empty.
        std::move(piece->elements.begin() + 1, piece->elements.end(), std::back_inserter(elements));
      }
      continue;
    }
    elements.push_back(std::move(arg));
  }
  return RuntimeValue::path(std::move(elements));
}

// Tests a label with three outcomes: a node gives true or false, Null gives Null, and any other
// value gives false instead of an error. The label must match exactly, so 'person' does not match
// Person.
RuntimeValue label_eq(const std::vector<RuntimeValue>& args, parser::Span span) {
  // The count is tested first so that args[1] is read only when it exists. A wrong count and a
  // second argument that is not a string, Null included, both leave label null and share one
  // error.
  const std::string* label = args.size() == 2 ? args[1].get_if<std::string>() : nullptr;
  if (label == nullptr) throw EvalError("__label_eq expects (node, string)", span);
  if (const NodeValue* node = args[0].as_node()) {
    return RuntimeValue::boolean(node->labels.contains(*label));
  }
  if (args[0].is_null()) return RuntimeValue::null();
  return RuntimeValue::boolean(false);
}

// Whether no relationship occurs twice among the arguments: relationships, lists of them (the
// relationships of a variable-length hop) or Null (an unmatched optional part). A relationship
// is its type and its stored ends.
RuntimeValue rels_distinct(const std::vector<RuntimeValue>& args) {
  // Holds pointers into args, not copies; they stay valid because args is not changed while they
  // are in use.
  std::vector<const RelValue*> rels;
  const auto add = [&](const RuntimeValue& value) {
    // Values that are not relationships are passed over, which is how a Null from an unmatched
    // optional part comes to have no effect.
    if (const RelValue* rel = value.as_rel()) rels.push_back(rel);
  };
  for (const RuntimeValue& arg : args) {
    if (const auto* list = arg.get_if<RuntimeValue::List>()) {
      // Lists are opened one level deep, and their relationships join the same collection, so a
      // repeat is found within one list as well as across two arguments.
      for (const RuntimeValue& item : *list) add(item);
    } else {
      add(arg);
    }
  }
  // Compares each pair once, so four relationships take at most six comparisons and the cost grows
  // with the square of their number. With none or one there is no pair and the result is true.
  for (size_t i = 0; i < rels.size(); ++i) {
    for (size_t j = i + 1; j < rels.size(); ++j) {
      // Ends are compared by role: a relationship from a to b differs from one of the same type
      // from b to a.
      if (rels[i]->src == rels[j]->src && rels[i]->dst == rels[j]->dst &&
          rels[i]->edge_type == rels[j]->edge_type) {
        return RuntimeValue::boolean(false);
      }
    }
  }
  return RuntimeValue::boolean(true);
}

// A node pattern naming a variable bound before: true for a node, Null (no match) for Null,
// and an error for any other value. The second argument is the variable's name.
RuntimeValue bound_node(const std::vector<RuntimeValue>& args, parser::Span span) {
  const std::string* name = args.size() == 2 ? args[1].get_if<std::string>() : nullptr;
  if (name == nullptr) throw EvalError("__bound_node expects (value, string)", span);
  // The order of the tests matters: Null has to be answered before the throw below, or an
  // unmatched optional variable would fail the query instead of giving no match.
  if (args[0].as_node() != nullptr) return RuntimeValue::boolean(true);
  if (args[0].is_null()) return RuntimeValue::null();
  throw EvalError("node pattern variable `" + *name + "` is not a Node (got " +
                      RuntimeValue::optional_debug(&args[0]) + ")",
                  span);
}

// Runs a one-argument text function on a string and returns Null for any other value, without an
// error. Expects one of the five tags listed in its switch.
RuntimeValue string_function(Builtin builtin, const RuntimeValue& value) {
  const std::string* text = value.get_if<std::string>();
  if (text == nullptr) return RuntimeValue::null();
  switch (builtin) {
    case Builtin::Trim:
      return RuntimeValue::string(std::string(trim_text(*text, TrimSide::Both)));
    case Builtin::Ltrim:
      return RuntimeValue::string(std::string(trim_text(*text, TrimSide::Start)));
    case Builtin::Rtrim:
      return RuntimeValue::string(std::string(trim_text(*text, TrimSide::End)));
    case Builtin::ToUpper:
      return RuntimeValue::string(upper_case(*text));
    case Builtin::ToLower:
      return RuntimeValue::string(lower_case(*text));
    default:
      return RuntimeValue::null();
  }
}

// Translates a tag to its ScalarFunction, or returns nullopt to tell call_function to use its own
// switch. A scalar tag left out here would reach that switch's default and be reported as
// unsupported, even though its name is in the table.
std::optional<ScalarFunction> scalar_function(Builtin builtin) {
  switch (builtin) {
    case Builtin::Id:
      return ScalarFunction::Id;
    case Builtin::ElementId:
      return ScalarFunction::ElementId;
    case Builtin::Type:
      return ScalarFunction::Type;
    case Builtin::Labels:
      return ScalarFunction::Labels;
    case Builtin::Keys:
      return ScalarFunction::Keys;
    case Builtin::Properties:
      return ScalarFunction::Properties;
    case Builtin::Size:
      return ScalarFunction::Size;
    case Builtin::Head:
      return ScalarFunction::Head;
    case Builtin::Last:
      return ScalarFunction::Last;
    case Builtin::Tail:
      return ScalarFunction::Tail;
    case Builtin::Nodes:
      return ScalarFunction::Nodes;
    case Builtin::Relationships:
      return ScalarFunction::Relationships;
    case Builtin::Reverse:
      return ScalarFunction::Reverse;
    case Builtin::Abs:
      return ScalarFunction::Abs;
    case Builtin::Sign:
      return ScalarFunction::Sign;
    case Builtin::Sqrt:
      return ScalarFunction::Sqrt;
    case Builtin::Ceil:
      return ScalarFunction::Ceil;
    case Builtin::Floor:
      return ScalarFunction::Floor;
    case Builtin::Round:
      return ScalarFunction::Round;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Takes args by value so that bodies may consume them. The span is used for errors raised here and
// passed to those bodies that take one.
RuntimeValue call_function(std::string_view name, std::vector<RuntimeValue> args,
                           parser::Span span) {
  // The name is resolved before the arguments are looked at, so an unknown function is reported as
  // such whatever its argument count.
  const std::optional<Builtin> builtin = lookup(name);
  if (!builtin) {
    throw EvalError("function `" + std::string(name) + "` is not supported in v0", span,
                    EvalErrorKind::Unsupported);
  }
  if (const std::optional<ScalarFunction> scalar = scalar_function(*builtin)) {
    // single_argument returns a reference into args, and the move hands that element on without a
    // copy. The error for a wrong count uses the name as called, so length() complains about
    // `length` although its tag is Size.
    return apply_scalar_function(*scalar, std::move(single_argument(name, args, span)));
  }
  switch (*builtin) {
    case Builtin::Trim:
    case Builtin::Ltrim:
    case Builtin::Rtrim:
    case Builtin::ToUpper:
    case Builtin::ToLower:
      return string_function(*builtin, single_argument(name, args, span));
    case Builtin::ToBoolean:
      return to_boolean(single_argument(name, args, span));
    case Builtin::ToFloat:
      return to_float(single_argument(name, args, span));
    case Builtin::ToInteger:
      return to_integer(single_argument(name, args, span));
    case Builtin::ToString:
      return to_string_value(single_argument(name, args, span), span);
    case Builtin::Vector:
      return vector_function(single_argument(name, args, span), span);
    case Builtin::Left:
      return left_function(args, span);
    case Builtin::Right:
      return right_function(args, span);
    case Builtin::Substring:
      return substring_function(args, span);
    case Builtin::Replace:
      return replace_function(args, span);
    case Builtin::Split:
      return split_function(args, span);
    case Builtin::Range:
      return range_function(args, span);
    case Builtin::Path:
      // path_function takes its vector by value; moving avoids copying the arguments, and its
      // elements are then moved on into the path.
      return path_function(std::move(args));
    case Builtin::Date:
      return date_function(args, span);
    case Builtin::DateTime:
    case Builtin::LocalDateTime:
      // Both tags share one body, which receives the name to tell which of the two was called.
      return datetime_function(name, args, span);
    case Builtin::Timestamp:
      return timestamp_function(args, span);
    case Builtin::Bm25:
      return bm25_function(args, span);
    case Builtin::Coalesce:
      return coalesce(args);
    case Builtin::DotProduct:
      return vector_metric_function(name, VectorMetric::Dot, args, span);
    case Builtin::CosineSimilarity:
      return vector_metric_function(name, VectorMetric::Cosine, args, span);
    case Builtin::EuclideanDistance:
      return vector_metric_function(name, VectorMetric::Euclidean, args, span);
    case Builtin::LabelEq:
      return label_eq(args, span);
    case Builtin::RelsDistinct:
      return rels_distinct(args);
    case Builtin::BoundNode:
      return bound_node(args, span);
    // The scalar tags are not listed because they returned above; a tag added without a case in
    // either switch would end in the error below.
    default:
      break;
  }
  throw EvalError("function `" + std::string(name) + "` is not supported in v0", span,
                  EvalErrorKind::Unsupported);
}

}  // namespace zelkra::query::exec
