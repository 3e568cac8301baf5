// What the namespace already holds of the graph a vault load writes, read through one snapshot
// that sees the session's staged writes (the state a commit made now would leave), or as the
// memo of the session's last load recorded it when nothing was written since. The writing
// stage leaves out every write whose element already holds exactly what it would write, so a
// reload of an unchanged vault stages nothing and commits nothing, and a reload after a few
// edits rewrites only what they changed. A stored element differs, and is written again, when a
// node is missing, carries another label set, another schema version or any other property
// value (compared exactly: bit patterns of floats, kinds of values), or when an edge is missing
// or carries a property.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/markdown/load/vault_graph.h"
#include "zelkra/markdown/load/vault_memo.h"

namespace zelkra::markdown {

// Exact equality of stored values: same kind and same contents, floats by bit pattern (so NaN
// equals the same NaN and -0.0 differs from 0.0), maps by their names and values.
bool same_value(const core::Value& a, const core::Value& b);
bool same_properties(const core::PropertyMap& a, const core::PropertyMap& b);

class VaultStoredGraph {
 public:
  // Reads the nodes of the load's label and of "Tag", and the edges of the load's four edge
  // types. A failed read throws VaultLoadError ("scan {name} nodes: ..." or "... edges: ...").
  VaultStoredGraph(storage::WriterSession& session, const VaultLoadOptions& options);
  // The graph a memo recorded, which the caller found still in place (vault_memo.h); nodes are
  // compared by their sources. The memo must outlive this object.
  explicit VaultStoredGraph(const VaultReloadMemo& memo);

  // Whether the comparison of nodes needs their properties (else their sources).
  bool compares_properties() const { return memo_ == nullptr; }
  // Whether the stored node `id` carries exactly the one label `label`, schema version 1 and
  // exactly `properties` (read from the namespace), or was written from `source` (memo).
  bool holds_node(core::NodeId id, std::string_view label, const core::PropertyMap& properties,
                  std::string_view source) const;

  // The stored edges of one type that carry no property.
  class BareEdges {
   public:
    bool holds(const IdPair& pair) const {
      if (sorted_) return std::binary_search(sorted_->begin(), sorted_->end(), pair);
      return set_ && set_->contains(pair);
    }

   private:
    friend class VaultStoredGraph;
    const std::vector<IdPair>* sorted_ = nullptr;
    const std::unordered_set<IdPair, PairHash>* set_ = nullptr;
  };
  BareEdges bare_edges(const std::string& type) const;

 private:
  struct StoredNode {
    std::string label;  // the one label; empty for a node of several labels
    uint64_t schema_version = 0;
    core::PropertyMap properties;
  };
  const VaultReloadMemo* memo_ = nullptr;
  std::unordered_map<core::NodeId, StoredNode, IdHash> nodes_;
  std::unordered_map<std::string, std::unordered_set<IdPair, PairHash>> bare_edges_;
};

}  // namespace zelkra::markdown
