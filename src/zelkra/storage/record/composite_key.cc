/*
 * Turns a tuple of values into one byte string by appending a tagged, length-prefixed part per
 * value, so tuples can be compared as bytes. The length keeps neighbours apart: ("ab", "c") and
 * ("a", "bc") give different keys. The first value that has no part ends the call without a key,
 * while an empty tuple gives an empty key.
 */
#include "zelkra/storage/record/composite_key.h"

#include <bit>
#include <cstdint>
#include <string_view>

namespace zelkra::storage {

namespace {

void append_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

bool append_part(std::string& out, char tag, std::string_view payload) {
  // Checked before anything is appended, so a refusal leaves out unchanged and the cast to 32 bits
  // loses nothing.
  if (payload.size() >= (uint64_t{1} << 32)) return false;
  out.push_back(tag);
  const auto len = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(len >> (8 * i)));
  out.append(payload);
  return true;
}

bool append_number(std::string& out, double d) {
  // Only NaN differs from itself.
  if (d != d) return false;
  if (d == 0) d = 0.0;  // -0.0 and 0.0 are one key
  std::string payload;
  append_be(payload, std::bit_cast<uint64_t>(d), 8);
  return append_part(out, 'n', payload);
}

}  // namespace

std::optional<std::string> composite_key(std::span<const core::Value* const> values) {
  std::string key;
  for (const core::Value* value : values) {
    bool ok = false;
    std::string payload;
    switch (value->kind()) {
      case core::Value::Kind::Bool:
        // The zero byte needs its explicit length; as a plain literal it would become an empty
        // view.
        ok = append_part(key, 'b', *value->get_if<bool>() ? "\x01" : std::string_view("\0", 1));
        break;
      case core::Value::Kind::I64:
        // Beyond 2^53 distinct integers can share a key: 2^53 + 1 rounds to 2^53.
        ok = append_number(key, static_cast<double>(*value->get_if<int64_t>()));
        break;
      case core::Value::Kind::F64:
        ok = append_number(key, *value->get_if<double>());
        break;
      case core::Value::Kind::Str:
        ok = append_part(key, 's', *value->get_if<std::string>());
        break;
      case core::Value::Kind::Bytes: {
        const auto& bytes = *value->get_if<std::vector<uint8_t>>();
        ok = append_part(
            key, 'x', std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        break;
      }
      case core::Value::Kind::Date:
        append_be(payload, static_cast<uint32_t>(value->get_if<core::Date>()->days), 4);
        ok = append_part(key, 'd', payload);
        break;
      case core::Value::Kind::DateTime:
        append_be(payload, static_cast<uint64_t>(value->get_if<core::DateTime>()->micros), 8);
        ok = append_part(key, 't', payload);
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  return key;
}

}  // namespace zelkra::storage
