// RuntimeValue: the value that expressions produce and that flows through every operator of a
// plan, with the node and relationship payloads, the binding Row and the query Params.
//
//   #   Kind      payload                                        type name
//   0   Null      -                                              NULL
//   1   Bool      bool                                           BOOLEAN
//   2   Integer   int64_t                                        INTEGER
//   3   Float     double                                         FLOAT
//   4   String    UTF-8 std::string                              STRING
//   5   List      std::vector<RuntimeValue>                      LIST
//   6   Map       std::map<std::string, RuntimeValue> (byte order) MAP
//   7   Node      NodeValue, held by pointer                     NODE
//   8   Rel       RelValue, held by pointer                      RELATIONSHIP
//   9   Date      int32_t days since 1970-01-01                  DATE
//   10  DateTime  int64_t microseconds since the epoch, UTC      DATETIME
//   11  Bytes     std::vector<uint8_t>                           BYTES
//   12  Vector    std::vector<float>                             VECTOR
//   13  Vector8   int8 codes and a float scale                   VECTOR
//   14  Path      the elements: node, relationship, node, ...    PATH
//
// Node and relationship payloads are immutable once built and shared between copies (a copy
// costs a reference count), so rows that bind the same node many times, such as the rows of a
// cross product, hold its labels and properties once. Every other payload is owned and copied
// deeply. Equality (`equals`, Cypher's `=`), structural equality and the value order never
// fail and never allocate.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage {
struct NodeRecord;
}

namespace zelkra::query::exec {

struct NodeValue;
struct RelValue;

// An immutable payload held by pointer (keeps RuntimeValue small); copies share it.
template <typename T>
class SharedBox {
 public:
  explicit SharedBox(T value) : ptr_(std::make_shared<const T>(std::move(value))) {}
  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::shared_ptr<const T> ptr_;
};

class RuntimeValue {
 public:
  enum class Kind : uint8_t {
    Null,
    Bool,
    Integer,
    Float,
    String,
    List,
    Map,
    Node,
    Rel,
    Date,
    DateTime,
    Bytes,
    Vector,
    Vector8,
    Path,
  };
  using List = std::vector<RuntimeValue>;
  using Map = std::map<std::string, RuntimeValue>;
  struct Path {
    List elements;
  };
  // Alternatives in Kind order.
  using Data = std::variant<std::monostate, bool, int64_t, double, std::string, List, Map,
                            SharedBox<NodeValue>, SharedBox<RelValue>, core::Date, core::DateTime,
                            std::vector<uint8_t>, std::vector<float>, core::VecI8, Path>;

  RuntimeValue() = default;
  explicit RuntimeValue(Data data) : data_(std::move(data)) {}

  static RuntimeValue null() { return RuntimeValue(); }
  static RuntimeValue boolean(bool v) { return RuntimeValue(Data(v)); }
  static RuntimeValue integer(int64_t v) {
    return RuntimeValue(Data(std::in_place_type<int64_t>, v));
  }
  static RuntimeValue floating(double v) {
    return RuntimeValue(Data(std::in_place_type<double>, v));
  }
  static RuntimeValue string(std::string v) { return RuntimeValue(Data(std::move(v))); }
  static RuntimeValue list(List v) { return RuntimeValue(Data(std::move(v))); }
  static RuntimeValue map(Map v) { return RuntimeValue(Data(std::move(v))); }
  static RuntimeValue node(NodeValue v);
  static RuntimeValue rel(RelValue v);
  static RuntimeValue date(int32_t days) { return RuntimeValue(Data(core::Date{days})); }
  static RuntimeValue datetime(int64_t micros) {
    return RuntimeValue(Data(core::DateTime{micros}));
  }
  static RuntimeValue bytes(std::vector<uint8_t> v) { return RuntimeValue(Data(std::move(v))); }
  static RuntimeValue vector(std::vector<float> v) { return RuntimeValue(Data(std::move(v))); }
  static RuntimeValue vector8(std::vector<int8_t> codes, float scale) {
    return RuntimeValue(Data(core::VecI8{std::move(codes), scale}));
  }
  static RuntimeValue path(List elements) { return RuntimeValue(Data(Path{std::move(elements)})); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const Data& data() const { return data_; }
  Data& data() { return data_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }
  const NodeValue* as_node() const;
  const RelValue* as_rel() const;

  // NULL, BOOLEAN, INTEGER, ...; both vector kinds are VECTOR.
  static std::string_view type_name(const RuntimeValue& value);
  std::string_view type_name() const { return type_name(*this); }

  // Cypher equality (`=`, IN, simple CASE): false when either side is Null; Integer meets Float
  // as a double; lists and maps compare their items structurally; nodes by id, relationships
  // by (type, source, target); paths by their elements in order; vectors are equal to nothing.
  static bool equals(const RuntimeValue& a, const RuntimeValue& b);
  // Equality of the values themselves: same kind and same payload (Null equals Null, NaN
  // equals nothing, Integer never equals Float).
  static bool structural_eq(const RuntimeValue& a, const RuntimeValue& b);
  // The value order of <, >, ORDER BY: Bools, numbers (Integer and Float together), Strings by
  // bytes, Dates, DateTimes; none for Null, NaN, mixed kinds and every other kind.
  static std::optional<std::weak_ordering> cmp_order(const RuntimeValue& a, const RuntimeValue& b);

  // The text form used by `+` with a String: Bool, Integer, Float, String, Date and DateTime
  // (inside the calendar range); none for every other kind.
  std::optional<std::string> to_text() const;

  // Appends the canonical key text of DISTINCT, grouping and hash joins (runtime_value_keys.cc):
  // equal texts exactly for the same kind and payload (Integer 1 and Float 1.0 differ, NaN
  // matches NaN, 0.0 matches -0.0, nodes match by id). Every variable-length part is
  // length-prefixed, so no content can imitate a separator.
  static void group_key(std::string& out, const RuntimeValue& value);

  // The one-line debug text of messages (runtime_value_debug.cc): Integer(5), String("a"),
  // Node(NodeValue { id: NodeId(...), labels: {}, properties: {} }), Vector8 { ... }.
  static void append_debug(std::string& out, const RuntimeValue& value);
  // "None" for no value, else "Some(" + the debug text + ")".
  static std::string optional_debug(const RuntimeValue* value);

 private:
  Data data_;
};

struct NodeValue {
  core::NodeId id;
  std::set<std::string> labels;
  RuntimeValue::Map properties;

  // The value of a stored node as reads return it: the identifier and labels taken over, each
  // property converted by runtime_value_from_value; the LSN and schema version are dropped.
  // Consumes the record, so no property payload is copied. Defined in value_conversions.cc.
  static NodeValue from_node_record(storage::NodeRecord record);
};

struct RelValue {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  RuntimeValue::Map properties;
};

// One binding row: name to value, a name bound at most once.
using Row = std::map<std::string, RuntimeValue>;
// The query parameters, keyed by name without the "$".
using Params = std::map<std::string, RuntimeValue>;

// The positional text of a double: shortest round-trip digits, no exponent, no point for an
// integral value (3.0 is "3", 1e-7 is "0.0000001"); "NaN", "inf", "-inf", "-0".
std::string float_text(double value);

}  // namespace zelkra::query::exec
