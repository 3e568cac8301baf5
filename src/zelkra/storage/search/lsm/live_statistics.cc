/*
 * Decides when a search index's base should be rebuilt and works out which events a run of
 * segments owns. live_statistics stops at the first test that settles the matter and reads the
 * statistics last, so bad statistics raise an error only when the earlier tests leave the question
 * open. Nothing is stored between calls, and running sums that overflow end in StorageError
 * instead of wrapping.
 */
#include "zelkra/storage/search/lsm/live_statistics.h"

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::search {
namespace {

using catalog::SearchSegmentRole;

[[noreturn]] void invariant(const char* message) { throw core::StorageError::invariant(message); }

uint64_t checked_add(uint64_t a, uint64_t b, const char* overflow) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) invariant(overflow);
  return sum;
}

// The live count a segment's statistics state: the text document count or the vector count.
const catalog::SearchStatValue& live_stat(const catalog::SearchSegmentStats& stats) {
  if (const auto* text = std::get_if<catalog::TextSegmentStats>(&stats.variant)) {
    return text->doc_count;
  }
  if (const auto* vector = std::get_if<catalog::VectorSegmentStats>(&stats.variant)) {
    return vector->live_count;
  }
  invariant("active Search-LSM segment has unknown statistics");
}

}  // namespace

bool live_statistics(const catalog::SearchLsmState& state,
                     std::span<const catalog::SstDescriptor> descriptors,
                     const BaseRebuildSettings& settings) {
  const auto& segments = state.segments;
  if (std::any_of(segments.begin(), segments.end(), [](const auto& s) {
        return s.payload == catalog::SearchSegmentPayload::ShadowOnly;
      })) {
    return true;
  }
  const bool has_delta = std::any_of(segments.begin(), segments.end(), [](const auto& s) {
    return s.role == SearchSegmentRole::Delta;
  });
  if (!has_delta) {
    return !state.proven_empty_event_ranges.empty() && settings.force_base_compaction;
  }
  if (settings.force_base_compaction) return true;
  uint64_t delta_bytes = 0;
  const size_t pairs = std::min(descriptors.size(), segments.size());
  for (size_t i = 0; i < pairs; ++i) {
    if (segments[i].role != SearchSegmentRole::Delta) continue;
    delta_bytes = checked_add(delta_bytes, descriptors[i].size_bytes,
                              "Search-LSM delta byte count overflows");
  }
  if (delta_bytes >= settings.base_compact_bytes) return true;
  uint64_t delta_mutations = 0;
  for (const auto& s : segments) {
    if (s.role != SearchSegmentRole::Delta) continue;
    delta_mutations =
        checked_add(delta_mutations, s.mutation_count, "Search-LSM delta mutation count overflows");
  }
  // Without this return a base_stale_percent of 0 would ask for a rebuild with nothing changed,
  // since 0 >= 0.
  if (delta_mutations == 0) return false;
  uint64_t live = 0;
  for (const auto& s : segments) {
    const catalog::SearchStatValue& stat = live_stat(s.stats);
    if (const auto* absolute = std::get_if<uint64_t>(&stat.value)) {
      // An absolute count replaces what the earlier segments added up to, so segment order
      // matters: 0, then +0, then absolute 2 gives 2.
      live = *absolute;
      continue;
    }
    const int64_t d = std::get<int64_t>(stat.value);
    if (d >= 0) {
      live = checked_add(live, static_cast<uint64_t>(d), "Search-LSM live statistics overflow");
    } else {
      const uint64_t down = static_cast<uint64_t>(-(d + 1)) + 1;  // |d| without overflow
      if (down > live) invariant("Search-LSM live statistics become negative");
      live -= down;
    }
  }
  // With 0 the right side below would vanish and the percentage would mean nothing for an emptied
  // index. With 1, a single mutation at 101% gives 100 >= 101 and no rebuild.
  if (live == 0) live = 1;
  using u128 = unsigned __int128;
  // Cross-multiplied to avoid a rounding division, in 128 bits so that neither product wraps: 12
  // mutations on 12 live rows give 1200 >= 1200 at 100%.
  return u128{100} * delta_mutations >= u128{live} * settings.base_stale_percent;
}

std::vector<catalog::SearchEventRange> prefix_event_ownership(
    std::span<const catalog::SearchSegmentRef> segments,
    std::optional<std::span<const catalog::SearchEventRange>> extra) {
  std::vector<catalog::SearchEventRange> ranges;
  for (const auto& s : segments)
    ranges.insert(ranges.end(), s.event_ranges.begin(), s.event_ranges.end());
  if (extra) ranges.insert(ranges.end(), extra->begin(), extra->end());
  if (ranges.empty() ||
      std::any_of(ranges.begin(), ranges.end(), [](const auto& r) { return r.start >= r.end; })) {
    invariant("Search-LSM compaction prefix has no valid event ownership");
  }
  // The merge below compares a range only with the last one written, which works only when the
  // starts ascend.
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<catalog::SearchEventRange> out;
  for (const auto& r : ranges) {
    if (!out.empty() && r.start <= out.back().end) {
      // Takes the larger end because a later range may end earlier: {0, 4} followed by {1, 3} must
      // stay {0, 4}.
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::span<const catalog::SearchSegmentRef> delta_suffix(
    std::span<const catalog::SearchSegmentRef> segments, size_t count) {
  // Must come before the subtraction, which would wrap for a count of 4 on 3 segments.
  if (count > segments.size()) invariant("Search-LSM delta suffix underflows");
  return segments.subspan(segments.size() - count);
}

}  // namespace zelkra::storage::search
