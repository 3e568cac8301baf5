/*
 * Edits a manifest's table and search-state lists in place and answers membership questions by
 * linear scan. A search state is identified by its kind and index name together, and replacing and
 * finding share one comparison, so they agree on what counts as the same index. Nothing is sorted:
 * surviving entries keep their order, new ones go to the end, and a lookup that could match twice
 * returns the first match.
 */
#include "zelkra/catalog/manifest_edits.h"

#include <algorithm>
#include <iterator>

namespace zelkra::catalog {
namespace {

bool same_key(const SearchLsmState& state, SearchIndexKind kind, std::string_view index_name) {
  return state.kind == kind && state.index_name == index_name;
}

}  // namespace

// Drops the tables of `ids`, replaces the search states named by `new_states`, then appends
// the new tables and states. Removal comes first, so a new table whose id is in `ids` stays.
void Manifest::remove_ssts(const SstIdSet& ids, std::vector<SstDescriptor> new_ssts,
                           std::vector<SearchLsmState> new_states) {
  // An id that matches no table is simply ignored.
  if (!ssts.empty() && !ids.empty()) {
    std::erase_if(ssts, [&](const SstDescriptor& d) { return ids.contains(d.id); });
  }
  // The new states join the list after this loop, so only older ones are erased; two new states
  // with the same key would both be kept.
  for (const SearchLsmState& state : new_states) {
    std::erase_if(search_lsm, [&](const SearchLsmState& old) {
      return same_key(old, state.kind, state.index_name);
    });
  }
  append_descriptors(ssts, std::move(new_ssts));
  search_lsm.insert(search_lsm.end(), std::make_move_iterator(new_states.begin()),
                    std::make_move_iterator(new_states.end()));
}

std::optional<Uuid> first_id_missing_from(std::span<const Uuid> ids, const SstIdSet& set) {
  for (const Uuid& id : ids) {
    if (!set.contains(id)) return id;
  }
  return std::nullopt;
}

bool any_state_in_key_list(std::span<const SearchLsmState> states,
                           std::span<const SearchIndexKey> keys) {
  return std::any_of(states.begin(), states.end(), [&](const SearchLsmState& state) {
    return std::any_of(keys.begin(), keys.end(), [&](const SearchIndexKey& key) {
      return same_key(state, key.kind, key.index_name);
    });
  });
}

const SearchLsmState* find_state_by_key(std::span<const SearchLsmState> states,
                                        SearchIndexKind kind, std::string_view index_name) {
  const auto position = position_of_state_by_key(states, kind, index_name);
  // The pointer refers into the caller's list and is valid only until that list changes or is
  // freed.
  return position ? &states[*position] : nullptr;
}

std::optional<size_t> position_of_state_by_key(std::span<const SearchLsmState> states,
                                               SearchIndexKind kind, std::string_view index_name) {
  for (size_t i = 0; i < states.size(); ++i) {
    if (same_key(states[i], kind, index_name)) return i;
  }
  return std::nullopt;
}

bool wal_segment_listed(const WalSegmentList& segments, uint64_t seq,
                        std::optional<uint64_t> xxh3) {
  // Optionals are equal when both are empty or both hold the same value, so an absent digest does
  // not match a digest of 0.
  return std::any_of(segments.begin(), segments.end(),
                     [&](const WalSegmentDescriptor& s) { return s.seq == seq && s.xxh3 == xxh3; });
}

void append_descriptors(std::vector<SstDescriptor>& destination,
                        std::vector<SstDescriptor>&& source) {
  destination.insert(destination.end(), std::make_move_iterator(source.begin()),
                     std::make_move_iterator(source.end()));
  // Moving the elements out leaves the vector at its old length, full of moved-from descriptors,
  // so it is emptied explicitly.
  source.clear();
}

}  // namespace zelkra::catalog
