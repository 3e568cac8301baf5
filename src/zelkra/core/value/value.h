// Value: the stored value of one property of a node or an edge.
//
//   #  Kind      payload
//   0  Null      -
//   1  Bool      bool
//   2  I64       int64_t
//   3  F64       double (any bit pattern, NaN and infinities included)
//   4  Str       UTF-8 std::string
//   5  Bytes     std::vector<uint8_t>
//   6  Vec       std::vector<float>
//   7  VecI8     int8 codes and a float scale; element i stands for codes[i] * scale
//   8  Date      int32_t days since 1970-01-01
//   9  DateTime  int64_t microseconds since 1970-01-01T00:00:00 UTC
//   10 List      std::vector<Value>
//   11 Map       PropertyMap
//
// A PropertyMap orders names by their UTF-8 bytes (std::string compares bytes as unsigned).
// A Value owns all of its contents: copying is deep and shares nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zelkra::core {

class JsonReader;

struct VecI8 {
  std::vector<int8_t> codes;
  float scale = 0;
};
struct Date {
  int32_t days = 0;
};
struct DateTime {
  int64_t micros = 0;
};

class Value {
 public:
  enum class Kind : uint8_t {
    Null,
    Bool,
    I64,
    F64,
    Str,
    Bytes,
    Vec,
    VecI8,
    Date,
    DateTime,
    List,
    Map
  };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;
  // Alternatives in Kind order.
  using Data =
      std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<uint8_t>,
                   std::vector<float>, VecI8, Date, DateTime, List, Map>;

  Value() = default;
  explicit Value(Data data) : data_(std::move(data)) {}

  static Value null() { return Value(); }
  static Value boolean(bool v) { return Value(Data(v)); }
  static Value i64(int64_t v) { return Value(Data(std::in_place_type<int64_t>, v)); }
  static Value f64(double v) { return Value(Data(std::in_place_type<double>, v)); }
  static Value str(std::string v) { return Value(Data(std::move(v))); }
  static Value bytes(std::vector<uint8_t> v) { return Value(Data(std::move(v))); }
  static Value vec(std::vector<float> v) { return Value(Data(std::move(v))); }
  static Value vec_i8(std::vector<int8_t> codes, float scale) {
    return Value(Data(VecI8{std::move(codes), scale}));
  }
  static Value date(int32_t days) { return Value(Data(Date{days})); }
  static Value datetime(int64_t micros) { return Value(Data(DateTime{micros})); }
  static Value list(List v) { return Value(Data(std::move(v))); }
  static Value map(Map v) { return Value(Data(std::move(v))); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  const Data& data() const { return data_; }
  Data& data() { return data_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }

  // One-line debug text: I64(-5), Str("a\"b"), Vec([1.0, 0.5]),
  // VecI8 { codes: [127, -64], scale: 0.007874016 }, Map({"a": I64(1)}).
  std::string debug() const;
  void append_debug(std::string& out) const;

  // The order-preserving index key of a property value (value_index_key.cc): none for Null,
  // NaN, vectors, lists and maps. Keys are lossy: integers and floats share one key space
  // (integers beyond 2^53 collide with their neighbours) and a text's key is its bare bytes,
  // which may equal another kind's key. Whoever finds candidates by key must confirm each
  // with `index_equals` before answering.
  std::optional<std::string> index_key() const;
  // True when both values have index keys and are equal as the query language compares them:
  // equal values of one kind, or an integer and the float it rounds to (1 and 1.0; 2^53 + 1 and
  // the float 2^53; -0.0 and 0.0).
  bool index_equals(const Value& other) const;

  // Tagged JSON form (tagged_json.cc): appends the value; never fails.
  void serialize_json(std::string& out) const;
  // Reads one tagged value; throws JsonError.
  static Value deserialize_json(JsonReader& reader);

 private:
  Data data_;
};

using PropertyMap = Value::Map;

}  // namespace zelkra::core
