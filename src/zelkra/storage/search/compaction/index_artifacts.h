// Whether the text and vector indexes of a manifest have a current artefact, answered from the
// manifest alone: an index is served by its one active Search-LSM generation, or, built before
// generations existed, by one legacy index table with a build record that reaches the newest
// node table's LSN under the index's current signature.
#pragma once

#include <cstdint>
#include <string>

#include "zelkra/catalog/manifest.h"

namespace zelkra::storage::compaction {

// True when the index `name` has no Search-LSM state and exactly one legacy table of its kind
// (barriers aside) with max_lsn >= `required_lsn`, exactly one definition of that name, and a
// build record of its kind and name reaching `required_lsn` whose signature is the definition's
// catalog signature or its JSON form. Never fails.
bool find_index_sst(const catalog::Manifest& manifest, catalog::SearchIndexKind kind,
                    const std::string& name, uint64_t required_lsn);

// True when some vector index (first) or text index, in manifest order, lacks a current
// artefact: its Search-LSM states are not exactly one valid active one; or, with no state,
// neither find_index_sst nor a build record under its current catalog signature reaches the
// largest node table max_lsn. Never fails.
bool resolve_index_artifacts(const catalog::Manifest& manifest);

// Whether the one index `name` of that kind lacks a current artefact, by the rule of
// resolve_index_artifacts. Never fails.
bool index_artifact_stale(const catalog::Manifest& manifest, catalog::SearchIndexKind kind,
                          const std::string& name);

// The largest max_lsn of the manifest's node tables, 0 without any.
uint64_t nodes_covering_lsn(const catalog::Manifest& manifest);

}  // namespace zelkra::storage::compaction
