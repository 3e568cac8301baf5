/*
 * Decides whether a finished compaction output still fits the current manifest and computes the
 * index state that would follow from it. The captured, current and working states are compared
 * first, then the output is checked on its own, and finally it is projected onto a copy of the
 * working state, so a throw leaves the inputs unchanged. A delta run replaces the tail of the
 * captured segments and a base prefix replaces them all; in both cases segments appended since the
 * capture stay behind the output.
 */
#include "zelkra/storage/search/compaction/delta_run/prepared_output_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/compaction/delta_run/delta_run_protocol.h"
#include "zelkra/storage/search/compaction/search_rewrite_install.h"
#include "zelkra/storage/search/lsm/coverage_digest.h"

namespace zelkra::storage::compaction {

using catalog::SearchEventRange;
using catalog::SearchLsmState;
using core::StorageError;

namespace {

// This ceiling holds even when the plan's own hard cap is larger.
constexpr uint64_t kProjectedSegmentLimit = 32;

// True only if the tested statistics are exactly zero. A value held as something other than
// int64_t, or statistics that are neither text nor vector, count as non-zero, so an unfamiliar
// form blocks an empty output instead of passing as nothing.
bool is_zero_sum(const catalog::SearchSegmentStats& sum) {
  const auto zero_delta = [](const catalog::SearchStatValue& v) {
    const int64_t* d = std::get_if<int64_t>(&v.value);
    return d && *d == 0;
  };
  if (const auto* t = std::get_if<catalog::TextSegmentStats>(&sum.variant)) {
    return zero_delta(t->doc_count) && zero_delta(t->total_len) && t->term_df_violation_count == 0;
  }
  if (const auto* v = std::get_if<catalog::VectorSegmentStats>(&sum.variant)) {
    return zero_delta(v->live_count);
  }
  return false;
}

// Compares bounds pairwise and in order, so the same events cut differently, such as [1,5) against
// [1,3) and [3,5), are unequal.
bool ranges_equal(const std::vector<SearchEventRange>& a, const std::vector<SearchEventRange>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
           return x.start == y.start && x.end == y.end;
         });
}

// Sorted by start then end, touching or overlapping ranges joined.
std::vector<SearchEventRange> merge_owned_ranges(std::vector<SearchEventRange> ranges) {
  // Ranges are half-open, so one with start equal to end owns no event. Such a range, or an empty
  // list, is refused instead of being dropped silently.
  if (ranges.empty() || std::any_of(ranges.begin(), ranges.end(),
                                    [](const SearchEventRange& r) { return r.start >= r.end; })) {
    throw StorageError::invariant("Search-LSM compaction prefix has no valid event ownership");
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<SearchEventRange> out;
  for (const SearchEventRange& r : ranges) {
    // Example: [0,4), [4,6), [9,12) become [0,6), [9,12). The maximum matters when a range lies
    // within its predecessor: [0,10) followed by [2,5) must still end at 10.
    if (!out.empty() && r.start <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// The range must fit in one single owner; a range that spans two adjoining owners is inside
// neither.
bool inside(const SearchEventRange& r, const SearchEventRange& owner) {
  return owner.start <= r.start && r.end <= owner.end;
}

// With half-open bounds, [2,5) and [5,8) touch but do not overlap.
bool overlaps(const SearchEventRange& r, const SearchEventRange& owner) {
  return r.start < owner.end && owner.start < r.end;
}

catalog::SstKind sst_kind_of(catalog::SearchIndexKind kind) {
  return kind == catalog::SearchIndexKind::Text ? catalog::SstKind::TextIndex
                                                : catalog::SstKind::VectorGraph;
}

// Requires output.segment to be set, since it is dereferenced without a test;
// check_prepared_outputs calls this only after handling the empty case. The expected role and
// format are derived from the plan, not taken from the output.
void check_binding(const PreparedSearchLsmOutput& output) {
  const PhysicalSearchLsmPlan& plan = output.plan;
  const catalog::SearchSegmentRef& s = *output.segment;
  const catalog::SstDescriptor* d = output.descriptor ? &*output.descriptor : nullptr;
  const bool text = plan.state.kind == catalog::SearchIndexKind::Text;
  const bool base = plan.selection == SearchLsmSelection::BasePrefix;
  const auto role = base ? catalog::SearchSegmentRole::Base : catalog::SearchSegmentRole::Delta;
  const auto format = text ? catalog::SearchSegmentFormat::TextV4
                           : (base ? catalog::SearchSegmentFormat::VectorV5Base
                                   : catalog::SearchSegmentFormat::VectorV6);
  // The null test on the descriptor must come first, because the later terms dereference it. A
  // missing descriptor is therefore reported as an inconsistent binding.
  const bool bound = d && s.sst_id == d->id && d->kind == sst_kind_of(plan.state.kind) &&
                     d->scope == plan.state.index_name && s.role == role && s.format == format &&
                     ranges_equal(s.event_ranges, plan.owned_event_ranges) &&
                     s.min_lsn == d->min_lsn && s.max_lsn == d->max_lsn &&
                     d->row_count == s.mutation_count;
  if (!bound) {
    throw StorageError::invariant(
        "prepared physical Search-LSM output descriptor/segment binding is inconsistent");
  }
}

// The DeltaRun projection: the output takes the selected segments' place.
void project_delta_run(SearchLsmState& p, const SearchLsmState& captured,
                       const PreparedSearchLsmOutput& output) {
  const PhysicalSearchLsmPlan& plan = output.plan;
  const size_t k = static_cast<size_t>(plan.first_selected);
  // The selection is known to reach the end of the captured list, so the result is the segments
  // before k, the output, then whatever was appended later. With 5 captured, k = 3 and 7 segments
  // now, that is 3 + 1 + 2 = 6. This relies on p.segments still beginning with the captured ones.
  std::vector<catalog::SearchSegmentRef> segments(p.segments.begin(), p.segments.begin() + k);
  if (output.segment) segments.push_back(*output.segment);
  segments.insert(segments.end(), p.segments.begin() + captured.segments.size(), p.segments.end());
  p.segments = std::move(segments);
  // With a segment present the owned events still live in a segment, so the coverage and the
  // proven-empty ranges need no change.
  if (output.segment) return;

  // No segment holds the owned events any more, so they are recorded as proven empty. The merge
  // throws if any range is invalid, including those already in the state.
  std::vector<SearchEventRange> all = p.proven_empty_event_ranges;
  all.insert(all.end(), plan.owned_event_ranges.begin(), plan.owned_event_ranges.end());
  p.proven_empty_event_ranges = merge_owned_ranges(std::move(all));
  for (catalog::SearchCoverage& entry : p.coverage) {
    // all_of is true for an empty list, so without this test an entry that has no ranges would be
    // marked proven empty.
    if (entry.event_ranges.empty()) continue;
    const bool all_inside = std::all_of(
        entry.event_ranges.begin(), entry.event_ranges.end(), [&](const SearchEventRange& r) {
          return std::any_of(plan.owned_event_ranges.begin(), plan.owned_event_ranges.end(),
                             [&](const SearchEventRange& o) { return inside(r, o); });
        });
    if (all_inside) {
      entry.disposition.variant = catalog::ProvenEmptyDisposition{3, *output.empty_proof};
      continue;
    }
    // An entry has a single disposition for all its ranges. If the run owns [10,20), an entry for
    // [12,15) was switched above, one for [5,12) is refused here when it points at a segment, and
    // one for [20,25) is left alone.
    const bool touches = std::any_of(
        entry.event_ranges.begin(), entry.event_ranges.end(), [&](const SearchEventRange& r) {
          return std::any_of(plan.owned_event_ranges.begin(), plan.owned_event_ranges.end(),
                             [&](const SearchEventRange& o) { return overlaps(r, o); });
        });
    if (touches && std::holds_alternative<catalog::SegmentDisposition>(entry.disposition.variant)) {
      throw StorageError::precondition(
          "empty DeltaRun cannot split one Segment coverage entry across retained and "
          "proven-empty events");
    }
  }
}

// The BasePrefix projection: the output replaces every captured segment.
void project_base_prefix(SearchLsmState& p, const SearchLsmState& captured,
                         const PreparedSearchLsmOutput& output) {
  const PhysicalSearchLsmPlan& plan = output.plan;
  if (plan.first_selected != 0) {
    throw StorageError::invariant(
        "BasePrefix Search-LSM compaction does not begin at segment zero");
  }
  std::vector<catalog::SearchSegmentRef> segments;
  if (output.segment) segments.push_back(*output.segment);
  segments.insert(segments.end(), p.segments.begin() + captured.segments.size(), p.segments.end());
  p.segments = std::move(segments);
  const uint64_t frontier = captured.next_event_seq;
  // A base stands for the events below the captured next sequence number. Without an output
  // segment there is no base, so the frontier is cleared.
  p.base_frontier = output.segment ? std::optional<uint64_t>(frontier) : std::nullopt;
  std::vector<SearchEventRange> proven;
  // The captured proven-empty ranges are dropped and only those appended since are kept, which
  // relies on the captured ones still being at the front of the list. If the output is empty, the
  // plan's owned ranges take their place.
  if (!output.segment) proven = plan.owned_event_ranges;
  proven.insert(proven.end(),
                p.proven_empty_event_ranges.begin() +
                    static_cast<std::ptrdiff_t>(captured.proven_empty_event_ranges.size()),
                p.proven_empty_event_ranges.end());
  p.proven_empty_event_ranges = std::move(proven);
  for (catalog::SearchCoverage& entry : p.coverage) {
    // The range end is exclusive, so with a frontier of 40 an entry for [30,40) is below it and
    // one for [38,41) keeps its disposition. An entry without ranges also counts as below, unlike
    // in the delta run projection.
    const bool below = std::all_of(entry.event_ranges.begin(), entry.event_ranges.end(),
                                   [&](const SearchEventRange& r) { return r.end <= frontier; });
    if (!below) continue;
    if (!output.segment) {
      // Every entry below the frontier takes the new proof when no base was written. When one was,
      // only entries that were proven empty are switched to the segment form and the others stay
      // as they are.
      entry.disposition.variant = catalog::ProvenEmptyDisposition{2, *output.empty_proof};
    } else if (std::holds_alternative<catalog::ProvenEmptyDisposition>(entry.disposition.variant)) {
      entry.disposition.variant = catalog::SegmentDisposition{};
    }
  }
}

}  // namespace

// Checks an output against its own plan, without the manifest. An output carries either a segment
// or a non-zero proof of emptiness, never both; a proof of 0 counts as missing.
void check_prepared_outputs(const PreparedSearchLsmOutput& output) {
  const bool delta_run = output.plan.selection == SearchLsmSelection::DeltaRun;
  if (!output.segment) {
    if (!output.empty_proof || *output.empty_proof == 0) {
      throw StorageError::invariant(
          "empty physical Search-LSM output lacks a non-zero winner proof");
    }
    // An empty output leaves no segment to carry the summed statistics of the run, so any non-zero
    // sum would be lost.
    if (delta_run && !is_zero_sum(delta_run::sum_delta_run_statistics(output.plan))) {
      throw StorageError::invariant(
          "empty DeltaRun output would discard non-zero authenticated statistics");
    }
    return;
  }
  if (output.empty_proof) {
    throw StorageError::invariant(
        "physical Search-LSM payload unexpectedly also carries an empty proof");
  }
  // This also establishes that the descriptor is present, which the base branch below depends on
  // when it reads row_count.
  check_binding(output);
  if (delta_run) {
    if (!(delta_run::sum_delta_run_statistics(output.plan) == output.segment->stats)) {
      throw StorageError::invariant(
          "prepared DeltaRun statistics do not equal the authenticated source sum");
    }
  } else if (output.segment->live_payload_count != output.descriptor->row_count ||
             output.segment->suppress_count != 0) {
    // The binding check has tied row_count to the mutation count, so a base passes only if its
    // live payload count equals its mutation count and it suppresses nothing.
    throw StorageError::invariant("prepared full base contains non-live operations");
  }
}

SearchLsmState check_prepared_against_captured(const catalog::Manifest& manifest,
                                               const PreparedSearchLsmOutput& output,
                                               const SearchLsmState& working) {
  const PhysicalSearchLsmPlan& plan = output.plan;
  const SearchLsmState& captured = plan.state;
  const SearchLsmState* current = nullptr;
  size_t matches = 0;
  for (const SearchLsmState& s : manifest.search_lsm) {
    if (s.kind == captured.kind && s.index_name == captured.index_name) {
      current = &s;
      ++matches;
    }
  }
  // The loop counts all matches instead of stopping at the first, so a duplicate is refused like a
  // missing state. Past this point current is not null.
  if (matches != 1) {
    throw StorageError::precondition(fmt::format(
        "abandoning physical Search-LSM compaction: generation '{}' disappeared or became "
        "ambiguous",
        captured.index_name));
  }
  check_state_extends_captured(captured, *current);
  if (search::nodes_coverage_rewrite_digest(captured.coverage) != plan.coverage_digest) {
    throw StorageError::invariant(
        "prepared Search-LSM coverage digest disagrees with its captured state");
  }
  const uint64_t k = plan.first_selected;
  const uint64_t n = plan.descriptors.size();
  uint64_t end = 0;
  // A wrapped sum could pass for a valid end: k = 2^64 - 1 with n = 3 would give 2 and match a
  // state with two captured segments.
  if (__builtin_add_overflow(k, n, &end)) {
    throw StorageError::invariant("Search-LSM selected segment range overflows");
  }
  // The selection must be non-empty and run to the last captured segment, for example k = 3 and n
  // = 2 out of 5. Once the end matches, k + i stays within the list, and the loop stops at the
  // first differing id.
  bool suffix = n != 0 && end == captured.segments.size();
  for (uint64_t i = 0; suffix && i < n; ++i) {
    suffix = plan.descriptors[i].id == captured.segments[k + i].sst_id;
  }
  if (!suffix) {
    throw StorageError::invariant(
        "prepared Search-LSM descriptor selection does not match its captured segments");
  }
  for (const catalog::SstDescriptor& d : plan.descriptors) {
    const auto same_id = [&](const catalog::SstDescriptor& m) { return m.id == d.id; };
    const auto found = std::find_if(manifest.ssts.begin(), manifest.ssts.end(), same_id);
    // The count is tested first, so found is dereferenced only when exactly one entry has the id.
    // The whole descriptor is then compared, because a matching id alone would not reveal a
    // change.
    if (std::count_if(manifest.ssts.begin(), manifest.ssts.end(), same_id) != 1 || !(*found == d)) {
      throw StorageError::precondition(
          fmt::format("abandoning physical Search-LSM compaction: selected descriptor {} changed, "
                      "disappeared, or became ambiguous",
                      d.id.to_string()));
    }
  }
  if (output.segment && output.descriptor) {
    for (const catalog::SstDescriptor& m : manifest.ssts) {
      if (m.id == output.descriptor->id) {
        throw StorageError::precondition(fmt::format(
            "abandoning physical Search-LSM compaction: output UUID {} is already visible",
            output.descriptor->id.to_string()));
      }
    }
  }
  // Must come before the projections: they dereference empty_proof whenever there is no segment,
  // and this check guarantees that it is set.
  check_prepared_outputs(output);
  const SearchLsmState& r = *current;
  // The checks above ran on the current state while the projection starts from the working one, so
  // the two must agree on segments and proven-empty ranges, where the projections find positions
  // by captured sizes. Coverage is left out because a Nodes rewrite may change it.
  const bool same = working.kind == r.kind && working.index_name == r.index_name &&
                    working.catalog_signature == r.catalog_signature &&
                    working.generation_id == r.generation_id && working.status == r.status &&
                    working.next_event_seq == r.next_event_seq &&
                    working.base_frontier == r.base_frontier && working.segments == r.segments &&
                    working.proven_empty_event_ranges == r.proven_empty_event_ranges &&
                    working.compat_barrier_sst_id == r.compat_barrier_sst_id &&
                    working.equal_lsn_conflict_count == r.equal_lsn_conflict_count;
  if (!same) {
    throw StorageError::precondition(
        "abandoning physical Search-LSM compaction: working state drifted outside a logical "
        "Nodes coverage rewrite");
  }
  // The working state equals the current one outside its coverage, which a Nodes rewrite of the
  // same pass moved onto the new tables: projecting from it keeps that move.
  SearchLsmState projected = working;
  if (plan.selection == SearchLsmSelection::DeltaRun) {
    project_delta_run(projected, captured, output);
  } else {
    project_base_prefix(projected, captured, output);
  }
  // Segments appended since the capture count too, so a plan that fitted when it was made can fail
  // now: 3 kept, 1 output and 5 appended make 9, above a hard cap of 8.
  if (projected.segments.size() > plan.hard_cap ||
      projected.segments.size() > kProjectedSegmentLimit) {
    throw StorageError::precondition(fmt::format(
        "abandoning physical Search-LSM compaction: rebased generation '{}' would retain {} "
        "segments above hard cap {}",
        captured.index_name, projected.segments.size(), plan.hard_cap));
  }
  return projected;
}

}  // namespace zelkra::storage::compaction
