/*
 * Carries the search side of an install over to the Nodes tables a pass produced.
 * `validate_prepared_nodes_rewrite` compares the rewrites with the manifest's tables, and
 * `commit_prepared_compaction` then matches captured and current states, checks that each only
 * grew, and applies every rewrite to a working copy. `rebase_compat_barrier` gives a state a new
 * barrier id and encodes the object for it. Results are returned as values and nothing is uploaded
 * here, so a throw leaves the caller's states as they were. Precondition errors mean the catalog
 * moved or does not fit the rewrite; Invariant errors mean the data contradicts itself.
 */
#include "zelkra/storage/search/compaction/search_rewrite_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/search/lsm/coverage_digest.h"
#include "zelkra/storage/search/lsm/state_object.h"

namespace zelkra::storage::compaction {
namespace {

using catalog::SearchCoverage;
using catalog::SearchEventRange;
using catalog::SearchLsmState;
using core::StorageError;

using GenerationKey = std::pair<catalog::SearchIndexKind, std::string>;

// The kind is part of the key because a vector and a text index may share a name. The generation
// id is not, so a generation recreated under the same name is still paired up and then refused by
// `check_state_extends_captured`.
GenerationKey key_of(const SearchLsmState& s) { return {s.kind, s.index_name}; }

[[noreturn]] void abandon(const std::string& detail) {
  throw StorageError::precondition("abandoning prepared compaction: " + detail);
}

// The size test has to come first: this form of `std::equal` reads as many elements of `whole` as
// `prefix` has. Elements are compared by value, so an edited entry breaks the prefix just like a
// removed one.
template <class T>
bool starts_with(const std::vector<T>& whole, const std::vector<T>& prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Sorted by (start, end); a range starting at or before the end of the last one extends it, so
// touching ranges merge.
std::vector<SearchEventRange> merged_ranges(std::vector<SearchEventRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const SearchEventRange& a, const SearchEventRange& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  std::vector<SearchEventRange> out;
  for (const SearchEventRange& r : ranges) {
    if (!out.empty() && r.start <= out.back().end) {
      // The maximum matters for nested ranges: after {0, 9}, a range {2, 3} must not pull the end
      // back to 3.
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Moves the coverage of one rewrite's inputs in `working` onto its output. Returns false when
// the rewrite does not concern the generation (a building generation covering none of the
// inputs).
bool rewrite_coverage(const SearchLsmState& captured, SearchLsmState& working,
                      const NodesRewrite& rewrite) {
  std::set<core::Uuid> inputs;
  for (const catalog::SstDescriptor& t : rewrite.sources) inputs.insert(t.id);
  const bool active = captured.status == catalog::SearchLsmStatus::Active;

  // Copies of the input entries in the order of `rewrite.sources`, which may differ from their
  // order in the coverage list.
  std::vector<SearchCoverage> taken;
  bool uncovered = false;
  for (const catalog::SstDescriptor& t : rewrite.sources) {
    const SearchCoverage* found = nullptr;
    // The scan goes on after a match so that a second entry for the same table is noticed instead
    // of silently ignored.
    size_t count = 0;
    for (const SearchCoverage& c : captured.coverage) {
      if (c.node_sst_id != t.id) continue;
      found = &c;
      ++count;
    }
    if (count > 1)
      throw StorageError::invariant("captured Search-LSM has duplicate Nodes coverage");
    if (count == 1) {
      taken.push_back(*found);
    } else if (active) {
      abandon(fmt::format("active Search-LSM '{}' did not cover Nodes input {} at prepare time",
                          captured.index_name, t.id.to_string()));
    } else {
      // Only noted here, because whether this is a full miss or a partial one is known only after
      // all sources were looked up.
      uncovered = true;
    }
  }
  // Only a non-active generation gets here. Covering none of the inputs means the rewrite has
  // nothing to move; covering some of them cannot be expressed by one entry for the whole output.
  if (uncovered) {
    if (taken.empty()) return false;
    abandon(
        fmt::format("Building Search-LSM '{}' has partial coverage for the selected Nodes inputs",
                    captured.index_name));
  }

  // Each captured entry must still be in `working` exactly once and unchanged. `working` also
  // carries the results of earlier rewrites of the same commit. The count is tested first, so the
  // iterator is dereferenced only when a match exists.
  for (const SearchCoverage& l : taken) {
    const auto same = [&](const SearchCoverage& c) { return c.node_sst_id == l.node_sst_id; };
    const auto n = std::count_if(working.coverage.begin(), working.coverage.end(), same);
    if (n != 1 || !(*std::find_if(working.coverage.begin(), working.coverage.end(), same) == l)) {
      abandon(
          fmt::format("Nodes input coverage {} changed after prepare", l.node_sst_id.to_string()));
    }
  }
  // A new output id must not be covered yet, or the table would end up with two entries. A refresh
  // keeps its input's id, and that entry is the one about to be replaced, so it is exempt.
  if (rewrite.output && !inputs.contains(rewrite.output->id)) {
    for (const SearchCoverage& c : working.coverage) {
      if (c.node_sst_id == rewrite.output->id) {
        abandon(fmt::format("Nodes output UUID {} already has unrelated coverage",
                            rewrite.output->id.to_string()));
      }
    }
  }

  std::vector<SearchEventRange> ranges;
  for (const SearchCoverage& l : taken) {
    ranges.insert(ranges.end(), l.event_ranges.begin(), l.event_ranges.end());
  }
  // Ranges exclude their end, so {3, 3} holds no event and is refused. One input without ranges
  // passes as long as another input supplies some.
  if (ranges.empty() || std::any_of(ranges.begin(), ranges.end(),
                                    [](const SearchEventRange& r) { return r.start >= r.end; })) {
    throw StorageError::invariant("Nodes rewrite input coverage has no valid event range");
  }
  const uint64_t digest = search::nodes_coverage_rewrite_digest(taken);

  // The output's entry takes the place of the first input met and later inputs are dropped. With
  // entries for tables 0, 1, 2, 3 and sources 2 and 1, the result is 0, output, 3. Entries of
  // other tables keep their order, including those appended since the capture.
  std::vector<SearchCoverage> rebuilt;
  bool replaced = false;
  for (SearchCoverage& c : working.coverage) {
    if (!inputs.contains(c.node_sst_id)) {
      rebuilt.push_back(std::move(c));
      continue;
    }
    if (!replaced && rewrite.output) {
      rebuilt.push_back(
          SearchCoverage{rewrite.output->id, rewrite.output->max_lsn, merged_ranges(ranges),
                         catalog::CoverageDisposition{catalog::LogicalRewriteDisposition{digest}}});
    }
    // Set even when there is no output, since dropping the inputs is then the whole replacement.
    replaced = true;
  }
  if (!replaced) abandon("captured Nodes inputs disappeared from coverage");
  working.coverage = std::move(rebuilt);
  return true;
}

}  // namespace

void validate_prepared_nodes_rewrite(const catalog::Manifest& current,
                                     const std::vector<NodesRewrite>& rewrites,
                                     uint64_t basis_version) {
  if (rewrites.empty()) return;
  // Used only in the error texts below.
  size_t nodes = 0;
  for (const catalog::SstDescriptor& d : current.ssts) nodes += d.kind == catalog::SstKind::Nodes;
  // Shared by all rewrites, so a table cannot be consumed twice, neither within one rewrite nor by
  // two of them.
  std::set<core::Uuid> inputs;
  for (const NodesRewrite& rewrite : rewrites) {
    if (rewrite.sources.empty()) {
      throw StorageError::invariant("prepared Nodes rewrite has no input descriptors");
    }
    for (const catalog::SstDescriptor& source : rewrite.sources) {
      if (source.kind != catalog::SstKind::Nodes || !inputs.insert(source.id).second) {
        throw StorageError::invariant(
            "prepared Nodes rewrite inputs are not unique Nodes descriptors");
      }
      // All matches are collected to tell a table listed twice, which is a broken manifest, from a
      // missing one, which is a lost race.
      std::vector<const catalog::SstDescriptor*> found;
      for (const catalog::SstDescriptor& d : current.ssts) {
        if (d.id == source.id) found.push_back(&d);
      }
      if (found.size() > 1) {
        throw StorageError::invariant(fmt::format("manifest v{} lists Nodes SST {} more than once",
                                                  current.version, source.id.to_string()));
      }
      if (found.empty()) {
        throw StorageError::precondition(fmt::format(
            "abandoning prepared compaction (basis v{}): Nodes input {} is no longer in manifest "
            "v{} ({} Nodes SSTs present); another compaction won the install race",
            basis_version, source.id.to_string(), current.version, nodes));
      }
      // The same id is not enough: the output was built from the descriptor seen at prepare time,
      // so a difference in the entry abandons the install.
      if (!(*found[0] == source)) {
        throw StorageError::precondition(fmt::format(
            "abandoning prepared compaction (basis v{}): Nodes input {} changed between prepare "
            "and install in manifest v{} ({} Nodes SSTs present)",
            basis_version, source.id.to_string(), current.version, nodes));
      }
    }
    if (rewrite.output && rewrite.output->kind != catalog::SstKind::Nodes) {
      throw StorageError::invariant("prepared Nodes rewrite output is not a Nodes descriptor");
    }
  }
}

// Identity fields must be equal, while the three lists may grow at the end and the counter may
// rise or stay. This lets the commit look inputs up in the captured coverage and still keep what
// was appended later.
void check_state_extends_captured(const SearchLsmState& captured, const SearchLsmState& current) {
  const SearchLsmState& c = captured;
  const SearchLsmState& s = current;
  const bool extends =
      c.kind == s.kind && c.index_name == s.index_name &&
      c.catalog_signature == s.catalog_signature && c.generation_id == s.generation_id &&
      c.status == s.status && c.base_frontier == s.base_frontier &&
      c.equal_lsn_conflict_count == s.equal_lsn_conflict_count &&
      s.next_event_seq >= c.next_event_seq && starts_with(s.segments, c.segments) &&
      starts_with(s.proven_empty_event_ranges, c.proven_empty_event_ranges) &&
      starts_with(s.coverage, c.coverage);
  if (!extends) {
    abandon(
        fmt::format("Search-LSM generation '{}' did not advance append-only from the captured "
                    "prefix",
                    c.index_name));
  }
}

std::vector<SearchLsmState> commit_prepared_compaction(const std::vector<SearchLsmState>& captured,
                                                       const std::vector<SearchLsmState>& current,
                                                       const std::vector<NodesRewrite>& rewrites) {
  // Without rewrites there is nothing to move, so even a changed set of generations is accepted
  // here.
  if (rewrites.empty()) return {};
  std::map<GenerationKey, const SearchLsmState*> captured_keys;
  std::map<GenerationKey, const SearchLsmState*> current_keys;
  bool repeated = false;
  // A failed `emplace` reveals a repeated key. The maps hold pointers into the two argument
  // vectors, which stay unchanged during the call.
  for (const SearchLsmState& s : captured) repeated |= !captured_keys.emplace(key_of(s), &s).second;
  for (const SearchLsmState& s : current) repeated |= !current_keys.emplace(key_of(s), &s).second;
  // Maps iterate in key order, so the order of states in either catalog does not matter, and this
  // form of `std::equal` also requires equal lengths.
  const auto same_keys = [&] {
    return std::equal(captured_keys.begin(), captured_keys.end(), current_keys.begin(),
                      current_keys.end(),
                      [](const auto& a, const auto& b) { return a.first == b.first; });
  };
  if (repeated || !same_keys()) abandon("Search-LSM generation set changed after prepare");

  std::vector<SearchLsmState> out;
  for (const SearchLsmState& c : captured) {
    const SearchLsmState& s = *current_keys.at(key_of(c));
    check_state_extends_captured(c, s);
    // Starting from the current state, not the captured one, keeps segments and coverage added
    // since prepare.
    SearchLsmState working = s;
    bool changed = false;
    // `|=` calls `rewrite_coverage` for every rewrite; a short-circuiting `||` would skip the rest
    // after the first change.
    for (const NodesRewrite& rewrite : rewrites) changed |= rewrite_coverage(c, working, rewrite);
    if (changed) out.push_back(std::move(working));
  }
  return out;
}

std::optional<RebasedBarrier> rebase_compat_barrier(const NamespacePaths& paths,
                                                    const SearchLsmState& state) {
  SearchLsmState rebased = state;
  if (!rebased.compat_barrier_sst_id) {
    if (rebased.status == catalog::SearchLsmStatus::Active) {
      throw StorageError::invariant("active Search-LSM rewrite has no compatibility barrier");
    }
    return std::nullopt;
  }
  // Saved before the field is overwritten, so the caller can still identify the barrier being
  // replaced.
  const core::Uuid old_id = *rebased.compat_barrier_sst_id;
  const core::Uuid id = core::Uuid::new_v7();
  // The new id must be in the state before encoding, because the object's bytes are checked
  // against the rebased state below.
  rebased.compat_barrier_sst_id = id;
  search::StateResult<std::string> encoded = search::encode_state(rebased);
  if (!encoded.ok()) {
    throw StorageError::invariant(fmt::format("rebased barrier encode failed: {}", encoded.error));
  }
  const std::string name = search::barrier_object_name(rebased, id);
  std::string bytes = std::move(*encoded.value);
  // The size is taken from the encoded bytes before they are moved into the result, and the same
  // `name` serves both the descriptor's relative path and the object path.
  catalog::SstDescriptor descriptor =
      search::barrier_descriptor(rebased, id, 0, flush::level_relative_path(0, name), bytes.size());
  if (std::optional<std::string> failed = search::check_state_object(rebased, bytes)) {
    throw StorageError::invariant(fmt::format("rebased barrier self-check failed: {}", *failed));
  }
  return RebasedBarrier{std::move(rebased), std::move(descriptor), paths.sst_path(0, name),
                        std::move(bytes), old_id};
}

}  // namespace zelkra::storage::compaction
