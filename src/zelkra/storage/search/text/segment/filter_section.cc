/*
 * Converts between a (property, value) pair and its textual sort key, and holds the byte-level
 * primitives of filter postings: the sparse varint and the dense bitmap bit. A key is a fixed
 * prefix followed by the lowercase hexadecimal of the encoded pair. Both decoders accept just one
 * spelling of each key or number, and bad input is reported as an invariant StorageError.
 */
#include "zelkra/storage/search/text/segment/filter_section.h"

#include <fmt/format.h>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/postings_region_writer.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kSortKeyName = "text v4 filter sort key";

[[noreturn]] void key_fail(std::string message) {
  throw StorageError::invariant(std::move(message));
}

// Uppercase digits give -1 too, so a key has one accepted spelling.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string filter_sort_key(std::string_view property, const search::FilterValue& value) {
  const uint64_t name = property.size();
  const uint64_t encoded = search::wire::filter_value_size(value);
  // The name is tested first so that the subtraction cannot wrap below zero; the second test then
  // keeps the sum in the third small.
  if (name > kFilterSortKeyRawMax || encoded > kFilterSortKeyRawMax - name ||
      8 + name + encoded > kFilterSortKeyRawMax) {
    key_fail(fmt::format("{} encode failed: the size limit has been reached", kSortKeyName));
  }
  core::BinaryWriter w;
  w.reserve(8 + name + encoded);
  w.string(property);
  search::wire::write_filter_value(w, value);
  const std::string& raw = w.data();
  if (raw.empty() || raw.size() > kFilterSortKeyRawMax) {
    key_fail(fmt::format("{} exceeds its wire limit", kSortKeyName));
  }
  std::string key(kFilterKeyPrefix);
  key.reserve(kFilterKeyPrefix.size() + 2 * raw.size());
  for (const char c : raw) {
    // Without the cast a byte from 0x80 up could be negative where char is signed, and so would be
    // the table index.
    const auto b = static_cast<uint8_t>(c);
    key.push_back(kHexDigits[b >> 4]);
    key.push_back(kHexDigits[b & 0xF]);
  }
  return key;
}

DecodedFilterKey decode_filter_sort_key(std::string_view key) {
  if (key.size() < kFilterKeyPrefix.size() ||
      key.substr(0, kFilterKeyPrefix.size()) != kFilterKeyPrefix) {
    key_fail("text v4 filter sort key prefix is invalid");
  }
  // The parity is that of the whole key, so it covers the read of hex[i + 1] below as long as the
  // prefix has an even length.
  if (key.size() % 2 != 0) key_fail("text v4 filter sort key has odd hexadecimal length");
  const std::string_view hex = key.substr(kFilterKeyPrefix.size());
  if (hex.empty()) key_fail(fmt::format("{} length is invalid", kSortKeyName));
  std::string raw;
  raw.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) key_fail("text v4 filter sort key is not lowercase hexadecimal");
    raw.push_back(static_cast<char>(high << 4 | low));
  }
  if (raw.size() > kFilterSortKeyRawMax)
    key_fail(fmt::format("{} length is invalid", kSortKeyName));
  DecodedFilterKey out;
  try {
    core::BinaryReader r(raw);
    out.property = std::string(r.string());
    out.value = search::wire::read_filter_value(r);
    r.expect_end();
  } catch (const core::BinaryDecodeError& e) {
    key_fail(fmt::format("{} decode failed: {}", kSortKeyName, e.what()));
  }
  // Encoding the result again and comparing it with the input refuses any key that decodes but was
  // not written in the encoder's form.
  if (out.property.empty() || filter_sort_key(out.property, out.value) != key) {
    key_fail("text v4 filter sort key is not canonical");
  }
  return out;
}

// Advances position past the varint it reads: f1 03 gives 113 + 3 * 128 = 497.
uint64_t read_sparse_varint(std::string_view bytes, size_t& position) {
  if (position >= bytes.size()) key_fail("text v4 sparse varint is truncated");
  uint8_t b = static_cast<uint8_t>(bytes[position++]);
  uint64_t value = b & 0x7F;
  if (b < 0x80) return value;
  for (int shift = 7; shift <= 63; shift += 7) {
    if (position >= bytes.size()) key_fail("text v4 sparse varint is truncated");
    b = static_cast<uint8_t>(bytes[position++]);
    const uint64_t payload = b & 0x7F;
    // The tenth byte is shifted by 63, which leaves room for a single bit.
    if (shift == 63 && payload > 1) key_fail("text v4 sparse varint overflows");
    value |= payload << shift;
    if (b < 0x80) {
      // A last byte without payload is padding: 80 00 would be a second spelling of 0.
      if (payload == 0) key_fail("text v4 sparse varint is not canonical");
      return value;
    }
  }
  key_fail("text v4 sparse varint is too long");
}

// Writes seven bits at a time, lowest first: 300 becomes ac 02. Zero still takes one byte.
void append_sparse_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void set_filter_ordinal_bit(std::string& bitmap, uint64_t ordinal, uint64_t document_count) {
  // The bitmap may be padded beyond the last document, so the ordinal is held to the document
  // count as well as to the bitmap's size. Ordinal 10 sets bit 2 of byte 1; setting it again
  // changes nothing, so repeats go unnoticed here.
  if (ordinal >= document_count) key_fail("text v4 filter ordinal leaves document table");
  if (ordinal / 8 >= bitmap.size()) key_fail("text v4 filter ordinal leaves bitmap");
  bitmap[ordinal / 8] =
      static_cast<char>(static_cast<uint8_t>(bitmap[ordinal / 8]) | (1u << (ordinal % 8)));
}

}  // namespace zelkra::storage::text_v4
