/*
 * Turns a node's properties into what the text and vector indexes hold for it. A source is built
 * first, or none if the node does not belong in the index; for text it is then tokenised into a
 * payload, and the payload is hashed into a fingerprint. Both kinds of source collect their filter
 * values in the same way. The functions share no state, so a result depends only on the arguments.
 */
#include "zelkra/storage/search/text/segment/payload.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/value/quantize.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;
using core::Value;

std::optional<FilterValue> native_filter_value_from_value(const Value& value) {
  const auto& d = value.data();
  switch (value.kind()) {
    case Value::Kind::Bool:
      return FilterValue::boolean(std::get<bool>(d));
    case Value::Kind::I64:
      return FilterValue::i64(std::get<int64_t>(d));
    case Value::Kind::F64: {
      const double v = std::get<double>(d);
      // NaN and the infinities get no filter value, so the node is treated as if it lacked the
      // property.
      if (!std::isfinite(v)) return std::nullopt;
      return FilterValue::f64(v);
    }
    case Value::Kind::Str:
      return FilterValue::str(std::get<std::string>(d));
    case Value::Kind::Bytes: {
      const auto& b = std::get<std::vector<uint8_t>>(d);
      // Built from the iterator range, so NUL bytes inside the value are kept.
      return FilterValue::byte_string(std::string(b.begin(), b.end()));
    }
    case Value::Kind::Date:
      return FilterValue::date(std::get<core::Date>(d).days);
    case Value::Kind::DateTime:
      return FilterValue::date_time(std::get<core::DateTime>(d).micros);
    default:
      return std::nullopt;
  }
}

FilterValueMap collect_native_filter_values(std::span<const std::string> advertised,
                                            const core::PropertyMap& properties) {
  FilterValueMap out;
  if (advertised.empty() || properties.empty()) return out;
  // Walks the advertised names rather than the node's, so the result can hold no other name, which
  // is what validate_text_v4_payload demands. A property whose value has no filter form is left
  // out like an absent one.
  for (const std::string& name : advertised) {
    const auto it = properties.find(name);
    if (it == properties.end()) continue;
    if (auto value = native_filter_value_from_value(it->second)) out[name] = std::move(*value);
  }
  return out;
}

std::optional<TextV4PayloadSource> text_v4_payload_source_from_properties(
    std::span<const std::string> text_properties, const core::PropertyMap& properties,
    bool has_label, std::span<const std::string> advertised) {
  if (!has_label) return std::nullopt;
  std::optional<std::string> text;
  for (const std::string& name : text_properties) {
    const auto it = properties.find(name);
    if (it == properties.end()) continue;
    const std::string* s = it->second.get_if<std::string>();
    if (s == nullptr) continue;
    // Tests whether a string was found, not whether it is empty: "" followed by "a" gives " a",
    // and a lone "" still yields a source with empty text.
    if (text) {
      text->push_back(' ');
      text->append(*s);
    } else {
      text = *s;
    }
  }
  if (!text) return std::nullopt;
  return TextV4PayloadSource{std::move(*text),
                             collect_native_filter_values(advertised, properties)};
}

std::optional<VectorV6PayloadSource> vector_v6_payload_source_from_properties(
    const catalog::VectorIndexDescriptor& index, std::span<const std::string> advertised,
    bool has_label, const core::PropertyMap& properties) {
  if (!has_label) return std::nullopt;
  const auto it = properties.find(index.property);
  if (it == properties.end()) return std::nullopt;
  std::optional<std::vector<float>> found = core::vector_components(it->second);
  if (!found) return std::nullopt;
  std::vector<float> components = std::move(*found);
  if (components.size() != index.dim) return std::nullopt;
  if (!std::all_of(components.begin(), components.end(), [](float c) { return std::isfinite(c); }))
    return std::nullopt;
  // A zero vector has no direction, so its cosine with another vector is undefined. The comparison
  // also matches -0.0.
  if (index.metric == catalog::VectorMetric::Cosine &&
      std::all_of(components.begin(), components.end(), [](float c) { return c == 0.0f; })) {
    return std::nullopt;
  }
  return VectorV6PayloadSource{std::move(components),
                               collect_native_filter_values(advertised, properties)};
}

TextV4Payload text_v4_payload_from_properties(const TextV4PayloadSource& source) {
  // An empty name must stop here, because decode_filter_sort_key refuses a key without a name.
  for (const auto& [name, value] : source.native_filters) {
    if (name.empty()) throw StorageError::invariant("native-filter property name is empty");
  }
  return TextV4Payload{text::tokenize(source.text), source.native_filters};
}

void validate_text_v4_payload(std::span<const std::string> advertised,
                              const TextV4Payload* payload) {
  // No payload means no filter names to check.
  if (payload == nullptr) return;
  for (const auto& [name, value] : payload->native_filters) {
    // The binary search needs the byte order of the names; in an unsorted list it could miss a
    // name that is there.
    if (!std::binary_search(advertised.begin(), advertised.end(), name)) {
      throw StorageError::precondition(
          "text v4 payload contains an unadvertised native-filter property");
    }
  }
}

bool text_v4_payloads_equal(const TextV4Payload& a, const TextV4Payload& b) {
  // Tokens are compared in order and with repeats, so the same words in another order make a
  // different payload.
  return a.tokens == b.tokens && search::filter_values_eq(a.native_filters, b.native_filters);
}

uint64_t text_v4_payload_fingerprint(const TextV4Payload& payload) {
  // Size pass against the encoder's limit, then one contiguous encoding.
  uint64_t size = 8;
  bool over = false;
  const auto add = [&](uint64_t n) {
    // The size never passes the limit, so the subtraction cannot wrap, and once over is set it
    // stays set. Tokens "ab" and "c" without filters come to 8 + 10 + 9 + 8 = 35 bytes; the domain
    // prefix is not counted.
    if (over || n > kPayloadEncodingMax - size) {
      over = true;
      return;
    }
    size += n;
  };
  for (const std::string& token : payload.tokens) add(8 + uint64_t{token.size()});
  add(8);
  for (const auto& [name, value] : payload.native_filters) {
    add(8 + uint64_t{name.size()});
    add(search::wire::filter_value_size(value));
  }
  if (over) {
    throw StorageError::invariant(
        "text payload fingerprint encode failed: the size limit has been reached");
  }
  core::BinaryWriter w{std::string(kPayloadDomain)};
  w.reserve(size);
  // The counts and string lengths keep payloads apart whose characters run together alike, such as
  // "ab", "c" and "a", "bc".
  w.count(payload.tokens.size());
  for (const std::string& token : payload.tokens) w.string(token);
  w.count(payload.native_filters.size());
  for (const auto& [name, value] : payload.native_filters) {
    w.string(name);
    search::wire::write_filter_value(w, value);
  }
  // A nonzero hash cannot be mistaken for the 0 that a new TextV4PreparedPayload starts with.
  return core::nonzero_xxh3_64(w.data());
}

// Takes the same two steps as prepare_text_v4_payload, so both give one source the same
// fingerprint.
uint64_t text_v4_reconciled_payload(const TextV4PayloadSource& source) {
  return text_v4_payload_fingerprint(text_v4_payload_from_properties(source));
}

TextV4PreparedPayload prepare_text_v4_payload(TextV4PayloadSource source) {
  TextV4PreparedPayload prepared;
  prepared.text_bytes = source.text.size();
  prepared.payload = text_v4_payload_from_properties(source);
  // Hashes the stored payload, so it must follow the assignment above.
  prepared.fingerprint = text_v4_payload_fingerprint(prepared.payload);
  return prepared;
}

void search_flush_digest_entry(core::Xxh3Stream& state, const core::NodeId& node_id, uint64_t lsn,
                               std::optional<uint64_t> before_fingerprint,
                               std::optional<uint64_t> after_fingerprint) {
  core::BinaryWriter w;
  w.array16(node_id.bytes);
  w.u64(lsn);
  for (const auto& fingerprint : {before_fingerprint, after_fingerprint}) {
    // The tag is written even when there is no fingerprint. An entry with only a before value and
    // one with only an after value are both 16 + 8 + 9 + 1 = 34 bytes, and the tags tell them
    // apart.
    w.option_tag(fingerprint.has_value());
    if (fingerprint) w.u64(*fingerprint);
  }
  // The stream hashes bytes in the order they arrive, so equal digests need the entries fed in the
  // same order.
  state.update(w.data());
}

}  // namespace zelkra::storage::text_v4
