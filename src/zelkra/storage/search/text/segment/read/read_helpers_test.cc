/*
 * Checks the range arithmetic of document records at its limits, and the test for a base that
 * answers alone. The second starts from a view that is accepted and changes one thing per case, so
 * a missing condition shows up as the case that still gets an answer.
 */
#include "zelkra/storage/search/text/segment/read/read_helpers.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/read/segment_testing.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;

TEST(TextV4DocumentOrdinal, RangeOfARecordAndItsGuards) {
  EXPECT_EQ(check_document_ordinal(1000, 5, 0), (ByteRange{1000, 1040}));
  // The last of five records: 1000 + 4 * 40 = 1160, and the end is 40 bytes on.
  EXPECT_EQ(check_document_ordinal(1000, 5, 4), (ByteRange{1160, 1200}));
  EXPECT_THROW_MESSAGE(check_document_ordinal(1000, 5, 5), StorageError,
                       "invariant violation: text v4 document ordinal leaves table");
  // The ordinal is below the count, so the bound lets it through, but multiplying it by 40
  // overflows.
  EXPECT_THROW_MESSAGE(check_document_ordinal(0, UINT64_MAX, UINT64_MAX / 8), StorageError,
                       "invariant violation: text v4 document offset overflows");
  // The start still fits in 64 bits, while adding the 40 bytes of the record passes the maximum by
  // one.
  EXPECT_THROW_MESSAGE(check_document_ordinal(UINT64_MAX - 39, 1, 0), StorageError,
                       "invariant violation: text v4 document offset overflows");
}

TEST(TextV4SingleBase, OnlyAWholeCompleteBaseAnswersAlone) {
  const auto built = testing::build_segment(testing::random_corpus(31, 40));
  auto opened = open_segment(std::make_shared<testing::CountingRangeSource>(built.object),
                             built.object.size(), built.state, built.segment);
  const auto& stats = std::get<catalog::TextSegmentStats>(built.segment.stats.variant);
  TextSearchView view{built.state,
                      {{built.segment, opened}},
                      std::get<uint64_t>(stats.doc_count.value),
                      std::get<uint64_t>(stats.total_len.value)};
  EXPECT_EQ(single_authoritative_base(view, 0), &view.segments.front());
  struct Case {
    const char* name;
    std::function<void(TextSearchView&, uint64_t&)> change;
  };
  const Case cases[] = {
      {"nodes left to probe", [](auto&, auto& probes) { probes = 1; }},
      {"proven empty events",
       [](auto& v, auto&) {
         v.state.proven_empty_event_ranges = {{10, 11}};
       }},
      {"frontier behind", [](auto& v, auto&) { v.state.next_event_seq = 11; }},
      {"frontier past the base's events",
       [](auto& v, auto&) { v.state.base_frontier = v.state.next_event_seq = 101; }},
      {"global count differs", [](auto& v, auto&) { v.doc_count += 1; }},
      {"global length differs", [](auto& v, auto&) { v.total_len += 1; }},
      {"equal-LSN conflicts", [](auto& v, auto&) { v.state.equal_lsn_conflict_count = 1; }},
      {"catalog reference differs",
       [](auto& v, auto&) {
         // Only the state's copy of the reference changes, so the counts still agree and the final
         // comparison of references has to refuse it.
         v.state.segments[0].payload = catalog::SearchSegmentPayload::ShadowOnly;
       }},
      {"two segments", [](auto& v, auto&) { v.segments.push_back(v.segments.front()); }},
  };
  for (const Case& c : cases) {
    // Each case works on a fresh copy, so changes do not add up.
    TextSearchView changed = view;
    uint64_t probes = 0;
    c.change(changed, probes);
    EXPECT_EQ(single_authoritative_base(changed, probes), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::text_v4
