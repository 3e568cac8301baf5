// What a full-text index sees of a node version: a payload source (the indexed text and the
// native-filter values) and the payload built from it (the text's tokens and the same values),
// with their validation, equality and fingerprint.
//
//   payload fingerprint  nonzero XXH3-64 over "Zelkra/TextV4Payload/v1" (no length prefix)
//                        | u64 token count | per token string | u64 filter count
//                        | per filter (string name, FilterValue) in name order
//                        (at most 512 MiB after the prefix)
//   flush digest entry   16 node_id | u64 lsn | (0x00 | 0x01 u64 before fingerprint)
//                        | (0x00 | 0x01 u64 after fingerprint)
//
// Fingerprints are stored in document records and version tables: never change their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/search/lsm/segment_digests.h"

namespace zelkra::storage::text_v4 {

using search::FilterValue;
using search::FilterValueMap;

inline constexpr std::string_view kPayloadDomain = "Zelkra/TextV4Payload/v1";
inline constexpr uint64_t kPayloadEncodingMax = 536'870'912;

struct TextV4PayloadSource {
  std::string text;
  FilterValueMap native_filters;
  friend bool operator==(const TextV4PayloadSource&, const TextV4PayloadSource&) = default;
};

struct TextV4Payload {
  std::vector<std::string> tokens;  // in text order, repeats kept
  FilterValueMap native_filters;
};

struct VectorV6PayloadSource {
  std::vector<float> components;
  FilterValueMap native_filters;
  friend bool operator==(const VectorV6PayloadSource&, const VectorV6PayloadSource&) = default;
};

// The filter value of a property value: none for Null, vectors, lists, maps and non-finite
// floats; -0.0 becomes +0.0.
std::optional<FilterValue> native_filter_value_from_value(const core::Value& value);

// The advertised properties the node holds with a filter value, by name.
FilterValueMap collect_native_filter_values(std::span<const std::string> advertised,
                                            const core::PropertyMap& properties);

// None when the node lacks the label or every text property is absent or not a string; else
// the string values in descriptor order joined by single spaces.
std::optional<TextV4PayloadSource> text_v4_payload_source_from_properties(
    std::span<const std::string> text_properties, const core::PropertyMap& properties,
    bool has_label, std::span<const std::string> advertised);

// None when the node lacks the label or the property, or the vector is not a Vec / VecI8 of
// the index's dimension with finite components, or it is all zeros under the cosine metric.
std::optional<VectorV6PayloadSource> vector_v6_payload_source_from_properties(
    const catalog::VectorIndexDescriptor& index, std::span<const std::string> advertised,
    bool has_label, const core::PropertyMap& properties);

// Invariant "native-filter property name is empty" for an empty filter name.
TextV4Payload text_v4_payload_from_properties(const TextV4PayloadSource& source);

// Precondition "text v4 payload contains an unadvertised native-filter property" when a filter
// name is not in `advertised` (sorted by bytes, without duplicates).
void validate_text_v4_payload(std::span<const std::string> advertised,
                              const TextV4Payload* payload);

bool text_v4_payloads_equal(const TextV4Payload& a, const TextV4Payload& b);

// Invariant "text payload fingerprint encode failed: {}" above the 512 MiB encoding limit.
uint64_t text_v4_payload_fingerprint(const TextV4Payload& payload);

// The fingerprint of the source's payload; the payload itself is dropped.
uint64_t text_v4_reconciled_payload(const TextV4PayloadSource& source);

// A payload source tokenised and fingerprinted once, for a caller that needs the fingerprint
// or the token count before it pushes the payload into a builder: the builder takes the
// tokens as they are instead of tokenising the text again.
struct TextV4PreparedPayload {
  uint64_t text_bytes = 0;  // the source text's length, for the builder's workspace rule
  TextV4Payload payload;
  uint64_t fingerprint = 0;
};

// The errors of text_v4_payload_from_properties, then of text_v4_payload_fingerprint.
TextV4PreparedPayload prepare_text_v4_payload(TextV4PayloadSource source);

// Feeds one flushed entry into the flush digest.
void search_flush_digest_entry(core::Xxh3Stream& state, const core::NodeId& node_id, uint64_t lsn,
                               std::optional<uint64_t> before_fingerprint,
                               std::optional<uint64_t> after_fingerprint);

}  // namespace zelkra::storage::text_v4
