/*
 * Turns a search index's LSM state into a checksummed object and back, and builds the names and
 * descriptors for the related SST entries. Encoding writes the state as JSON behind a version
 * word, between a leading magic and a trailer holding a second magic, the payload length and a
 * CRC. Decoding checks that frame from the outside in, then picks the JSON or the legacy binary
 * decoder by version. Malformed input comes back as an error string in a StateResult, because the
 * decoders catch the readers' exceptions.
 */
#include "zelkra/storage/search/lsm/state_object.h"

#include <fmt/format.h>

#include <utility>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/json_reader.h"
#include "zelkra/core/json/json_writer.h"
#include "zelkra/core/value/civil_time.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/search/lsm/segment_wire.h"

namespace zelkra::storage::search {
namespace {

using catalog::SearchLsmState;
using core::BinaryReader;
using wire::read_uuid;

// Accepted when decoding, but not written: encode_state emits the JSON version.
constexpr uint16_t kLegacyPayload = 1;
constexpr uint16_t kJsonPayload = 2;
// 8 + 8 + 8 + 4 bytes. The version word belongs to the payload and is not counted here.
constexpr size_t kEnvelopeBytes = 28;  // both magics, the length and the checksum

template <class T>
StateResult<T> failed(std::string message) {
  return StateResult<T>{std::nullopt, std::move(message)};
}

// Does no bounds check, so the caller must make sure that at + 8 lies within the bytes. The cast
// to uint8_t keeps bytes of 0x80 and above from being sign-extended into the higher bits.
uint64_t le64(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// Statistics and dispositions are tagged records, which the compact binary form cannot carry.
[[noreturn]] void no_binary_form(const BinaryReader& r) {
  throw core::BinaryDecodeError("self-describing input is not supported by this format",
                                r.position());
}

// A legacy segment: its fields up to the filter property names, then the statistics.
void read_legacy_segment(BinaryReader& r) {
  // The values are read and dropped. Reading them still matters for the error: a truncated record
  // or a bad tag is reported as such, before the general refusal at the end.
  read_uuid(r);
  r.variant(2);  // role
  r.variant(5);  // format
  r.variant(2);  // payload
  wire::read_event_ranges(r);
  for (int i = 0; i < 6; ++i) r.u64();  // LSN bounds, counts, content digest
  const uint64_t names = r.count();
  for (uint64_t i = 0; i < names; ++i) r.string();
  no_binary_form(r);
}

// Like the segment reader, this does not return normally: the fields are consumed, then the record
// is refused.
void read_legacy_coverage(BinaryReader& r) {
  read_uuid(r);
  r.u64();
  wire::read_event_ranges(r);
  no_binary_form(r);
}

}  // namespace

void write_state_json(const SearchLsmState& state, std::string& out) {
  core::JsonWriter w(out);
  catalog::write_record(w, state);
}

// For JSON of 100 bytes the payload is 110 and the whole object 138. An oversized state is
// reported as an error before the body is built.
StateResult<std::string> encode_state(const SearchLsmState& state) {
  std::string json;
  json.reserve(128);
  write_state_json(state, json);
  // Two bytes of version word plus the 8-byte length that precedes the JSON.
  const uint64_t payload = json.size() + 10;
  if (payload > kStateObjectMaxPayload) {
    return failed<std::string>(
        fmt::format("footer length {} is outside 1..={}", payload, kStateObjectMaxPayload));
  }
  core::BinaryWriter body;
  body.reserve(payload + kEnvelopeBytes);
  body.raw(kStateObjectMagic);
  body.u16(kJsonPayload);
  body.bytes(json);
  // Covers the payload alone, skipping the 8-byte magic, which is the same range that decode_state
  // checks. Length and magics are verified there by comparison instead.
  const uint32_t crc = core::crc32(std::string_view(body.data()).substr(8, payload));
  body.raw(kStateObjectEndMagic);
  body.u64(payload);
  body.u32(crc);
  return {body.take(), {}};
}

// The order of the checks matters, since each one makes the next read or subtraction valid. The
// first guarantees more than 28 bytes, so size - 20 and size - 12 cannot wrap around.
StateResult<SearchLsmState> decode_state(std::string_view object) {
  using R = SearchLsmState;
  const size_t size = object.size();
  if (size <= kEnvelopeBytes) return failed<R>("body is too short");
  if (object.substr(0, 8) != kStateObjectMagic) return failed<R>("magic mismatch");
  if (object.substr(size - 20, 8) != kStateObjectEndMagic)
    return failed<R>("trailer magic mismatch");
  const uint64_t length = le64(object, size - 12);
  if (length == 0 || length > kStateObjectMaxPayload) {
    return failed<R>(fmt::format("footer length {} is invalid", length));
  }
  // Must precede the subtraction below, which would wrap for a larger length. Exactly the 8 bytes
  // of the leading magic may remain: in a 138-byte object a length of 110 leaves 118 - 110 = 8,
  // while 112 leaves 6 and is refused.
  if (length > size - 20) return failed<R>("footer starts before the body");
  if (size - 20 - length != 8)
    return failed<R>("body contains unaccounted bytes outside its footer");
  const std::string_view payload = object.substr(8, length);
  uint32_t stored_crc = 0;
  for (int i = 3; i >= 0; --i)
    stored_crc = (stored_crc << 8) | static_cast<uint8_t>(object[size - 4 + i]);
  if (core::crc32(payload) != stored_crc) return failed<R>("footer checksum mismatch");
  // A one-byte payload with a matching checksum gets this far, and the version word needs two.
  if (length < 2) return failed<R>("footer is too short to contain a version");
  const uint16_t version = static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) |
                                                 (static_cast<uint8_t>(payload[1]) << 8));
  if (version == kLegacyPayload) {
    // The payload is passed on with its version word, which both decoders read again and skip.
    StateResult<R> legacy = decode_state_v1(payload);
    if (!legacy.ok()) legacy.error = "legacy footer decode failed: " + legacy.error;
    return legacy;
  }
  if (version != kJsonPayload)
    return failed<R>(fmt::format("footer version {} is unsupported", version));
  // Yields a view rather than a copy of the JSON, so the object's bytes must stay alive until
  // decode_state_v2 has parsed it.
  const StateResult<std::string_view> envelope = decode_state_v2_envelope(payload);
  if (!envelope.ok()) return failed<R>("V2 footer decode failed: " + envelope.error);
  StateResult<R> state = decode_state_v2(*envelope.value);
  if (!state.ok()) state.error = "V2 state JSON decode failed: " + state.error;
  return state;
}

// Returns nothing on a match and the reason otherwise. It compares decoded states, not bytes, so
// the payload version does not matter as long as the content is equal.
std::optional<std::string> check_state_object(const SearchLsmState& manifest_state,
                                              std::string_view object) {
  StateResult<SearchLsmState> stored = decode_state(object);
  if (!stored.ok()) return std::move(stored.error);
  if (!(*stored.value == manifest_state)) {
    return "footer state does not match the manifest generation";
  }
  return std::nullopt;
}

// The format has no field names, so the order of the reads is the layout and must not change. Tags
// are range-checked by variant before the cast to an enum.
StateResult<SearchLsmState> decode_state_v1(std::string_view payload) {
  try {
    BinaryReader r(payload);
    r.u16();  // format word
    SearchLsmState s;
    s.index_name = std::string(r.string());
    s.kind = static_cast<catalog::SearchIndexKind>(r.variant(2));
    s.catalog_signature = std::string(r.string());
    s.generation_id = read_uuid(r);
    s.status = static_cast<catalog::SearchLsmStatus>(r.variant(2));
    s.next_event_seq = r.u64();
    if (r.option_tag()) s.base_frontier = r.u64();
    // A non-zero count ends in an exception, so no loop is needed. Legacy states decode only when
    // both their segment and coverage lists are empty, and those lists keep their defaults in the
    // result.
    if (r.count() != 0) read_legacy_segment(r);
    s.proven_empty_event_ranges = wire::read_event_ranges(r);
    if (r.count() != 0) read_legacy_coverage(r);
    if (r.option_tag()) s.compat_barrier_sst_id = read_uuid(r);
    s.equal_lsn_conflict_count = r.u64();
    r.expect_end();
    return {std::move(s), {}};
  } catch (const core::BinaryDecodeError& e) {
    return failed<SearchLsmState>(e.what());
  }
}

StateResult<std::string_view> decode_state_v2_envelope(std::string_view payload) {
  try {
    BinaryReader r(payload);
    r.u16();  // format word
    const std::string_view json = r.bytes();
    r.expect_end();
    return {json, {}};
  } catch (const core::BinaryDecodeError& e) {
    return failed<std::string_view>(e.what());
  }
}

StateResult<SearchLsmState> decode_state_v2(std::string_view json) {
  try {
    core::JsonReader r(json);
    SearchLsmState s = catalog::read_record<SearchLsmState>(r);
    r.finish();
    return {std::move(s), {}};
  } catch (const core::JsonError& e) {
    return failed<SearchLsmState>(e.what());
  }
}

std::string barrier_object_name(const SearchLsmState& state, const core::Uuid& id) {
  return fmt::format("{}-{}-{}.slb", sst_id_hex(id),
                     state.kind == catalog::SearchIndexKind::Vector ? "vector-graph" : "text-index",
                     object_name_segment(state.index_name));
}

// Row count, key range and LSN bounds are not set and keep their defaults.
catalog::SstDescriptor barrier_descriptor(const SearchLsmState& state, core::Uuid id,
                                          uint32_t level, std::string path, uint64_t size_bytes) {
  catalog::SstDescriptor d;
  d.id = id;
  d.scope = state.index_name;
  d.level = level;
  d.path = std::move(path);
  d.size_bytes = size_bytes;
  d.created_at = core::UtcTimestamp::now();
  if (state.kind == catalog::SearchIndexKind::Vector) {
    d.kind = catalog::SstKind::VectorGraph;
    catalog::VectorGraphStats stats;
    // A marker in place of a real metric; the text branch has no such marker and uses default
    // statistics.
    stats.metric = "compat-barrier";
    d.kind_specific.variant = stats;
  } else {
    d.kind = catalog::SstKind::TextIndex;
    d.kind_specific.variant = catalog::TextIndexStats{};
  }
  return d;
}

// Takes identity, counts and LSN bounds from the segment but the key range from the version table.
// Nothing here compares the two, so the caller must pass a matching pair, and a kind that fits the
// segment.
catalog::SstDescriptor search_segment_descriptor(const catalog::SearchSegmentRef& segment,
                                                 const SearchVersionTableRef& table,
                                                 catalog::SstKind kind, uint32_t level,
                                                 std::string scope, std::string path,
                                                 uint64_t size) {
  catalog::SstDescriptor d;
  d.id = segment.sst_id;
  d.kind = kind;
  d.level = level;
  d.scope = std::move(scope);
  d.path = std::move(path);
  d.size_bytes = size;
  // Counts mutations rather than live payloads, so suppressed records are included.
  d.row_count = segment.mutation_count;
  d.min_key = table.first_node_id.bytes;
  d.max_key = table.last_node_id.bytes;
  d.min_lsn = segment.min_lsn;
  d.max_lsn = segment.max_lsn;
  d.created_at = core::UtcTimestamp::now();
  return d;
}

}  // namespace zelkra::storage::search
