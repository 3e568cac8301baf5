// RuntimeValue::group_key and the row identity of distinct_rows.
//
//   Null "Z;"   Bool "B1"/"B0"   Integer "I{};"   Float "F{bits:016x};" (-0.0 as 0.0)
//   String "S{bytes}:{text}"   List "L{n}:{items}"   Map "M{n}:" then "{len}={key}{value}"
//   Node "N{uuid};"   Rel "R{len}:{type}{src}>{dst};"   Date "D{};"   DateTime "T{};"
//   Bytes "Y{n}:{hex}"   Vector "V{n}:{bits:08x}..."   Vector8 "W{scale:08x}:{n}:{hex}"
//   Path "P{n}:{items}"
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec {
namespace {

using Kind = RuntimeValue::Kind;

// Writes the item count and then the items with no separator between them. That is unambiguous
// because each item's own key shows where it ends, by a fixed width, a length prefix or a closing
// semicolon.
void append_items(std::string& out, char tag, const RuntimeValue::List& items) {
  fmt::format_to(std::back_inserter(out), "{}{}:", tag, items.size());
  for (const RuntimeValue& item : items) RuntimeValue::group_key(out, item);
}

// Decimal digits and zero-padded lower-case hex written straight into the key: the key of
// every grouped row is built, and a format string parsed per call costs more than the value.
void append_decimal(std::string& out, int64_t value) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars always fits in 24
  // and its error code needs no check.
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void append_hex16(std::string& out, uint64_t bits) {
  constexpr const char* kHex = "0123456789abcdef";
  std::array<char, 16> digits;
  // Fills from the last digit backwards, taking the lowest four bits each time. Testing i before
  // the decrement lets the unsigned index stop after 0 instead of wrapping.
  for (size_t i = digits.size(); i-- > 0; bits >>= 4) digits[i] = kHex[bits & 15];
  out.append(digits.data(), digits.size());
}

template <typename To, typename From>
To bits_of(From value) {
  // Copying the bytes reads the representation without breaking aliasing rules; the assertion
  // guarantees that memcpy stays inside both objects.
  static_assert(sizeof(To) == sizeof(From));
  To bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

// Appends to out without clearing it, which lets lists, maps and paths recurse into the same
// string. A new kind needs its own leading letter and an ending that can be recognised, or keys of
// nested values could run together.
void RuntimeValue::group_key(std::string& out, const RuntimeValue& value) {
  auto sink = std::back_inserter(out);
  switch (value.kind()) {
    case Kind::Null:
      out += "Z;";
      return;
    case Kind::Bool:
      // Both forms are exactly two characters long, so no terminator is needed.
      out += *value.get_if<bool>() ? "B1" : "B0";
      return;
    case Kind::Integer:
      out += 'I';
      append_decimal(out, *value.get_if<int64_t>());
      out += ';';
      return;
    case Kind::Float: {
      const double d = *value.get_if<double>();
      out += 'F';
      // The comparison with 0 is also true for -0.0, so both zeros share a key. NaN keeps its
      // bits, so NaNs with identical bits group together although they compare unequal. Integer 1
      // and float 1.0 stay apart through their tags.
      append_hex16(out, d == 0 ? uint64_t{0} : bits_of<uint64_t>(d));
      out += ';';
      return;
    }
    case Kind::String: {
      const std::string& s = *value.get_if<std::string>();
      out += 'S';
      // The length counts bytes, not characters: "é" in UTF-8 gives S2. It lets the text hold
      // semicolons or colons without being mistaken for key structure.
      append_decimal(out, static_cast<int64_t>(s.size()));
      out += ':';
      out += s;
      return;
    }
    case Kind::List:
      append_items(out, 'L', *value.get_if<List>());
      return;
    case Kind::Map: {
      const Map& map = *value.get_if<Map>();
      fmt::format_to(sink, "M{}:", map.size());
      // Entries are visited in name order, so equal maps give equal keys however they were filled.
      for (const auto& [key, item] : map) {
        fmt::format_to(std::back_inserter(out), "{}=", key.size());
        out += key;
        group_key(out, item);
      }
      return;
    }
    case Kind::Node:
      // Only the id counts: two snapshots of a node with different labels or properties get the
      // same key.
      fmt::format_to(sink, "N{};", value.as_node()->id.to_string());
      return;
    case Kind::Rel: {
      const RelValue& r = *value.as_rel();
      // Identity is the type and both ends; properties are left out, so two relationships of one
      // type between the same nodes in the same direction share a key.
      fmt::format_to(sink, "R{}:{}{}>{};", r.edge_type.size(), r.edge_type, r.src.to_string(),
                     r.dst.to_string());
      return;
    }
    case Kind::Date:
      out += 'D';
      append_decimal(out, value.get_if<core::Date>()->days);
      out += ';';
      return;
    case Kind::DateTime:
      out += 'T';
      append_decimal(out, value.get_if<core::DateTime>()->micros);
      out += ';';
      return;
    case Kind::Bytes: {
      const auto& bytes = *value.get_if<std::vector<uint8_t>>();
      fmt::format_to(sink, "Y{}:", bytes.size());
      for (uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
      return;
    }
    case Kind::Vector: {
      const auto& v = *value.get_if<std::vector<float>>();
      fmt::format_to(sink, "V{}:", v.size());
      // Unlike the scalar Float case, the sign of zero is kept here: -0.0F is written as 80000000.
      for (float f : v) fmt::format_to(std::back_inserter(out), "{:08x}", bits_of<uint32_t>(f));
      return;
    }
    case Kind::Vector8: {
      const core::VecI8& q = *value.get_if<core::VecI8>();
      fmt::format_to(sink, "W{:08x}:{}:", bits_of<uint32_t>(q.scale), q.codes.size());
      for (int8_t c : q.codes) {
        // The cast makes a negative code print as its two-digit byte, -1 as ff; a signed value
        // would be printed with a minus sign.
        fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<uint8_t>(c));
      }
      return;
    }
    case Kind::Path:
      append_items(out, 'P', value.get_if<Path>()->elements);
      return;
  }
}

}  // namespace zelkra::query::exec
