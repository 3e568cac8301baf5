// Text forms of three catalog values: identifiers as UUID text, instants as RFC 3339 text and
// the 16-byte key bounds of tables as base64 text.
//
//   UUID       written 36 characters, lower case, hyphenated; read in the simple, hyphenated,
//              braced and URN forms, digits of either case
//   timestamp  written in UTC ending in "Z", a fraction of 3, 6 or 9 digits only when needed;
//              read from any RFC 3339 date-time with an offset, converted to UTC
//   key        standard base64 padded with "=" (24 characters); must decode to 16 bytes
#pragma once

#include <array>
#include <cstdint>

#include "zelkra/catalog/records/record_codec.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/value/civil_time.h"

namespace zelkra::catalog {

using core::UtcTimestamp;
using core::Uuid;

// 16 bytes compared as a big-endian unsigned 128-bit integer (the order of NodeId).
using SstKey = std::array<uint8_t, 16>;

struct JsonUuid {
  // Not a string: "invalid type: {}, expected a formatted UUID string"; a bad text:
  // "UUID parsing failed: " and the parser's description.
  static Uuid read(JsonReader& r);
  static void write(JsonWriter& w, const Uuid& v);
};

// `json_parse_opt_uuid`: null gives none.
using JsonOptUuid = Nullable<JsonUuid>;

struct JsonTimestamp {
  // Not a string: "invalid type: {}, expected an RFC 3339 formatted date and time string"; a
  // bad text: the timestamp parser's message.
  static UtcTimestamp read(JsonReader& r);
  static void write(JsonWriter& w, const UtcTimestamp& v);
};

struct JsonKeyText {
  // Not canonical base64: the decoder's message; another length: "expected 16 bytes, got {}".
  static SstKey read(JsonReader& r);
  static void write(JsonWriter& w, const SstKey& v);
};

}  // namespace zelkra::catalog
