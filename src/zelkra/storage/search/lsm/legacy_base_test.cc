/*
 * Checks how an existing base table is adopted into a search LSM state and recognised again
 * afterwards. The tests start from sample_manifest and address its tables by position in m.ssts.
 * register_barrier_and_legacy_base turns that catalog into a state with one segment, whose content
 * key must equal what legacy_base_key gives for the same descriptor. is_legacy_base_for then
 * compares an opened base, its descriptor and that segment. The key is also rebuilt by hand, so a
 * change to its byte layout fails here.
 */
#include "zelkra/storage/search/lsm/legacy_base.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/hash/blake3.h"

namespace zelkra::storage::search {
namespace {

using namespace catalog;

// Sets only the first and last byte, so ids sort by `first` and then by `last`: table_id(1, 2)
// comes before table_id(1, 7), and both before table_id(3).
core::Uuid table_id(uint8_t first, uint8_t last = 0) {
  core::Uuid u;
  u.bytes[0] = first;
  u.bytes[15] = last;
  return u;
}

SstDescriptor table(core::Uuid id, SstKind kind, std::string scope, uint64_t max_lsn) {
  SstDescriptor d;
  d.id = id;
  d.kind = kind;
  d.scope = std::move(scope);
  d.max_lsn = max_lsn;
  return d;
}

// Positions in `ssts` matter to the tests: 0, 3 and 4 are node tables, 1 is the text base and 2
// the vector base. The node tables are not in id order, which tells id order from list order, and
// none is newer than the bases' LSN 50, as registration demands.
Manifest sample_manifest() {
  Manifest m;
  m.text_indexes = {{"body", "Doc", {"text"}}};
  m.vector_indexes = {
      {"emb", "Doc", "v", 3, VectorMetric::Cosine, 16, 32, 1.2f, VectorQuantization::None}};
  PropertyDef lang;
  lang.name = "lang";
  lang.data_type.kind = DataType::Kind::Utf8;
  lang.indexed = true;
  m.schema.labels["Doc"].properties = {lang};
  SstDescriptor text_base = table(table_id(9), SstKind::TextIndex, "body", 50);
  text_base.min_lsn = 2;
  // Must equal the document count in the TextIndexStats below, or registration refuses the base.
  text_base.row_count = 4;
  text_base.size_bytes = 1234;
  text_base.min_key[15] = 1;
  text_base.max_key[0] = 0xFF;
  text_base.kind_specific.variant = TextIndexStats{4, 17, 40};
  SstDescriptor vector_base = table(table_id(8), SstKind::VectorGraph, "emb", 50);
  vector_base.row_count = 6;
  vector_base.kind_specific.variant = VectorGraphStats{3, "cosine", 6, 16, 32, 1.2f, 2};
  m.ssts = {table(table_id(3), SstKind::Nodes, "Doc", 50), text_base, vector_base,
            table(table_id(1, 7), SstKind::Nodes, "Doc", 10),
            table(table_id(1, 2), SstKind::Nodes, "Other", 30)};
  return m;
}

TEST(LegacyBase, KeyHashesTheDescriptorFormatAndFilters) {
  const Manifest m = sample_manifest();
  const SstDescriptor& text = m.ssts[1];
  // Spells out the hashed bytes in order. The sample descriptor supplies the size 1234, the 4
  // rows, both keys, LSNs 2 and 50 and the text statistics 4, 17 and 40; the filter names come
  // last, after their count.
  core::BinaryWriter w;
  w.raw("zelkra-search-lsm-legacy-base");
  w.u16(1);
  // The same 3 that is passed to legacy_base_key below; passing 1 instead must change the key.
  w.u8(3);
  w.array16(text.id.bytes);
  w.u8(4);
  w.string("body");
  w.u64(1234);
  w.u64(4);
  w.array16(text.min_key);
  w.array16(text.max_key);
  w.u64(2);
  w.u64(50);
  w.u8(1);
  w.u64(4);
  w.u64(17);
  w.u64(40);
  w.count(1);
  w.string("lang");
  const auto digest = core::blake3(w.data());
  uint64_t expected = 0;
  // Reads the first eight digest bytes as a little-endian number: starting at index 7 and shifting
  // left leaves digest[0] in the lowest byte, so 01 02 followed by six zero bytes gives 0x0201.
  for (int i = 7; i >= 0; --i) expected = (expected << 8) | digest[i];
  EXPECT_EQ(legacy_base_key(text, 3, {"lang"}), expected);
  EXPECT_NE(legacy_base_key(text, 3, {}), expected);
  EXPECT_NE(legacy_base_key(text, 1, {"lang"}), expected);
  SstDescriptor vector = m.ssts[2];
  const uint64_t vector_key = legacy_base_key(vector, 1, {});
  // The only difference from the descriptor hashed just before, so the graph statistics must be
  // part of the key.
  std::get<VectorGraphStats>(vector.kind_specific.variant).alpha = 1.25f;
  EXPECT_NE(legacy_base_key(vector, 1, {}), vector_key);
  vector.kind_specific.variant = NodeTableStats{};
  // Statistics of another kind must still yield a key rather than an exception.
  EXPECT_NE(legacy_base_key(vector, 1, {}), 0u);
}

TEST(LegacyBase, RegistersOneBaseOwningAnEventPerNodeTable) {
  const Manifest m = sample_manifest();
  const SearchLsmState text = register_barrier_and_legacy_base(
      m, SearchIndexKind::Text, "body", table_id(9), table_id(20), table_id(21));
  EXPECT_EQ(text.catalog_signature,
            *search_lsm::catalog_signature_by_name(m, SearchIndexKind::Text, "body"));
  EXPECT_EQ(text.status, SearchLsmStatus::Active);
  // The three node tables take events 0, 1 and 2, so the next free number and the base's frontier
  // are both 3.
  EXPECT_EQ(text.next_event_seq, 3u);
  EXPECT_EQ(text.base_frontier, 3u);
  EXPECT_EQ(text.compat_barrier_sst_id, table_id(21));
  EXPECT_EQ(text.generation_id, table_id(20));
  ASSERT_EQ(text.segments.size(), 1u);
  const SearchSegmentRef& base = text.segments[0];
  EXPECT_EQ(base.role, SearchSegmentRole::Base);
  EXPECT_EQ(base.format, SearchSegmentFormat::TextV3Base);
  // Ranges are half-open: {0, 3} holds events 0, 1 and 2, the union of the one-event ranges in the
  // coverage below.
  EXPECT_EQ(base.event_ranges, (std::vector<SearchEventRange>{{0, 3}}));
  EXPECT_EQ(base.min_lsn, 2u);
  EXPECT_EQ(base.max_lsn, 50u);
  EXPECT_EQ(base.mutation_count, 4u);
  EXPECT_EQ(base.live_payload_count, 4u);
  // Despite its name, content_xxh3 holds the key from legacy_base_key, which is cut from a BLAKE3
  // digest. For the text base it is taken over an empty filter list, matching the empty
  // complete_filter_properties.
  EXPECT_EQ(base.content_xxh3, legacy_base_key(m.ssts[1], 3, {}));
  EXPECT_TRUE(base.complete_filter_properties.empty());
  EXPECT_EQ(base.stats, (SearchSegmentStats{TextSegmentStats{SearchStatValue::absolute(4),
                                                             SearchStatValue::absolute(40), 0}}));
  // Node tables in id order, one event each.
  ASSERT_EQ(text.coverage.size(), 3u);
  // The manifest lists the same tables as 3, (1, 7), (1, 2), so coverage in list order would fail
  // here.
  const core::Uuid order[] = {table_id(1, 2), table_id(1, 7), table_id(3)};
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text.coverage[i].node_sst_id, order[i]);
    EXPECT_EQ(text.coverage[i].event_ranges, (std::vector<SearchEventRange>{{i, i + 1}}));
    EXPECT_EQ(text.coverage[i].disposition, (CoverageDisposition{SegmentDisposition{}}));
  }
  // Coverage 0 is table (1, 2) of label "Other": node tables are covered whatever their label.
  EXPECT_EQ(text.coverage[0].node_sst_max_lsn, 30u);

  const SearchLsmState vector = register_barrier_and_legacy_base(
      m, SearchIndexKind::Vector, "emb", table_id(8), table_id(20), table_id(21));
  const SearchSegmentRef& vbase = vector.segments[0];
  EXPECT_EQ(vbase.format, SearchSegmentFormat::VectorV5Base);
  // Unlike the text base, the vector base lists the label's indexed property as a complete filter,
  // and its key is computed with that list.
  EXPECT_EQ(vbase.complete_filter_properties, (std::vector<std::string>{"lang"}));
  EXPECT_EQ(vbase.content_xxh3, legacy_base_key(m.ssts[2], 1, {"lang"}));
  EXPECT_EQ(vbase.stats, (SearchSegmentStats{VectorSegmentStats{SearchStatValue::absolute(6)}}));
}

// Each case spoils one thing, in a fresh manifest or in the generation id, and expects the full
// error text. The barrier stays table_id(21), so passing that id as the generation makes the two
// collide.
TEST(LegacyBase, RefusesWhatCannotBeAdopted) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    core::Uuid generation;
    const char* message;
  };
  const Case cases[] = {
      {"no definition", [](Manifest& m) { m.text_indexes.clear(); }, table_id(20),
       "search LSM invariant 1 failed for 'body': catalog descriptor is missing or ambiguous"},
      {"two definitions", [](Manifest& m) { m.text_indexes.push_back(m.text_indexes[0]); },
       table_id(20),
       "search LSM invariant 1 failed for 'body': catalog descriptor is missing or ambiguous"},
      {"nil generation", [](Manifest&) {}, core::Uuid{},
       "search LSM invariant 1 failed for 'body': generation and barrier UUIDs must be distinct "
       "and non-nil"},
      {"generation equals barrier", [](Manifest&) {}, table_id(21),
       "search LSM invariant 1 failed for 'body': generation and barrier UUIDs must be distinct "
       "and non-nil"},
      {"base missing", [](Manifest& m) { m.ssts.erase(m.ssts.begin() + 1); }, table_id(20),
       "search LSM invariant 4 failed for 'body': legacy base descriptor "
       "09000000-0000-0000-0000-000000000000 is missing"},
      {"base listed twice", [](Manifest& m) { m.ssts.push_back(m.ssts[1]); }, table_id(20),
       "search LSM invariant 4 failed for 'body': legacy base UUID is ambiguous or has the wrong "
       "kind/scope"},
      {"base of another index", [](Manifest& m) { m.ssts[1].scope = "other"; }, table_id(20),
       "search LSM invariant 4 failed for 'body': legacy base UUID is ambiguous or has the wrong "
       "kind/scope"},
      {"no node table",
       [](Manifest& m) {
         std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; });
       },
       table_id(20),
       "search LSM invariant 6 failed for 'body': cannot register a physical legacy base without "
       "a visible Nodes SST"},
      {"node table newer than the base",
       [](Manifest& m) {
         // Two tables outrun LSN 50 here. The error must name (1, 7) at 51 although table 3 at 52
         // stands first in the list, because the lower id is reported.
         m.ssts[0].max_lsn = 52;
         m.ssts[3].max_lsn = 51;
       },
       table_id(20),
       "search LSM invariant 6 failed for 'body': Nodes SST 01000000-0000-0000-0000-000000000007 "
       "at LSN 51 outruns legacy base LSN 50"},
      {"vector statistics", [](Manifest& m) { m.ssts[1].kind_specific = m.ssts[2].kind_specific; },
       table_id(20),
       "search LSM invariant 4 failed for 'body': legacy base descriptor has mismatched kind "
       "statistics"},
      {"row count", [](Manifest& m) { m.ssts[1].row_count = 5; }, table_id(20),
       "search LSM invariant 4 failed for 'body': legacy base row count disagrees with kind "
       "statistics"},
  };
  for (const Case& c : cases) {
    Manifest m = sample_manifest();
    c.change(m);
    try {
      register_barrier_and_legacy_base(m, SearchIndexKind::Text, "body", table_id(9), c.generation,
                                       table_id(21));
      // Reached only when nothing was thrown; an exception of another type is not caught here and
      // fails the whole test.
      ADD_FAILURE() << c.name << ": registered";
    } catch (const SearchLsmInvariantError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

TEST(LegacyBase, RecognisesTheVectorBaseASegmentNames) {
  const Manifest m = sample_manifest();
  const SearchLsmState state = register_barrier_and_legacy_base(
      m, SearchIndexKind::Vector, "emb", table_id(8), table_id(20), table_id(21));
  const SstDescriptor& descriptor = m.ssts[2];
  // Matches the descriptor's statistics: 3 dimensions, cosine, 6 points. The keys keep their
  // defaults, as they do in the vector descriptor.
  OpenedVectorBase base;
  base.dim = 3;
  base.metric = VectorMetric::Cosine;
  base.point_count = 6;
  // A base may hold more filters than the segment names: "lang" is required, "a" and "z" are
  // extra.
  base.filter_properties = {"a", "lang", "z"};
  EXPECT_TRUE(is_legacy_base_for(base, descriptor, state.segments[0]));
  struct Case {
    const char* name;
    std::function<void(OpenedVectorBase&, SstDescriptor&, SearchSegmentRef&)> change;
  };
  // Each case alters one of the three inputs, and that alone must break the match. point_count and
  // row_count change separately, since each must agree by itself.
  const Case cases[] = {
      {"a v6 base", [](auto& b, auto&, auto&) { b.format = OpenedVectorBase::Format::V6; }},
      {"text statistics",
       [](auto&, auto& d, auto&) { d.kind_specific.variant = TextIndexStats{}; }},
      {"dimension", [](auto& b, auto&, auto&) { b.dim = 4; }},
      {"metric", [](auto& b, auto&, auto&) { b.metric = VectorMetric::Dot; }},
      {"point count", [](auto& b, auto&, auto&) { b.point_count = 7; }},
      {"row count", [](auto&, auto& d, auto&) { d.row_count = 7; }},
      {"lower key", [](auto& b, auto&, auto&) { b.min_key[3] = 1; }},
      {"upper key", [](auto& b, auto&, auto&) { b.max_key[3] = 1; }},
      {"signed live count",
       [](auto&, auto&, auto& g) {
         // The same 6 as a signed change is no match: a base has to state its live count as an
         // absolute value.
         g.stats.variant = VectorSegmentStats{SearchStatValue::delta(6)};
       }},
      {"filter missing from the footer",
       [](auto& b, auto&, auto&) { b.filter_properties = {"a"}; }},
      {"content key", [](auto&, auto&, auto& g) { g.content_xxh3 ^= 1; }},
  };
  for (const Case& c : cases) {
    OpenedVectorBase b = base;
    SstDescriptor d = descriptor;
    SearchSegmentRef g = state.segments[0];
    c.change(b, d, g);
    EXPECT_FALSE(is_legacy_base_for(b, d, g)) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::search
