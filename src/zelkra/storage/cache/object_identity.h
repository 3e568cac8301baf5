// The vocabulary of safe range caching: the identity an immutable object is pinned under, the
// key of one cached range, and the checks that an authoritative ranged GET answered for
// exactly the pinned object. Pure computations; no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "zelkra/core/hash/blake3.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

// Version or ETag of the object, or its path alone (content-addressed objects, local stores).
class ObjectIdentity {
 public:
  enum class Kind : uint8_t { Version, ETag, ImmutablePath };

  static ObjectIdentity version(std::string v) { return {Kind::Version, std::move(v)}; }
  static ObjectIdentity etag(std::string e) { return {Kind::ETag, std::move(e)}; }
  static ObjectIdentity immutable_path() { return {Kind::ImmutablePath, {}}; }

  // A non-empty version, else a non-empty ETag; otherwise RangeCacheError::InvalidKey.
  static ObjectIdentity from_meta(const ObjectMeta& meta);

  Kind kind() const noexcept { return kind_; }
  const std::string& value() const noexcept { return value_; }

  // "version:{v}", "etag:{e}" or "immutable-path-v1"; an empty version or ETag is
  // RangeCacheError::InvalidKey.
  std::string cache_text() const;
  // A bounded ranged GET: if-match on the ETag, or the version, or no condition and the
  // immutable flag (GetOptions::immutable).
  GetOptions get_options(uint64_t start, uint64_t end) const;

  friend bool operator==(const ObjectIdentity&, const ObjectIdentity&) = default;

 private:
  ObjectIdentity(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::string value_;
};

struct RangeCacheKey {
  std::string path;
  std::string generation_pin;
  uint64_t start = 0;
  uint64_t end = 0;

  // Throws RangeCacheError::InvalidKey: empty path, empty pin, or start not below end.
  void validate() const;
};

// Length of every entry key text: "zr1:" + 64 hex + ":" + 16 hex + ":" + 16 hex.
inline constexpr uint64_t kRangeCacheEntryKeyBytes = 102;

// The entry key text of `key` under the cache namespace: "zr1:" followed by the BLAKE3 digest of
// (len ‖ "zelkra-immutable-range-v1", len ‖ namespace, len ‖ path, len ‖ pin, start, end), all
// integers u64 little-endian, then ":" start ":" end as 16 lower-case hex digits each.
std::string range_cache_entry_key(std::string_view cache_namespace, const RangeCacheKey& key);

// The part of the entry keys that one object's ranges share (namespace, path and pin), hashed
// once: entry_key(start, end) is range_cache_entry_key of the object's range [start, end),
// at the cost of the last block of the hash instead of the whole input.
class RangeCacheKeyPrefix {
 public:
  RangeCacheKeyPrefix(std::string_view cache_namespace, std::string_view path,
                      std::string_view generation_pin);

  std::string entry_key(uint64_t start, uint64_t end) const;

 private:
  core::Blake3Hasher hasher_;
};

// Checks, in order, that a GET answered for the requested location, the pinned size, the
// requested range and the pinned version or ETag. Throws RangeCacheError::ResponseValidation.
void validate_range_response(const GetResult& response, const std::string& location,
                             const ObjectIdentity& identity, uint64_t pinned_size, uint64_t start,
                             uint64_t end);

}  // namespace zelkra::storage
