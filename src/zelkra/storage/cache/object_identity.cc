/*
 * Pins an object to an identity, derives cache entry keys and checks that a ranged response
 * belongs to the pinned object. The identity taken from an object's metadata supplies both the
 * text for a cache key and the condition for a ranged GET, and the response is then compared with
 * that same identity. Entry keys hash length-prefixed fields in a fixed order; the part shared by
 * one object's ranges is hashed once and copied for each range. Bad input and mismatches are
 * thrown as RangeCacheError.
 */
#include "zelkra/storage/cache/object_identity.h"

#include <fmt/format.h>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/core/hash/blake3.h"
#include "zelkra/storage/cache/range_cache_error.h"

namespace zelkra::storage {
namespace {

// Shifting instead of copying memory gives little-endian bytes on any host: 4096 becomes 00 10
// followed by six zero bytes. Changing this changes each key and orphans the entries already on
// disk.
void append_u64(core::Blake3Hasher& hasher, uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  hasher.update(std::string_view(bytes, 8));
}

// The length in front keeps neighbouring fields apart. Without it, path "ns/a" with pin "etag:1"
// would hash like path "ns/ae" with pin "tag:1".
void append_text(core::Blake3Hasher& hasher, std::string_view text) {
  append_u64(hasher, text.size());
  hasher.update(text);
}

// Some("value") or None, as the response checks print optional values.
std::string debug_option_text(const std::optional<std::string>& value) {
  // A missing value prints as None and an empty one as Some(""), so an error message tells the two
  // apart.
  return value ? fmt::format("Some({})", core::debug_quote(*value)) : "None";
}

}  // namespace

// An empty version or ETag counts as absent. There is no fallback to ImmutablePath, because a path
// alone pins the content only if the caller knows that it is content-addressed.
ObjectIdentity ObjectIdentity::from_meta(const ObjectMeta& meta) {
  if (meta.version && !meta.version->empty()) return version(*meta.version);
  if (meta.etag && !meta.etag->empty()) return etag(*meta.etag);
  throw RangeCacheError::invalid_key(fmt::format(
      "object {} has neither version nor ETag; use ImmutablePath only for a content-addressed "
      "path",
      meta.location.text()));
}

// The prefix keeps a version and an ETag with the same text from sharing a pin. The factories
// accept empty values, so emptiness is caught here, before such a value can become part of a key.
std::string ObjectIdentity::cache_text() const {
  switch (kind_) {
    case Kind::Version:
      if (value_.empty()) throw RangeCacheError::invalid_key("object version must not be empty");
      return "version:" + value_;
    case Kind::ETag:
      if (value_.empty()) throw RangeCacheError::invalid_key("object ETag must not be empty");
      return "etag:" + value_;
    case Kind::ImmutablePath:
      return "immutable-path-v1";
  }
  return {};
}

// At most one condition is set. An ImmutablePath identity has no value to send, so it sets the
// immutable flag instead.
GetOptions ObjectIdentity::get_options(uint64_t start, uint64_t end) const {
  GetOptions options;
  options.range = ByteRange{start, end};
  if (kind_ == Kind::ETag) options.if_match = value_;
  if (kind_ == Kind::Version) options.version = value_;
  options.immutable = kind_ == Kind::ImmutablePath;
  return options;
}

// The first failing check decides the message. Equal bounds such as 5..5 are rejected along with
// reversed ones.
void RangeCacheKey::validate() const {
  if (path.empty()) throw RangeCacheError::invalid_key("object path must not be empty");
  if (generation_pin.empty())
    throw RangeCacheError::invalid_key("generation pin must not be empty");
  if (start >= end)
    throw RangeCacheError::invalid_key(
        fmt::format("range must be non-empty and ordered, got {}..{}", start, end));
}

RangeCacheKeyPrefix::RangeCacheKeyPrefix(std::string_view cache_namespace, std::string_view path,
                                         std::string_view generation_pin) {
  // The tag goes through the same length-prefixed path as the other fields. The hasher is left
  // unfinalized after the pin, so that each range can continue from this state.
  append_text(hasher_, "zelkra-immutable-range-v1");
  append_text(hasher_, cache_namespace);
  append_text(hasher_, path);
  append_text(hasher_, generation_pin);
}

std::string RangeCacheKeyPrefix::entry_key(uint64_t start, uint64_t end) const {
  static constexpr char kHex[] = "0123456789abcdef";
  // Working on a copy leaves the shared state untouched, so one prefix can serve many ranges and
  // this method can be const.
  core::Blake3Hasher hasher = hasher_;
  append_u64(hasher, start);
  append_u64(hasher, end);
  const core::Blake3Digest digest = hasher.finalize();
  // Filling with ':' places the separators in advance, at offsets 3, 68 and 85; the writes below
  // step over them.
  std::string text(kRangeCacheEntryKeyBytes, ':');
  char* out = text.data();
  out[0] = 'z';
  out[1] = 'r';
  out[2] = '1';
  out += 4;
  for (const uint8_t b : digest) {
    *out++ = kHex[b >> 4];
    *out++ = kHex[b & 15];
  }
  // Sixteen digits each, highest first, so 4096 is written as 0000000000001000.
  for (const uint64_t v : {start, end}) {
    ++out;  // the ':' already in place
    for (int shift = 60; shift >= 0; shift -= 4) *out++ = kHex[(v >> shift) & 15];
  }
  return text;
}

// Hashes the whole input on each call; for many ranges of one object, keep a RangeCacheKeyPrefix
// instead. The key is not validated here.
std::string range_cache_entry_key(std::string_view cache_namespace, const RangeCacheKey& key) {
  return RangeCacheKeyPrefix(cache_namespace, key.path, key.generation_pin)
      .entry_key(key.start, key.end);
}

void validate_range_response(const GetResult& response, const std::string& location,
                             const ObjectIdentity& identity, uint64_t pinned_size, uint64_t start,
                             uint64_t end) {
  // Always throws, so a failed check ends the function and only the first mismatch is reported.
  auto fail = [](std::string message) {
    throw RangeCacheError::response_validation(std::move(message));
  };
  if (response.meta.location.text() != location)
    fail(fmt::format("authoritative range response location {} != requested {}",
                     response.meta.location.text(), location));
  if (response.meta.size != pinned_size)
    fail(fmt::format("authoritative range response object size {} != pinned {} for {}",
                     response.meta.size, pinned_size, location));
  if (response.range.start != start || response.range.end != end)
    fail(fmt::format("authoritative range response {}..{} != requested {}..{} for {}",
                     response.range.start, response.range.end, start, end, location));
  // An empty optional never equals a string, so a response that omits the version is rejected like
  // one with a different version. The ETag check below works the same way, and an ImmutablePath
  // identity skips both.
  if (identity.kind() == ObjectIdentity::Kind::Version && response.meta.version != identity.value())
    fail(fmt::format("authoritative range response version {} != pinned {} for {}",
                     debug_option_text(response.meta.version), core::debug_quote(identity.value()),
                     location));
  if (identity.kind() == ObjectIdentity::Kind::ETag && response.meta.etag != identity.value())
    fail(fmt::format("authoritative range response ETag {} != pinned {} for {}",
                     debug_option_text(response.meta.etag), core::debug_quote(identity.value()),
                     location));
}

}  // namespace zelkra::storage
