// Catalog queries over a manifest: which node tables may hold a label, the two orders in
// which lists of table positions are sorted, the deepest level-0 pile of one group, the node
// tables, and the label names and definitions. Pure
// functions of the manifest; none reads the store. A position is an index into `ssts`; one
// past the end is the caller's programming error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/manifest.h"

namespace zelkra::storage {

// Whether the node table at `position` may hold nodes of `label`. A single-label table
// (non-empty scope) holds exactly its scope, byte for byte; a multi-label table without label
// counts may hold any label; with counts, only a label of the dictionary listed with a
// non-zero count.
bool sst_has_label(const catalog::Manifest& manifest, size_t position, std::string_view label);

// Stable sort by each table's min_key, ascending (keys compare byte-wise, as NodeId does); the
// max_key takes no part.
void sort_sst_indices_by_id_range(const catalog::Manifest& manifest,
                                  std::vector<size_t>& positions);

// Newest first: a greater max_lsn first, the larger position first among equal max_lsn.
void sort_sst_indices(const catalog::Manifest& manifest, std::vector<size_t>& positions);

// The largest number of level-0 tables that share one (kind, scope); 0 when there is none.
uint64_t l0_counts_by_scope(const catalog::Manifest& manifest);

// Positions of every node table of the manifest, ascending.
std::vector<size_t> node_table_positions(const catalog::Manifest& manifest);

// Every label name the snapshot knows: the schema's labels, the label dictionary `dict` (the
// working one in a staged snapshot) and the scope of every single-label node table; sorted,
// without repeats.
std::vector<std::string> label_names(const catalog::Manifest& manifest,
                                     const catalog::LabelDict& dict);

// A copy of the schema's definition of `label`; a label the schema lacks (or the empty name)
// gives a definition with that name and no properties.
catalog::LabelDef label_def_cloned(const catalog::Manifest& manifest, std::string_view label);
// The properties the schema declares for `label`, viewed in the manifest: none for a label the
// schema lacks.
std::span<const catalog::PropertyDef> label_properties(const catalog::Manifest& manifest,
                                                       std::string_view label);

}  // namespace zelkra::storage
