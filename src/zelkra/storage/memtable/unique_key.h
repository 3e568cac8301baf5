// The exact keys of unique constraints. Unlike Value::index_key these lose nothing: a key
// holds each value itself, so two keys are equal only when their values are.
//
//   tag  part      payload
//   0    Str       the UTF-8 bytes
//   1    Int       signed 64-bit integer
//   2    Bool      0 or 1
//   3    Float     the IEEE bits; never NaN; both zeros as +0.0
//   4    Bytes     the bytes
//   5    Date      signed 32-bit days since 1970-01-01
//   6    DateTime  signed 64-bit microseconds since the epoch, UTC
//
// Hence Int 1 and Float 1.0 differ, a Str and a Bytes of the same content differ, and -0.0
// equals 0.0. Null, vectors, lists and maps give no part: they are never unique keys, so a
// node whose constrained property is one of them claims nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/ids/keyed_hash.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage {

class UniqueKeyPart {
 public:
  friend struct UniqueKey;

  enum class Tag : uint8_t { Str, Int, Bool, Float, Bytes, Date, DateTime };

  static std::optional<UniqueKeyPart> from_value(const core::Value& value);

  Tag tag() const noexcept { return tag_; }
  friend bool operator==(const UniqueKeyPart&, const UniqueKeyPart&) = default;
  friend void hash_append(core::SipHasher& h, const UniqueKeyPart& part) {
    core::hash_append(h, uint64_t{static_cast<uint8_t>(part.tag_)});
    core::hash_append(h, part.word_);
    core::hash_append(h, part.bytes_);
  }

 private:
  UniqueKeyPart(Tag tag, uint64_t word, std::string bytes)
      : tag_(tag), word_(word), bytes_(std::move(bytes)) {}

  Tag tag_;
  uint64_t word_ = 0;  // Int, Bool, Float, Date and DateTime, as their bit patterns
  std::string bytes_;  // Str and Bytes
};

// One part per constrained property, in the order of the constraint's name list.
// The parts one after another in a single string, each as its tag byte then, for Str and Bytes,
// a 32-bit length and the bytes, else the 8-byte word: distinct part lists give distinct
// strings. A key of one number or of a short text fits in the string's own buffer, so the
// index's entries allocate nothing beside their hash nodes.
struct UniqueKey {
  std::string bytes;

  void append(const UniqueKeyPart& part);

  // None when a name is absent from `properties` or its value gives no part; an empty name
  // list gives the empty key.
  static std::optional<UniqueKey> from_properties(std::span<const std::string> names,
                                                  const core::PropertyMap& properties);

  friend bool operator==(const UniqueKey&, const UniqueKey&) = default;
  friend void hash_append(core::SipHasher& h, const UniqueKey& key) {
    core::hash_append(h, key.bytes);
  }
};

// One part per value in order; none when a value gives no part.
std::optional<UniqueKey> unique_tuple_key(std::span<const core::Value* const> values);

// A probe's (name, value) pairs as a constraint sees them: names sorted (stably) and the key
// of the values in that order.
struct NamedUniqueKey {
  std::vector<std::string> names;
  UniqueKey key;
};

// None for no pairs (a constraint on no property would make every node a holder of the empty
// key) or when a value gives no key part.
std::optional<NamedUniqueKey> named_unique_key(
    std::span<const std::pair<std::string, const core::Value*>> pairs);

// A constraint: a label (empty: every node) and its property names, compared in order.
struct ConstraintKey {
  std::string label;
  std::vector<std::string> names;

  friend bool operator==(const ConstraintKey&, const ConstraintKey&) = default;
  friend void hash_append(core::SipHasher& h, const ConstraintKey& key) {
    core::hash_append(h, key.label);
    core::hash_append(h, key.names);
  }
};

}  // namespace zelkra::storage
