// What the Search-LSM side of a compaction pass hands from prepare to install: the Nodes groups
// a pass rewrote (whose coverage install moves onto the new tables), the states the artefact
// pass found for indexes without one, and the keys that name index builds and generations.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/manifest.h"

namespace zelkra::storage::compaction {

// One compacted or refreshed Nodes group: its inputs in plan order and the table that replaces
// them (none when an authoritative merge kept no row; the input's own id for a refresh).
struct NodesRewrite {
  std::vector<catalog::SstDescriptor> sources;
  std::optional<catalog::SstDescriptor> output;
};

// A Search-LSM state the artefact pass adopted from a stored state object (`descriptor_listed`:
// its descriptor is already in the manifest) or opened on a legacy artefact (the object was just
// written under `descriptor`).
struct ReplacementState {
  catalog::SearchLsmState state;
  catalog::SstDescriptor descriptor;
  bool descriptor_listed = false;
};

// The build key of an index's legacy artefact: VectorGraph or TextIndex, and the index name.
using IndexBuildKey = std::pair<catalog::SstKind, std::string>;

// A Search-LSM generation key as the artefact pass names it: (is text, index name).
using RebuiltIndex = std::pair<bool, std::string>;

}  // namespace zelkra::storage::compaction
