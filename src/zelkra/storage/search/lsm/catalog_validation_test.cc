/*
 * Checks catalog validation, index resolution and the legacy barrier lookup against one hand-built
 * manifest. valid_manifest() builds a catalog that is expected to pass; the tests change a detail
 * of a fresh copy and compare the outcome with an expected text or reason number. The small
 * builders keep ids, LSN bounds, counts and configuration in step, because a value that drifts can
 * make validation stop at another rule than the one under test. The barrier tests add a map of
 * encoded state objects behind a counting fetch callback, so that the manifest and the stored
 * object can be made to disagree.
 */
#include "zelkra/storage/search/lsm/catalog_validation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/search_lsm_barrier.h"
#include "zelkra/storage/search/lsm/state_object.h"

namespace zelkra::storage::search {
namespace {

using namespace catalog;

// The number goes in the first byte, so ids sort by n. Byte 6 carries the UUID version nibble (7),
// which also keeps the id from being nil, even for n = 0.
core::Uuid uid(uint8_t n) {
  core::Uuid u;
  u.bytes[0] = n;
  u.bytes[6] = 0x70;
  return u;
}

std::string text_of(uint8_t n) { return uid(n).to_string(); }

// Leaves `kind` unset and so relies on the descriptor's default being the node table kind. The max
// LSN has to be repeated in the coverage entry of this table.
SstDescriptor node_table(uint8_t n, uint64_t max_lsn) {
  SstDescriptor d;
  d.id = uid(n);
  d.scope = "Doc";
  d.max_lsn = max_lsn;
  d.kind_specific.variant = NodeTableStats{};
  return d;
}

// The LSN bounds must equal those of the segment that names this table, and `scope` must be the
// name of the index.
SstDescriptor index_table(uint8_t n, SstKind kind, const std::string& scope, uint64_t min_lsn,
                          uint64_t max_lsn) {
  SstDescriptor d;
  d.id = uid(n);
  d.kind = kind;
  d.scope = scope;
  d.min_lsn = min_lsn;
  d.max_lsn = max_lsn;
  d.path = "sst/x";
  if (kind == SstKind::TextIndex) {
    d.kind_specific.variant = TextIndexStats{4, 9, 40};
  } else {
    // Metric, 16, 32 and alpha 1.5 repeat the definition of "emb" in valid_manifest(); validation
    // compares the two, so they change together.
    d.kind_specific.variant = VectorGraphStats{3, "dot", 3, 16, 32, 1.5f, 0};
  }
  return d;
}

// Fills the counts so that they add up: 5 mutations = 4 live payloads + 1 suppression. The
// fingerprint 99 is arbitrary and passes for the v4 and v6 formats used here; a legacy base needs
// the value from legacy_base_key() instead.
SearchSegmentRef catalog_segment(uint8_t n, SearchSegmentRole role, SearchSegmentFormat format,
                                 std::vector<SearchEventRange> ranges, uint64_t min_lsn,
                                 uint64_t max_lsn, SearchSegmentStats stats) {
  SearchSegmentRef g;
  g.sst_id = uid(n);
  g.role = role;
  g.format = format;
  g.event_ranges = std::move(ranges);
  g.min_lsn = min_lsn;
  g.max_lsn = max_lsn;
  g.mutation_count = 5;
  g.live_payload_count = 4;
  g.suppress_count = 1;
  g.content_xxh3 = 99;
  g.stats = std::move(stats);
  return g;
}

// Absolute and signed statistics are distinct even for the same number: a text base must use abs()
// and a delta del(), as the rule 8 cases show.
SearchStatValue abs(uint64_t v) { return SearchStatValue::absolute(v); }
SearchStatValue del(int64_t v) { return SearchStatValue::delta(v); }

// A valid catalog: a text index with a base, a delta and proven-empty events over three node
// tables, and a vector index whose v6 base states its count as a signed change.
Manifest valid_manifest() {
  // Definitions and schema are filled in before the states, since the signatures below are
  // computed from them.
  Manifest m;
  PropertyDef lang;
  lang.name = "lang";
  lang.data_type.kind = DataType::Kind::Utf8;
  lang.indexed = true;
  m.schema.labels["Doc"].properties = {lang};
  m.text_indexes = {{"docs", "Doc", {"body"}}};
  m.vector_indexes = {
      {"emb", "Doc", "v", 3, VectorMetric::Dot, 16, 32, 1.5f, VectorQuantization::None}};
  // Index tables 10 and 11 split LSNs 1..20 just as the two text segments do, and table 20 spans
  // 1..30 like the vector base. The node tables' LSNs 10, 20 and 30 return in the coverage
  // entries.
  m.ssts = {node_table(1, 10),
            node_table(2, 20),
            node_table(3, 30),
            index_table(10, SstKind::TextIndex, "docs", 1, 10),
            index_table(11, SstKind::TextIndex, "docs", 11, 20),
            index_table(20, SstKind::VectorGraph, "emb", 1, 30)};

  SearchLsmState text;
  text.index_name = "docs";
  text.kind = SearchIndexKind::Text;
  // Looks the index up by name in `m`, so the definition must already be there. The result also
  // depends on the label's schema: marking "lang" unique later makes this signature stale.
  text.catalog_signature = *search_lsm::catalog_signature_by_name(m, SearchIndexKind::Text, "docs");
  text.generation_id = uid(100);
  text.status = SearchLsmStatus::Active;
  text.next_event_seq = 10;
  text.base_frontier = 5;
  // Ranges are half-open: the base owns events 0..4 and the delta 5..7. With the proven-empty
  // events 8 and 9, each event below next_event_seq 10 has exactly one owner. The statistics sum
  // to 4 - 1 = 3 documents and 40 - 10 = 30 in length.
  text.segments = {catalog_segment(10, SearchSegmentRole::Base, SearchSegmentFormat::TextV4,
                                   {{0, 5}}, 1, 10, {TextSegmentStats{abs(4), abs(40), 0}}),
                   catalog_segment(11, SearchSegmentRole::Delta, SearchSegmentFormat::TextV4,
                                   {{5, 8}}, 11, 20, {TextSegmentStats{del(-1), del(-10), 0}})};
  // Must be strictly ascending; a repeated name is rejected as well as a wrong order.
  text.segments[0].complete_filter_properties = {"lang", "name"};
  text.proven_empty_event_ranges = {{8, 10}};
  // Dispositions follow the event owners: tables 1 and 2 hold events of segments, table 3 only
  // events 8 and 9, which are proven empty. Table 2 shows that ranges may touch (5..6 and 6..8) as
  // long as they don't overlap.
  text.coverage = {{uid(1), 10, {{0, 5}}, {SegmentDisposition{}}},
                   {uid(2), 20, {{5, 6}, {6, 8}}, {SegmentDisposition{}}},
                   {uid(3), 30, {{8, 10}}, {ProvenEmptyDisposition{1, 5}}}};
  text.compat_barrier_sst_id = uid(12);
  // The barrier needs a listed table of its own. The ".slb" path and the size of 400 bytes keep it
  // canonical, since sizes from 29 bytes up are accepted.
  m.ssts.push_back(barrier_descriptor(text, uid(12), 0, "search/docs.slb", 400));

  SearchLsmState vector;
  vector.index_name = "emb";
  vector.kind = SearchIndexKind::Vector;
  vector.catalog_signature =
      *search_lsm::catalog_signature_by_name(m, SearchIndexKind::Vector, "emb");
  vector.generation_id = uid(101);
  vector.status = SearchLsmStatus::Active;
  vector.next_event_seq = 3;
  vector.base_frontier = 3;
  // One base owns all three events, so frontier and next_event_seq are both 3. Its signed +3
  // counts from zero, which is why a signed -1 here fails as negative.
  vector.segments = {catalog_segment(20, SearchSegmentRole::Base, SearchSegmentFormat::VectorV6,
                                     {{0, 3}}, 1, 30, {VectorSegmentStats{del(3)}})};
  // Event 1 belongs to the segment although table 2 is marked as a logical rewrite; that is
  // accepted as long as the input digest, here 7, is not zero.
  vector.coverage = {{uid(1), 10, {{0, 1}}, {SegmentDisposition{}}},
                     {uid(2), 20, {{1, 2}}, {LogicalRewriteDisposition{7}}},
                     {uid(3), 30, {{2, 3}}, {SegmentDisposition{}}}};
  vector.compat_barrier_sst_id = uid(21);
  m.ssts.push_back(barrier_descriptor(vector, uid(21), 0, "search/emb.slb", 400));
  // text() and vec() find the states by this position, so the order matters to the tests.
  m.search_lsm = {text, vector};
  return m;
}

SearchLsmState& text(Manifest& m) { return m.search_lsm[0]; }
// Valid only while both states are present, so not after a test has cut the list to one.
SearchLsmState& vec(Manifest& m) { return m.search_lsm[1]; }
// Returns the first table with the id, by reference into `m.ssts`; adding or erasing tables can
// leave that reference dangling.
SstDescriptor& listed_table(Manifest& m, uint8_t n) {
  for (SstDescriptor& d : m.ssts) {
    if (d.id == uid(n)) return d;
  }
  // A mistyped number ends the test here instead of changing some other table.
  throw std::logic_error("no table");
}

TEST(SearchCatalogValidation, AcceptsAValidCatalog) {
  EXPECT_EQ(validate_catalog(valid_manifest()), std::nullopt);
  EXPECT_EQ(validate_catalog(Manifest{}), std::nullopt);
  // A building state without barrier, segments or coverage passes; active it fails.
  Manifest m = valid_manifest();
  // Drops only the vector state. Its tables 20 and 21 stay listed and the manifest still passes,
  // so tables of an index without any state do not count as unclassified.
  m.search_lsm.resize(1);
  text(m).status = SearchLsmStatus::Building;
  // Tables 10, 11 and 12 also remain listed, now unclaimed, and a building state tolerates that.
  text(m).segments.clear();
  text(m).coverage.clear();
  text(m).compat_barrier_sst_id.reset();
  EXPECT_EQ(validate_catalog(m), std::nullopt);
  text(m).status = SearchLsmStatus::Active;
  // Stops the test if nothing was reported, because the next line dereferences the result.
  ASSERT_TRUE(validate_catalog(m));
  EXPECT_STREQ(validate_catalog(m)->what(),
               "search LSM invariant 3 failed for 'docs': active generation has no compatibility "
               "barrier");
}

// Validation reports only the first broken rule, so a change must leave everything checked earlier
// intact, or compensate for it, to reach its own message. Number, index name and text are all
// compared, which pins the order of the checks as well as the checks themselves.
TEST(SearchCatalogValidation, EachBrokenRuleGivesItsInvariantAndText) {
  const std::string t10 = text_of(10), t11 = text_of(11), t12 = text_of(12), t20 = text_of(20);
  struct Case {
    std::function<void(Manifest&)> change;
    std::string expected;  // "N|index|message"
  };
  // The checks don't run strictly by number. Pointing the barrier at segment 11, for example, also
  // leaves table 12 unclassified, a rule 4 failure, yet rule 3 is expected.
  const std::vector<Case> cases = {
      {[](Manifest& m) { m.search_lsm.push_back(text(m)); },
       "2|docs|more than one state has the same kind and index name"},
      {[](Manifest& m) { m.text_indexes.push_back(m.text_indexes[0]); },
       "1|docs|catalog descriptor is missing or ambiguous"},
      {[](Manifest& m) {
         // This signature is computed from the index definition alone, without the schema of its
         // label, and so differs from the one found by name.
         text(m).catalog_signature = search_lsm::text_catalog_signature(m.text_indexes[0]);
       },
       "1|docs|catalog signature does not match the registered descriptor/schema"},
      {[](Manifest& m) { m.schema.labels["Doc"].properties[0].unique = true; },
       "1|docs|catalog signature does not match the registered descriptor/schema"},
      {[](Manifest& m) { text(m).generation_id = {}; }, "1|docs|generation UUID is nil"},
      {[](Manifest& m) { text(m).segments.push_back(text(m).segments[1]); },
       "4|docs|segment " + t11 + " is listed more than once"},
      {[](Manifest& m) { vec(m).segments[0].sst_id = uid(10); },
       "4|emb|descriptor " + t10 + " is already claimed by 'docs'"},
      {[](Manifest& m) { std::erase_if(m.ssts, [](auto& d) { return d.id == uid(11); }); },
       "4|docs|descriptor " + t11 + " is missing"},
      {[](Manifest& m) { m.ssts.push_back(listed_table(m, 11)); },
       "4|docs|descriptor UUID " + t11 + " is not unique"},
      {[](Manifest& m) { listed_table(m, 11).scope = "other"; },
       "4|docs|descriptor " + t11 + " has kind/scope TextIndex/'other', expected TextIndex/'docs'"},
      {[](Manifest& m) { listed_table(m, 11).kind_specific.variant = NodeTableStats{}; },
       "4|docs|descriptor " + t11 + " has mismatched kind statistics"},
      {[](Manifest& m) {
         // The index is defined with alpha 1.5, so only the table's own configuration is off.
         std::get<VectorGraphStats>(listed_table(m, 20).kind_specific.variant).alpha = 1.25f;
       },
       "4|emb|segment descriptor " + t20 + " disagrees with its catalog configuration"},
      {[](Manifest& m) { text(m).segments[1].format = SearchSegmentFormat::TextV3Base; },
       "4|docs|segment " + t11 + " format TextV3Base is invalid for Text Delta"},
      {[](Manifest& m) { vec(m).segments[0].format = SearchSegmentFormat::TextV4; },
       "4|emb|segment " + t20 + " format TextV4 is invalid for Vector Base"},
      {[](Manifest& m) { text(m).segments[1].min_lsn = 21; },
       "4|docs|segment " + t11 + " has reversed LSN bounds"},
      {[](Manifest& m) { text(m).segments[1].suppress_count = UINT64_MAX; },
       "4|docs|segment " + t11 + " mutation counts do not add up"},
      {[](Manifest& m) {
         // Equal neighbours are sorted but not strictly sorted.
         text(m).segments[0].complete_filter_properties = {"a", "a"};
       },
       "4|docs|segment " + t10 + " filter properties are not strictly sorted"},
      {[](Manifest& m) { listed_table(m, 11).max_lsn = 19; },
       "4|docs|segment " + t11 + " LSN bounds disagree with its descriptor"},
      {[](Manifest& m) { text(m).segments[0].format = SearchSegmentFormat::TextV3Base; },
       "4|docs|legacy base segment " + t10 + " has inconsistent physical counts"},
      {[](Manifest& m) {
         // The case before changes only the format and fails on the counts (5 mutations, 1
         // suppression). Here live payloads, mutations and table rows are all 4 and nothing is
         // suppressed, so the check gets as far as the fingerprint, still 99.
         auto& g = text(m).segments[0];
         g.format = SearchSegmentFormat::TextV3Base;
         g.suppress_count = 0;
         g.live_payload_count = g.mutation_count = listed_table(m, 10).row_count = 4;
       },
       "4|docs|legacy base segment " + t10 + " descriptor/footer fingerprint disagrees"},
      {[](Manifest& m) { text(m).compat_barrier_sst_id = uid(11); },
       "3|docs|compatibility barrier is also listed as a data segment"},
      {[](Manifest& m) { vec(m).compat_barrier_sst_id = uid(12); },
       "4|emb|descriptor " + t12 + " is already claimed by 'docs'"},
      {[](Manifest& m) { listed_table(m, 12).scope = "emb"; },
       "3|docs|descriptor " + t12 + " has kind/scope TextIndex/'emb', expected TextIndex/'docs'"},
      {[](Manifest& m) { listed_table(m, 12).path = "search/docs.bin"; },
       "3|docs|barrier descriptor is not the canonical zero-valued artifact"},
      {[](Manifest& m) { listed_table(m, 12).size_bytes = 28; },
       "3|docs|barrier descriptor is not the canonical zero-valued artifact"},
      {[](Manifest& m) { m.ssts.push_back(index_table(13, SstKind::TextIndex, "docs", 0, 0)); },
       "4|docs|physical descriptor " + text_of(13) + " is not classified"},
      {[](Manifest& m) {
         // The end is exclusive and may reach next_event_seq, 10, but not pass it.
         text(m).segments[1].event_ranges = {{5, 11}};
       },
       "5|docs|segment has invalid event range 5..11 for frontier 10"},
      {[](Manifest& m) {
         // The two ranges still cover 5..8 exactly; only their order is wrong.
         text(m).segments[1].event_ranges = {{6, 8}, {5, 6}};
       },
       "5|docs|segment ranges overlap or are out of order"},
      {[](Manifest& m) { text(m).segments[1].event_ranges.clear(); },
       "5|docs|segment has no event ranges"},
      {[](Manifest& m) { std::swap(text(m).segments[0], text(m).segments[1]); },
       "5|docs|segments are not strictly ordered by first event"},
      {[](Manifest& m) { text(m).base_frontier.reset(); },
       "5|docs|base_frontier and base segment disagree"},
      {[](Manifest& m) { text(m).base_frontier = 4; },
       "5|docs|base must own exactly the contiguous prefix 0..base_frontier"},
      {[](Manifest& m) {
         // Frontier and base move together to 6, so the rule about the base's prefix holds and the
         // delta, still starting at event 5, is what fails.
         text(m).base_frontier = 6;
         text(m).segments[0].event_ranges = {{0, 6}};
       },
       "5|docs|delta begins before the base frontier"},
      {[](Manifest& m) { text(m).coverage.push_back(text(m).coverage[0]); },
       "6|docs|Nodes SST " + text_of(1) + " has more than one coverage entry"},
      {[](Manifest& m) { text(m).coverage[2].node_sst_id = uid(4); },
       "6|docs|coverage references missing Nodes SST " + text_of(4)},
      {[](Manifest& m) { m.ssts.push_back(node_table(2, 20)); },
       "6|docs|Nodes SST UUID " + text_of(2) + " is not unique"},
      {[](Manifest& m) { text(m).coverage[1].node_sst_max_lsn = 19; },
       "6|docs|coverage max LSN for " + text_of(2) + " is 19, descriptor has 20"},
      {[](Manifest& m) {
         // Event 6 lies in both ranges.
         text(m).coverage[1].event_ranges = {{5, 7}, {6, 8}};
       },
       "6|docs|coverage ranges overlap or are out of order"},
      {[](Manifest& m) { text(m).coverage.pop_back(); },
       "6|docs|Nodes SST " + text_of(3) + " has no coverage entry"},
      {[](Manifest& m) {
         text(m).proven_empty_event_ranges = {{8, 11}};
       },
       "7|docs|proven-empty has invalid event range 8..11 for frontier 10"},
      {[](Manifest& m) {
         // Event 7 already belongs to the delta, which owns 5..8.
         text(m).proven_empty_event_ranges = {{7, 10}};
       },
       "7|docs|search events have multiple owners"},
      {[](Manifest& m) {
         // Event 8 is left without an owner between the delta's end and 9.
         text(m).proven_empty_event_ranges = {{9, 10}};
       },
       "7|docs|search event coverage has a gap"},
      {[](Manifest& m) { text(m).next_event_seq = 11; },
       "7|docs|event ownership ends at 10, next_event_seq is 11"},
      {[](Manifest& m) { text(m).coverage[0].disposition = {}; },
       "7|docs|active coverage has unknown disposition"},
      {[](Manifest& m) { vec(m).coverage[1].disposition.variant = LogicalRewriteDisposition{0}; },
       "7|emb|LogicalRewrite coverage has input digest zero"},
      {[](Manifest& m) {
         // Only the classifier version is zero; the digest 5 is fine, so one zero is enough to
         // fail.
         text(m).coverage[2].disposition.variant = ProvenEmptyDisposition{0, 5};
       },
       "7|docs|ProvenEmpty coverage has a zero classifier version or digest"},
      {[](Manifest& m) {
         // Event 8 is proven empty, but the entry claims that a segment holds it.
         text(m).coverage[1].event_ranges = {{5, 9}};
       },
       "7|docs|coverage disposition for Nodes SST " + text_of(2) +
           " disagrees with event ownership"},
      {[](Manifest& m) {
         // The reverse mismatch: events 5..7 are held by the delta, but the entry calls them
         // proven empty.
         text(m).coverage[1].disposition.variant = ProvenEmptyDisposition{1, 5};
       },
       "7|docs|coverage disposition for Nodes SST " + text_of(2) +
           " disagrees with event ownership"},
      {[](Manifest& m) { text(m).segments[1].stats.variant = VectorSegmentStats{}; },
       "8|docs|text segment has non-text statistics"},
      {[](Manifest& m) {
         // Both signed changes are zero and pass, so the non-zero third value alone is rejected.
         text(m).segments[1].stats.variant = TextSegmentStats{del(0), del(0), 1};
       },
       "8|docs|text segment reports invalid/overflowing term document frequencies"},
      {[](Manifest& m) {
         // The number is the right one, 4; only its signed form is refused in a text base.
         text(m).segments[0].stats.variant = TextSegmentStats{del(4), abs(40), 0};
       },
       "8|docs|base doc_count is signed instead of absolute"},
      {[](Manifest& m) {
         text(m).segments[1].stats.variant = TextSegmentStats{del(0), abs(0), 0};
       },
       "8|docs|delta total_len is absolute instead of signed"},
      {[](Manifest& m) {
         // The sum is 4 - 5 = -1 documents.
         text(m).segments[1].stats.variant = TextSegmentStats{del(-5), del(0), 0};
       },
       "8|docs|doc_count overflows or becomes negative"},
      {[](Manifest& m) {
         // The base alone has 0 documents with length 10. The delta would take the count to -1, so
         // the expected text also shows that the zero-document check comes before the delta is
         // added.
         text(m).segments[0].stats.variant = TextSegmentStats{abs(0), abs(10), 0};
       },
       "8|docs|zero-document corpus has non-zero total length"},
      {[](Manifest& m) { vec(m).segments[0].stats = {}; },
       "8|emb|vector segment has non-vector statistics"},
      {[](Manifest& m) { vec(m).segments[0].stats.variant = VectorSegmentStats{del(-1)}; },
       "8|emb|live_count overflows or becomes negative"},
      {[](Manifest& m) { text(m).equal_lsn_conflict_count = 1; },
       "10|docs|equal-LSN records with different payload fingerprints were reported"},
      {[](Manifest& m) { vec(m).segments[0].equal_lsn_conflict_count = 1; },
       "10|emb|equal-LSN records with different payload fingerprints were reported"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case starts from a newly built manifest, so no change leaks into the next one.
    Manifest m = valid_manifest();
    cases[i].change(m);
    const std::optional<SearchLsmInvariantError> error = validate_catalog(m);
    // Records the failure and goes on: the remaining cases still run, and the empty result is not
    // dereferenced below.
    if (!error) {
      ADD_FAILURE() << "case " << i << " validated: " << cases[i].expected;
      continue;
    }
    EXPECT_EQ(fmt::format("{}|{}|{}", error->code(), error->index_name(), error->detail()),
              cases[i].expected)
        << "case " << i;
  }
}

// While building, missing coverage, a next_event_seq of 0 below the ranges in use, and absent
// segment statistics are all accepted. Segment descriptors and LSN bounds are not exempt: a
// min_lsn of 21 above the max of 20 still gives rule 4.
TEST(SearchCatalogValidation, BuildingStatesSkipOrderCoverageAndStatistics) {
  Manifest m = valid_manifest();
  text(m).status = SearchLsmStatus::Building;
  text(m).coverage.clear();
  text(m).next_event_seq = 0;
  text(m).segments[1].stats = {};
  EXPECT_EQ(validate_catalog(m), std::nullopt);
  text(m).segments[1].min_lsn = 21;  // segments are still checked
  ASSERT_TRUE(validate_catalog(m));
  EXPECT_EQ(validate_catalog(m)->code(), 4);
}

// The text index of valid_manifest() reduced to its base, turned into a text v3 legacy base.
void make_legacy_base(Manifest& m) {
  // A legacy base is served only without native deltas, so delta 11 goes together with its table;
  // the table left behind alone would be an unclassified descriptor.
  auto& s = text(m);
  s.segments.pop_back();
  std::erase_if(m.ssts, [](auto& d) { return d.id == uid(11); });
  // The base owns events 0..4 and nothing follows it, so the sequence has to end at its frontier,
  // 5, and the proven-empty range 8..10 has to go.
  s.next_event_seq = 5;
  s.proven_empty_event_ranges.clear();
  // All three node tables are still listed and each needs an entry, so the base's five events are
  // divided among them as 0..1, 1..2 and 2..5.
  s.coverage = {{uid(1), 10, {{0, 1}}, {SegmentDisposition{}}},
                {uid(2), 20, {{1, 2}}, {SegmentDisposition{}}},
                {uid(3), 30, {{2, 5}}, {SegmentDisposition{}}}};
  auto& g = s.segments[0];
  g.format = SearchSegmentFormat::TextV3Base;
  g.suppress_count = 0;
  // A legacy base suppresses nothing, so its live payloads, mutations and table rows must be the
  // same number.
  g.live_payload_count = g.mutation_count = listed_table(m, 10).row_count = 4;
  // Taken from the table's descriptor and the filter properties, and therefore set after both have
  // their final values.
  g.content_xxh3 = legacy_base_key(listed_table(m, 10), 3, g.complete_filter_properties);
}

// The resolution as text: its variant and, when unavailable, the reason's number.
std::string resolve(const Manifest& m, SearchIndexKind kind, const std::string& name) {
  const SearchIndexResolution r = resolve_search_index(m, kind, name);
  if (std::holds_alternative<SearchIndexResolution::LegacySst>(r.variant)) return "legacy sst";
  if (std::holds_alternative<SearchIndexResolution::LegacyBase>(r.variant)) return "legacy base";
  if (std::holds_alternative<SearchIndexResolution::Lsm>(r.variant)) return "lsm";
  // The number is the position in UnavailableReason, from 0 for Missing to 5 for TooManySegments;
  // inserting a reason there shifts the outcomes expected below.
  return "unavailable " + std::to_string(static_cast<int>(
                              std::get<SearchIndexResolution::Unavailable>(r.variant).reason));
}

TEST(SearchCatalogValidation, ResolvesHowAnIndexIsServed) {
  const Manifest valid = valid_manifest();
  EXPECT_EQ(resolve(valid, SearchIndexKind::Text, "docs"), "lsm");
  EXPECT_EQ(resolve(valid, SearchIndexKind::Vector, "emb"), "lsm");
  const auto lsm = std::get<SearchIndexResolution::Lsm>(
      resolve_search_index(valid, SearchIndexKind::Text, "docs").variant);
  EXPECT_EQ(lsm.barrier_sst_id, uid(12));
  EXPECT_EQ(lsm.state, valid.search_lsm[0]);

  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    SearchIndexKind kind;
    const char* index;
    const char* outcome;
  };
  // The whole catalog is validated before one index is served, which is why a nil generation in
  // "emb" makes "docs" invalid too. An index without a state needs no registered definition: "old"
  // is found by its table's kind and scope alone.
  const Case cases[] = {
      {"no state, no table", [](Manifest&) {}, SearchIndexKind::Text, "none", "unavailable 0"},
      {"no state, one table",
       [](Manifest& m) { m.ssts.push_back(index_table(40, SstKind::TextIndex, "old", 0, 0)); },
       SearchIndexKind::Text, "old", "legacy sst"},
      {"no state, two tables",
       [](Manifest& m) {
         m.ssts.push_back(index_table(40, SstKind::TextIndex, "old", 0, 0));
         m.ssts.push_back(index_table(41, SstKind::TextIndex, "old", 0, 0));
       },
       SearchIndexKind::Text, "old", "unavailable 1"},
      {"building", [](Manifest& m) { text(m).status = SearchLsmStatus::Building; },
       SearchIndexKind::Text, "docs", "unavailable 2"},
      {"two states", [](Manifest& m) { m.search_lsm.push_back(text(m)); }, SearchIndexKind::Text,
       "docs", "unavailable 3"},
      {"another state is invalid", [](Manifest& m) { vec(m).generation_id = {}; },
       SearchIndexKind::Text, "docs", "unavailable 3"},
      {"shadow-only segment",
       [](Manifest& m) { text(m).segments[1].payload = SearchSegmentPayload::ShadowOnly; },
       SearchIndexKind::Text, "docs", "unavailable 4"},
      {"legacy base and v4 deltas",
       [](Manifest& m) {
         // Only the base becomes legacy; delta 11 stays in v4 format. Counts and key are corrected
         // so that the catalog itself validates, otherwise the outcome would be 3 (invalid)
         // instead of 4 (unsupported mix).
         auto& g = text(m).segments[0];
         g.format = SearchSegmentFormat::TextV3Base;
         g.suppress_count = 0;
         g.live_payload_count = g.mutation_count = listed_table(m, 10).row_count = 4;
         g.content_xxh3 = legacy_base_key(listed_table(m, 10), 3, g.complete_filter_properties);
       },
       SearchIndexKind::Text, "docs", "unavailable 4"},
      {"legacy base alone", [](Manifest& m) { make_legacy_base(m); }, SearchIndexKind::Text, "docs",
       "legacy base"},
  };
  for (const Case& c : cases) {
    Manifest m = valid_manifest();
    c.change(m);
    EXPECT_EQ(resolve(m, c.kind, c.index), c.outcome) << c.name;
  }

  // More than 32 complete v4 segments.
  Manifest many = valid_manifest();
  auto& s = text(many);
  // Without a base segment there must be no frontier either.
  s.base_frontier.reset();
  s.segments.clear();
  // Tables that no segment names any more would break rule 4; the barrier, table 12, stays.
  std::erase_if(many.ssts, [](auto& d) { return d.id == uid(10) || d.id == uid(11); });
  s.next_event_seq = 33;
  s.proven_empty_event_ranges.clear();
  // 33 segments are one over the limit. Segment i owns just event i, and its id 50 + i (50 to 82)
  // collides with no id used above. They all share LSNs 1..2, which is allowed because segments
  // are ordered by event.
  for (uint8_t i = 0; i < 33; ++i) {
    s.segments.push_back(catalog_segment(50 + i, SearchSegmentRole::Delta,
                                         SearchSegmentFormat::TextV4, {{i, uint64_t{i} + 1}}, 1, 2,
                                         {TextSegmentStats{del(1), del(1), 0}}));
    many.ssts.push_back(index_table(50 + i, SstKind::TextIndex, "docs", 1, 2));
  }
  // Each node table's events lie one in each segment.
  s.coverage.clear();
  for (uint8_t n = 1; n <= 3; ++n) {
    SearchCoverage c{uid(n), uint64_t{n} * 10, {}, {SegmentDisposition{}}};
    // Eleven events per table: 0..11, 11..22 and 22..33 for n = 1, 2 and 3, together the 33 events
    // of the sequence.
    for (uint64_t e = (n - 1) * 11; e < n * 11u; ++e) c.event_ranges.push_back({e, e + 1});
    s.coverage.push_back(c);
  }
  const auto many_error = validate_catalog(many);
  // The catalog has to be valid, or the resolution would be 3 and say nothing about the limit. The
  // message is evaluated only on failure, so an empty result is not dereferenced.
  EXPECT_FALSE(many_error) << many_error->what();
  EXPECT_EQ(resolve(many, SearchIndexKind::Text, "docs"), "unavailable 5");
}

// Which legacy table a legacy read path may use: a current legacy index, a barrier-bound base
// whose barrier object agrees with the manifest, and nothing for native states or any
// inconsistency.
TEST(SearchLsmBarrier, AnswersForEachConditionOfAnIndex) {
  // The lookup names tables by their index in `ssts`. An unknown id gives the size of the list,
  // which is no valid position.
  const auto position = [](const Manifest& m, uint8_t n) {
    for (size_t i = 0; i < m.ssts.size(); ++i) {
      if (m.ssts[i].id == uid(n)) return i;
    }
    return m.ssts.size();
  };
  Manifest bound = valid_manifest();
  make_legacy_base(bound);
  std::map<std::string, std::string> objects;
  // Stores the encoded state under the barrier's path and sets the descriptor's size to match.
  // `stored` may differ from the state in `m`, which lets a case vary the content while the length
  // still agrees.
  const auto store_barrier = [&](Manifest& m, const SearchLsmState& stored) {
    const std::string object = *encode_state(stored).value;
    SstDescriptor& d = listed_table(m, 12);
    d.size_bytes = object.size();
    objects[d.path] = object;
  };
  store_barrier(bound, text(bound));
  int fetches = 0;
  // Stands in for the object store: counts the calls and throws "not found" for an absent path.
  const FetchObject fetch = [&](const SstDescriptor& d) {
    ++fetches;
    const auto it = objects.find(d.path);
    if (it == objects.end()) {
      throw core::StorageError::object_store(ObjectStoreError::not_found(d.path, "no such object"));
    }
    return it->second;
  };
  bool stale = false;
  // Captures `stale` by reference, so the test switches the answer without building a new
  // callback.
  const LegacyIndexIsStale is_stale = [&](const std::string&, SstKind kind) {
    EXPECT_EQ(kind, SstKind::TextIndex);
    return stale;
  };
  const auto barrier = [&](const Manifest& m, const char* name) {
    return search_lsm_barrier(m, name, SearchIndexKind::Text, fetch, is_stale);
  };

  const auto got = barrier(bound, "docs");
  ASSERT_TRUE(got);
  EXPECT_EQ(
      *got,
      (SearchLsmBarrier{SearchLsmBarrier::Bound{text(bound).segments[0], position(bound, 10)}}));
  // Answering for a bound base takes a single fetch, that of the barrier object.
  EXPECT_EQ(fetches, 1);

  Manifest legacy = valid_manifest();
  legacy.ssts.push_back(index_table(40, SstKind::TextIndex, "old", 0, 0));
  EXPECT_EQ(barrier(legacy, "old"),
            (SearchLsmBarrier{SearchLsmBarrier::Legacy{position(legacy, 40)}}));
  stale = true;
  EXPECT_EQ(barrier(legacy, "old"), std::nullopt) << "a legacy index behind its label's nodes";
  // Reset, because the calls below share the same callback.
  stale = false;

  EXPECT_EQ(barrier(valid_manifest(), "docs"), std::nullopt) << "native segments";
  EXPECT_EQ(barrier(valid_manifest(), "none"), std::nullopt) << "no such index";

  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
  };
  const Case cases[] = {
      {"barrier object missing", [&](Manifest& m) { objects.erase(listed_table(m, 12).path); }},
      {"barrier object longer than its descriptor",
       [&](Manifest& m) { objects[listed_table(m, 12).path] += "x"; }},
      {"barrier state differs",
       [&](Manifest& m) {
         // Only the stored copy gets the conflict count; the manifest keeps its own. The
         // descriptor's size is updated along with it, so the object is refused for its content
         // and not for its length.
         SearchLsmState other = text(m);
         other.equal_lsn_conflict_count = 1;
         store_barrier(m, other);
       }},
  };
  for (const Case& c : cases) {
    Manifest m = bound;
    // `objects` is shared by all cases while `m` is a copy, so the map must be restored after each
    // one.
    const auto saved = objects;
    c.change(m);
    EXPECT_EQ(barrier(m, "docs"), std::nullopt) << c.name;
    objects = saved;
  }

  // Only failures that mean "absent" are swallowed: a deadline reaches the caller.
  const FetchObject timing_out = [](const SstDescriptor&) -> std::string {
    throw core::StorageError::timeout();
  };
  EXPECT_THROW(search_lsm_barrier(bound, "docs", SearchIndexKind::Text, timing_out, is_stale),
               core::StorageError);
  // A corrupted object counts as absent here, unlike the timeout above.
  EXPECT_EQ(fetch_object_optional(
                [](const SstDescriptor&) -> std::string {
                  throw core::StorageError::corrupted("p", "bad");
                },
                listed_table(bound, 12)),
            std::nullopt);
}

// The flag is set before the call and the object does exist, so a plain `true` would mean that the
// limits were ignored. Returning at all is a failure; the error must be of kind Cancelled.
TEST(SearchLsmBarrier, ObjectExistsAsksTheStore) {
  InMemoryObjectStore store;
  store.put(ObjectPath::from_text("ns/sst/a"), "x");
  EXPECT_TRUE(object_exists(store, "ns/sst/a", nullptr));
  EXPECT_FALSE(object_exists(store, "ns/sst/b", nullptr));
  QueryLimits cancelled;
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  try {
    object_exists(store, "ns/sst/a", &cancelled);
    ADD_FAILURE() << "a cancelled query asks nothing";
  } catch (const core::StorageError& e) {
    EXPECT_EQ(e.kind(), core::StorageError::Kind::Cancelled);
  }
}

}  // namespace
}  // namespace zelkra::storage::search
