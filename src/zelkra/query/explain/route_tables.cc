/*
 * Builds the lookup tables behind the EXPLAIN route lines and tells which side-car a text equality
 * lookup would use. The manifest and snapshot overloads gather descriptors, node table positions
 * and labels, then pass them to the first route_tables overload. That one installs
 * find_equality_index as a yes-or-no test, so the counts and the choice rest on one rule.
 */
#include "zelkra/query/explain/route_tables.h"

#include <algorithm>
#include <string>

#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/text_lookup_sidecar.h"

namespace zelkra::query::explain {

TextLookupSidecar find_equality_index(const catalog::SstDescriptor& sst, std::string_view label,
                                      std::string_view property) {
  // The one selection rule of the lookups themselves, so that EXPLAIN names the road they take.
  switch (storage::text_lookup_sidecar(sst, label, property)) {
    case storage::TextLookupSidecarKind::Unique:
      return TextLookupSidecar::Unique;
    case storage::TextLookupSidecarKind::Equality:
      return TextLookupSidecar::Equality;
    case storage::TextLookupSidecarKind::None:
      break;
  }
  return TextLookupSidecar::None;
}

plan::explain::RouteTables route_tables(std::span<const catalog::SstDescriptor> ssts,
                                        std::vector<size_t> node_tables,
                                        const catalog::LabelDict& labels) {
  plan::explain::RouteTables tables;
  tables.ssts = ssts;
  tables.node_tables = std::move(node_tables);
  // A repeated name resolves to its first id, as in the dictionary itself.
  const std::vector<std::string>& names = labels.names();
  // Ids are positions in the name list, and emplace leaves an existing key alone: names A, B, A
  // give A id 0 and B id 1.
  for (size_t id = 0; id < names.size(); ++id) {
    tables.label_ids.emplace(names[id], static_cast<uint32_t>(id));
  }
  tables.has_equality_sidecar = [](const catalog::SstDescriptor& sst, const std::string& label,
                                   const std::string& property) {
    return find_equality_index(sst, label, property) != TextLookupSidecar::None;
  };
  return tables;
}

plan::explain::RouteTables route_tables(const catalog::Manifest& manifest) {
  std::vector<size_t> node_tables;
  // The positions index manifest.ssts itself, so they must be passed on together with that same
  // list, unfiltered and in its order.
  for (size_t i = 0; i < manifest.ssts.size(); ++i) {
    if (manifest.ssts[i].kind == catalog::SstKind::Nodes) node_tables.push_back(i);
  }
  return route_tables(manifest.ssts, std::move(node_tables), manifest.label_dict);
}

plan::explain::RouteTables route_tables(const storage::Snapshot& snapshot) {
  return route_tables(snapshot.state().manifest().ssts, snapshot.labels().node_tables(),
                      snapshot.state().label_dict());
}

}  // namespace zelkra::query::explain
