// GraphReads over a Snapshot: label scans, node lookups and edge reads as the snapshot offers
// them today (the memtable and the staged overlay; a read that would need a table fails with
// the snapshot's invariant error rather than answer partially). Lookups by a tuple of two or
// more properties go through the tuple index lookup (storage/read/property_lookups.h) when it
// answers; other property lookups, and those it declines, scan the label. Edge counts read the
// type's edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec {

class SnapshotGraphReads : public GraphReads {
 public:
  explicit SnapshotGraphReads(const storage::Snapshot& snapshot) : snapshot_(snapshot) {}

  std::vector<NodeValue> scan_nodes(
      const std::optional<std::string>& label,
      const std::vector<plan::PropertyPredicate>& predicates) const override;
  std::optional<NodeValue> lookup_node(const std::optional<std::string>& label,
                                       core::NodeId id) const override;
  std::vector<NodeValue> nodes_by_properties(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values) const override;
  std::vector<RelValue> node_edges(core::NodeId node,
                                   const std::optional<std::vector<std::string>>& edge_types,
                                   parser::Direction direction) const override;
  uint64_t count_edges(const std::string& edge_type) const override;

 private:
  // The nodes that indexed_node_ids_by_property_tuple names, in id order; none when it declines
  // or a value has no stored scalar form.
  std::optional<std::vector<NodeValue>> nodes_by_tuple_index(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values) const;

  const storage::Snapshot& snapshot_;
};

}  // namespace zelkra::query::exec
