#include "zelkra/storage/writer/search_catalog_reconcile.h"

#include <algorithm>
#include <optional>

#include "zelkra/catalog/catalog_signature.h"

namespace zelkra::storage::search_lsm {

namespace {

template <class Definition>
const Definition* find_named(const std::vector<Definition>& definitions, const std::string& name) {
  auto it = std::find_if(definitions.begin(), definitions.end(),
                         [&](const Definition& d) { return d.name == name; });
  return it == definitions.end() ? nullptr : &*it;
}

// The current signature of the entry's index; none when the index is gone.
std::optional<std::string> current_signature(const catalog::Manifest& manifest,
                                             const catalog::SearchIndexBuildState& entry) {
  if (entry.kind == catalog::SstKind::VectorGraph) {
    const auto* index = find_named(manifest.vector_indexes, entry.name);
    if (!index) return std::nullopt;
    return catalog::search_lsm::vector_catalog_signature(manifest.schema.labels, *index);
  }
  const auto* index = find_named(manifest.text_indexes, entry.name);
  if (!index) return std::nullopt;
  return catalog::search_lsm::text_catalog_signature(*index);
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
  return dropped;
}

}  // namespace zelkra::storage::search_lsm
