/*
 * Removes from a manifest the search-index records that no longer match the index definitions, in
 * two passes over the same manifest. The first compares each build entry with a signature
 * recomputed from the current definitions; the second does so for the Search-LSM states and takes
 * their build entries and tables along. Both append to one list of names, so an index that loses
 * its build entry in the first pass and its state in the second appears twice.
 */
#include "zelkra/storage/writer/search_catalog_reconcile.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "zelkra/catalog/catalog_signature.h"

namespace zelkra::storage::search_lsm {

namespace {

// Returns a pointer into the vector, valid only while the vector is unchanged, or null when no
// definition has that name.
template <class Definition>
const Definition* find_named(const std::vector<Definition>& definitions, const std::string& name) {
  auto it = std::find_if(definitions.begin(), definitions.end(),
                         [&](const Definition& d) { return d.name == name; });
  return it == definitions.end() ? nullptr : &*it;
}

// The current signature of the entry's index; none when the index is gone.
std::optional<std::string> current_signature(const catalog::Manifest& manifest,
                                             const catalog::SearchIndexBuildState& entry) {
  // Every kind other than VectorGraph is looked up as a text index, so callers must filter out
  // other kinds first.
  if (entry.kind == catalog::SstKind::VectorGraph) {
    const auto* index = find_named(manifest.vector_indexes, entry.name);
    if (!index) return std::nullopt;
    return catalog::search_lsm::vector_catalog_signature(manifest.schema.labels, *index);
  }
  const auto* index = find_named(manifest.text_indexes, entry.name);
  if (!index) return std::nullopt;
  return catalog::search_lsm::text_catalog_signature(*index);
}

struct UuidHash {
  size_t operator()(const core::Uuid& id) const {
    size_t h = 0;
    // Unsigned overflow wraps, which is harmless in a hash. Bytes 1 and 2 alone would give 1 * 131
    // + 2 = 133.
    for (const uint8_t b : id.bytes) h = h * 131 + b;
    return h;
  }
};

// Drops every Search-LSM state whose recorded signature is not its index's current one (or
// whose index is gone), with the state's build entries, segment tables and barrier.
void reconcile_states(catalog::Manifest& manifest, std::vector<std::string>& dropped) {
  std::vector<catalog::SearchLsmState> states = std::move(manifest.search_lsm);
  // A moved-from vector has unspecified contents, so it is emptied before the kept states go back
  // in.
  manifest.search_lsm.clear();
  std::unordered_set<core::Uuid, UuidHash> removed;
  for (catalog::SearchLsmState& state : states) {
    const std::optional<std::string> signature =
        catalog::search_lsm::catalog_signature_by_name(manifest, state.kind, state.index_name);
    if (signature && *signature == state.catalog_signature) {
      manifest.search_lsm.push_back(std::move(state));
      continue;
    }
    for (const catalog::SearchSegmentRef& segment : state.segments) removed.insert(segment.sst_id);
    if (state.compat_barrier_sst_id) removed.insert(*state.compat_barrier_sst_id);
    const catalog::SstKind kind = state.kind == catalog::SearchIndexKind::Text
                                      ? catalog::SstKind::TextIndex
                                      : catalog::SstKind::VectorGraph;
    // These go even if their own signature passed the first pass, and their names are not reported
    // separately.
    std::erase_if(manifest.search_index_builds, [&](const catalog::SearchIndexBuildState& entry) {
      return entry.kind == kind && entry.name == state.index_name;
    });
    dropped.push_back(state.index_name);
  }
  if (!removed.empty()) {
    std::erase_if(manifest.ssts,
                  [&](const catalog::SstDescriptor& d) { return removed.contains(d.id); });
  }
}

}  // namespace

std::vector<std::string> reconcile_catalog(catalog::Manifest& manifest) {
  std::vector<std::string> dropped;
  std::erase_if(manifest.search_index_builds, [&](const catalog::SearchIndexBuildState& entry) {
    if (entry.kind != catalog::SstKind::VectorGraph && entry.kind != catalog::SstKind::TextIndex) {
      return false;
    }
    const std::optional<std::string> signature = current_signature(manifest, entry);
    if (signature && *signature == entry.catalog_signature) return false;
    dropped.push_back(entry.name);
    return true;
  });
  reconcile_states(manifest, dropped);
  return dropped;
}

}  // namespace zelkra::storage::search_lsm
