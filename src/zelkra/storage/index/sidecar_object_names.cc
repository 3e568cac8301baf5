/*
 * Builds the object names of side-car files from an id, a scope and a property or tag, and
 * recognises such a name in a descriptor's path. Scope, property and tag each pass through
 * object_name_segment, which escapes them and swaps an overlong one for a prefix and a hash.
 * Writing and recognising share unique_sidecar_name, so a change to its format also changes which
 * existing paths match.
 */
#include "zelkra/storage/index/sidecar_object_names.h"

#include <fmt/format.h>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/object_store/object_path.h"

namespace zelkra::storage {

namespace {

// Limits the readable prefix only; the "%h" and the 16 hash digits come on top of it.
constexpr size_t kHashedPrefixMaxEncodedBytes = 76;

// Escaping "%" as well as "/" keeps different names apart: "a/b" gives "a%2Fb", while a name that
// is literally "a%2Fb" gives "a%252Fb".
std::string escape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '/') {
      out += "%2F";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

size_t encoded_size(std::string_view segment) { return ObjectPath::encode_part(segment).size(); }

// The longest prefix of `name` made of whole UTF-8 characters whose escaped, encoded form fits
// `budget` bytes. A byte that does not start a character counts as one.
std::string escaped_prefix(std::string_view name, size_t budget) {
  std::string out;
  size_t used = 0;
  size_t i = 0;
  while (i < name.size()) {
    size_t len = 1;
    const auto lead = static_cast<unsigned char>(name[i]);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    // A character cut off by the end of the name is taken byte by byte, so substr never claims
    // more than is there.
    if (i + len > name.size()) len = 1;
    const std::string piece = escape(name.substr(i, len));
    const size_t cost = encoded_size(piece);
    if (used + cost > budget) break;
    out += piece;
    used += cost;
    i += len;
  }
  return out;
}

constexpr size_t kIdHexDigits = 32;

}  // namespace

// The hash covers the whole unescaped name, so long names that share a prefix still differ. A
// hashed segment cannot equal an escaped one, because escape only ever puts "2F" or "25" after a
// "%".
std::string object_name_segment(std::string_view name) {
  std::string segment = escape(name);
  if (encoded_size(segment) <= kObjectNameSegmentMaxEncodedBytes) return segment;
  return fmt::format("{}%h{:016x}", escaped_prefix(name, kHashedPrefixMaxEncodedBytes),
                     core::xxh3_64(name));
}

std::string unique_sidecar_name(std::string_view id_hex, std::string_view scope,
                                std::string_view property, std::string_view extension) {
  return fmt::format("{}-nodes-{}.idx_{}.{}", id_hex, object_name_segment(scope),
                     object_name_segment(property), extension);
}

std::string equality_sidecar_name(std::string_view id_hex, std::string_view scope,
                                  std::string_view property, std::string_view extension) {
  return fmt::format("{}-nodes-{}.eqidx_{}.{}", id_hex, object_name_segment(scope),
                     object_name_segment(property), extension);
}

std::string composite_sidecar_name(std::string_view id_hex, std::string_view scope,
                                   std::string_view tag) {
  return fmt::format("{}-nodes-{}.eqtix_{}.pidx", id_hex, object_name_segment(scope),
                     object_name_segment(tag));
}

// The order of the properties counts: {a, b} gives "a+b" and {b, a} gives "b+a". A longer join is
// replaced by the 16 hex digits of its hash.
std::string composite_definition_tag(const std::vector<std::string>& properties) {
  std::string joined;
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) joined += '+';
    joined += properties[i];
  }
  if (joined.size() <= kCompositeTagMaxBytes) return joined;
  return fmt::format("{:016x}", core::xxh3_64(joined));
}

bool unique_sidecar_covers(const catalog::UniquePropertyIndexDescriptor& descriptor,
                           std::string_view label, std::string_view property) {
  if (descriptor.property != property) return false;
  // The name after the 32-digit id: "-nodes-{label}.idx_{property}.{extension}".
  const std::string tail = unique_sidecar_name("", label, property, "");
  std::string_view name = descriptor.path;
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // Removing more characters than the view holds is undefined, so short names leave here. The 32
  // characters are skipped without a look at their content.
  if (name.size() < kIdHexDigits) return false;
  name.remove_prefix(kIdHexDigits);
  return name == tail + "pidx" || name == tail + "bin";
}

}  // namespace zelkra::storage
