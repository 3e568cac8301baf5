/*
 * Drives VectorV6ExternalBuilder and checked_vector_push and compares what comes out with state
 * the tests keep themselves. The round trip feeds ascending mutations to a builder, opens the
 * finished object and reads pages, version records and filter postings back from it. Other tests
 * pin exact refusal messages, so they also fix which check fires for a given input. The rest
 * follow limits and side effects: page sizing, directory workspace, the running live delta,
 * poisoning after a failed push and the files in the spool directory. Random generators have fixed
 * seeds, so a failure can be repeated.
 */
#include "zelkra/storage/search/vector/delta/external_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/lsm/version_table_reader.h"
#include "zelkra/storage/search/vector/delta/filter_postings.h"
#include "zelkra/storage/search/vector/delta/segment_test_fixture.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage::vector_v6 {
namespace {

using core::StorageError;
using testing::MutationSpec;
using testing::node_number;

// Decodes the pages in footer order, so a row's index in the result should equal its ordinal. The
// round-trip test checks that first and then uses ordinals as indexes into this vector.
std::vector<VectorV6Row> rows_of(const OpenVectorV6Segment& open) {
  std::vector<VectorV6Row> rows;
  for (const VectorPageRef& page : open.footer.pages) {
    const Bytes stored = open.source->read_range(page.block.offset, block_end(page.block));
    const std::string raw =
        read_block(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()),
                   page.block, "vector page");
    for (VectorV6Row& row : decode_page(raw, page, open.footer.dim)) rows.push_back(std::move(row));
  }
  return rows;
}

TEST(VectorV6ExternalBuilder, SixHundredLiveAndAHundredSuppressedRowsRoundTrip) {
  // The property list is unsorted and names kind twice; the segment is expected to advertise it
  // sorted and without the duplicate.
  const testing::Index index =
      testing::make_index(64, catalog::VectorMetric::Cosine, {"tier", "kind", "kind", "rank"});
  std::mt19937_64 rng(601);
  std::vector<MutationSpec> mutations;
  // Ordered by NodeId, so walking it gives the order in which the builder must have numbered the
  // rows.
  std::map<core::NodeId, VectorV6Payload> live;
  for (uint64_t i = 0; i < 700; ++i) {
    // NodeIds run 1, 4, 7 and so on, so they differ from both the loop index and the row ordinal.
    // A suppressed mutation takes a version record but no row, which makes later ordinals lag
    // behind: i = 3 is suppressed, so i = 4 gets ordinal 3.
    MutationSpec m{node_number(3 * i + 1), 100 + i, std::nullopt};
    if (i % 7 != 3) {  // 100 of the 700 are suppressions
      VectorV6Payload p{testing::random_vector(rng, 64), {}};
      p.filter_values["kind"] = FilterValue::str(i % 3 == 0 ? "article" : "note");
      // Only even i carry rank, with values from -2 to 2, so some rows lack an advertised property
      // and some values are negative.
      if (i % 2 == 0) p.filter_values["rank"] = FilterValue::i64(static_cast<int64_t>(i % 5) - 2);
      p.filter_values["tier"] = FilterValue::f64(i % 4 == 0 ? -0.0 : -1.5);
      // Copied before the payload is moved into the mutation, because live is what the decoded
      // rows are compared with.
      live[m.node_id] = p;
      m.payload = std::move(p);
    }
    mutations.push_back(std::move(m));
  }
  ASSERT_EQ(live.size(), 600u);
  const auto built = testing::build_segment(index, mutations, testing::flush_limits(524'288));
  ASSERT_TRUE(built);
  const auto open = testing::open_built(index, *built);
  const VectorV6Footer& footer = open->footer;

  // At 256 rows a page, 600 live rows give 256 + 256 + 88, and first_row is the running sum of the
  // counts before it.
  ASSERT_EQ(footer.pages.size(), 3u);
  const uint32_t counts[] = {256, 256, 88};
  const uint64_t firsts[] = {0, 256, 512};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(footer.pages[i].row_count, counts[i]);
    EXPECT_EQ(footer.pages[i].first_row, firsts[i]);
  }
  EXPECT_EQ(built->segment.live_payload_count, 600u);
  EXPECT_EQ(built->segment.suppress_count, 100u);
  EXPECT_EQ(built->segment.mutation_count, 700u);
  EXPECT_EQ(built->segment.min_lsn, 100u);
  EXPECT_EQ(built->segment.max_lsn, 799u);
  EXPECT_EQ(built->segment.format, catalog::SearchSegmentFormat::VectorV6);
  EXPECT_EQ(built->segment.complete_filter_properties,
            (std::vector<std::string>{"kind", "rank", "tier"}));
  EXPECT_EQ(built->stats.page_count, 3u);
  // A row takes 32 bytes plus four per component, so 288 at dimension 64, and a full page is 256 *
  // 288 + 8 = 73,736 bytes.
  EXPECT_EQ(built->stats.largest_page_bytes, 256u * (32 + 4 * 64) + 8);
  EXPECT_LE(built->stats.peak_memory_bytes, 524'288u);
  EXPECT_EQ(built->object.substr(0, 8), "ZELKVG06");
  // The closing magic starts 20 bytes before the end, so twelve more bytes follow it.
  EXPECT_EQ(built->object.substr(built->object.size() - 20, 8), "ZVG6END!");

  // Rows: ascending NodeIds, each with its pushed vector, LSN and fingerprint.
  const std::vector<VectorV6Row> rows = rows_of(*open);
  ASSERT_EQ(rows.size(), 600u);
  auto expected = live.begin();
  for (uint64_t o = 0; o < rows.size(); ++o, ++expected) {
    EXPECT_EQ(rows[o].ordinal, o);
    EXPECT_EQ(rows[o].node_id, expected->first);
    EXPECT_EQ(rows[o].components, expected->second.components);
    // Recomputed from the pushed payload with its filters, so a row with the right vector but
    // another row's filters still fails.
    EXPECT_EQ(rows[o].fingerprint,
              search::vector_v6_payload_fingerprint(expected->second.components,
                                                    expected->second.filter_values));
  }

  // Version records: one per mutation; live ones point at their row.
  const search::SearchVersionTable table =
      search::search_delta::open_version_table(open->source, footer.binding.version_table);
  search::search_delta::scrub_version_table(table);
  std::vector<core::NodeId> ids;
  for (const MutationSpec& m : mutations) ids.push_back(m.node_id);
  // Results line up with ids by position, so index i means the same mutation in records and in
  // mutations.
  const auto records = search::search_delta::read_version_pages(table, ids);
  for (size_t i = 0; i < mutations.size(); ++i) {
    ASSERT_TRUE(records[i]) << i;
    EXPECT_EQ(records[i]->lsn, mutations[i].lsn);
    if (mutations[i].payload) {
      ASSERT_TRUE(records[i]->is_live());
      // The ordinal is used only after the record is known to be live, and at() turns one past the
      // rows into an exception rather than a stray read.
      const VectorV6Row& row = rows.at(records[i]->payload_ordinal);
      EXPECT_EQ(row.node_id, mutations[i].node_id);
      EXPECT_EQ(row.fingerprint, records[i]->payload_fingerprint);
    } else {
      EXPECT_FALSE(records[i]->is_live());
      EXPECT_EQ(records[i]->payload_fingerprint, search::kSuppressFingerprint);
    }
  }

  // Filters: every property of the index, each value's rows exactly.
  ASSERT_EQ(footer.filters.size(), 3u);
  // truth comes from the pushed values and the row ordinals checked above, while stored is decoded
  // from the posting blocks. Comparing the whole maps catches a missing row, an extra row and an
  // extra value alike. Ordinals are added in ascending order, which is also the order expected
  // from to_list.
  std::map<std::pair<std::string, FilterValue>, std::vector<uint64_t>> truth;
  for (uint64_t o = 0; o < rows.size(); ++o) {
    for (const auto& [name, value] : live.at(rows[o].node_id).filter_values) {
      truth[{name, value}].push_back(o);
    }
  }
  std::map<std::pair<std::string, FilterValue>, std::vector<uint64_t>> stored;
  for (const FilterPropertyRef& property : footer.filters) {
    // This is the segment's row total, not the number of rows carrying the property: rank sits on
    // even i only and still reports 600.
    EXPECT_EQ(property.row_count, 600u);
    for (const FilterValueRef& v : property.values) {
      const Bytes bytes = open->source->read_range(v.block.offset, block_end(v.block));
      std::string raw =
          read_block(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                     v.block, "filter posting block");
      stored[{property.property, v.value}] =
          decode_filter_posting(std::move(raw), v.cardinality, v.posting_kind, 600).to_list();
    }
  }
  EXPECT_EQ(stored, truth);
  // -0.0 was stored as +0.0, and sorts before the negative value.
  ASSERT_EQ(footer.filters[2].values.size(), 2u);
  // Doubles are ordered by raw bits. Zero has none set, while -1.5 has the sign bit set and so
  // compares higher as an unsigned number.
  EXPECT_EQ(footer.filters[2].values[0].value.bits, 0u);
  EXPECT_EQ(footer.filters[2].values[1].value, FilterValue::f64(-1.5));
  // "kind"="note" is carried by most rows: a bitmap.
  EXPECT_EQ(footer.filters[0].values[1].posting_kind, search::PostingKind::Dense);
}

TEST(VectorV6ExternalBuilder, CreateChecksItsLimitsAndContextInOrder) {
  const testing::Index index = testing::make_index(8);
  struct Case {
    const char* name;
    std::function<void(testing::Index&, VectorV6BuildLimits&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"budget", [](auto&, auto& l) { l.memory_budget = 524'287; },
       "precondition failed: vector v6 external memory budget 524287 is below minimum 524288"},
      {"distinct", [](auto&, auto& l) { l.max_distinct_values = 0; },
       "precondition failed: vector v6 external cardinality limits must be positive"},
      {"rows", [](auto&, auto& l) { l.rows_per_page = 0; },
       "precondition failed: vector v6 external cardinality limits must be positive"},
      {"row workspace",
       [](auto& i, auto& l) {
         // A row of this dimension takes 32 + 4 * 65,536 = 262,176 bytes, and the estimate is
         // three times that, 786,528. The budget is exactly the minimum, so the budget check
         // passes and the row check is the one that fires.
         i.descriptor.dim = 65'536;
         l.memory_budget = 524'288;
       },
       "precondition failed: one vector v6 row requires an estimated 786528 bytes of "
       "page/compression workspace, above the configured 524288-byte budget"},
      {"kind", [](auto& i, auto&) { i.lineage.kind = catalog::SearchIndexKind::Text; },
       "invariant violation: vector v6 build context disagrees with vector generation"},
      {"name", [](auto& i, auto&) { i.lineage.index_name = "other"; },
       "invariant violation: vector v6 build context disagrees with vector generation"},
      {"sst id", [](auto& i, auto&) { i.generation.sst_id = core::Uuid{}; },
       "invariant violation: vector v6 build context disagrees with vector generation"},
      {"dim", [](auto& i, auto&) { i.descriptor.dim = 0; },
       "invariant violation: vector v6 descriptor configuration is invalid"},
      {"alpha", [](auto& i, auto&) { i.descriptor.alpha = std::numeric_limits<float>::infinity(); },
       "invariant violation: vector v6 descriptor configuration is invalid"},
      {"ranges",
       [](auto& i, auto&) {
         // The second range starts at 8, before the first one ends at 9.
         i.generation.event_ranges = {{5, 9}, {8, 12}};
       },
       "invariant violation: search delta event ranges are empty, invalid, or overlapping"},
      {"empty range",
       [](auto& i, auto&) {
         // A range whose start equals its end holds no events and is refused like an overlapping
         // one.
         i.generation.event_ranges = {{5, 5}};
       },
       "invariant violation: search delta event ranges are empty, invalid, or overlapping"},
      {"filter name",
       [](auto& i, auto&) {
         i.generation.complete_filter_properties = {"a", ""};
       },
       "invariant violation: vector v6 complete filter property is empty"},
  };
  for (const Case& c : cases) {
    // Each case breaks its own copy, so the message belongs to that change alone and nothing leaks
    // into the next case.
    testing::Index changed = index;
    VectorV6BuildLimits limits = testing::flush_limits();
    c.change(changed, limits);
    EXPECT_THROW_MESSAGE(VectorV6ExternalBuilder::create(changed.lineage, changed.descriptor,
                                                         changed.generation, limits, std::nullopt),
                         StorageError, c.message)
        << c.name;
  }
  // A page of rows never needs more than a quarter of the budget: 1 MiB at dim 1024 → 63 rows.
  testing::Index wide = testing::make_index(1'024);
  const auto builder =
      VectorV6ExternalBuilder::create(wide.lineage, wide.descriptor, wide.generation,
                                      testing::flush_limits(1'048'576), std::nullopt);
  // A quarter of 1 MiB is 262,144 bytes and a row takes 32 + 4 * 1,024 = 4,128. Then 63 rows need
  // 260,064 bytes, and a 64th would bring them to 264,192. limits() reports the value in effect
  // after this reduction.
  EXPECT_EQ(builder.limits().rows_per_page, 63u);
}

TEST(VectorV6ExternalBuilder, PushRefusesReservedLsnOrderAndUnadvertisedFilters) {
  const testing::Index index = testing::make_index(2, catalog::VectorMetric::Dot, {"kind"});
  // One builder serves the whole test, so each refusal must also leave it able to reach the next
  // push's own check.
  auto builder = VectorV6ExternalBuilder::create(index.lineage, index.descriptor, index.generation,
                                                 testing::flush_limits(), std::nullopt);
  const VectorV6Payload payload{{1.0f, 2.0f}, {}};
  EXPECT_THROW_MESSAGE(builder.push({node_number(5), 0, 7}, &payload), StorageError,
                       "precondition failed: vector v6 external mutation uses reserved LSN zero");
  // Node 5 was just refused for its LSN and is accepted now, so a refused push does not use up its
  // NodeId.
  builder.push({node_number(5), 3, 7}, &payload);
  // Node 5 repeats the last accepted id and node 4 lies below it; both fail alike. The null
  // payload makes these suppressions, which get no exemption from the order.
  for (const uint64_t n : {5u, 4u}) {
    EXPECT_THROW_MESSAGE(builder.push({node_number(n), 3, 7}, nullptr), StorageError,
                         "precondition failed: vector v6 external builder requires strictly "
                         "ascending NodeIds");
  }
  // Rows no page could hold are refused before anything of them is written.
  const VectorV6Payload short_row{{1.0f}, {}};
  EXPECT_THROW_MESSAGE(builder.push({node_number(6), 3, 7}, &short_row), StorageError,
                       "invariant violation: vector v6 payload dimension 1 != declared 2");
  const VectorV6Payload infinite{{1.0f, std::numeric_limits<float>::infinity()}, {}};
  // Node 6 is offered a second time and must reach the finiteness check, not the order check.
  EXPECT_THROW_MESSAGE(builder.push({node_number(6), 3, 7}, &infinite), StorageError,
                       "invariant violation: vector v6 payload contains a non-finite component");
  // Only node 5 at LSN 3 was taken, and no refused push may move the counter.
  EXPECT_EQ(builder.stats().mutation_count, 1u);
  VectorV6Payload unadvertised = payload;
  unadvertised.filter_values["colour"] = FilterValue::str("red");
  EXPECT_THROW_MESSAGE(builder.push({node_number(9), 3, 7}, &unadvertised), StorageError,
                       "invariant violation: vector v6 payload contains an unadvertised filter");
}

TEST(VectorV6ExternalBuilder, EmptyAndSuppressionOnlyBuilds) {
  const testing::Index index = testing::make_index(4, catalog::VectorMetric::Euclidean, {"kind"});
  // Without mutations there is no segment at all. Suppressions alone do produce one, because their
  // version records still have to be stored.
  EXPECT_FALSE(testing::build_segment(index, {}));

  const auto built = testing::build_segment(index, {{node_number(1), 4, std::nullopt},
                                                    {node_number(2), 5, std::nullopt},
                                                    {node_number(3), 6, std::nullopt}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->stats.live_count, 0u);
  EXPECT_EQ(built->stats.suppress_count, 3u);
  const auto open = testing::open_built(index, *built);
  EXPECT_TRUE(open->footer.pages.empty());
  // An advertised property keeps its directory entry even when no row exists to carry it.
  ASSERT_EQ(open->footer.filters.size(), 1u);
  EXPECT_EQ(open->footer.filters[0].row_count, 0u);
  EXPECT_TRUE(open->footer.filters[0].values.empty());
  // The footer follows the version table directly.
  EXPECT_EQ(open->footer_start, 8 + built->version_table.table_length);
}

TEST(VectorV6ExternalBuilder, ContentDigestIgnoresTheBindingAndDirectoriesStayWithinBudget) {
  // The same rows bound to two generations: one content digest, two footers.
  const testing::Index first = testing::make_index(3, catalog::VectorMetric::Dot, {"kind"});
  // Both calls take equal arguments but yield different sst ids, as checked below, so the segments
  // differ only in what they are bound to.
  const testing::Index second = testing::make_index(3, catalog::VectorMetric::Dot, {"kind"});
  std::vector<MutationSpec> mutations;
  for (uint64_t i = 0; i < 5; ++i) {
    mutations.push_back({node_number(i), 7 + i,
                         VectorV6Payload{{1.0f, static_cast<float>(i), 0.5f},
                                         {{"kind", FilterValue::boolean(i % 2 == 0)}}}});
  }
  mutations.push_back({node_number(9), 30, std::nullopt});
  const auto a = testing::build_segment(first, mutations);
  const auto b = testing::build_segment(second, mutations);
  EXPECT_EQ(a->segment.content_xxh3, b->segment.content_xxh3);
  EXPECT_NE(a->segment.sst_id, b->segment.sst_id);
  EXPECT_NE(a->object, b->object);
  // Everything before the footers is the same bytes.
  const uint64_t a_footer = testing::open_built(first, *a)->footer_start;
  EXPECT_EQ(a_footer, testing::open_built(second, *b)->footer_start);
  EXPECT_EQ(a->object.substr(0, a_footer), b->object.substr(0, a_footer));

  // One page per row: the page directory outgrows a quarter of the budget at 1,023 rows
  // (128 bytes per page and per 512 version records).
  const testing::Index narrow = testing::make_index(1);
  VectorV6BuildLimits limits = testing::flush_limits(524'288);
  limits.rows_per_page = 1;
  auto builder = VectorV6ExternalBuilder::create(narrow.lineage, narrow.descriptor,
                                                 narrow.generation, limits, std::nullopt);
  const VectorV6Payload one{{0.5f}, {}};
  // After 1,022 rows the estimate is 1,022 * 128 for pages plus 2 * 128 for version records, which
  // is 131,072 bytes: exactly a quarter of the budget, so still allowed. One more row adds 128 and
  // gives the 131,200 in the message.
  for (uint64_t i = 0; i < 1'022; ++i) builder.push({node_number(i), 1, 3}, &one);
  EXPECT_THROW_MESSAGE(builder.push({node_number(1'022), 1, 3}, &one), StorageError,
                       "precondition failed: vector v6 sparse directories require an estimated "
                       "131200 bytes, above their configured workspace");
}

// Random histories through the flush's checked push: each node's state before and after the
// flush; the segments' live deltas add up to the true live count.
TEST(VectorV6CheckedPush, LiveDeltasOfRandomHistoriesSumToTheLiveCount) {
  const testing::Index index = testing::make_index(3, catalog::VectorMetric::Cosine, {"kind"});
  std::mt19937_64 rng(1212);
  std::map<uint64_t, VectorV6Payload> state;  // node → its current vector
  int64_t total = 0;
  uint64_t lsn = 1;
  // Each pass is one flush with a new builder, since finish consumes it, and visits nodes in the
  // ascending order push requires. state carries over between passes and stands for the outcome of
  // all earlier flushes.
  for (int flush = 0; flush < 12; ++flush) {
    auto builder = VectorV6ExternalBuilder::create(index.lineage, index.descriptor,
                                                   testing::index_generation({"kind"}),
                                                   testing::flush_limits(), std::nullopt);
    // The delta is kept apart from the row counts because an update writes a live row without
    // changing how many nodes are live.
    int64_t expected_delta = 0;
    uint64_t expected_live = 0, expected_suppressed = 0;
    for (uint64_t n = 0; n < 60; ++n) {
      const int action =
          static_cast<int>(rng() % 5);  // 0 insert/update, 1 delete, 2 same, else none
      const auto old_it = state.find(n);
      // Points into state, so the entry must not be overwritten or erased until the push below is
      // done.
      const VectorV6Payload* old_payload = old_it == state.end() ? nullptr : &old_it->second;
      std::optional<VectorV6Payload> next;
      if (action == 0) {
        next = VectorV6Payload{testing::random_vector(rng, 3), {}};
        if (rng() % 2 == 0) next->filter_values["kind"] = FilterValue::boolean(rng() % 2 == 0);
      } else if (action == 2 && old_payload != nullptr) {
        next = *old_payload;  // rewritten unchanged: skipped
      } else if (action != 1 && old_payload != nullptr) {
        // Reached by actions 3 and 4 on an existing node. When there is no old vector, every
        // action but 0 falls through with next empty, so checked_vector_push also sees changes
        // from nothing to nothing.
        continue;  // untouched
      }
      // The LSN is used up even when the push writes nothing, so stored LSNs rise but may skip
      // numbers.
      checked_vector_push(builder, node_number(n), lsn++, old_payload, next ? &*next : nullptr);
      if (next && old_payload == nullptr) {
        ++expected_delta;
        ++expected_live;
      } else if (next && action == 0) {
        // The test on action keeps out unchanged rewrites, which have next set but write no row.
        ++expected_live;  // an update: no change of the count
      } else if (!next && old_payload != nullptr) {
        --expected_delta;
        ++expected_suppressed;
      }
      if (next) {
        state[n] = *next;
      } else {
        state.erase(n);
      }
    }
    // Read before finish, which takes the builder by move.
    EXPECT_EQ(builder.live_delta(), expected_delta);
    auto finished = std::move(builder).finish();
    // No result is acceptable only if no row and no suppression was expected; such a flush adds
    // nothing to the total.
    if (!finished) {
      EXPECT_EQ(expected_live + expected_suppressed, 0u);
      continue;
    }
    EXPECT_EQ(finished->stats.live_count, expected_live);
    EXPECT_EQ(finished->stats.suppress_count, expected_suppressed);
    // Here live_count is the signed change the segment makes, so a flush that only deletes adds a
    // negative number. The live_count in finished->stats is the number of live rows written
    // instead.
    const auto& stats = std::get<catalog::VectorSegmentStats>(finished->segment.stats.variant);
    total += std::get<int64_t>(stats.live_count.value);
  }
  // Holds only if each flush reported its delta against the state left by the ones before it.
  EXPECT_EQ(total, static_cast<int64_t>(state.size()));
}

TEST(VectorV6CheckedPush, DeltaStepsAndRefusals) {
  const testing::Index index = testing::make_index(2);
  const VectorV6Payload a{{1.0f, 0.0f}, {}};
  const VectorV6Payload b{{0.0f, 1.0f}, {}};
  // Every step gets its own builder, so its delta and mutation count start from zero.
  const auto fresh = [&] {
    return VectorV6ExternalBuilder::create(index.lineage, index.descriptor, index.generation,
                                           testing::flush_limits(), std::nullopt);
  };
  // mutations is the number of records the builder should hold: an update writes one although its
  // delta is 0, while unchanged and nothing write none.
  const struct {
    const char* name;
    const VectorV6Payload* old_payload;
    const VectorV6Payload* new_payload;
    int64_t delta;
    uint64_t mutations;
  } steps[] = {
      {"insert", nullptr, &a, 1, 1}, {"delete", &a, nullptr, -1, 1},      {"update", &a, &b, 0, 1},
      {"unchanged", &a, &a, 0, 0},   {"nothing", nullptr, nullptr, 0, 0},
  };
  for (const auto& s : steps) {
    auto builder = fresh();
    checked_vector_push(builder, node_number(1), 9, s.old_payload, s.new_payload);
    EXPECT_EQ(builder.live_delta(), s.delta) << s.name;
    EXPECT_EQ(builder.stats().mutation_count, s.mutations) << s.name;
    // Also holds for the two steps that write nothing, so a skipped node still moves the ascending
    // order forward.
    EXPECT_EQ(builder.last_node_id(), node_number(1)) << s.name;
  }

  // A delta passed at creation makes this a reconciled builder: live_delta reports -4 before any
  // push, and checked_vector_push, which would count changes itself, is refused.
  auto reconciled = VectorV6ExternalBuilder::create(index.lineage, index.descriptor,
                                                    index.generation, testing::flush_limits(), -4);
  EXPECT_EQ(reconciled.live_delta(), -4);
  EXPECT_THROW_MESSAGE(
      checked_vector_push(reconciled, node_number(1), 9, nullptr, &a), StorageError,
      "precondition failed: reconciled vector v6 builder requires push_reconciled");

  // A payload refused before the push leaves the builder intact.
  auto builder = fresh();
  // The dimension is right, but this index advertises no filters, so kind is what gets the payload
  // refused.
  const VectorV6Payload wrong{{1.0f, 2.0f}, {{"kind", FilterValue::i64(1)}}};
  EXPECT_THROW(checked_vector_push(builder, node_number(1), 9, nullptr, &wrong), StorageError);
  EXPECT_FALSE(builder.poisoned());
  // A push that fails inside the builder (a filter key beyond the wire limit) poisons it.
  testing::Index filtered = testing::make_index(2, catalog::VectorMetric::Cosine, {"kind"});
  auto victim =
      VectorV6ExternalBuilder::create(filtered.lineage, filtered.descriptor, filtered.generation,
                                      testing::flush_limits(), std::nullopt);
  // The property is advertised and the vector is valid, so the payload passes the checks made
  // before the push. Its key is 70,001 bytes, one kind byte plus the string, and
  // push_filter_observation throws on it.
  const VectorV6Payload huge{{1.0f, 2.0f}, {{"kind", FilterValue::str(std::string(70'000, 'x'))}}};
  EXPECT_THROW_MESSAGE(checked_vector_push(victim, node_number(3), 9, nullptr, &huge), StorageError,
                       "invariant violation: secondary-index key exceeds paged wire limit");
  EXPECT_TRUE(victim.poisoned());
  // Payload a is valid and node 4 is in order, so only the poisoned state can refuse this push.
  EXPECT_THROW_MESSAGE(checked_vector_push(victim, node_number(4), 10, nullptr, &a), StorageError,
                       "precondition failed: vector v6 external builder is poisoned by an "
                       "earlier push failure");
  EXPECT_THROW_MESSAGE(std::move(victim).finish(), StorageError,
                       "precondition failed: cannot finish a poisoned vector v6 external builder");
}

TEST(VectorV6ExternalBuilder, SpoolDirectoryIsEmptyAfterSuccessAndFailure) {
  const TestTempDir spool;
  const core::EnvLookup env = core::env_from_map({{"ZELKRA_SPOOL_DIR", spool.path().string()}});
  // Opens the directory anew on each call, so every count reflects the files present at that
  // moment.
  const auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(spool.path()),
                         std::filesystem::directory_iterator());
  };
  const testing::Index index = testing::make_index(16, catalog::VectorMetric::Cosine, {"n"});
  std::mt19937_64 rng(3);
  std::vector<MutationSpec> mutations;
  for (uint64_t i = 0; i < 3'000; ++i) {
    VectorV6Payload p{testing::random_vector(rng, 16), {}};
    // Long keys make the filter sorter spill runs into the spool directory.
    p.filter_values["n"] = FilterValue::str(std::string(1'000, 'k') + std::to_string(i % 300));
    mutations.push_back({node_number(i), i + 1, std::move(p)});
  }
  VectorV6BuildLimits limits = testing::flush_limits(2 << 20);
  const auto built = testing::build_segment(index, mutations, limits, env);
  ASSERT_TRUE(built);
  EXPECT_EQ(entries(), 0);
  EXPECT_EQ(testing::open_built(index, *built)->footer.filters[0].values.size(), 300u);

  // Past the distinct-value cap the property is left out of a spilled build, which finishes
  // and opens with no native filter; its spool files are gone with it.
  limits.max_distinct_values = 100;
  const auto capped = testing::build_segment(index, mutations, limits, env);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->segment.complete_filter_properties.empty());
  EXPECT_EQ(capped->stats.filter_properties_left_out, 1u);
  EXPECT_TRUE(testing::open_built(index, *capped)->footer.filters.empty());
  EXPECT_EQ(entries(), 0);

  // A spool directory that does not exist is an I/O error, not a new directory.
  const core::EnvLookup missing =
      core::env_from_map({{"ZELKRA_SPOOL_DIR", (spool.path() / "absent").string()}});
  // Caught by hand because the kind of the error is checked here, not its message.
  try {
    testing::build_segment(index, mutations, limits, missing);
    ADD_FAILURE() << "nothing thrown";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::Io);
  }
  EXPECT_FALSE(std::filesystem::exists(spool.path() / "absent"));
}

}  // namespace
}  // namespace zelkra::storage::vector_v6
