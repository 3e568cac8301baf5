/*
 * Builds the object names of property side-cars and recognises the unique side-car of a given
 * label and property. Names pass through escaping first, and a result that is too long once
 * encoded is replaced by a bounded prefix and a hash. Composite names take a tag that
 * composite_definition_tag has already joined from escaped property names. Matching never parses a
 * name: it rebuilds the expected text with the same helper the writer uses and compares, so a
 * change to the unique format reaches both sides but also stops matching objects already stored.
 */
#include "zelkra/storage/index/property/sidecar_object_names.h"

#include <fmt/format.h>

#include <iterator>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/object_store/object_path.h"

namespace zelkra::storage {

namespace {

// The hash suffix adds 18 bytes ("%h" and 16 digits), giving 94. The two spare bytes cover an
// encoding that writes its '%' as three characters, which lands exactly on the limit of 96.
constexpr size_t kHashedPrefixMaxEncodedBytes = 76;

std::string escape(std::string_view name, std::string_view separators) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    // '%' is escaped along with '/', otherwise a name that already holds "%2F" would come out the
    // same as one holding a slash.
    if (c == '/' || c == '%' || separators.find(c) != std::string_view::npos) {
      // The cast keeps a byte above 0x7F from being formatted as a negative number where char is
      // signed.
      fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

size_t encoded_size(std::string_view segment) { return ObjectPath::encode_part(segment).size(); }

// The longest prefix of `name` made of whole UTF-8 characters whose escaped, encoded form fits
// `budget` bytes. A byte that does not start a character counts as one.
std::string escaped_prefix(std::string_view name, std::string_view separators, size_t budget) {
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
    // A character cut off by the end of the name is taken byte by byte, which keeps the step
    // inside the string.
    if (i + len > name.size()) len = 1;
    // Cost is counted on the escaped piece and the piece is added whole, so neither a character
    // nor an escape such as "%2F" is split.
    const std::string piece = escape(name.substr(i, len), separators);
    const size_t cost = encoded_size(piece);
    // Stops at the first piece that does not fit, even if a later one would, so the result stays a
    // true prefix.
    if (used + cost > budget) break;
    out += piece;
    used += cost;
    i += len;
  }
  return out;
}

constexpr size_t kIdHexDigits = 32;

}  // namespace

std::string object_name_segment(std::string_view name, std::string_view separators) {
  std::string segment = escape(name, separators);
  // The encoded size is what counts: 40 two-byte accented letters are 80 bytes here but 240
  // encoded, so they take the hashed form. The hash covers the raw name, not the escaped one.
  if (encoded_size(segment) <= kObjectNameSegmentMaxEncodedBytes) return segment;
  return fmt::format("{}%h{:016x}", escaped_prefix(name, separators, kHashedPrefixMaxEncodedBytes),
                     core::xxh3_64(name));
}

namespace {

std::string field(std::string_view name) {
  return object_name_segment(name, kSidecarFieldSeparators);
}

// The name after the 32-digit id, with the fields as `segment` writes them.
template <class Segment>
std::string unique_name_tail(std::string_view scope, std::string_view property,
                             std::string_view extension, Segment segment) {
  return fmt::format("-nodes-{}.idx_{}.{}", segment(scope), segment(property), extension);
}

}  // namespace

std::string unique_sidecar_name(std::string_view id_hex, std::string_view scope,
                                std::string_view property, std::string_view extension) {
  return std::string(id_hex) + unique_name_tail(scope, property, extension, field);
}

std::string equality_sidecar_name(std::string_view id_hex, std::string_view scope,
                                  std::string_view property, std::string_view extension) {
  return fmt::format("{}-nodes-{}.eqidx_{}.{}", id_hex, field(scope), field(property), extension);
}

std::string composite_sidecar_name(std::string_view id_hex, std::string_view scope,
                                   std::string_view tag) {
  // The tag's own '+' joins its names (each escaped its '+'), so only '.' is escaped here.
  return fmt::format("{}-nodes-{}.eqtix_{}.pidx", id_hex, field(scope),
                     object_name_segment(tag, "."));
}

std::string composite_definition_tag(const std::vector<std::string>& properties) {
  std::string joined;
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) joined += '+';
    // Only '+' is escaped at this point; dots are left for composite_sidecar_name, which escapes
    // them when it writes the tag.
    joined += object_name_segment(properties[i], "+");
  }
  // Compares the plain length, not the encoded one. Properties of 47 and 48 bytes join to 96 and
  // stay readable, and one more byte switches to the hash.
  if (joined.size() <= kCompositeTagMaxBytes) return joined;
  return fmt::format("{:016x}", core::xxh3_64(joined));
}

bool unique_sidecar_covers(const catalog::UniquePropertyIndexDescriptor& descriptor,
                           std::string_view label, std::string_view property) {
  if (descriptor.property != property) return false;
  std::string_view name = descriptor.path;
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // Guards the cut below, since remove_prefix past the end is undefined. The id is skipped by
  // length and its digits are not checked.
  if (name.size() < kIdHexDigits) return false;
  name.remove_prefix(kIdHexDigits);
  // Side-cars written before the fields escaped their separators carry the plain segments.
  const auto plain = [](std::string_view text) { return object_name_segment(text); };
  // Two extensions and two spellings give up to four comparisons. Each is for the whole tail, so
  // label "Person" does not match a name written for "X-nodes-Person".
  for (const std::string_view extension : {"pidx", "bin"}) {
    if (name == unique_name_tail(label, property, extension, field) ||
        name == unique_name_tail(label, property, extension, plain)) {
      return true;
    }
  }
  return false;
}

}  // namespace zelkra::storage
