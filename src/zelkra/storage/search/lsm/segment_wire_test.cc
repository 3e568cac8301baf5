/*
 * Exercises the wire encoding of search segment footers and bindings, the lineage check that ties
 * a binding to the manifest's view, and the digests, validation and ordering of vector payloads
 * and filter values. The fixture builders feed one another: table_ref, segment_ref and lineage
 * supply the inputs that bind_search_segment joins, and sample_footer wraps the result in a full
 * text footer. Their counts and LSN bounds therefore have to agree, or the fixture itself is
 * refused. Failure tests start from a good value, alter one thing and compare the exact error
 * text, while digest tests rebuild the hashed bytes by hand.
 */
#include "zelkra/storage/search/lsm/segment_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/search/lsm/segment_digests.h"
#include "zelkra/storage/search/lsm/version_table_testing.h"

namespace zelkra::storage::search {
namespace {

using catalog::SearchStatValue;
using testing_versions::error_text;
using testing_versions::node;

// Fills the sixteen bytes with consecutive values from the seed, so uuid_of(40) holds 40 to 55 and
// uuid_of(1) holds 1 to 16. Distinct seeds keep the generation id and the segment id apart, so
// that swapping the two would show up in a round trip.
core::Uuid uuid_of(uint8_t seed) {
  core::Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(seed + i);
  return u;
}

// The numbers depend on one another: 650 live plus 50 suppressed make the 700 records, and the
// length is 160 + 33600 + 160 = 33920. Two pages is the count that matches 700 records;
// LineageChecks sets it to 3 and expects a refusal.
SearchVersionTableRef table_ref() {
  SearchVersionTableRef t;
  t.table_offset = 8;
  t.record_count = 700;
  t.live_count = 650;
  t.suppress_count = 50;
  t.page_count = 2;
  t.table_length = 160 + 48 * 700 + 80 * 2;
  t.first_node_id = node(1, 2);
  t.last_node_id = node(3, 4);
  t.min_lsn = 11;
  t.max_lsn = 90;
  t.content_checksum = 0xabcdef;
  return t;
}

// The LSN bounds 11 and 90 and the counts 700, 650 and 50 repeat those in table_ref. The lineage
// check compares the two sides, so change them together.
catalog::SearchSegmentRef segment_ref(catalog::SearchSegmentFormat format) {
  catalog::SearchSegmentRef s;
  s.sst_id = uuid_of(40);
  s.role = catalog::SearchSegmentRole::Delta;
  s.format = format;
  s.payload = catalog::SearchSegmentPayload::Complete;
  s.event_ranges = {{3, 9}, {12, 20}};
  s.min_lsn = 11;
  s.max_lsn = 90;
  s.mutation_count = 700;
  s.live_payload_count = 650;
  s.suppress_count = 50;
  s.content_xxh3 = 77;
  s.complete_filter_properties = {"colour", "size"};
  // One delta and one absolute count, so both forms of a statistic pass through the footer tests.
  // The negative delta also covers sign handling.
  s.stats = {
      catalog::TextSegmentStats{SearchStatValue::delta(-4), SearchStatValue::absolute(9), 2}};
  return s;
}

// The lengths of these strings matter: the offset constants further down count 4 characters for
// the index name and 18 for the signature. Changing either string moves every later field that the
// failure tests patch.
catalog::SearchLsmState lineage(catalog::SearchIndexKind kind) {
  catalog::SearchLsmState state;
  state.index_name = "docs";
  state.kind = kind;
  state.catalog_signature = "search-lsm-v1:00ff";
  state.generation_id = uuid_of(1);
  return state;
}

BlockRef block(uint64_t offset) { return {offset, 10, 20, 0x1234, 99}; }

text_v4::Footer sample_footer() {
  text_v4::Footer f;
  // Binding runs the same refusals as the lineage check, so a fixture that stops agreeing with
  // itself fails here, before any footer is encoded.
  f.binding = bind_search_segment(lineage(catalog::SearchIndexKind::Text),
                                  segment_ref(catalog::SearchSegmentFormat::TextV4), table_ref());
  f.base_doc_count = -3;
  f.base_total_len = 40;
  // The offsets run on from one another: 33768 + 400 = 34168 for the postings, 34168 + 100 = 34268
  // for the first dictionary block, and that block's 10 leads to 34278 for the second.
  f.document_table = {33768, 400, 10, 5};
  f.postings_region = {34168, 100, 4, 6};
  f.dictionary = {{"apple", "kiwi", 12, block(34268)}, {"lemon", "zebra", 3, block(34278)}};
  FilterPropertyRef colour{"colour", 10, {}};
  // One value of each filter kind, chosen at awkward spots: negative numbers, a negative zero, a
  // two-byte UTF-8 character and a byte string that is not valid UTF-8. The third entry has to
  // stay the negative zero, because the round-trip test looks it up by index.
  const FilterValue values[] = {FilterValue::boolean(true),
                                FilterValue::i64(-5),
                                FilterValue::f64(-0.0),
                                FilterValue::str("r\xc3\xa9"),
                                FilterValue::byte_string("\xff"),
                                FilterValue::date(-400),
                                FilterValue::date_time(1'700'000'000'000'000)};
  for (const auto& v : values) {
    colour.values.push_back({v, 2, PostingKind::Dense, block(1)});
  }
  f.filters = {colour, {"size", 10, {{FilterValue::i64(3), 1, PostingKind::Sparse, block(2)}}}};
  return f;
}

TEST(SearchSegmentWire, FooterAndBindingRoundTrip) {
  const text_v4::Footer footer = sample_footer();
  const std::string bytes = text_v4::encode_footer(footer);
  const text_v4::Footer decoded = text_v4::decode_footer(bytes);
  EXPECT_EQ(decoded, footer);
  // Equality alone could hide a field that the comparison treats loosely, so the decoded footer
  // must also encode to the very same bytes.
  EXPECT_EQ(text_v4::encode_footer(decoded), bytes);
  EXPECT_EQ(decoded.filters[0].values[2].value.bits, 0u) << "-0.0 is stored as +0.0";

  const catalog::SearchSegmentStats stats[] = {
      {catalog::UnknownSegmentStats{}},
      {catalog::VectorSegmentStats{SearchStatValue::delta(-7)}},
      {catalog::TextSegmentStats{SearchStatValue::absolute(5), SearchStatValue::delta(-1), 0}}};
  // Goes through the three statistics variants with both lists emptied, which covers zero counts
  // that sample_footer does not have. The precomputed size must equal what the writer produced,
  // and the reader must stop exactly at the end.
  for (const auto& s : stats) {
    SearchSegmentWireBinding binding = footer.binding;
    binding.segment.stats = s;
    binding.segment.event_ranges.clear();
    binding.segment.complete_filter_properties.clear();
    core::BinaryWriter w;
    wire::write_wire_binding(w, binding);
    EXPECT_EQ(w.size(), wire::wire_binding_size(binding));
    core::BinaryReader r(w.data());
    EXPECT_EQ(wire::read_wire_binding(r), binding);
    EXPECT_TRUE(r.at_end());
  }

  // Many event ranges decode whole, past the first reservation.
  text_v4::Footer many = footer;
  many.binding.segment.event_ranges.assign(70'000, {1, 2});
  EXPECT_EQ(
      text_v4::decode_footer(text_v4::encode_footer(many)).binding.segment.event_ranges.size(),
      70'000u);
}

// Offsets inside sample_footer's bytes: u16 footer version, u16 binding version, uuid (24),
// "docs" (12), the signature (26), sst_id (24), role, format, payload, event range count.
constexpr size_t kGenerationAt = 4;
// Strings and UUIDs carry an 8-byte length first: 8 + 16 = 24 for the generation id, 8 + 4 = 12
// for the name, 8 + 18 = 26 for the signature. That puts the segment id's length word at 66, the
// format at 66 + 24 + 4 = 94 and the range count at 102.
constexpr size_t kSstIdAt = 4 + 24 + 12 + 26;
constexpr size_t kFormatAt = kSstIdAt + 24 + 4;
constexpr size_t kRangeCountAt = kFormatAt + 8;

TEST(SearchSegmentWire, FooterDecodeFailuresNameTheirDetail) {
  const std::string good = text_v4::encode_footer(sample_footer());
  const std::string prefix = "invariant violation: text v4 footer decode failed: ";
  struct Case {
    const char* name;
    // A callable rather than a string, so each input is built when its case runs and the one above
    // 128 MiB does not sit in the table. The lambdas capture good and patched by reference, so
    // both must be declared before the table and outlive it.
    std::function<std::string()> bytes;
    std::string message;
  };
  // Overwrites width bytes in a copy, leaving the total length and every other field as they were.
  // A failure can then be traced to the one patched field.
  const auto patched = [&](size_t at, uint64_t value, size_t width) {
    std::string b = good;
    core::store_le(b, at, value, width);
    return b;
  };
  // The first two cases are refused on length alone, so their message lacks the decode prefix. The
  // others fail inside the decoder and must carry its detail through. A range count of 2^40 has to
  // end as ordinary end of input, not as an attempt to allocate room for that many entries.
  const Case cases[] = {
      {"empty", [] { return std::string(); },
       "invariant violation: text v4 footer length is invalid"},
      {"too long", [] { return std::string((128u << 20) + 1, '\0'); },
       "invariant violation: text v4 footer length is invalid"},
      {"trailing byte", [&] { return good + 'x'; },
       prefix + "Slice had bytes remaining after deserialization"},
      {"cut short", [&] { return good.substr(0, good.size() - 1); },
       prefix + "io error: unexpected end of file"},
      {"format 5", [&] { return patched(kFormatAt, 5, 4); },
       prefix + "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"role 2", [&] { return patched(kFormatAt - 4, 2, 4); },
       prefix + "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"uuid length 15", [&] { return patched(kGenerationAt, 15, 8); },
       prefix + "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"uuid length past the end", [&] { return patched(kSstIdAt, 1u << 30, 8); },
       prefix + "io error: "},
      {"huge range count", [&] { return patched(kRangeCountAt, 1ull << 40, 8); },
       prefix + "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { text_v4::decode_footer(c.bytes()); }), c.message) << c.name;
  }
  // Format 4 is text_v4; a binding of another version decodes unchanged (validation refuses it).
  EXPECT_EQ(text_v4::decode_footer(patched(kFormatAt, 4, 4)).binding.segment.format,
            catalog::SearchSegmentFormat::TextV4);
  // Offset 2 is the 16-bit binding version, right after the footer version. Decoding hands the
  // value back as stored; LineageChecks covers its refusal.
  EXPECT_EQ(text_v4::decode_footer(patched(2, 2, 2)).binding.binding_version, 2);

  // Statistics and count variants out of range.
  for (const auto& [stats, count, expected] :
       {std::tuple{3u, 0u, "0 <= i < 3"}, std::tuple{2u, 2u, "0 <= i < 2"}}) {
    // Reads the binding directly instead of through decode_footer, so the raw BinaryDecodeError
    // can be caught rather than the wrapped invariant message.
    SearchSegmentWireBinding binding = sample_footer().binding;
    core::BinaryWriter w;
    wire::write_wire_binding(w, binding);
    std::string b = w.take();
    // Counts back from the end, past the 100-byte table reference and the fields before it, to the
    // 4-byte statistics tag; the first count's tag follows 4 bytes later. With tags 3 and 0 the
    // statistics tag is already out of range. With 2 and 2 the statistics tag is the valid text
    // variant, so the count's tag is what fails.
    const size_t stats_at = b.size() - 100 - 8 - 32 - 4;
    core::store_le(b, stats_at, stats, 4);
    core::store_le(b, stats_at + 4, count, 4);
    core::BinaryReader r(b);
    try {
      wire::read_wire_binding(r);
      // Reached when the read accepted the bad tag. Without it, a decoder that stopped checking
      // the range would pass unnoticed.
      ADD_FAILURE() << expected;
    } catch (const core::BinaryDecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

TEST(SearchSegmentWire, LineageChecks) {
  using catalog::SearchIndexKind;
  using catalog::SearchSegmentFormat;
  const auto state = lineage(SearchIndexKind::Text);
  const auto segment = segment_ref(SearchSegmentFormat::TextV4);
  const std::string lineage_text =
      "invariant violation: search segment wire footer disagrees with manifest lineage";
  const std::string stats_text =
      "invariant violation: search segment wire footer disagrees with version-table statistics";
  struct Case {
    const char* name;
    // Each change may touch the binding, the manifest state or the manifest's segment entry, so a
    // disagreement can be introduced from either side. An empty message stands for success.
    std::function<void(SearchSegmentWireBinding&, catalog::SearchLsmState&,
                       catalog::SearchSegmentRef&)>
        change;
    std::string message;
  };
  // Check order shows in the messages. The VectorV5Base entry also differs from the bound format,
  // yet it must report the unsupported format rather than a lineage mismatch, so the format test
  // has to come first.
  const Case cases[] = {
      {"matching", [](auto&, auto&, auto&) {}, ""},
      {"binding version 2", [](auto& b, auto&, auto&) { b.binding_version = 2; }, lineage_text},
      {"vector v5 base",
       [](auto&, auto&, auto& e) { e.format = SearchSegmentFormat::VectorV5Base; },
       "invariant violation: common delta footer can bind only VG6/FT4 segments"},
      {"kind", [](auto&, auto& s, auto&) { s.kind = SearchIndexKind::Vector; }, lineage_text},
      {"generation", [](auto& b, auto&, auto&) { b.generation_id.bytes[3] ^= 1; }, lineage_text},
      {"index name", [](auto&, auto& s, auto&) { s.index_name = "other"; }, lineage_text},
      {"signature", [](auto& b, auto&, auto&) { b.catalog_signature += "0"; }, lineage_text},
      {"event range end", [](auto&, auto&, auto& e) { e.event_ranges[1].end += 1; }, lineage_text},
      {"stats variant",
       [](auto&, auto&, auto& e) {
         e.stats = {catalog::TextSegmentStats{SearchStatValue::absolute(4),
                                              SearchStatValue::absolute(9), 2}};
       },
       lineage_text},
      {"table statistics",
       [](auto& b, auto&, auto&) {
         // Moves one record from live to suppressed: 649 + 51 is still 700, so the table stays
         // consistent in itself. Only the comparison with the segment's own counts can catch it.
         b.version_table.live_count -= 1;
         b.version_table.suppress_count += 1;
       },
       stats_text},
      {"table max lsn", [](auto& b, auto&, auto&) { b.version_table.max_lsn += 1; }, stats_text},
      {"table inconsistent", [](auto& b, auto&, auto&) { b.version_table.page_count = 3; },
       "invariant violation: search version table reference has inconsistent page count"},
  };
  const SearchSegmentWireBinding good = bind_search_segment(state, segment, table_ref());
  for (const auto& c : cases) {
    // Fresh copies for each case, so one case's change cannot leak into the next.
    auto binding = good;
    auto s = state;
    auto e = segment;
    c.change(binding, s, e);
    const std::string got = error_text([&] { search_delta::check_footer_lineage(binding, s, e); });
    EXPECT_EQ(got, c.message.empty() ? "nothing thrown" : c.message) << c.name;
  }
  // The builders' entry point refuses what the check refuses.
  auto v5 = segment;
  v5.format = catalog::SearchSegmentFormat::VectorV5Base;
  EXPECT_EQ(error_text([&] { bind_search_segment(state, v5, table_ref()); }),
            "invariant violation: common delta footer can bind only VG6/FT4 segments");
}

TEST(SearchSegmentDigests, ContentDigestFollowsItsByteList) {
  const SearchVersionTableRef t = table_ref();
  std::string expected;
  // This digest puts the length of its label, 25 characters, in front of the label as 8 bytes. The
  // payload fingerprint tested below starts with its label directly.
  core::append_le(expected, 25, 8);
  expected += "Zelkra/VectorV6Content/v1";
  core::append_le(expected, 6, 2);
  core::append_le(expected, 0, 4);
  core::BinaryWriter table;
  wire::write_version_table_ref(table, t);
  // Asserted rather than expected, since a reference of another size would make the digest
  // comparison below meaningless. The statistics offset in the decode failure test relies on the
  // same 100 bytes.
  ASSERT_EQ(table.size(), 100u);
  expected += table.data();
  core::append_le(expected, 3, 4);                          // dim
  core::append_le(expected, 2, 4);                          // metric
  // A negative delta is hashed as its 8-byte two's complement, so -2 becomes fe followed by seven
  // ff bytes.
  core::append_le(expected, static_cast<uint64_t>(-2), 8);  // live_delta
  core::append_le(expected, 0, 8);                          // pages
  core::append_le(expected, 0, 8);                          // filters
  EXPECT_EQ(vector_v6_content_digest(t, 3, 2, -2, {}, {}), core::nonzero_xxh3_64(expected));

  const VectorPageRef page{0, 5, node(1, 1), node(1, 9), 2, 8, block(300)};
  core::BinaryWriter pages;
  wire::write_vector_page_refs(pages, {page});
  // An 8-byte count followed by 88 bytes for the one page reference.
  EXPECT_EQ(pages.size(), 8u + 88u);
  EXPECT_NE(vector_v6_content_digest(t, 3, 2, -2, {page}, {}),
            vector_v6_content_digest(t, 3, 2, -2, {}, {}));
}

TEST(SearchSegmentDigests, PayloadFingerprintAndValidation) {
  const std::vector<float> components{1.5f, -2.0f, 0.25f};
  std::string expected = "Zelkra/VectorV6Payload/v1";
  core::append_le(expected, 3, 8);
  // Hashes the exact bit pattern of each component, with no rounding or text form in between.
  for (const float c : components) core::append_le(expected, std::bit_cast<uint32_t>(c), 4);
  core::append_le(expected, 0, 8);
  EXPECT_EQ(vector_v6_payload_fingerprint(components, {}), core::nonzero_xxh3_64(expected));

  FilterValueMap a, b;
  a["size"] = FilterValue::i64(3);
  // The two maps are filled in opposite order and differ in the sign of zero. Neither difference
  // may affect equality or the fingerprint, or equal payloads would hash apart.
  a["colour"] = FilterValue::f64(-0.0);
  b["colour"] = FilterValue::f64(0.0);
  b["size"] = FilterValue::i64(3);
  EXPECT_TRUE(filter_values_eq(a, b));
  EXPECT_EQ(vector_v6_payload_fingerprint(components, a),
            vector_v6_payload_fingerprint(components, b));
  // The same number under another kind: an integer 3 and a date 3 must not compare equal.
  b["size"] = FilterValue::date(3);
  EXPECT_FALSE(filter_values_eq(a, b));

  const std::vector<std::string> advertised{"colour", "size"};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> components;
    FilterValueMap filters;
    std::string message;
  };
  const std::string inv = "invariant violation: ";
  // The good payload has three components and uses both advertised names. The NaN sits in the last
  // position, so a scan that stops early would miss it.
  const Case cases[] = {
      {"valid", components, a, ""},
      {"dimension", {1.0f, 2.0f}, {}, inv + "vector v6 payload dimension 2 != declared 3"},
      {"nan last",
       {1.0f, 2.0f, nan},
       {},
       inv + "vector v6 payload contains a non-finite component"},
      {"empty name",
       components,
       {{"", FilterValue::i64(1)}},
       inv + "native-filter property name is empty"},
      {"unadvertised",
       components,
       {{"shape", FilterValue::str("")}},
       inv + "vector v6 payload contains an unadvertised native-filter property"},
  };
  for (const auto& c : cases) {
    const std::string got =
        error_text([&] { validate_vector_v6_payload(c.components, c.filters, 3, advertised); });
    EXPECT_EQ(got, c.message.empty() ? "nothing thrown" : c.message) << c.name;
  }
  // The fingerprint refuses an empty property name by itself, so a caller that skips validation
  // still gets the error.
  EXPECT_EQ(error_text([&] {
              vector_v6_payload_fingerprint(components, {{"", FilterValue::i64(1)}});
            }),
            inv + "native-filter property name is empty");
}

TEST(SearchSegmentWire, FilterValuesOrderByKindThenValue) {
  // Kind decides first, then the value within the kind. Integers and dates sort by sign, but 2.0
  // comes before -1.0: floats follow their unsigned bit patterns, where the sign bit makes
  // negatives larger. Do not read this order as numeric for floats.
  const FilterValue ordered[] = {
      FilterValue::boolean(false), FilterValue::boolean(true), FilterValue::i64(-9),
      FilterValue::i64(4),         FilterValue::f64(2.0),      FilterValue::f64(-1.0),
      FilterValue::str("a"),       FilterValue::str("ab"),     FilterValue::byte_string("\x01"),
      FilterValue::date(-3),       FilterValue::date(2),       FilterValue::date_time(-1),
  };
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(ordered[i], ordered[i + 1]) << i;
  }
}

}  // namespace
}  // namespace zelkra::storage::search
