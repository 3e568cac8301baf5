// The tables the EXPLAIN route lines count, read from a manifest or a snapshot: the descriptors,
// the positions of the node tables, the label dictionary and the side-car choice of a text
// lookup. None of it reads the store.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/query/plan/explain_route_lines.h"

namespace zelkra::storage {
class Snapshot;
}

namespace zelkra::query::explain {

// Which side-car of one node table answers a text equality lookup of (label, property).
enum class TextLookupSidecar { Unique, Equality, None };

// The side-car that the text lookups choose (storage::find_equality_index): the table's unique
// side-car of the property when the table was written for `label`; else its first equality
// side-car of the property that is complete for mixed types; else none.
TextLookupSidecar find_equality_index(const catalog::SstDescriptor& sst, std::string_view label,
                                      std::string_view property);

// The route tables of `ssts` with `node_tables` (positions of the node tables, ascending) and
// `labels`. The result refers to `ssts`, which must outlive it.
plan::explain::RouteTables route_tables(std::span<const catalog::SstDescriptor> ssts,
                                        std::vector<size_t> node_tables,
                                        const catalog::LabelDict& labels);

// The route tables of every node table of `manifest`, which must outlive the result.
plan::explain::RouteTables route_tables(const catalog::Manifest& manifest);

// The route tables of the tables `snapshot` lists, with its label dictionary (the working one of
// a read-your-writes view). The snapshot must outlive the result.
plan::explain::RouteTables route_tables(const storage::Snapshot& snapshot);

}  // namespace zelkra::query::explain
