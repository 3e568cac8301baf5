/*
 * Builds sample index states and checks that they survive encoding and decoding unchanged, then
 * hand-builds damaged objects to pin the message of the first check that fails. wrap puts a
 * correct magic, trailer and checksum around a payload, so a case built with it gets past the
 * outer checks and reaches the payload decoders; cases that target the trailer instead alter the
 * bytes of a good object. The legacy_ helpers write the binary payload by hand, because
 * encode_state never produces it. Later tests pick sample states by position, so the order in
 * sample_states matters.
 */
#include "zelkra/storage/search/lsm/state_object.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/json/json_writer.h"
#include "zelkra/storage/search/lsm/search_lsm_rules.h"

namespace zelkra::storage::search {
namespace {

using namespace catalog;

// Ids that differ only in the last byte, so equal arguments give equal ids and expected values can
// be written down.
core::Uuid test_id(uint8_t n) {
  core::Uuid u;
  u.bytes[15] = n;
  return u;
}

// The counts agree with each other: 4 live plus 1 suppressed make 5 mutations. The checksum is the
// largest u64, which shows that the JSON number keeps all 64 bits and is not narrowed to a double
// or a signed integer.
SearchSegmentRef segment(uint8_t n, SearchSegmentRole role, SearchSegmentFormat format,
                         std::vector<SearchEventRange> ranges, SearchSegmentStats stats) {
  SearchSegmentRef s;
  s.sst_id = test_id(n);
  s.role = role;
  s.format = format;
  s.event_ranges = std::move(ranges);
  s.min_lsn = 3;
  s.max_lsn = 9;
  s.mutation_count = 5;
  s.live_payload_count = 4;
  s.suppress_count = 1;
  s.content_xxh3 = UINT64_MAX;
  s.stats = std::move(stats);
  return s;
}

// The name only labels failures through SCOPED_TRACE.
struct NamedState {
  const char* name;
  SearchLsmState state;
};

// Other tests index into this list: entry 1 is the base-only state and entry 2 the one with
// deltas, whose two segments, two empty ranges and second coverage entry are changed by position.
// Append new samples at the end. Each call also mints fresh generation and barrier ids, so a test
// must keep one copy rather than compare the results of two calls.
std::vector<NamedState> sample_states() {
  std::vector<NamedState> out;
  SearchLsmState empty;
  out.push_back({"empty", empty});

  SearchLsmState base;
  // A quote, a newline, a control character and a non-ASCII letter put the string escaping through
  // the round trip. The space after \x01 also ends the hex escape.
  base.index_name = "docs \"body\"\n\x01 é";
  base.kind = SearchIndexKind::Text;
  base.catalog_signature = "search-lsm-v1:ab";
  base.generation_id = new_generation_id();
  base.status = SearchLsmStatus::Active;
  base.next_event_seq = 10;
  base.base_frontier = 10;
  base.segments.push_back(
      segment(1, SearchSegmentRole::Base, SearchSegmentFormat::TextV4, {{0, 10}},
              {TextSegmentStats{SearchStatValue::absolute(7), SearchStatValue::absolute(70), 0}}));
  base.segments[0].complete_filter_properties = {"a", "b"};
  base.coverage.push_back({test_id(9), 12, {{0, 10}}, {SegmentDisposition{}}});
  base.compat_barrier_sst_id = new_barrier_id();
  out.push_back({"base only", base});

  // Starts as a copy of the base state, so it keeps that state's segment, coverage entry and ids.
  SearchLsmState deltas = base;
  deltas.next_event_seq = 30;
  // The ranges are half-open and fit together: the base holds 0 to 10, this delta 10 to 14 and 16
  // to 20, and the empty ranges below fill 14 to 16 and 20 to 30, which ends at next_event_seq.
  // INT64_MIN is the lowest value a signed delta can carry.
  deltas.segments.push_back(segment(
      2, SearchSegmentRole::Delta, SearchSegmentFormat::TextV4, {{10, 14}, {16, 20}},
      {TextSegmentStats{SearchStatValue::delta(-3), SearchStatValue::delta(INT64_MIN), 2}}));
  deltas.proven_empty_event_ranges = {{14, 16}, {20, 30}};
  deltas.coverage.push_back({test_id(10), 20, {{10, 20}}, {ProvenEmptyDisposition{1, 77}}});
  deltas.coverage.push_back({test_id(11), 21, {{20, 30}}, {LogicalRewriteDisposition{UINT64_MAX}}});
  // An entry with LSN 0 and an empty range list, so empty lists inside a record are covered too.
  deltas.coverage.push_back({test_id(12), 0, {}, {UnknownDisposition{}}});
  deltas.equal_lsn_conflict_count = 4;
  out.push_back({"deltas and every disposition", deltas});

  SearchLsmState vector;
  vector.index_name = "emb";
  vector.generation_id = new_generation_id();
  vector.next_event_seq = 8;
  vector.segments.push_back(segment(3, SearchSegmentRole::Delta, SearchSegmentFormat::VectorV6,
                                    {{0, 8}}, {VectorSegmentStats{SearchStatValue::delta(-6)}}));
  // A segment of unknown format without statistics, next to one that has them.
  vector.segments.push_back(segment(4, SearchSegmentRole::Delta, SearchSegmentFormat::Unknown,
                                    {{8, 9}}, SearchSegmentStats{}));
  vector.segments[1].payload = SearchSegmentPayload::ShadowOnly;
  out.push_back({"vector with negative delta", vector});
  return out;
}

TEST(SearchStateObject, RoundTripsAndCarriesTheManifestEntry) {
  for (const NamedState& c : sample_states()) {
    SCOPED_TRACE(c.name);
    const StateResult<std::string> encoded = encode_state(c.state);
    ASSERT_TRUE(encoded.ok()) << encoded.error;
    const std::string& object = *encoded.value;
    std::string json;
    write_state_json(c.state, json);
    // The JSON is framed by 10 payload bytes, a u16 format word and a u64 length, and by 28 object
    // bytes. The text therefore starts at offset 8 + 10 = 18, which the substr below relies on.
    ASSERT_EQ(object.size(), json.size() + 10 + 28);
    EXPECT_EQ(object.substr(0, 8), "ZELKSLB1");
    EXPECT_EQ(object.substr(object.size() - 20, 8), "SLBEND01");
    EXPECT_EQ(object.substr(18, json.size()), json);
    const StateResult<SearchLsmState> decoded = decode_state(object);
    ASSERT_TRUE(decoded.ok()) << decoded.error;
    EXPECT_EQ(*decoded.value, c.state);

    // The object's JSON is byte for byte the state's entry in the manifest document.
    Manifest manifest;
    // With a single entry the array is exactly the JSON between brackets, so a plain substring
    // search is enough.
    manifest.search_lsm = {c.state};
    std::string document;
    core::JsonWriter w(document);
    write_record(w, manifest);
    EXPECT_NE(document.find("\"search_lsm\":[" + json + "]"), std::string::npos) << document;
  }
}

// A whole object around `payload`, with a correct checksum.
std::string wrap(std::string_view payload) {
  core::BinaryWriter w;
  w.raw("ZELKSLB1");
  w.raw(payload);
  w.raw("SLBEND01");
  w.u64(payload.size());
  w.u32(core::crc32(payload));
  return w.take();
}

// A length_change of -1 wraps in unsigned arithmetic to one less than the size: for "{}" the
// declared length becomes 1 while two bytes follow.
std::string json_payload(std::string_view json, int64_t length_change = 0) {
  core::BinaryWriter w;
  w.u16(2);
  w.u64(json.size() + length_change);
  w.raw(json);
  return w.take();
}

// A legacy payload up to and including the segment count.
core::BinaryWriter legacy_head(uint32_t kind = 1) {
  core::BinaryWriter w;
  w.u16(1);
  w.string("idx");
  w.u32(kind);
  w.string("sig");
  w.uuid(test_id(7).bytes);
  w.u32(1);  // active
  w.u64(12);
  // Next come next_event_seq 12 and a base frontier that is present with the value 4. The head
  // stops there, so a caller writes the segment count itself.
  w.option_tag(true);
  w.u64(4);
  return w;
}

// Closes a payload after the proven-empty ranges: no coverage, a barrier id that is present, and
// an equal-LSN conflict count of 2.
std::string legacy_tail(core::BinaryWriter w) {
  w.count(0);  // coverage
  w.option_tag(true);
  w.uuid(test_id(8).bytes);
  w.u64(2);
  return w.take();
}

std::string legacy_without_segments() {
  core::BinaryWriter w = legacy_head();
  w.count(0);  // segments
  w.count(1);  // proven-empty ranges
  w.u64(4);
  w.u64(12);
  return legacy_tail(std::move(w));
}

// Needs no legacy_tail, because decoding is expected to stop inside the segment. Format 4 is the
// last accepted index, so that payload gets as far as the statistics, while format 5 already fails
// at the format field.
std::string legacy_with_segment(uint32_t format) {
  core::BinaryWriter w = legacy_head();
  w.count(1);
  w.uuid(test_id(3).bytes);
  w.u32(0);
  w.u32(format);
  w.u32(0);
  w.count(1);
  w.u64(0);
  w.u64(4);
  for (int i = 0; i < 6; ++i) w.u64(i);
  w.count(1);
  w.string("p");
  // Filler where the statistics would be, long enough that the decoder reports the unsupported
  // input rather than the end of the data.
  w.raw(std::string(64, '\0'));
  return w.take();
}

TEST(SearchStateObject, LegacyPayloadDecodesOnlyWithoutSegmentsOrCoverage) {
  const StateResult<SearchLsmState> ok = decode_state(wrap(legacy_without_segments()));
  ASSERT_TRUE(ok.ok()) << ok.error;
  SearchLsmState expected;
  expected.index_name = "idx";
  expected.kind = SearchIndexKind::Text;
  expected.catalog_signature = "sig";
  expected.generation_id = test_id(7);
  expected.status = SearchLsmStatus::Active;
  expected.next_event_seq = 12;
  expected.base_frontier = 4;
  expected.proven_empty_event_ranges = {{4, 12}};
  expected.compat_barrier_sst_id = test_id(8);
  expected.equal_lsn_conflict_count = 2;
  EXPECT_EQ(*ok.value, expected);

  std::string bad_uuid = legacy_without_segments();
  // The sum walks the fields ahead of it: format word 2, string length 8, "idx" 3, kind 4, string
  // length 8, "sig" 3. Offset 28 is thus the low byte of the length prefix, changed from 16 to 15.
  bad_uuid[2 + 8 + 3 + 4 + 8 + 3] = 15;  // the generation id's length
  core::BinaryWriter coverage = legacy_head();
  coverage.count(0);
  coverage.count(0);
  // One coverage entry after empty segment and proven-empty lists; the decoder gives up when it
  // reaches the disposition.
  coverage.count(1);
  coverage.uuid(test_id(1).bytes);
  coverage.u64(3);
  coverage.count(0);
  coverage.raw(std::string(40, '\0'));
  core::BinaryWriter huge = legacy_head();
  huge.count(0);
  huge.count(uint64_t{1} << 40);  // a forged count fails at the end of the input
  // Room for two ranges of two u64 each, so the read fails at the third. Memory must not be
  // reserved from the count alone: 2^40 ranges of 16 bytes would be 16 TiB.
  huge.raw(std::string(32, '\0'));
  struct Case {
    const char* name;
    std::string payload;
    const char* message;
  };
  // The "kind 2" payload goes from the head straight to the tail without the two lists between
  // them. That does not matter, because decoding already stops at the kind.
  const Case cases[] = {
      {"trailing byte", legacy_without_segments() + "x",
       "legacy footer decode failed: Slice had bytes remaining after deserialization"},
      {"a segment", legacy_with_segment(4),
       "legacy footer decode failed: self-describing input is not supported by this format"},
      {"a coverage entry", coverage.take(),
       "legacy footer decode failed: self-describing input is not supported by this format"},
      {"segment format 5", legacy_with_segment(5),
       "legacy footer decode failed: invalid value: integer `5`, expected variant index 0 <= i "
       "< 5"},
      {"kind 2", legacy_tail(legacy_head(2)),
       "legacy footer decode failed: invalid value: integer `2`, expected variant index 0 <= i "
       "< 2"},
      {"uuid of 15 bytes", bad_uuid,
       "legacy footer decode failed: UUID parsing failed: invalid length: expected 16 bytes, "
       "found 15"},
      {"count of 2^40", huge.take(),
       "legacy footer decode failed: io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_state(wrap(c.payload)).error, c.message) << c.name;
  }
}

TEST(SearchStateObject, CorruptionGivesTheFirstFailingCheck) {
  // The lambda copies this object for each case and leaves the checksum as it was, so a change
  // inside the payload shows up as a checksum mismatch.
  const std::string good = *encode_state(sample_states()[1].state).value;
  auto with = [&](size_t at, char byte) {
    std::string out = good;
    out[at] = byte;
    return out;
  };
  std::string long_length = good;
  // The payload length sits 12 bytes before the end. With P payload bytes the object has P + 28,
  // so size - 19 is P + 9, one more than the P + 8 bytes ahead of the trailer. Only the two low
  // bytes are written, which is enough while the value stays below 65536.
  long_length[long_length.size() - 12] = static_cast<char>(good.size() - 19);
  long_length[long_length.size() - 11] = static_cast<char>((good.size() - 19) >> 8);
  std::string max_payload(1048576, ' ');
  // The 12 bytes are format word, length and "{}". The length is then patched to 1048576 - 10 =
  // 1048566, so the trailing spaces count as part of the JSON text.
  max_payload.replace(0, 12, json_payload("{}"));
  max_payload[2] = static_cast<char>(1048566 & 0xff);
  max_payload[3] = static_cast<char>(1048566 >> 8);
  max_payload[4] = static_cast<char>(1048566 >> 16);
  // One more space makes the payload 1048577 bytes, the first size that is refused.
  const std::string one_over = wrap(max_payload + " ");
  core::BinaryWriter version3;
  version3.u16(3);
  version3.raw("{}");
  struct Case {
    const char* name;
    std::string object;
    const char* message;
  };
  // The cases follow the order of the checks: size, magics, length, checksum, format word, then
  // the payload itself. Swapping two checks in the decoder can change which message a case gets.
  const Case cases[] = {
      {"28 bytes", wrap(""), "body is too short"},
      {"start magic", with(0, 'z'), "magic mismatch"},
      {"end magic", with(good.size() - 20, 's'), "trailer magic mismatch"},
      {"payload over 1 MiB", one_over, "footer length 1048577 is invalid"},
      {"payload longer than the body", long_length, "footer starts before the body"},
      {"extra byte before the trailer",
       good.substr(0, good.size() - 20) + " " + good.substr(good.size() - 20),
       "body contains unaccounted bytes outside its footer"},
      {"format word changed after writing", with(8, 1), "footer checksum mismatch"},
      {"checksum", with(good.size() - 1, static_cast<char>(good.back() ^ 1)),
       "footer checksum mismatch"},
      {"one-byte payload", wrap("\x02"), "footer is too short to contain a version"},
      {"format word 3", wrap(version3.take()), "footer version 3 is unsupported"},
      {"JSON length one short", wrap(json_payload("{}", -1)),
       "V2 footer decode failed: Slice had bytes remaining after deserialization"},
      {"JSON length one long", wrap(json_payload("{}", 1)),
       "V2 footer decode failed: io error: unexpected end of file"},
      {"text after the JSON", wrap(json_payload("{} x")),
       "V2 state JSON decode failed: trailing characters at line 1 column 4"},
      {"bad record", wrap(json_payload(R"({"status":"done"})")),
       "V2 state JSON decode failed: unknown variant `done`, expected `building` or `active` at "
       "line 1 column 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_state(c.object).error, c.message) << c.name;

  // The largest payload passes every check: its JSON text is "{}" and whitespace.
  max_payload.replace(12, 2, "\n ");
  // The replace above swaps two spaces for a newline and a space, so the size stays at exactly 1
  // MiB, the inclusive limit.
  const StateResult<SearchLsmState> largest = decode_state(wrap(max_payload));
  ASSERT_TRUE(largest.ok()) << largest.error;
  EXPECT_EQ(*largest.value, SearchLsmState{});
  const StateResult<SearchLsmState> spaced = decode_state(wrap(json_payload(" {}\n")));
  ASSERT_TRUE(spaced.ok()) << spaced.error;
  EXPECT_EQ(*spaced.value, SearchLsmState{});
}

TEST(SearchStateObject, StoredStateMustEqualTheManifestEntry) {
  // Entry 2 has at least two segments and two empty ranges, so the swaps below make a real
  // difference. The same copy is encoded and compared, because another call would carry new ids.
  const SearchLsmState manifest_state = sample_states()[2].state;
  const std::string object = *encode_state(manifest_state).value;
  EXPECT_EQ(check_state_object(manifest_state, object), std::nullopt);
  // Each change touches one field, or only the order of one list, and must be noticed alone.
  // Undoing a change for the next case is not needed, as every case starts from a new copy.
  const std::vector<std::function<void(SearchLsmState&)>> changes = {
      [](SearchLsmState& s) { s.next_event_seq += 1; },
      [](SearchLsmState& s) { s.generation_id = new_generation_id(); },
      [](SearchLsmState& s) { s.base_frontier.reset(); },
      [](SearchLsmState& s) { std::swap(s.segments[0], s.segments[1]); },
      [](SearchLsmState& s) {
        s.segments[1].stats.variant =
            TextSegmentStats{SearchStatValue::absolute(3), SearchStatValue::delta(INT64_MIN), 2};
      },
      [](SearchLsmState& s) {
        std::swap(s.proven_empty_event_ranges[0], s.proven_empty_event_ranges[1]);
      },
      [](SearchLsmState& s) {
        s.coverage[1].disposition.variant = ProvenEmptyDisposition{2, 77};
      },
      [](SearchLsmState& s) { s.compat_barrier_sst_id.reset(); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SearchLsmState changed = manifest_state;
    changes[i](changed);
    EXPECT_EQ(check_state_object(changed, object),
              "footer state does not match the manifest generation")
        << "change " << i;
  }
  // Dropping the first byte shifts the magic, and the decoder's own message comes back instead of
  // the mismatch text.
  EXPECT_EQ(check_state_object(manifest_state, object.substr(1)), "magic mismatch");
}

TEST(SearchStateObject, EncodingRefusesAnOversizedState) {
  SearchLsmState state;
  // The name alone fills the 1 MiB limit, so the framing and the other JSON fields push the
  // payload over it. The exact length depends on those fields, hence only the start and end of the
  // message are compared.
  state.index_name = std::string(1048576, 'x');
  const StateResult<std::string> encoded = encode_state(state);
  EXPECT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error.rfind("footer length ", 0), 0u);
  EXPECT_NE(encoded.error.find(" is outside 1..=1048576"), std::string::npos);
}

TEST(SearchStateObject, BarrierDescriptorIsZeroValued) {
  SearchLsmState state = sample_states()[1].state;
  const core::Uuid barrier = new_barrier_id();
  const SstDescriptor text = barrier_descriptor(state, barrier, 0, "search/x.slb", 99);
  EXPECT_EQ(text.id, barrier);
  EXPECT_EQ(text.kind, SstKind::TextIndex);
  EXPECT_EQ(text.scope, state.index_name);
  EXPECT_EQ(text.path, "search/x.slb");
  EXPECT_EQ(text.size_bytes, 99u);
  EXPECT_EQ(text.row_count + text.min_lsn + text.max_lsn + text.schema_version_max, 0u);
  EXPECT_EQ(text.kind_specific, (KindSpecificStats{TextIndexStats{}}));
  // Only the kind changes; the same state must now give a vector descriptor whose statistics
  // differ from the defaults just in the metric.
  state.kind = SearchIndexKind::Vector;
  const SstDescriptor vector = barrier_descriptor(state, barrier, 2, "p", 1);
  EXPECT_EQ(vector.kind, SstKind::VectorGraph);
  EXPECT_EQ(vector.level, 2u);
  VectorGraphStats stats;
  stats.metric = "compat-barrier";
  EXPECT_EQ(vector.kind_specific, (KindSpecificStats{stats}));
  // Ids are time-ordered (version 7).
  EXPECT_EQ(barrier.bytes[6] >> 4, 7);
  EXPECT_EQ(new_generation_id().bytes[6] >> 4, 7);
}

}  // namespace
}  // namespace zelkra::storage::search
