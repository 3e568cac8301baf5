/*
 * Exercises the rebuild decision, the merging of event ranges and the suffix selection on small
 * hand-made states. decide and the lambda `own` turn a result or a thrown StorageError into text,
 * so normal outcomes and errors can be checked in the same way. The numbers sit on both sides of
 * the limits, such as 1000 against 999 delta bytes and 100% against 101%.
 */
#include "zelkra/storage/search/lsm/live_statistics.h"

#include <gtest/gtest.h>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::search {
namespace {

using namespace catalog;

// The count goes in as text statistics; the total length is 0 because the decision does not read
// it.
SearchSegmentRef seg(SearchSegmentRole role, SearchStatValue live, uint64_t mutations = 0,
                     std::vector<SearchEventRange> ranges = {}) {
  SearchSegmentRef s;
  s.role = role;
  s.mutation_count = mutations;
  s.stats.variant = TextSegmentStats{live, SearchStatValue::absolute(0), 0};
  s.event_ranges = std::move(ranges);
  return s;
}

SearchSegmentRef base(uint64_t live) {
  return seg(SearchSegmentRole::Base, SearchStatValue::absolute(live));
}
SearchSegmentRef delta(int64_t live, uint64_t mutations) {
  return seg(SearchSegmentRole::Delta, SearchStatValue::delta(live), mutations);
}

// Outcome of the decision as text: "rebuild", "keep" or the error.
std::string decide(const SearchLsmState& state, const BaseRebuildSettings& settings,
                   std::vector<uint64_t> sizes = {}) {
  // With no sizes the descriptor list is empty, so no pair is formed and the byte total is 0; such
  // cases get past the byte limit to the later steps.
  std::vector<SstDescriptor> descriptors;
  for (const uint64_t size : sizes) {
    descriptors.emplace_back();
    descriptors.back().size_bytes = size;
  }
  try {
    return live_statistics(state, descriptors, settings) ? "rebuild" : "keep";
  } catch (const core::StorageError& e) {
    return e.what();
  }
}

TEST(SearchLiveStatistics, DecidesTheBaseRebuild) {
  // Field order is bytes, percent, force: rebuild at 1000 delta bytes or at 100% mutations.
  const BaseRebuildSettings stale100{1000, 100, false};
  const BaseRebuildSettings forced{1000, 100, true};
  SearchLsmState only_base;
  only_base.segments = {base(10)};
  SearchLsmState only_base_empty = only_base;
  only_base_empty.proven_empty_event_ranges = {{3, 4}};
  SearchLsmState shadow;
  shadow.segments = {base(10), delta(1, 1)};
  shadow.segments[0].stats = {};  // unknown statistics are not read
  shadow.segments[1].payload = SearchSegmentPayload::ShadowOnly;
  SearchLsmState no_mutations;
  no_mutations.segments = {base(1), delta(0, 0)};
  SearchLsmState twelve;  // 10 + 5 - 3
  twelve.segments = {base(10), delta(5, 6), delta(-3, 6)};
  SearchLsmState negative;
  negative.segments = {base(10), delta(-11, 1)};
  SearchLsmState reset;  // an absolute count after deltas replaces them
  reset.segments = {base(0), delta(-0, 1),
                    seg(SearchSegmentRole::Delta, SearchStatValue::absolute(2), 1)};
  SearchLsmState zero_live;
  zero_live.segments = {base(0), delta(0, 1)};
  SearchLsmState unknown = twelve;
  unknown.segments[2].stats = {};
  SearchLsmState overflow = twelve;
  // Adding the second delta's 6 mutations overflows the sum.
  overflow.segments[1].mutation_count = UINT64_MAX;

  struct Case {
    const char* name;
    const SearchLsmState& state;
    BaseRebuildSettings settings;
    std::vector<uint64_t> sizes;
    std::string outcome;
  };
  // Sizes run base first: 5000 belongs to the base and is not counted, 600 + 400 reaches 1000 and
  // 600 + 399 does not. The second of these uses 101% because at 100% the mutations alone, 1200 >=
  // 1200, would ask for a rebuild. With the huge percent, 12 * UINT64_MAX needs the 128-bit
  // product to come out as "keep".
  const Case cases[] = {
      {"base only", only_base, forced, {}, "keep"},
      {"base only, proven empty, forced", only_base_empty, forced, {}, "rebuild"},
      {"base only, proven empty", only_base_empty, stale100, {}, "keep"},
      {"shadow-only segment", shadow, stale100, {}, "rebuild"},
      {"forced", twelve, forced, {}, "rebuild"},
      {"delta bytes reach the limit", twelve, stale100, {5000, 600, 400}, "rebuild"},
      {"delta bytes below the limit", twelve, {1000, 101, false}, {5000, 600, 399}, "keep"},
      {"no delta mutations", no_mutations, {0 + 1, 1, false}, {}, "keep"},
      // 12 live, 12 mutations: 1200 >= 12 * 100.
      {"stale at 100%", twelve, stale100, {}, "rebuild"},
      {"not stale at 101%", twelve, {1000, 101, false}, {}, "keep"},
      {"negative", negative, stale100, {}, "Search-LSM live statistics become negative"},
      {"absolute resets", reset, {1000, 100, false}, {}, "rebuild"},  // 200 >= 2 * 100
      {"absolute resets, 101%", reset, {1000, 101, false}, {}, "keep"},
      {"live 0 counts as 1", zero_live, stale100, {}, "rebuild"},
      {"unknown statistics",
       unknown,
       stale100,
       {},
       "active Search-LSM segment has unknown statistics"},
      {"mutation overflow", overflow, stale100, {}, "Search-LSM delta mutation count overflows"},
      {"byte overflow",
       twelve,
       stale100,
       {0, UINT64_MAX, 1},
       "Search-LSM delta byte count overflows"},
      {"huge percent", twelve, {1000, UINT64_MAX, false}, {}, "keep"},
  };
  for (const Case& c : cases) {
    const std::string got = decide(c.state, c.settings, c.sizes);
    // A substring match, so text the exception may put around the message does not matter.
    EXPECT_NE(got.find(c.outcome), std::string::npos) << c.name << ": " << got;
  }
}

TEST(SearchLiveStatistics, CoalescesEventOwnership) {
  using Ranges = std::vector<SearchEventRange>;
  auto own = [](std::vector<Ranges> per_segment, std::optional<Ranges> extra) -> std::string {
    std::vector<SearchSegmentRef> segments;
    // prefix_event_ownership reads only the ranges, so the role, count and mutations are arbitrary
    // here.
    for (auto& r : per_segment) segments.push_back(seg(SearchSegmentRole::Delta, {}, 0, r));
    try {
      std::optional<std::span<const SearchEventRange>> more;
      // The span views the lambda's own parameter, which lives until the call has returned.
      if (extra) more = std::span<const SearchEventRange>(*extra);
      std::string out;
      for (const auto& r : prefix_event_ownership(segments, more)) {
        out += std::to_string(r.start) + ".." + std::to_string(r.end) + " ";
      }
      return out;
    } catch (const core::StorageError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(own({{{5, 7}}, {{0, 3}, {3, 5}}}, std::nullopt), "0..7 ");
  EXPECT_EQ(own({{{0, 2}}, {{4, 6}}}, std::nullopt), "0..2 4..6 ");
  // `extra` joins the segment's range before the sort: 0..2, 1..3 and 2..4 merge, while 8..9
  // stands apart.
  EXPECT_EQ(own({{{0, 2}}}, Ranges{{2, 4}, {1, 3}, {8, 9}}), "0..4 8..9 ");
  const std::string none = "Search-LSM compaction prefix has no valid event ownership";
  // One empty range such as {4, 4} rejects the whole selection, even beside a valid one.
  EXPECT_NE(own({{{0, 2}, {4, 4}}}, std::nullopt).find(none), std::string::npos);
  EXPECT_NE(own({}, std::nullopt).find(none), std::string::npos);
  // A segment without ranges plus an empty `extra` still counts as no ownership.
  EXPECT_NE(own({{}}, Ranges{}).find(none), std::string::npos);

  std::vector<SearchSegmentRef> segments(3);
  // The pointer shows that the result is a view into `segments` that skips the first one, not a
  // copy.
  EXPECT_EQ(delta_suffix(segments, 2).data(), segments.data() + 1);
  EXPECT_EQ(delta_suffix(segments, 3).size(), 3u);
  EXPECT_THROW(delta_suffix(segments, 4), core::StorageError);
}

}  // namespace
}  // namespace zelkra::storage::search
