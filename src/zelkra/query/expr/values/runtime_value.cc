/*
 * Compares, orders and prints runtime values by switching on their kind. equals applies the query
 * rules at the top level and hands the items of lists and maps to structural_eq, which demands the
 * same kind and payload all the way down. cmp_order widens mixed numbers as equals does, and
 * reports no order where a comparison has no meaning. to_text renders scalar kinds, with
 * float_text for doubles and a calendar range check before dates are formatted.
 */
#include "zelkra/query/expr/values/runtime_value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "zelkra/core/value/civil_time.h"

namespace zelkra::query::exec {
namespace {

using Kind = RuntimeValue::Kind;

// Indexed by the variant's alternative number, so the entries must stay in the order of Data.
// VECTOR stands twice, at 12 and 13, for the float and the int8 form.
constexpr std::array<std::string_view, 15> kTypeNames = {
    "NULL",         "BOOLEAN", "INTEGER",  "FLOAT", "STRING", "LIST",   "MAP",  "NODE",
    "RELATIONSHIP", "DATE",    "DATETIME", "BYTES", "VECTOR", "VECTOR", "PATH",
};

// The empty test comes before memcmp because an empty view may hold a null pointer.
bool bytes_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Items go through structural_eq even when the call comes from equals, so [1] and [1.0] differ
// although 1 equals 1.0, and [null] equals [null].
bool lists_structurally_equal(const RuntimeValue::List& a, const RuntimeValue::List& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!RuntimeValue::structural_eq(a[i], b[i])) return false;
  }
  return true;
}

bool maps_structurally_equal(const RuntimeValue::Map& a, const RuntimeValue::Map& b) {
  if (a.size() != b.size()) return false;
  // Both maps iterate in key order and have the same size, so equal maps match pair by pair and ib
  // cannot run past its end.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (!bytes_equal(ia->first, ib->first) || !RuntimeValue::structural_eq(ia->second, ib->second))
      return false;
  }
  return true;
}

// Integer and Float as one double; none for any other kind.
std::optional<double> numeric(const RuntimeValue& v) {
  // Integers beyond 2^53 in magnitude may round here: 9007199254740993 becomes 9007199254740992.
  if (const int64_t* i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (const double* d = v.get_if<double>()) return *d;
  return std::nullopt;
}

// Values for which neither side is less come out as equivalent. That would include NaN, so callers
// with doubles must rule it out first.
std::weak_ordering order_of(auto a, auto b) {
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace

// Defined here because the header has NodeValue only as an incomplete type at the point of
// declaration. The alternative is named outright since the constructor of SharedBox is explicit.
RuntimeValue RuntimeValue::node(NodeValue v) {
  return RuntimeValue(Data(std::in_place_type<SharedBox<NodeValue>>, std::move(v)));
}
RuntimeValue RuntimeValue::rel(RelValue v) {
  return RuntimeValue(Data(std::in_place_type<SharedBox<RelValue>>, std::move(v)));
}

const NodeValue* RuntimeValue::as_node() const {
  const auto* box = std::get_if<SharedBox<NodeValue>>(&data_);
  // The inner star reaches the SharedBox and the outer one its payload. The pointer is borrowed
  // and stays valid only while some value still shares that payload.
  return box ? &**box : nullptr;
}
const RelValue* RuntimeValue::as_rel() const {
  const auto* box = std::get_if<SharedBox<RelValue>>(&data_);
  return box ? &**box : nullptr;
}

std::string_view RuntimeValue::type_name(const RuntimeValue& value) {
  return kTypeNames[value.data_.index()];
}

bool RuntimeValue::equals(const RuntimeValue& a, const RuntimeValue& b) {
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  if (ka == Kind::Null || kb == Kind::Null) return false;
  if ((ka == Kind::Integer || ka == Kind::Float) && (kb == Kind::Integer || kb == Kind::Float)) {
    // Two Integers compare exactly. As doubles, 9007199254740993 and 9007199254740992 would count
    // as equal.
    if (ka == Kind::Integer && kb == Kind::Integer)
      return *a.get_if<int64_t>() == *b.get_if<int64_t>();
    return *numeric(a) == *numeric(b);
  }
  if (ka != kb) return false;
  switch (ka) {
    case Kind::Bool:
      return *a.get_if<bool>() == *b.get_if<bool>();
    case Kind::String:
      return bytes_equal(*a.get_if<std::string>(), *b.get_if<std::string>());
    case Kind::Bytes:
      return *a.get_if<std::vector<uint8_t>>() == *b.get_if<std::vector<uint8_t>>();
    case Kind::List:
      return lists_structurally_equal(*a.get_if<List>(), *b.get_if<List>());
    case Kind::Map:
      return maps_structurally_equal(*a.get_if<Map>(), *b.get_if<Map>());
    case Kind::Node:
      // Only the id counts, so two copies of a node with different properties are equal here but
      // not under structural_eq.
      return a.as_node()->id == b.as_node()->id;
    case Kind::Rel: {
      const RelValue& ra = *a.as_rel();
      const RelValue& rb = *b.as_rel();
      return bytes_equal(ra.edge_type, rb.edge_type) && ra.src == rb.src && ra.dst == rb.dst;
    }
    case Kind::Date:
      return a.get_if<core::Date>()->days == b.get_if<core::Date>()->days;
    case Kind::DateTime:
      return a.get_if<core::DateTime>()->micros == b.get_if<core::DateTime>()->micros;
    case Kind::Path: {
      // Paths compare by their nodes and relationships in order.
      const List& pa = a.get_if<Path>()->elements;
      const List& pb = b.get_if<Path>()->elements;
      if (pa.size() != pb.size()) return false;
      for (size_t i = 0; i < pa.size(); ++i) {
        // Elements go through equals, unlike list items, so nodes and relationships in a path
        // match by identity and their properties are ignored.
        if (!equals(pa[i], pb[i])) return false;
      }
      return true;
    }
    default:
      return false;  // vectors equal nothing, themselves included
  }
}

bool RuntimeValue::structural_eq(const RuntimeValue& a, const RuntimeValue& b) {
  // With the kinds known to be equal, each get_if below finds its alternative on both sides and
  // can be dereferenced.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return *a.get_if<bool>() == *b.get_if<bool>();
    case Kind::Integer:
      return *a.get_if<int64_t>() == *b.get_if<int64_t>();
    case Kind::Float:
      // Follows floating-point comparison: 0.0 equals -0.0, and a list that holds NaN is not even
      // equal to itself.
      return *a.get_if<double>() == *b.get_if<double>();
    case Kind::String:
      return bytes_equal(*a.get_if<std::string>(), *b.get_if<std::string>());
    case Kind::List:
      return lists_structurally_equal(*a.get_if<List>(), *b.get_if<List>());
    case Kind::Map:
      return maps_structurally_equal(*a.get_if<Map>(), *b.get_if<Map>());
    case Kind::Node: {
      const NodeValue& na = *a.as_node();
      const NodeValue& nb = *b.as_node();
      // The cheap id test runs first, so labels and properties are walked only for two copies of
      // the same node.
      return na.id == nb.id && na.labels == nb.labels &&
             maps_structurally_equal(na.properties, nb.properties);
    }
    case Kind::Rel: {
      const RelValue& ra = *a.as_rel();
      const RelValue& rb = *b.as_rel();
      return bytes_equal(ra.edge_type, rb.edge_type) && ra.src == rb.src && ra.dst == rb.dst &&
             maps_structurally_equal(ra.properties, rb.properties);
    }
    case Kind::Date:
      return a.get_if<core::Date>()->days == b.get_if<core::Date>()->days;
    case Kind::DateTime:
      return a.get_if<core::DateTime>()->micros == b.get_if<core::DateTime>()->micros;
    case Kind::Bytes:
      return *a.get_if<std::vector<uint8_t>>() == *b.get_if<std::vector<uint8_t>>();
    case Kind::Vector: {
      const auto& va = *a.get_if<std::vector<float>>();
      const auto& vb = *b.get_if<std::vector<float>>();
      if (va.size() != vb.size()) return false;
      for (size_t i = 0; i < va.size(); ++i) {
        if (!(va[i] == vb[i])) return false;
      }
      return true;
    }
    case Kind::Vector8: {
      const core::VecI8& va = *a.get_if<core::VecI8>();
      const core::VecI8& vb = *b.get_if<core::VecI8>();
      // Codes are compared as stored, so the same codes under scales 0.5 and 0.25 are different
      // values.
      return va.scale == vb.scale && va.codes == vb.codes;
    }
    case Kind::Path:
      return lists_structurally_equal(a.get_if<Path>()->elements, b.get_if<Path>()->elements);
  }
  return false;
}

std::optional<std::weak_ordering> RuntimeValue::cmp_order(const RuntimeValue& a,
                                                          const RuntimeValue& b) {
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  // Kept apart from the mixed case below so that large Integers are ordered without rounding.
  if (ka == Kind::Integer && kb == Kind::Integer) {
    return order_of(*a.get_if<int64_t>(), *b.get_if<int64_t>());
  }
  if ((ka == Kind::Integer || ka == Kind::Float) && (kb == Kind::Integer || kb == Kind::Float)) {
    const double da = *numeric(a);
    const double db = *numeric(b);
    // Without this test order_of would call NaN equivalent to every number, and the ordering would
    // no longer be transitive.
    if (std::isnan(da) || std::isnan(db)) return std::nullopt;
    return order_of(da, db);
  }
  if (ka != kb) return std::nullopt;
  switch (ka) {
    case Kind::Bool:
      return order_of(*a.get_if<bool>(), *b.get_if<bool>());
    case Kind::String: {
      // compare treats chars as unsigned bytes, so valid UTF-8 strings sort by code point.
      const int c = a.get_if<std::string>()->compare(*b.get_if<std::string>());
      return c < 0 ? std::weak_ordering::less
                   : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    }
    case Kind::Date:
      return order_of(a.get_if<core::Date>()->days, b.get_if<core::Date>()->days);
    case Kind::DateTime:
      return order_of(a.get_if<core::DateTime>()->micros, b.get_if<core::DateTime>()->micros);
    default:
      return std::nullopt;
  }
}

std::string float_text(double value) {
  // NaN and the infinities are settled first, which fixes their spelling and leaves only finite
  // values for the buffer below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in fixed notation: at most 309 integer digits or 1074 + 17
  // fraction digits for a double.
  std::array<char, 1200> buf;
  const auto result =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), result.ptr);
}

std::optional<std::string> RuntimeValue::to_text() const {
  switch (kind()) {
    case Kind::Bool:
      return std::string(*get_if<bool>() ? "true" : "false");
    case Kind::Integer:
      return std::to_string(*get_if<int64_t>());
    case Kind::Float:
      return float_text(*get_if<double>());
    case Kind::String:
      return *get_if<std::string>();
    case Kind::Date: {
      const int32_t days = get_if<core::Date>()->days;
      // A day outside the calendar range yields no text, so the conversion below sees only days
      // that passed the check.
      if (!core::in_calendar_range(days)) return std::nullopt;
      return core::format_civil_date(core::civil_from_days(days));
    }
    case Kind::DateTime: {
      const int64_t micros = get_if<core::DateTime>()->micros;
      int64_t seconds = micros / 1'000'000;
      int64_t remainder = micros % 1'000'000;
      // Division truncates toward zero, so times before the epoch are shifted to keep the fraction
      // positive. For micros = -1, seconds 0 and remainder -1 become seconds -1 and remainder
      // 999999.
      if (remainder < 0) {
        remainder += 1'000'000;
        seconds -= 1;
      }
      int64_t days = seconds / 86'400;
      // Rounds down in the same way: seconds = -1 gives day -1, while -86400 divides evenly and
      // stays at day -1. The day serves only the range check.
      if (seconds % 86'400 < 0) days -= 1;
      if (!core::in_calendar_range(days)) return std::nullopt;
      return core::format_rfc3339(
          core::UtcTimestamp{seconds, static_cast<uint32_t>(remainder * 1000)});
    }
    default:
      return std::nullopt;
  }
}

}  // namespace zelkra::query::exec
