/*
 * Converts edge-point values between stored bytes and entries, and reads numeric limits from the
 * environment. A value is a magic, LSN, flag byte, payload length and CRC, then the payload.
 * Decoding checks all of these before it builds an entry, and parse turns a StorageError from it
 * into an empty result.
 */
#include "zelkra/storage/sst/edges/edge_point_entry.h"

#include <fmt/format.h>

#include <cstring>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {

void EdgePointEntry::encode(std::string& out) const {
  encode_edge_point(lsn, tombstone, payload, out);
}

void encode_edge_point(uint64_t lsn, bool tombstone, std::string_view payload, std::string& out) {
  const size_t start = out.size();
  out.append(kEdgePointMagic.data(), kEdgePointMagic.size());
  append_le(out, lsn, 8);
  out.push_back(tombstone ? '\1' : '\0');
  append_le(out, payload.size(), 4);
  // The CRC covers the 13 bytes after the 4-byte magic (LSN 8, flags 1, length 4) and then the
  // payload. Counting from `start` keeps this right when `out` already holds other data.
  uint32_t crc = core::crc32(std::string_view(out).substr(start + 4, 13));
  crc = core::crc32_update(crc, payload);
  append_le(out, crc, 4);
  out.append(payload);
}

EdgePointEntry EdgePointEntry::decode(std::string_view value) {
  using core::StorageError;
  if (value.size() < kEdgePointHeaderSize ||
      std::memcmp(value.data(), kEdgePointMagic.data(), kEdgePointMagic.size()) != 0) {
    throw StorageError::invariant("invalid edge-point value header");
  }
  const uint8_t flags = static_cast<uint8_t>(value[12]);
  if (flags > 1) {
    throw StorageError::invariant(
        fmt::format("edge-point value has unknown flags 0x{:02x}", flags));
  }
  const uint64_t payload_len = load_le(value, 13, 4);
  // The size check above keeps this subtraction from wrapping. Requiring equality refuses both a
  // truncated payload and trailing bytes.
  if (payload_len != value.size() - kEdgePointHeaderSize) {
    throw StorageError::invariant("edge-point property payload length mismatch");
  }
  const std::string_view payload = value.substr(kEdgePointHeaderSize);
  const uint32_t crc = core::crc32_update(core::crc32(value.substr(4, 13)), payload);
  if (crc != load_le(value, 17, 4)) {
    throw StorageError::invariant("edge-point value checksum mismatch");
  }
  // The encoder does not check this rule, so a writer must pass an empty payload with a tombstone
  // or the value will not decode.
  if (flags == 1 && !payload.empty()) {
    throw StorageError::invariant("edge-point tombstone carries a property payload");
  }
  return EdgePointEntry{load_le(value, 4, 8), flags == 1, std::string(payload)};
}

std::optional<EdgePointEntry> EdgePointEntry::parse(std::string_view value) {
  try {
    return decode(value);
  } catch (const core::StorageError&) {
    return std::nullopt;  // the caller asked only whether the value is well formed
  }
}

// Unset, empty, malformed and overflowing text all give 0, the same as a literal "0". One leading
// plus is accepted, so "+12" gives 12, while "-1" and " 5" give 0.
uint64_t edge_point_limit(const core::EnvLookup& env, const char* name) {
  const std::optional<std::string> text = env(name);
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since the wrapped result could look valid. With value
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers
    // the bound to 1844674407370955160 and returns 0.
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

core::PropertyMap edge_point_properties_from_json(std::string_view payload) {
  return core::value_json::properties_from_json(payload);
}

core::StorageError edge_point_properties_error(const core::JsonError& error) {
  return core::StorageError::invariant(
      fmt::format("edge-point properties decode: {}", error.what()));
}

}  // namespace zelkra::storage::sst::edges
