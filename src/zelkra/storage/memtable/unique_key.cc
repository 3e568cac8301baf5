/*
 * Encodes property values as byte strings that serve as unique constraint keys. Each value becomes
 * a tagged part, parts are appended in order to one key, and a single value that can form no part
 * leaves the whole key absent. Keys built from a row and from a list of values agree only if both
 * use the same order, which the named form fixes by sorting on the property name.
 */
#include "zelkra/storage/memtable/unique_key.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zelkra::storage {

std::optional<UniqueKeyPart> UniqueKeyPart::from_value(const core::Value& value) {
  using Kind = core::Value::Kind;
  switch (value.kind()) {
    case Kind::Str:
      return UniqueKeyPart(Tag::Str, 0, *value.get_if<std::string>());
    case Kind::I64:
      return UniqueKeyPart(Tag::Int, static_cast<uint64_t>(*value.get_if<int64_t>()), {});
    case Kind::Bool:
      return UniqueKeyPart(Tag::Bool, *value.get_if<bool>() ? 1 : 0, {});
    case Kind::F64: {
      const double x = *value.get_if<double>();
      if (std::isnan(x)) return std::nullopt;
      // 0.0 and -0.0 are equal but differ in the sign bit, so both are stored as 0. NaN is refused
      // above because it equals nothing, itself included.
      return UniqueKeyPart(Tag::Float, x == 0 ? 0 : std::bit_cast<uint64_t>(x), {});
    }
    case Kind::Bytes: {
      const auto& bytes = *value.get_if<std::vector<uint8_t>>();
      return UniqueKeyPart(Tag::Bytes, 0, std::string(bytes.begin(), bytes.end()));
    }
    case Kind::Date:
      return UniqueKeyPart(Tag::Date, static_cast<uint32_t>(value.get_if<core::Date>()->days), {});
    case Kind::DateTime:
      return UniqueKeyPart(Tag::DateTime,
                           static_cast<uint64_t>(value.get_if<core::DateTime>()->micros), {});
    case Kind::Null:
    case Kind::Vec:
    case Kind::VecI8:
    case Kind::List:
    case Kind::Map:
      return std::nullopt;
  }
  return std::nullopt;
}

void UniqueKey::append(const UniqueKeyPart& part) {
  // The tag keeps equal words of different types apart: integer 1 and true both carry the word 1.
  bytes.push_back(static_cast<char>(part.tag_));
  if (part.tag_ == UniqueKeyPart::Tag::Str || part.tag_ == UniqueKeyPart::Tag::Bytes) {
    // Without the length, text containing a tag byte could pass for the start of the next part,
    // and two different tuples could give the same bytes.
    const auto length = static_cast<uint32_t>(part.bytes_.size());
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    bytes.append(part.bytes_);
  } else {
    bytes.append(reinterpret_cast<const char*>(&part.word_), sizeof part.word_);
  }
}

std::optional<UniqueKey> UniqueKey::from_properties(std::span<const std::string> names,
                                                    const core::PropertyMap& properties) {
  UniqueKey key;
  for (const std::string& name : names) {
    const auto it = properties.find(name);
    // A missing property acts like a Null: the row has no key at all, even if its other properties
    // are set.
    if (it == properties.end()) return std::nullopt;
    auto part = UniqueKeyPart::from_value(it->second);
    if (!part) return std::nullopt;
    key.append(*part);
  }
  return key;
}

std::optional<UniqueKey> unique_tuple_key(std::span<const core::Value* const> values) {
  UniqueKey key;
  for (const core::Value* value : values) {
    auto part = UniqueKeyPart::from_value(*value);
    if (!part) return std::nullopt;
    key.append(*part);
  }
  return key;
}

std::optional<NamedUniqueKey> named_unique_key(
    std::span<const std::pair<std::string, const core::Value*>> pairs) {
  if (pairs.empty()) return std::nullopt;
  std::vector<std::pair<std::string, const core::Value*>> sorted(pairs.begin(), pairs.end());
  // The pairs (y, b), (x, a) and (x, a), (y, b) both become names x, y with values a, b, so either
  // order gives the same constraint and key.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  std::vector<const core::Value*> values;
  for (auto& [name, value] : sorted) {
    names.push_back(std::move(name));
    values.push_back(value);
  }
  std::optional<UniqueKey> key = unique_tuple_key(values);
  if (!key) return std::nullopt;
  return NamedUniqueKey{std::move(names), std::move(*key)};
}

}  // namespace zelkra::storage
