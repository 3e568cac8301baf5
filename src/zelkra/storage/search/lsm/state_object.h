// The state object of a Search-LSM index generation: one SearchLsmState in an immutable
// object, read back whole.
//
//   offset  size  content
//   0       8     "ZELKSLB1"
//   8       P     payload
//   8+P     8     "SLBEND01"
//   16+P    8     u64 P
//   24+P    4     u32 CRC-32 (IEEE) of the P payload bytes
//
// All little-endian; the object is exactly P + 28 bytes and P lies in 1..=1 MiB. The payload
// written is u16 2, u64 JSON length, the compact JSON of the state (the same bytes as the
// state's entry in the manifest's "search_lsm" array). Payload format 1, the compact binary
// form of the state, is read but never written; it cannot carry segment statistics nor
// coverage dispositions, so it decodes only without segments and coverage.
//
// Decoding returns the plain message of the first failing check; callers decide what a
// failure means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/storage/search/lsm/version_table_format.h"

namespace zelkra::storage::search {

inline constexpr std::string_view kStateObjectMagic = "ZELKSLB1";
inline constexpr std::string_view kStateObjectEndMagic = "SLBEND01";
inline constexpr uint64_t kStateObjectMaxPayload = 1048576;

// Either a value or the message of the failure.
template <class T>
struct StateResult {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

// Appends the compact JSON document of `state`.
void write_state_json(const catalog::SearchLsmState& state, std::string& out);

// The whole state object of `state`; fails only when the payload exceeds 1 MiB.
StateResult<std::string> encode_state(const catalog::SearchLsmState& state);

StateResult<catalog::SearchLsmState> decode_state(std::string_view object);

// Checks a stored state object against the manifest's entry of its index: none when the object
// decodes to a state equal to `manifest_state` in every field (lists in order); else the
// decoding message or "footer state does not match the manifest generation".
std::optional<std::string> check_state_object(const catalog::SearchLsmState& manifest_state,
                                              std::string_view object);

// The payload decoders, each over the whole payload (format word included) or, for the last,
// the JSON text; the message is the inner reader's, without a prefix.
StateResult<catalog::SearchLsmState> decode_state_v1(std::string_view payload);
StateResult<std::string_view> decode_state_v2_envelope(std::string_view payload);
StateResult<catalog::SearchLsmState> decode_state_v2(std::string_view json);

// The name of the barrier object of `state` stored under `id` in a level folder:
// "{id}-{vector-graph|text-index}-{escaped index name}.slb"; its bytes are encode_state(state).
std::string barrier_object_name(const catalog::SearchLsmState& state, const core::Uuid& id);

// The compatibility-barrier descriptor that registers the state object of `state` in the
// manifest: kind VectorGraph or TextIndex, scope the index name, every count, key and LSN
// zero, the kind statistics zero (a vector metric of "compat-barrier").
catalog::SstDescriptor barrier_descriptor(const catalog::SearchLsmState& state, core::Uuid id,
                                          uint32_t level, std::string path, uint64_t size_bytes);

// The table descriptor of a stored search segment: the segment's id, mutation count and LSN
// range, the version table's NodeId range, created now; the caller adds the kind's statistics.
catalog::SstDescriptor search_segment_descriptor(const catalog::SearchSegmentRef& segment,
                                                 const SearchVersionTableRef& table,
                                                 catalog::SstKind kind, uint32_t level,
                                                 std::string scope, std::string path,
                                                 uint64_t size);

}  // namespace zelkra::storage::search
