/*
 * Converts property maps to flat byte strings and back. The encoders pass an appending lambda to
 * the header's part writers, the count first and then the entries in the map's key order. The
 * decoders walk the input with one LegacyReader, which holds the position, and check counts
 * against the remaining bytes before looping or reserving. A fault throws, so no partial map is
 * returned.
 */
#include "zelkra/storage/index/property/legacy_property_sidecar.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

constexpr size_t kIdBytes = kLegacyNodeIdBytes;

// A cursor over untrusted bytes; every read is bounded by what remains. Faults are thrown as
// the caller's decode error with a detail naming the field.
class LegacyReader {
 public:
  // Both arguments are kept as views, so the input bytes and the prefix must outlive the reader.
  LegacyReader(std::string_view bytes, const char* prefix) : bytes_(bytes), prefix_(prefix) {}

  uint64_t u64(const char* field) {
    // The subtraction cannot wrap: pos_ advances only after a check that the bytes are there.
    if (bytes_.size() - pos_ < 8) fail(fmt::format("truncated {} at byte {}", field, pos_));
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended where char is
      // signed. Bytes 02 01 followed by six zeros give 258.
      v |= uint64_t{static_cast<uint8_t>(bytes_[pos_ + i])} << (8 * i);
    }
    pos_ += 8;
    return v;
  }
  // `count` items of `width` bytes must fit in what remains (no multiplication overflow).
  void require(uint64_t count, uint64_t width, const char* field) {
    const uint64_t remaining = bytes_.size() - pos_;
    // With 40 bytes left and a width of 16 the quotient is 2, so a count of 3 is refused. The
    // width must not be zero.
    if (count > remaining / width) {
      fail(fmt::format("{} of {} x {} bytes exceeds the {} bytes left at byte {}", field, count,
                       width, remaining, pos_));
    }
  }
  std::string key() {
    const uint64_t length = u64("key length");
    require(length, 1, "key");
    std::string_view key = bytes_.substr(pos_, static_cast<size_t>(length));
    if (auto error = core::find_utf8_error(key)) {
      fail(fmt::format("key at byte {} is not UTF-8: {}", pos_, error->description()));
    }
    // The position moves after the UTF-8 check, so the error reports where the key starts.
    pos_ += static_cast<size_t>(length);
    return std::string(key);
  }
  core::NodeId id() {
    require(1, kIdBytes, "node id");
    core::NodeId id;
    std::memcpy(id.bytes.data(), bytes_.data() + pos_, kIdBytes);
    pos_ += kIdBytes;
    return id;
  }
  [[noreturn]] void fail(const std::string& detail) const {
    throw StorageError::invariant(std::string(prefix_) + detail);
  }

 private:
  std::string_view bytes_;
  const char* prefix_;
  size_t pos_ = 0;
};

// Every entry takes at least this many bytes, which bounds a plausible entry count.
constexpr uint64_t kMinEqualityEntry = 16;
// An empty key still takes its 8-byte length, and the id adds 16, so 24 in all.
constexpr uint64_t kMinUniqueEntry = 8 + kIdBytes;

}  // namespace

std::string encode_legacy_equality_sidecar(const LegacyEqualityMap& map) {
  std::string out;
  const auto append = [&out](std::string_view bytes) { out.append(bytes); };
  write_legacy_u64(append, map.size());
  for (const auto& [key, ids] : map) {
    write_legacy_equality_head(append, key, ids.size());
    for (const core::NodeId& id : ids) write_legacy_node_id(append, id);
  }
  return out;
}

std::string encode_legacy_unique_sidecar(const LegacyUniqueMap& map) {
  std::string out;
  const auto append = [&out](std::string_view bytes) { out.append(bytes); };
  write_legacy_u64(append, map.size());
  for (const auto& [key, id] : map) write_legacy_unique_entry(append, key, id);
  return out;
}

LegacyEqualityMap decode_legacy_equality_sidecar(std::string_view bytes) {
  LegacyReader reader(bytes, "equality-index bincode decode: ");
  const uint64_t entries = reader.u64("entry count");
  reader.require(entries, kMinEqualityEntry, "entries");
  LegacyEqualityMap map;
  for (uint64_t i = 0; i < entries; ++i) {
    std::string key = reader.key();
    const uint64_t postings = reader.u64("posting count");
    reader.require(postings, kIdBytes, "postings");
    std::vector<core::NodeId> ids;
    ids.reserve(static_cast<size_t>(postings));
    for (uint64_t p = 0; p < postings; ++p) ids.push_back(reader.id());
    // insert_or_assign lets a repeated key replace the earlier posting list; insert would keep the
    // first.
    map.insert_or_assign(std::move(key), std::move(ids));
  }
  return map;
}

LegacyUniqueMap decode_legacy_unique_sidecar(std::string_view bytes) {
  LegacyReader reader(bytes, "unique-index bincode decode: ");
  const uint64_t entries = reader.u64("entry count");
  reader.require(entries, kMinUniqueEntry, "entries");
  LegacyUniqueMap map;
  for (uint64_t i = 0; i < entries; ++i) {
    // The key is read in its own statement because both reads advance the reader, and argument
    // evaluation order is not fixed.
    std::string key = reader.key();
    map.insert_or_assign(std::move(key), reader.id());
  }
  return map;
}

}  // namespace zelkra::storage
