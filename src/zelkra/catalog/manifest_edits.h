// List operations that manifest edits and checks are made of: flush's table-list edit
// (Manifest::remove_ssts, declared with the manifest) and the membership tests of compaction
// install, failed-commit cleanup and the schema commands. "First" means first in list order;
// names compare byte for byte.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/catalog/manifest.h"

namespace zelkra::catalog {

// Identifies one search index.
struct SearchIndexKey {
  SearchIndexKind kind = SearchIndexKind::Vector;
  std::string index_name;
};

// The first id of `ids` that is not in `set` (the first id when the set is empty).
std::optional<Uuid> first_id_missing_from(std::span<const Uuid> ids, const SstIdSet& set);

// Whether some definition (any record with a `name`) has that name.
template <class Named>
bool contains_name(std::span<const Named> definitions, std::string_view name) {
  for (const Named& d : definitions) {
    if (d.name == name) return true;
  }
  return false;
}

// Whether some state's (kind, index_name) is in `keys`; false for no keys.
bool any_state_in_key_list(std::span<const SearchLsmState> states,
                           std::span<const SearchIndexKey> keys);
const SearchLsmState* find_state_by_key(std::span<const SearchLsmState> states,
                                        SearchIndexKind kind, std::string_view index_name);
std::optional<size_t> position_of_state_by_key(std::span<const SearchLsmState> states,
                                               SearchIndexKind kind, std::string_view index_name);

// Whether a segment with that seq and that digest (both absent, or equal) is listed.
bool wal_segment_listed(const WalSegmentList& segments, uint64_t seq, std::optional<uint64_t> xxh3);

// Moves every source descriptor, in order, to the end of `destination`.
void append_descriptors(std::vector<SstDescriptor>& destination,
                        std::vector<SstDescriptor>&& source);

}  // namespace zelkra::catalog
