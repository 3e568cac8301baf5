/*
 * Drives the builder through its push roads (source payloads, prepared payloads and reconciled
 * winners), finishes it, decodes the object and compares documents, terms, filters and statistics
 * with expected values. Refusals are checked by their exact message, and for pushes also by the
 * poisoned state they leave. Small hand-written cases pin down the ordinals, df changes and
 * limits. One large random DeltaRun is compared with an index computed beside it and must give the
 * same bytes under four memory budgets. The helpers below create ascending ids and mutations,
 * since the builder refuses any other order.
 */
#include "zelkra/storage/search/text/segment/external_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/external_builder_testing.h"
#include "zelkra/storage/search/text/segment/filter_section.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using search::FilterValue;
using testing::decode_segment;
using testing::read_object;
using testing::text_context;
using testing::text_generation;
using testing::text_limits;

// Stores the number big-endian in the last eight bytes, so that byte order follows numeric order
// and ascending numbers give ascending ids. For 258, byte 15 is 2 and byte 14 is 1.
core::NodeId node(uint64_t i) {
  core::NodeId id;
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

TextV4PayloadSource text_source(std::string text, FilterValueMap filters = {}) {
  return TextV4PayloadSource{std::move(text), std::move(filters)};
}

// The default LSN of 5 is what the LSN range checks expect for mutations that do not name one.
TextV4Mutation mutation(uint64_t id, std::optional<TextV4PayloadSource> before,
                        std::optional<TextV4PayloadSource> after, uint64_t lsn = 5) {
  return TextV4Mutation{std::move(before), std::move(after), node(id), lsn};
}

// The mutation with its payloads prepared by the caller, as the flush and the base rebuild push.
TextV4PreparedMutation prepared(const TextV4Mutation& m) {
  // The source mutation is left untouched, so a test can push the same one through both roads and
  // compare the results.
  TextV4PreparedMutation out{std::nullopt, std::nullopt, m.node_id, m.lsn};
  if (m.before) out.before = prepare_text_v4_payload(*m.before);
  if (m.after) out.after = prepare_text_v4_payload(*m.after);
  return out;
}

// Builds in plain delta mode, without reconciled statistics. Half of the default budget, 524288
// bytes, is the per-record workspace quoted by one of the refusals below.
TextV4ExternalBuilder delta_builder(uint64_t budget = 1 << 20,
                                    std::vector<std::string> filters = {}) {
  return TextV4ExternalBuilder(text_context(), text_generation(std::move(filters)),
                               text_limits(budget), true, std::nullopt);
}

// Each case alters one input of a configuration that was accepted just before, so the refusal can
// only come from that alteration.
TEST(TextV4ExternalBuilder, ConstructionRefusesBadLimitsContextAndGeneration) {
  const TestTempDir dir;
  // An existing path that is a file: the spool path case needs something that is there but is not
  // a directory.
  const std::filesystem::path file = dir.path() / "plain_file";
  { std::ofstream(file) << "x"; }
  // The change receives all constructor arguments by reference, so a case can alter one of them
  // or, like the reconciled base, two together.
  struct Case {
    const char* name;
    std::function<void(catalog::SearchLsmState&, TextV4Generation&, TextV4ExternalLimits&, bool&,
                       std::optional<TextV4ReconciledStatistics>&)>
        change;
    std::string error;
  };
  // The budget case is one byte below the minimum of 262144, and the loop below accepts that
  // minimum itself, so both sides of the limit are covered.
  const Case cases[] = {
      {"budget", [](auto&, auto&, auto& l, auto&, auto&) { l.memory_budget_bytes = 262'143; },
       "precondition failed: text v4 external memory budget 262143 is below minimum 262144"},
      {"cardinality", [](auto&, auto&, auto& l, auto&, auto&) { l.posting_block_docs = 0; },
       "precondition failed: text v4 external cardinality limits must be positive"},
      {"spool path", [&](auto&, auto&, auto& l, auto&, auto&) { l.spool_dir = file; },
       "precondition failed: text v4 spool path " + file.native() + " is not a directory"},
      {"reconciled base",
       [](auto&, auto&, auto&, bool& delta, auto& r) {
         delta = false;
         r = TextV4ReconciledStatistics{};
       },
       "precondition failed: text v4 reconciled statistics are valid only for DeltaRun output"},
      {"vector context",
       [](auto& c, auto&, auto&, auto&, auto&) { c.kind = catalog::SearchIndexKind::Vector; },
       "invariant violation: text v4 build context disagrees with text generation"},
      {"nil generation", [](auto&, auto& g, auto&, auto&, auto&) { g.generation_id = {}; },
       "invariant violation: text v4 build context disagrees with text generation"},
      {"empty ranges", [](auto&, auto& g, auto&, auto&, auto&) { g.event_ranges.clear(); },
       "invariant violation: search delta event ranges are empty, invalid, or overlapping"},
      {"empty range",
       [](auto&, auto& g, auto&, auto&, auto&) {
         // Equal bounds count as an empty range and are refused just like a missing one.
         g.event_ranges = {{7, 7}};
       },
       "invariant violation: search delta event ranges are empty, invalid, or overlapping"},
      {"overlap",
       [](auto&, auto& g, auto&, auto&, auto&) {
         // The second range starts at 9, inside the first. The loop's starting ranges, 5 to 10 and
         // 10 to 20, touch at 10 and are accepted, so the end bound is exclusive.
         g.event_ranges = {{5, 10}, {9, 20}};
       },
       "invariant violation: search delta event ranges are empty, invalid, or overlapping"},
      {"empty filter name",
       [](auto&, auto& g, auto&, auto&, auto&) {
         g.complete_filter_properties = {"b", ""};
       },
       "invariant violation: text v4 complete filter property is empty"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case keep one alteration from leaking into the next.
    catalog::SearchLsmState context = text_context();
    TextV4Generation generation = text_generation();
    generation.event_ranges = {{5, 10}, {10, 20}};
    TextV4ExternalLimits limits = text_limits(262'144);
    bool delta = true;
    std::optional<TextV4ReconciledStatistics> reconciled;
    TextV4ExternalBuilder(context, generation, limits, delta, reconciled);  // accepted as is
    c.change(context, generation, limits, delta, reconciled);
    EXPECT_THROW_MESSAGE(TextV4ExternalBuilder(context, generation, limits, delta, reconciled),
                         StorageError, c.error)
        << c.name;
  }
}

// After its accepted mutations each case pushes one that must be refused, then checks that a later
// push and finish are refused too, with the messages for a poisoned builder.
TEST(TextV4ExternalBuilder, PushRefusalsPoisonTheBuilder) {
  struct Case {
    const char* name;
    bool delta;
    uint64_t budget;
    std::vector<TextV4Mutation> accepted;
    TextV4Mutation refused;
    std::string error;
  };
  // One byte longer than the text that the workspace case has accepted just before, so the case
  // pins the exact limit under a budget of 1 << 20.
  const std::string long_text(8'193, 'a');
  // The order case repeats an id instead of lowering it, which shows that equal ids are refused as
  // well. Cases without accepted mutations fail on the very first push.
  const Case cases[] = {
      {"same id twice",
       true,
       1 << 20,
       {mutation(1, {}, text_source("a"))},
       mutation(1, {}, text_source("b")),
       "precondition failed: text v4 external builder requires strictly ascending NodeIds"},
      {"lsn zero",
       true,
       1 << 20,
       {},
       mutation(1, {}, text_source("a"), 0),
       "precondition failed: text v4 external mutation uses reserved LSN zero"},
      {"base with before",
       false,
       1 << 20,
       {},
       mutation(1, text_source("a"), text_source("b")),
       "precondition failed: text v4 base requires before=None and one live after-image"},
      {"base deletion",
       false,
       1 << 20,
       {},
       mutation(1, text_source("a"), std::nullopt),
       "precondition failed: text v4 base requires before=None and one live after-image"},
      {"workspace",
       true,
       1 << 20,
       {mutation(1, {}, text_source(std::string(8'192, 'a')))},
       mutation(2, {}, text_source(long_text)),
       "precondition failed: one text v4 mutation can require more than the 524288-byte "
       "per-record workspace"},
      {"unadvertised filter",
       true,
       1 << 20,
       {},
       mutation(1, {}, text_source("a", {{"k", FilterValue::i64(1)}})),
       "precondition failed: text v4 payload contains an unadvertised native-filter property"},
  };
  // Both roads refuse alike: source payloads, and payloads the caller prepared.
  for (const bool prepare : {false, true}) {
    for (const Case& c : cases) {
      // A refused push cannot be undone, so each case and each road needs its own builder.
      TextV4ExternalBuilder builder(text_context(), text_generation(), text_limits(c.budget),
                                    c.delta, std::nullopt);
      for (const auto& m : c.accepted) {
        prepare ? builder.push(prepared(m)) : builder.push(m);
      }
      EXPECT_THROW_MESSAGE(prepare ? builder.push(prepared(c.refused)) : builder.push(c.refused),
                           StorageError, c.error)
          << c.name << (prepare ? " (prepared)" : "");
      EXPECT_TRUE(builder.poisoned());
      // This mutation would be valid in either mode, with a higher id, a nonzero LSN and no before
      // image, so only the poisoning can explain its refusal.
      EXPECT_THROW_MESSAGE(builder.push(mutation(1000, {}, text_source("z"))), StorageError,
                           "precondition failed: text v4 external builder is poisoned by an "
                           "earlier push failure");
      // Finish refuses even where earlier mutations were accepted; a poisoned builder gives no
      // partial segment.
      EXPECT_THROW_MESSAGE(
          std::move(builder).finish(), StorageError,
          "precondition failed: cannot finish a poisoned text v4 external builder");
    }
  }
}

// Each kind of change occurs once, so the decoded segment shows what an update, a delete, an
// unchanged node and an insert each contribute.
TEST(TextV4ExternalBuilder, UpdatesDeletesAndUnchangedNodesGiveTheirTermChanges) {
  TextV4ExternalBuilder builder = delta_builder();
  builder.push(mutation(1, text_source("keep gone"), text_source("keep new keep")));  // update
  builder.push(mutation(2, text_source("gone"), std::nullopt, 7));                    // delete
  builder.push(mutation(3, text_source("same"), text_source("SAME")));                // unchanged
  builder.push(mutation(4, std::nullopt, text_source("new")));                        // insert
  // Node 3 is pushed but not counted: "same" and "SAME" give equal payloads. The update and the
  // insert are live, the delete is the one suppress.
  EXPECT_EQ(builder.mutation_count(), 3u);
  EXPECT_EQ(builder.live_count(), 2u);
  EXPECT_EQ(builder.suppress_count(), 1u);
  auto artifact = std::move(builder).finish();
  ASSERT_TRUE(artifact);
  const auto segment = decode_segment(read_object(artifact->file));
  EXPECT_EQ(artifact->object_length, read_object(artifact->file).size());
  // The footer binds the segment under the id its generation names, as the catalog records it.
  EXPECT_EQ(artifact->segment.sst_id, text_generation().generation_id);
  EXPECT_EQ(segment.footer.binding.segment.sst_id, artifact->segment.sst_id);
  // Only live after-images get a document record. Nodes 1 and 4 therefore become live ordinals 0
  // and 1, although two pushes lie between them.
  ASSERT_EQ(segment.documents.size(), 2u);
  EXPECT_EQ(segment.documents[0].node_id, node(1));
  EXPECT_EQ(segment.documents[0].document_length, 3u);
  EXPECT_EQ(segment.documents[1].node_id, node(4));
  // "keep": -1 and +1 under one mutation ordinal; "gone": -1 twice; "new": +1 twice.
  ASSERT_EQ(segment.terms.size(), 3u);
  // A df change of zero does not drop the term while a live document still holds it. The positions
  // count tokens, so "keep new keep" gives 0 and 2.
  EXPECT_EQ(segment.terms.at("keep").df, 0);
  EXPECT_EQ(segment.terms.at("keep").postings.at(0).positions, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(segment.terms.at("gone").df, -2);
  // No live document contains this term; its dictionary entry exists for the negative df alone.
  EXPECT_TRUE(segment.terms.at("gone").postings.empty());
  EXPECT_EQ(segment.terms.at("new").df, 2);
  EXPECT_EQ(segment.footer.base_doc_count, 0);  // +1 -1 ... : 1 update, 1 delete, 1 insert
  // The update contributes 3 - 2, the delete -1 and the insert +1, so the total length changes by
  // 1, the value used in the statistics below.
  EXPECT_EQ(segment.footer.base_total_len, 3 - 2 - 1 + 1);
  const auto& ref = artifact->segment;
  EXPECT_EQ(ref.role, catalog::SearchSegmentRole::Delta);
  EXPECT_EQ(ref.min_lsn, 5u);
  // The delete was pushed with LSN 7 and the other mutations with 5, which gives the range 5 to 7.
  EXPECT_EQ(ref.max_lsn, 7u);
  EXPECT_EQ(ref.stats, text_v4_base_statistics(true, 0, 1));
  EXPECT_EQ(segment.footer.binding.segment, ref);
}

// Looks into the sort buffer before finish, while the records are still held there as the pushes
// made them.
TEST(TextV4ExternalBuilder, AnUpdateBuffersTheOldTermRemovalsAndTheNewOccurrences) {
  TextV4ExternalBuilder builder = delta_builder(1 << 20, {"k"});
  // This insert takes mutation ordinal 0 and live ordinal 0, so the records of the update that
  // follows must carry ordinal 1.
  builder.push(mutation(1, std::nullopt, text_source("first")));
  builder.push(mutation(2, text_source("kept old old"),
                        text_source("kept new", {{"k", FilterValue::i64(3)}})));
  std::vector<SortRecord> changes;
  std::vector<SortRecord> others;
  for (const SortRecord& r : builder.sort_buffer().buffered_records()) {
    (r.kind == SortRecord::Kind::TermChange ? changes : others).push_back(r);
  }
  // The old version's distinct tokens once each; the new version's additions are its postings.
  EXPECT_EQ(changes, (std::vector<SortRecord>{SortRecord::term_change("kept", 1, -1),
                                              SortRecord::term_change("old", 1, -1)}));
  // The new version is live ordinal 1: its occurrences and its filter record.
  const std::vector<SortRecord> expected_others = {
      SortRecord::occurrence("first", 0, 0, 1), SortRecord::occurrence("kept", 1, 0, 2),
      SortRecord::occurrence("new", 1, 1, 2),
      SortRecord::native_filter(filter_sort_key("k", FilterValue::i64(3)), 1)};
  // After the term, an occurrence gives the live ordinal, the position and the document length:
  // "new" is token 1 of the two-token document 1.
  EXPECT_EQ(others, expected_others);
}

// Covers both ends of a build without documents: no counted mutation gives no segment at all,
// while deletions alone still give a complete one.
TEST(TextV4ExternalBuilder, EmptyBuildsAndSuppressOnlyDeltaRuns) {
  EXPECT_FALSE(delta_builder().finish());
  TextV4ExternalBuilder unchanged = delta_builder();
  // Case and the comma do not survive tokenising, so both images are equal and nothing is counted.
  unchanged.push(mutation(1, text_source("a b"), text_source("A, b")));
  EXPECT_FALSE(std::move(unchanged).finish());

  TextV4ExternalBuilder deletes = delta_builder(1 << 20, {"k"});
  deletes.push(mutation(1, text_source("x"), std::nullopt));
  // The deleted image repeats a token and carries a filter value. The token counts once for df but
  // twice for length, and the filter value must not appear in the segment.
  deletes.push(mutation(2, text_source("y y", {{"k", FilterValue::i64(1)}}), std::nullopt));
  auto artifact = std::move(deletes).finish();
  ASSERT_TRUE(artifact);
  const auto segment = decode_segment(read_object(artifact->file));
  EXPECT_TRUE(segment.documents.empty());
  // There are no postings, yet the dictionary still has entries for the df changes.
  EXPECT_EQ(segment.footer.postings_region.length, 0u);
  EXPECT_EQ(segment.footer.base_doc_count, -2);
  // The deleted texts held 1 and 2 tokens, hence -3.
  EXPECT_EQ(segment.footer.base_total_len, -3);
  EXPECT_EQ(segment.terms.at("y").df, -1);
  // An advertised property keeps its directory entry even when no live document has a value for
  // it.
  ASSERT_EQ(segment.footer.filters.size(), 1u);
  EXPECT_TRUE(segment.footer.filters[0].values.empty());
  EXPECT_EQ(artifact->version_table.suppress_count, 2u);
}

// Calls the statistics function directly: the sign matters for a base, whereas a DeltaRun takes
// the same negative numbers as deltas.
TEST(TextV4ExternalBuilder, BaseStatisticsRefuseNegativeCountsOfABase) {
  EXPECT_THROW_MESSAGE(text_v4_base_statistics(false, -1, 0), StorageError,
                       "invariant violation: text v4 base document count is negative or exceeds "
                       "u64");
  EXPECT_THROW_MESSAGE(text_v4_base_statistics(false, 1, -1), StorageError,
                       "invariant violation: text v4 base total length is negative or exceeds u64");
  EXPECT_EQ(text_v4_base_statistics(true, -1, -1),
            (catalog::SearchSegmentStats{catalog::TextSegmentStats{
                catalog::SearchStatValue::delta(-1), catalog::SearchStatValue::delta(-1), 0}}));
}

// The two deltas come from the caller and are checked in finish against the winners pushed, so a
// test can pass infeasible ones and still build.
TextV4ExternalBuilder reconciled_builder(int64_t document_delta, int64_t length_delta) {
  return TextV4ExternalBuilder(text_context(), text_generation(), text_limits(1 << 20), true,
                               TextV4ReconciledStatistics{document_delta, length_delta});
}

// The fingerprint is computed from the payload, because the push compares the two. The ordinal
// stays 0, which is valid for a live winner; the suppress ordinal would not be.
TextV4ReconciledRecord live_winner(uint64_t id, std::string text) {
  TextV4ReconciledRecord r;
  r.operation = search::SearchVersionOp::Live;
  r.node_id = node(id);
  r.lsn = 3;
  r.payload = text_source(std::move(text));
  r.fingerprint = text_v4_reconciled_payload(*r.payload);
  return r;
}

// A suppress has no payload and must carry the reserved ordinal and fingerprint; other tests alter
// one of these to provoke a refusal.
TextV4ReconciledRecord suppress_winner(uint64_t id) {
  TextV4ReconciledRecord r;
  r.operation = search::SearchVersionOp::Suppress;
  r.ordinal = search::kSuppressOrdinal;
  r.node_id = node(id);
  r.lsn = 4;
  r.fingerprint = search::kSuppressFingerprint;
  return r;
}

// Runs one live and one suppress winner against document deltas on both limits, between them and
// one step outside.
TEST(TextV4ExternalBuilder, ReconciledDeltaRunTakesTermStatisticsAndBoundsItsDeltas) {
  // One live and one suppress winner: the document delta may lie in [-1, 1].
  for (const int64_t delta : {-1, 0, 1, 2, -2}) {
    // The length delta of 2 equals the two tokens of "alpha beta", the largest value finish
    // accepts here.
    TextV4ExternalBuilder builder = reconciled_builder(delta, 2);
    // Terms and winners are pushed alternately on purpose: each sequence has to ascend on its own,
    // with no order required between them.
    builder.push_term_delta("alpha", 1);
    builder.push_reconciled(live_winner(1, "alpha beta"));
    builder.push_term_delta("beta", 0);
    builder.push_reconciled(suppress_winner(2));
    // The pushes succeed for each delta; the bounds are known only once all winners are in, so the
    // refusal comes from finish.
    if (delta < -1 || delta > 1) {
      EXPECT_THROW_MESSAGE(
          std::move(builder).finish(), StorageError,
          fmt::format("precondition failed: text v4 reconciled document delta {} leaves feasible "
                      "[-1, 1] bounds for 1 live and 1 suppress winners",
                      delta));
      continue;
    }
    auto artifact = std::move(builder).finish();
    ASSERT_TRUE(artifact);
    const auto segment = decode_segment(read_object(artifact->file));
    EXPECT_EQ(segment.terms.at("alpha").df, 1);
    // In this mode df is the delta the caller pushed, not a count of postings: "beta" has one
    // posting and a df change of 0.
    EXPECT_EQ(segment.terms.at("beta").df, 0);
    EXPECT_EQ(segment.terms.at("beta").postings.size(), 1u);
    EXPECT_EQ(segment.footer.base_doc_count, delta);
  }
  // The document delta of 0 is feasible, so the build gets as far as the length check, where 3
  // exceeds the 2 live tokens.
  TextV4ExternalBuilder too_long = reconciled_builder(0, 3);
  too_long.push_term_delta("alpha", 1);
  too_long.push_reconciled(live_winner(1, "alpha beta"));
  too_long.push_term_delta("beta", 1);
  EXPECT_THROW_MESSAGE(std::move(too_long).finish(), StorageError,
                       "precondition failed: text v4 reconciled total-length delta 3 exceeds "
                       "final live length 2");
}

// Most cases start from a valid winner and spoil one field, so that each message belongs to one
// rule; the others break the order, the term rules or the mode.
TEST(TextV4ExternalBuilder, ReconciledPushesRefuseInconsistentWinnersAndTerms) {
  struct Case {
    const char* name;
    std::function<void(TextV4ExternalBuilder&)> push;
    const char* error;
  };
  // The explicit length of 8 is needed because the string starts with a zero byte, at which the
  // plain constructor would stop and give an empty string.
  const std::string filter_term = std::string("\0filter:", 8) + "00";
  const Case cases[] = {
      {"empty term", [](auto& b) { b.push_term_delta("", 1); },
       "precondition failed: text v4 reconciled term statistic has an invalid term"},
      {"filter term", [&](auto& b) { b.push_term_delta(filter_term, 1); },
       "precondition failed: text v4 reconciled term statistic has an invalid term"},
      {"repeated term",
       [](auto& b) {
         b.push_term_delta("a", 1);
         // Repeating the term shows that equal neighbours are refused, not just descending ones.
         b.push_term_delta("a", 1);
       },
       "precondition failed: text v4 reconciled term statistics must be strictly increasing"},
      {"plain push", [](auto& b) { b.push(mutation(1, {}, text_source("a"))); },
       "precondition failed: text v4 reconciled DeltaRun requires push_reconciled"},
      {"suppress fingerprint",
       [](auto& b) {
         auto r = suppress_winner(1);
         // Any value other than the canonical suppress fingerprint will do here.
         r.fingerprint = 1;
         b.push_reconciled(r);
       },
       "precondition failed: text v4 reconciled suppress fingerprint is not canonical"},
      {"live without payload",
       [](auto& b) {
         auto r = live_winner(1, "a");
         r.payload.reset();
         b.push_reconciled(r);
       },
       "precondition failed: text v4 reconciled live winner has no payload"},
      {"suppress with payload",
       [](auto& b) {
         auto r = suppress_winner(1);
         r.payload = text_source("a");
         b.push_reconciled(r);
       },
       "precondition failed: text v4 reconciled suppress winner carries a live payload"},
      {"live with suppress ordinal",
       [](auto& b) {
         auto r = live_winner(1, "a");
         r.ordinal = search::kSuppressOrdinal;
         b.push_reconciled(r);
       },
       "precondition failed: text v4 reconciled live record uses the suppress ordinal"},
      {"fingerprint",
       [](auto& b) {
         auto r = live_winner(1, "a");
         // Flipping the lowest bit guarantees a fingerprint that differs from the payload's own,
         // whatever that is.
         r.fingerprint ^= 1;
         b.push_reconciled(r);
       },
       "precondition failed: text v4 reconciled live payload fingerprint disagrees with its "
       "winner"},
      {"order",
       [](auto& b) {
         b.push_reconciled(live_winner(2, "a"));
         b.push_reconciled(live_winner(1, "a"));
       },
       "precondition failed: text v4 reconciled builder requires strictly ascending NodeIds"},
  };
  for (const Case& c : cases) {
    TextV4ExternalBuilder builder = reconciled_builder(0, 0);
    // The last push in a case is the one refused; where there are two, the first must pass, or the
    // message would not match.
    EXPECT_THROW_MESSAGE(c.push(builder), StorageError, c.error) << c.name;
    EXPECT_TRUE(builder.poisoned()) << c.name;
  }
  // The reverse mix-up: a plain delta builder derives df from its before and after images, so it
  // takes no term deltas.
  TextV4ExternalBuilder delta = delta_builder();
  EXPECT_THROW_MESSAGE(delta.push_term_delta("a", 1), StorageError,
                       "precondition failed: push_term_delta requires a reconciled text v4 "
                       "DeltaRun builder");
}

// Checks the spool directory after a build that spilled and finished, and again while a poisoned
// builder still exists.
TEST(TextV4ExternalBuilder, RefusedBuildsLeaveNothingInTheSpoolDirectory) {
  const TestTempDir dir;
  // The smallest accepted budget makes 3000 short documents spill, which the test confirms before
  // finishing.
  TextV4ExternalLimits limits = text_limits(262'144);
  limits.spool_dir = dir.path();
  // With a cap of 2, property j, holding 0 and 1, stays in, while k, holding 0, 1 and 2, is left
  // out.
  limits.filter_distinct_value_cap = 2;
  // A filter property past the distinct-value cap is left out of a spilled build, which
  // finishes; its spool files are gone with it.
  {
    TextV4ExternalBuilder builder(text_context(), text_generation({"j", "k"}), limits, false,
                                  std::nullopt);
    for (uint64_t i = 0; i < 3000; ++i) {
      builder.push(
          mutation(i + 1, {},
                   text_source("w" + std::to_string(i % 97) + " common",
                               {{"j", FilterValue::i64(i % 2)}, {"k", FilterValue::i64(i % 3)}})));
    }
    EXPECT_GT(builder.sort_buffer().stats().spill_count, 0u);
    auto artifact = std::move(builder).finish();
    ASSERT_TRUE(artifact);
    EXPECT_EQ(artifact->segment.complete_filter_properties, std::vector<std::string>{"j"});
    EXPECT_EQ(artifact->stats.filter_properties_left_out, 1u);
    const auto segment = decode_segment(read_object(artifact->file));
    EXPECT_EQ(segment.filters.size(), 1u);
    // Half of the 3000 documents have an odd index and therefore the value 1 for j.
    EXPECT_EQ(segment.filters.at("j").at(FilterValue::i64(1)).size(), 1500u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A filter value's sort key is 50 + 2 x its length here, and 48 more is charged for it.
  TextV4ExternalBuilder big_key(text_context(), text_generation({"k"}), limits, false,
                                std::nullopt);
  // This value just fits: 50 + 2 x 16335 + 48 = 32768, an eighth of the 262144 budget. The next
  // one, 65 bytes longer, needs 50 + 2 x 16400 + 48 = 32898 and is refused.
  big_key.push(
      mutation(1, {}, text_source("a", {{"k", FilterValue::str(std::string(16'335, 'v'))}})));
  EXPECT_THROW_MESSAGE(
      big_key.push(
          mutation(2, {}, text_source("a", {{"k", FilterValue::str(std::string(16'400, 'v'))}}))),
      StorageError,
      "precondition failed: one text v4 sort record requires 32898 bytes, above the per-record "
      "budget");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The property k has a different value in each document, so the number of documents is also the
// number of distinct values tested against the cap.
TEST(TextV4ExternalBuilder, BaseSegmentCountsEveryDocumentAndCapsDistinctFilterValues) {
  // Exactly at the cap, then one past it; only the filter postings may differ in kind, since
  // documents and terms must be complete in both builds.
  for (const uint64_t values : {uint64_t{4096}, uint64_t{4097}}) {
    TextV4ExternalBuilder builder(text_context(), text_generation({"k"}), text_limits(8 << 20),
                                  false, std::nullopt);
    for (uint64_t i = 0; i < values; ++i) {
      builder.push(mutation(i + 1, std::nullopt,
                            text_source(i % 2 == 0 ? "even number" : "odd number",
                                        {{"k", FilterValue::i64(static_cast<int64_t>(i))}})));
    }
    auto artifact = std::move(builder).finish();
    ASSERT_TRUE(artifact);
    const auto segment = decode_segment(read_object(artifact->file));
    if (values > 4096) {
      // One value past the cap: the segment holds every document and no postings of k.
      EXPECT_TRUE(artifact->segment.complete_filter_properties.empty());
      EXPECT_TRUE(segment.filters.empty());
      EXPECT_EQ(segment.footer.base_doc_count, 4097);
      EXPECT_EQ(segment.terms.at("number").df, 4097);
      continue;
    }
    EXPECT_EQ(artifact->segment.role, catalog::SearchSegmentRole::Base);
    // Each text has two tokens, so 4096 documents have a total length of 8192.
    EXPECT_EQ(artifact->segment.stats, text_v4_base_statistics(false, 4096, 2 * 4096));
    EXPECT_EQ(segment.footer.base_doc_count, 4096);
    for (const auto& [term, decoded] : segment.terms) {
      // A base has no before images to subtract, so the df of a term must equal the number of
      // documents listed for it.
      EXPECT_EQ(decoded.df, static_cast<int64_t>(decoded.postings.size())) << term;
    }
    EXPECT_EQ(segment.terms.at("number").df, 4096);
    // The texts alternate, starting with "even", which gives each of the two words half of the
    // documents.
    EXPECT_EQ(segment.terms.at("odd").df, 2048);
    EXPECT_EQ(segment.filters.at("k").size(), 4096u);
    EXPECT_EQ(artifact->dictionary_block_count, segment.footer.dictionary.size());
  }
}

// The documents a random DeltaRun holds, and the index a reader must find in its object.
struct RandomDeltaRun {
  std::vector<TextV4Mutation> mutations;
  std::map<std::string, testing::DecodedTerm> terms;
  // Property, then value, then the live ordinals of the documents that have it.
  std::map<std::string, std::map<FilterValue, std::set<uint64_t>>> filters;
  // The index in this vector is the live ordinal, as in the decoded document table.
  std::vector<uint64_t> live_ids;
};

// Draws the mutations from a fixed seed and works out the expected index next to them. Tokenising
// and payload equality come from the same functions as the builder's world, so the comparison
// tests sorting, spilling, merging and encoding, not the tokeniser.
RandomDeltaRun random_delta_run(uint64_t seed, uint64_t count) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> vocabulary;
  // 7919 shares no factor with 2000, so the scattered numbers visit each value below 2000 once and
  // the words do not repeat. Index 1, for example, becomes 7919 % 2000 = 1919.
  for (uint64_t i = 0; i < 2000; ++i) {
    // Frequent words scattered over the vocabulary's byte order; every fifth a CJK pair.
    const uint64_t scattered = i * 7919 % 2000;
    if (i % 5 == 0) {
      // The remainder and the quotient by 400 together identify the number, so the pairs stay
      // distinct. For index 5 the number is 1595, giving offsets 395 and 3 + 400 = 403.
      const char32_t c1 = 0x4E00 + static_cast<char32_t>(scattered % 400);
      const char32_t c2 = 0x4E00 + static_cast<char32_t>(scattered / 400 + 400);
      std::string word;
      for (const char32_t c : {c1, c2}) {
        // The three-byte UTF-8 form, which suits all code points used here: 0x4E00 becomes E4 B8
        // 80.
        word.push_back(static_cast<char>(0xE0 | (c >> 12)));
        word.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        word.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
      vocabulary.push_back(word);
    } else {
      vocabulary.push_back("w" + std::to_string(scattered));
    }
  }
  std::vector<double> weights;
  // The first word weighs 1/10 and the one at index 90 weighs 1/100, so a few terms get long
  // posting lists and many get short ones.
  for (size_t i = 0; i < vocabulary.size(); ++i) weights.push_back(1.0 / (10.0 + i));
  std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
  const auto random_source = [&]() {
    std::string text;
    // Between 0 and 15 words; zero gives an empty text, so documents without tokens are covered
    // too.
    const uint64_t words = rng() % 16;
    for (uint64_t w = 0; w < words; ++w) {
      if (w > 0) text += rng() % 9 == 0 ? ", " : " ";
      text += vocabulary[zipf(rng)];
    }
    FilterValueMap filters;
    if (rng() % 4 != 0) filters["year"] = FilterValue::i64(static_cast<int64_t>(rng() % 60));
    // Values run from -20.5 to 18.5 in whole steps. Zero cannot occur, and the smallest positive
    // value is 0.5, which the order check at the end relies on.
    if (rng() % 3 == 0) filters["score"] = FilterValue::f64(static_cast<double>(rng() % 40) - 20.5);
    if (rng() % 2 == 0) filters["tag"] = FilterValue::str("t" + std::to_string(rng() % 30));
    if (rng() % 5 == 0) filters["flag"] = FilterValue::boolean(rng() % 2 == 0);
    return text_source(std::move(text), std::move(filters));
  };
  RandomDeltaRun run;
  uint64_t live = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Out of 20 draws, 12 are inserts, 5 updates, 2 deletes and 1 a node pushed with identical
    // images.
    const uint64_t kind = rng() % 20;
    std::optional<TextV4PayloadSource> before;
    std::optional<TextV4PayloadSource> after;
    if (kind < 12) {
      after = random_source();
    } else if (kind < 17) {
      before = random_source();
      after = random_source();
    } else if (kind < 19) {
      before = random_source();
    } else {
      before = random_source();
      after = before;  // touched but unchanged
    }
    // Each index owns three consecutive ids (1 to 3, then 4 to 6), so the random choice leaves
    // gaps but the ids still ascend strictly.
    const uint64_t id = 3 * i + 1 + rng() % 3;
    // LSNs lie between 1 and 1000 in no order, since the builder orders by id alone; zero is
    // reserved and would be refused.
    run.mutations.push_back(mutation(id, before, after, 1 + rng() % 1000));
    std::optional<TextV4Payload> old_payload;
    std::optional<TextV4Payload> new_payload;
    if (before) old_payload = text_v4_payload_from_properties(*before);
    if (after) new_payload = text_v4_payload_from_properties(*after);
    // An unchanged node gets no live ordinal. Advancing the counter for it would shift the
    // expected ordinal of each later document.
    if (old_payload && new_payload && text_v4_payloads_equal(*old_payload, *new_payload)) continue;
    if (old_payload) {
      const auto& tokens = old_payload->tokens;
      // The set reduces the old tokens to distinct ones, because df counts documents and not
      // occurrences.
      for (const auto& t : std::set<std::string>(tokens.begin(), tokens.end())) --run.terms[t].df;
    }
    if (new_payload) {
      const TextV4Payload& payload = *new_payload;
      const auto length = static_cast<uint32_t>(payload.tokens.size());
      for (uint32_t p = 0; p < length; ++p) {
        // Indexing creates the term and the posting on first use; later occurrences in the same
        // document add their positions in ascending order.
        Posting& posting = run.terms[payload.tokens[p]].postings[live];
        posting.ordinal = live;
        posting.document_length = length;
        posting.positions.push_back(p);
      }
      for (const auto& t : std::set<std::string>(payload.tokens.begin(), payload.tokens.end())) {
        // For a term in both images this cancels the decrement above, so an update changes df only
        // for terms it adds or removes.
        ++run.terms[t].df;
      }
      for (const auto& [name, value] : payload.native_filters)
        run.filters[name][value].insert(live);
      run.live_ids.push_back(id);
      ++live;
    }
  }
  std::erase_if(run.terms,
                [](const auto& t) { return t.second.df == 0 && t.second.postings.empty(); });
  return run;
}

// Large enough to spill hundreds of runs at the smallest budget; smaller under sanitizers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kRandomDocuments = 10'000;
#else
constexpr uint64_t kRandomDocuments = 100'000;
#endif

// Spilling and merging vary with the budget, but the object must not. The smallest budget comes
// first, so the copy that is decoded in full is the one made through the most runs.
TEST(TextV4ExternalBuilder, RandomDeltaRunIsTheSameObjectUnderEveryBudgetAndDecodesToItsIndex) {
  const RandomDeltaRun run = random_delta_run(82, kRandomDocuments);
  // Given unsorted, to show that the footer lists properties in sorted order; "absent" is
  // advertised but no document carries it.
  const std::vector<std::string> filters = {"year", "tag", "score", "flag", "absent"};
  std::optional<std::string> first;
  // Pairwise merges in tiers, one wide final merge, and no run at all.
  for (const uint64_t budget :
       {uint64_t{262'144}, uint64_t{8} << 20, uint64_t{64} << 20, uint64_t{512} << 20}) {
    TextV4ExternalBuilder builder(text_context(), text_generation(filters), text_limits(budget),
                                  true, std::nullopt);
    for (const TextV4Mutation& m : run.mutations) builder.push(m);
    auto artifact = std::move(builder).finish();
    ASSERT_TRUE(artifact);
    const std::string object = read_object(artifact->file);
    EXPECT_EQ(object.size(), artifact->object_length);
    const TextV4BuildStats& stats = artifact->stats;
    // Finish enforces this as well; here the reported statistics are held to it.
    EXPECT_LE(stats.peak_logical_bytes, budget);
    if (budget == 262'144) {
      // Many runs: over a hundred at 100k documents, dozens at the sanitizers' 10k.
      EXPECT_GT(stats.spill_count, kRandomDocuments / 1'000);
      EXPECT_GT(stats.merge_count, kRandomDocuments / 1'000);
    }
    if (budget == uint64_t{512} << 20) {
      EXPECT_EQ(stats.spill_count, 0u) << "the records are sorted in memory";
    }
    if (first) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing two whole objects. Equal bytes
      // also make it unnecessary to decode this one.
      EXPECT_TRUE(object == *first) << "the object depends on the budget";
      continue;
    }
    // Payloads the caller prepared (as the flush pushes them) give the same bytes.
    TextV4ExternalBuilder prepared_builder(text_context(), text_generation(filters),
                                           text_limits(budget), true, std::nullopt);
    // This second build runs for the first budget only, since the loop has moved on by here for
    // the others.
    for (const TextV4Mutation& m : run.mutations) prepared_builder.push(prepared(m));
    auto prepared_artifact = std::move(prepared_builder).finish();
    ASSERT_TRUE(prepared_artifact);
    EXPECT_TRUE(read_object(prepared_artifact->file) == object) << "prepared payloads differ";
    first = object;
    const testing::DecodedSegment segment = decode_segment(object);
    ASSERT_EQ(segment.documents.size(), run.live_ids.size());
    for (size_t i = 0; i < run.live_ids.size(); ++i) {
      ASSERT_EQ(segment.documents[i].node_id, node(run.live_ids[i]));
    }
    // Equal sizes, together with finding each expected term below, also rule out unexpected terms
    // in the object.
    ASSERT_EQ(segment.terms.size(), run.terms.size());
    for (const auto& [term, expected] : run.terms) {
      const auto it = segment.terms.find(term);
      // Must stop the test on failure, as the iterator is dereferenced next.
      ASSERT_NE(it, segment.terms.end()) << term;
      EXPECT_EQ(it->second.df, expected.df) << term;
      ASSERT_EQ(it->second.postings, expected.postings) << term;
    }
    EXPECT_EQ(segment.filters.at("year"), run.filters.at("year"));
    EXPECT_EQ(segment.filters.at("tag"), run.filters.at("tag"));
    EXPECT_EQ(segment.filters.at("score"), run.filters.at("score"));
    EXPECT_EQ(segment.filters.at("flag"), run.filters.at("flag"));
    EXPECT_TRUE(segment.filters.at("absent").empty());
    std::vector<std::string> names;
    for (const auto& p : segment.footer.filters) names.push_back(p.property);
    EXPECT_EQ(names, (std::vector<std::string>{"absent", "flag", "score", "tag", "year"}));
    // F64 values in the directory follow their bits: negatives after every positive.
    const auto& score = segment.footer.filters[2].values;
    // A set top bit means a negative value. Ordered by bits, negatives sort behind the positives,
    // so the last entry has to be one.
    EXPECT_GT(score.back().value.bits >> 63, 0u);
    EXPECT_EQ(score.front().value, FilterValue::f64(0.5));
  }
}

}  // namespace
}  // namespace zelkra::storage::text_v4
