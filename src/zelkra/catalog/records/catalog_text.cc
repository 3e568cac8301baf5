/*
 * Converts UUIDs, timestamps and 16-byte keys between their values and JSON strings. Each reader
 * peeks at the kind first, so a value that is not a string fails as a wrong type before it is
 * consumed. It then passes the text to a core parser and turns a parse failure into a reader
 * error, which adds the line and column. The writers format the value and emit one string.
 */
#include "zelkra/catalog/records/catalog_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/codec/base64.h"

namespace zelkra::catalog {

using core::JsonKind;

Uuid JsonUuid::read(JsonReader& r) {
  if (r.peek() != JsonKind::String) throw r.invalid_type("a formatted UUID string");
  std::string error;
  const std::optional<Uuid> uuid = Uuid::parse(r.read_string_view(), &error);
  if (!uuid) throw r.error_consumed("UUID parsing failed: " + error);
  return *uuid;
}

void JsonUuid::write(JsonWriter& w, const Uuid& v) { w.string(v.to_string()); }

UtcTimestamp JsonTimestamp::read(JsonReader& r) {
  if (r.peek() != JsonKind::String) {
    throw r.invalid_type("an RFC 3339 formatted date and time string");
  }
  try {
    return core::parse_rfc3339(r.read_string_view());
  } catch (const core::TimestampParseError& e) {
    throw r.error_consumed(e.what());
  }
}

void JsonTimestamp::write(JsonWriter& w, const UtcTimestamp& v) {
  w.string(core::format_rfc3339(v));
}

SstKey JsonKeyText::read(JsonReader& r) {
  if (r.peek() != JsonKind::String) throw r.invalid_type("a base64 string");
  std::string bytes;
  try {
    bytes = core::base64_decode(r.read_string_view());
  } catch (const core::Base64Error& e) {
    throw r.error_consumed(e.what());
  }
  // Must come before the copy, which would overrun the 16-byte array on longer input: 24
  // characters with a single `=` decode to 17 bytes.
  if (bytes.size() != 16) {
    throw r.error_consumed(fmt::format("expected 16 bytes, got {}", bytes.size()));
  }
  SstKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

void JsonKeyText::write(JsonWriter& w, const SstKey& v) {
  w.string(core::base64_encode(std::string_view(reinterpret_cast<const char*>(v.data()), 16)));
}

}  // namespace zelkra::catalog
