// Value::index_key: the order-preserving text key of a property value, shared by the memtable
// claimant map, the property lookups and the equality side-car indexes, so that a key computed
// in one place finds the same value in every other.
//
//   kind      key
//   Bool      "b:0" | "b:1"
//   I64, F64  "n:" + 16 hex digits of the order-preserving bits of the value as a double
//             (an integer is rounded to the nearest double, ties to even; -0.0 is 0.0; NaN: none)
//   Str       the UTF-8 bytes, no prefix
//   Bytes     "x:" + two hex digits per byte
//   Date      "d:" + 8 hex digits of the day number with its sign bit flipped
//   DateTime  "t:" + 16 hex digits of the microsecond count with its sign bit flipped
//   others    none
//
// Order-preserving bits of a double with IEEE bits b: ~b when the sign bit is set, else b with
// the sign bit set. Within one kind, keys compare as byte strings in the order of the values.
// These keys are stored in side-car indexes: never change their meaning.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "zelkra/core/value/value.h"

namespace zelkra::core {
namespace {

constexpr uint64_t kSign64 = uint64_t{1} << 63;

uint64_t order_preserving_bits(uint64_t bits) { return (bits & kSign64) ? ~bits : bits | kSign64; }

std::string number_key(uint64_t ordered) { return fmt::format("n:{:016x}", ordered); }

// An integer equals a double when the integer, rounded to the nearest double, is that double:
// the comparison of the query language, so 2^53 + 1 equals 2^53 as a float. Exactly the pairs
// whose index keys agree.
bool integer_equals_float(int64_t i, double f) { return static_cast<double>(i) == f; }

}  // namespace

std::optional<std::string> Value::index_key() const {
  switch (kind()) {
    case Kind::Bool:
      return std::string(std::get<bool>(data_) ? "b:1" : "b:0");
    case Kind::I64: {
      const int64_t i = std::get<int64_t>(data_);
      const uint64_t bits = std::bit_cast<uint64_t>(static_cast<double>(i));
      return number_key(i < 0 ? ~bits : bits | kSign64);
    }
    case Kind::F64: {
      const double x = std::get<double>(data_);
      if (std::isnan(x)) return std::nullopt;
      return number_key(order_preserving_bits(x == 0 ? 0 : std::bit_cast<uint64_t>(x)));
    }
    case Kind::Str:
      return std::get<std::string>(data_);
    case Kind::Bytes: {
      const auto& bytes = std::get<std::vector<uint8_t>>(data_);
      std::string key = "x:";
      key.reserve(2 + 2 * bytes.size());
      for (uint8_t b : bytes) fmt::format_to(std::back_inserter(key), "{:02x}", b);
      return key;
    }
    case Kind::Date:
      return fmt::format("d:{:08x}",
                         static_cast<uint32_t>(std::get<Date>(data_).days) ^ (uint32_t{1} << 31));
    case Kind::DateTime:
      return fmt::format("t:{:016x}",
                         static_cast<uint64_t>(std::get<DateTime>(data_).micros) ^ kSign64);
    case Kind::Null:
    case Kind::Vec:
    case Kind::VecI8:
    case Kind::List:
    case Kind::Map:
      return std::nullopt;
  }
  return std::nullopt;
}

bool Value::index_equals(const Value& other) const {
  const Kind a = kind();
  const Kind b = other.kind();
  if (a == Kind::I64 && b == Kind::F64)
    return integer_equals_float(std::get<int64_t>(data_), std::get<double>(other.data_));
  if (a == Kind::F64 && b == Kind::I64)
    return integer_equals_float(std::get<int64_t>(other.data_), std::get<double>(data_));
  if (a != b) return false;
  switch (a) {
    case Kind::Bool:
      return std::get<bool>(data_) == std::get<bool>(other.data_);
    case Kind::I64:
      return std::get<int64_t>(data_) == std::get<int64_t>(other.data_);
    case Kind::F64:  // -0.0 equals 0.0; NaN equals nothing
      return std::get<double>(data_) == std::get<double>(other.data_);
    case Kind::Str:
      return std::get<std::string>(data_) == std::get<std::string>(other.data_);
    case Kind::Bytes:
      return std::get<std::vector<uint8_t>>(data_) == std::get<std::vector<uint8_t>>(other.data_);
    case Kind::Date:
      return std::get<Date>(data_).days == std::get<Date>(other.data_).days;
    case Kind::DateTime:
      return std::get<DateTime>(data_).micros == std::get<DateTime>(other.data_).micros;
    case Kind::Null:
    case Kind::Vec:
    case Kind::VecI8:
    case Kind::List:
    case Kind::Map:
      return false;
  }
  return false;
}

}  // namespace zelkra::core
