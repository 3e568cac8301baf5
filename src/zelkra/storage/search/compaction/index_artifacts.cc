/*
 * Judges from a manifest whether an index has something that can serve it. The checks for one
 * index and for the whole catalog both end in index_resolved, which looks at the Search-LSM states
 * first and turns to legacy tables and build records when there are none. The legacy checks tie a
 * record to a definition by signature, so a definition whose signature has changed leaves the
 * index stale although its table is still there.
 */
#include "zelkra/storage/search/compaction/index_artifacts.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"

namespace zelkra::storage::compaction {
namespace {

namespace signature = catalog::search_lsm;

catalog::SstKind artefact_table_kind(catalog::SearchIndexKind kind) {
  return kind == catalog::SearchIndexKind::Vector ? catalog::SstKind::VectorGraph
                                                  : catalog::SstKind::TextIndex;
}

// Counts all matches instead of stopping at the first, since callers need to tell one state from
// several. `found` ends on the last match and points into `manifest`; without a match it is left
// as the caller set it.
size_t states_of(const catalog::Manifest& manifest, catalog::SearchIndexKind kind,
                 const std::string& name, const catalog::SearchLsmState** found) {
  size_t count = 0;
  for (const catalog::SearchLsmState& s : manifest.search_lsm) {
    if (s.kind != kind || s.index_name != name) continue;
    if (found != nullptr) *found = &s;
    ++count;
  }
  return count;
}

// The catalog signature of the one definition named `name`, and its JSON form; none unless
// exactly one definition has the name.
struct DefinitionIdentity {
  std::string signature;
  std::string json;
};

std::optional<DefinitionIdentity> definition_identity(const catalog::Manifest& manifest,
                                                      catalog::SearchIndexKind kind,
                                                      const std::string& name) {
  std::optional<DefinitionIdentity> out;
  size_t count = 0;
  if (kind == catalog::SearchIndexKind::Vector) {
    for (const catalog::VectorIndexDescriptor& d : manifest.vector_indexes) {
      if (d.name != name) continue;
      ++count;
      out = DefinitionIdentity{
          signature::vector_catalog_signature(manifest.schema.labels, d),
          signature::serialize_vector_descriptor_json(manifest.schema.labels, d)};
    }
  } else {
    for (const catalog::TextIndexDescriptor& d : manifest.text_indexes) {
      if (d.name != name) continue;
      ++count;
      out = DefinitionIdentity{signature::text_catalog_signature(d),
                               signature::serialize_text_descriptor_json(d)};
    }
  }
  if (count != 1) return std::nullopt;
  return out;
}

// A record counts from `required_lsn` upwards. A null `json_form` narrows the match to the catalog
// signature.
bool has_build_record(const catalog::Manifest& manifest, catalog::SearchIndexKind kind,
                      const std::string& name, uint64_t required_lsn, const std::string& signature,
                      const std::string* json_form) {
  return std::any_of(manifest.search_index_builds.begin(), manifest.search_index_builds.end(),
                     [&](const catalog::SearchIndexBuildState& b) {
                       return b.kind == artefact_table_kind(kind) && b.name == name &&
                              b.max_node_lsn >= required_lsn &&
                              (b.catalog_signature == signature ||
                               (json_form != nullptr && b.catalog_signature == *json_form));
                     });
}

bool index_resolved(const catalog::Manifest& manifest, catalog::SearchIndexKind kind,
                    const std::string& name, uint64_t covering_lsn, bool catalog_valid) {
  const catalog::SearchLsmState* state = nullptr;
  // Having a state settles the question here: an index with a Building state, or with two states,
  // is unresolved even if a current legacy table or record exists.
  if (const size_t states = states_of(manifest, kind, name, &state); states > 0) {
    return states == 1 && catalog_valid && state->status == catalog::SearchLsmStatus::Active;
  }
  if (find_index_sst(manifest, kind, name, covering_lsn)) return true;
  // A record can resolve the index without a qualifying table. With node tables up to 50, a table
  // at 40 and a record at 50, find_index_sst fails but the record passes; an index built empty has
  // a record and no table at all. This path takes the catalog signature form alone, not the JSON
  // form.
  const std::optional<DefinitionIdentity> identity = definition_identity(manifest, kind, name);
  return identity &&
         has_build_record(manifest, kind, name, covering_lsn, identity->signature, nullptr);
}

}  // namespace

uint64_t nodes_covering_lsn(const catalog::Manifest& manifest) {
  uint64_t lsn = 0;
  for (const catalog::SstDescriptor& d : manifest.ssts) {
    if (d.kind == catalog::SstKind::Nodes) lsn = std::max(lsn, d.max_lsn);
  }
  return lsn;
}

bool find_index_sst(const catalog::Manifest& manifest, catalog::SearchIndexKind kind,
                    const std::string& name, uint64_t required_lsn) {
  if (states_of(manifest, kind, name, nullptr) != 0) return false;
  const catalog::SstDescriptor* legacy = nullptr;
  size_t tables = 0;
  for (const catalog::SstDescriptor& d : manifest.ssts) {
    if (d.kind != artefact_table_kind(kind) || d.scope != name || search::is_compat_barrier(d))
      continue;
    legacy = &d;
    ++tables;
  }
  // The count goes first: with no table `legacy` is null and must not be read.
  if (tables != 1 || legacy->max_lsn < required_lsn) return false;
  const std::optional<DefinitionIdentity> identity = definition_identity(manifest, kind, name);
  if (!identity) return false;
  return has_build_record(manifest, kind, name, required_lsn, identity->signature, &identity->json);
}

bool resolve_index_artifacts(const catalog::Manifest& manifest) {
  const uint64_t covering = nodes_covering_lsn(manifest);
  // Validated once for the whole manifest. An invalid catalog makes every index that has a state
  // unresolved, while indexes without one are judged by their tables and records.
  const bool catalog_valid = !search::validate_catalog(manifest).has_value();
  for (const catalog::VectorIndexDescriptor& d : manifest.vector_indexes) {
    if (!index_resolved(manifest, catalog::SearchIndexKind::Vector, d.name, covering,
                        catalog_valid)) {
      return true;
    }
  }
  for (const catalog::TextIndexDescriptor& d : manifest.text_indexes) {
    if (!index_resolved(manifest, catalog::SearchIndexKind::Text, d.name, covering,
                        catalog_valid)) {
      return true;
    }
  }
  return false;
}

bool index_artifact_stale(const catalog::Manifest& manifest, catalog::SearchIndexKind kind,
                          const std::string& name) {
  // A name with neither a state nor a definition comes out stale, because there is no signature to
  // match a record against.
  return !index_resolved(manifest, kind, name, nodes_covering_lsn(manifest),
                         !search::validate_catalog(manifest).has_value());
}

}  // namespace zelkra::storage::compaction
