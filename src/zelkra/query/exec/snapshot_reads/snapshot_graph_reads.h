// GraphReads over a Snapshot: label scans, node lookups and edge reads as the snapshot offers
// them today (the memtable and the staged overlay; a read that would need a table fails with
// the snapshot's invariant error rather than answer partially). Lookups by one property value
// of any scalar kind go through the indexed id lookup, lookups by a tuple of two or more
// properties through the tuple index lookup (storage/read/properties/property_lookups.h),
// batched text lookups and index seeks through the side-cars; lookups the indexes decline scan
// the label; a text of any label goes through the any-label lookup and its cache. Edge counts
// read the type's edges. The roads of the lookups count in the profile registry under
// "SnapshotGraphReads::nodes_by_properties." "value_index", "tuple_index" and "scan", and
// "SnapshotGraphReads::ordered_node_ids_by_string_property" when the ordered index answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/exec/snapshot_reads/partner_list_cache.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec {

class SnapshotGraphReads : public GraphReads {
 public:
  // `partner_cache_bytes` bounds the partner lists kept for sorted_partners.
  explicit SnapshotGraphReads(const storage::Snapshot& snapshot,
                              size_t partner_cache_bytes = PartnerListCache::kDefaultBudgetBytes)
      : snapshot_(snapshot), partners_(partner_cache_bytes) {}

  std::vector<NodeValue> scan_nodes(
      const std::optional<std::string>& label,
      const std::vector<plan::PropertyPredicate>& predicates) const override;
  // LabelScanReader::scan_in_order with the projection and the properties of the predicates:
  // the tables' node property pages answer for the properties a projection names.
  std::vector<NodeValue> scan_nodes_projected(
      const std::optional<std::string>& label,
      const std::vector<plan::PropertyPredicate>& predicates,
      const std::optional<std::vector<std::string>>& projection) const override;
  std::optional<NodeValue> lookup_node(const std::optional<std::string>& label,
                                       core::NodeId id) const override;
  std::vector<NodeValue> nodes_by_properties(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values) const override;
  // When no index answers, the scan decodes only the projection and the compared properties
  // (from the tables' node property pages where they have them), as the plan's own scan would.
  std::vector<NodeValue> nodes_by_properties_projected(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values,
      const std::optional<std::vector<std::string>>& projection) const override;
  std::vector<RelValue> node_edges(core::NodeId node,
                                   const std::optional<std::vector<std::string>>& edge_types,
                                   parser::Direction direction) const override;
  // EdgeReader::count: a type with one table is counted from its statistics and the
  // memtable's edges probed in it; more tables are decoded.
  uint64_t count_edges(const std::string& edge_type) const override;
  // EdgeReader::estimated_count: the tables' rows and the memtable's entries of the type.
  uint64_t estimated_edges(const std::string& edge_type) const override;
  // AdjacencyReader::sorted_partners, each answer kept for the life of this reader (the snapshot
  // does not change under it) within the partner cache's budget.
  PartnerList sorted_partners(core::NodeId node, const std::string& edge_type,
                              bool incoming) const override;
  // The lists of the nodes not yet kept, read a table at a time (sorted_partners_many) and kept.
  void read_partners_ahead(std::span<const core::NodeId> nodes, const std::string& edge_type,
                           bool incoming) const override;
  bool edge_exists(const std::string& edge_type, core::NodeId src, core::NodeId dst) const override;
  std::vector<std::optional<RuntimeValue::Map>> batch_edge_properties(
      const std::string& edge_type, std::span<const EdgeEnds> ends,
      const std::vector<std::string>& properties) const override;
  // With `keep`, kept in the store's edge-stream cache under the type's tables and the
  // properties while the tables alone hold the type's edges.
  std::shared_ptr<const KeptEdgeProperties> kept_edge_properties(
      const std::string& edge_type, const std::vector<std::string>& properties,
      bool keep) const override;
  bool scan_edge_properties(const std::string& edge_type,
                            const std::vector<std::string>& properties,
                            EdgePropertyColumns& out) const override;
  // EdgeReader::property_values, its tables' values kept in the store's edge-stream cache.
  std::optional<std::vector<RuntimeValue>> edge_property_values(
      const std::string& edge_type, const std::string& property, size_t limit, bool kept_only,
      const std::function<bool(const RuntimeValue&)>& stop = {}) const override;
  // AdjacencyReader::partner_table.
  std::shared_ptr<const PartnerTable> partner_table(const std::string& edge_type, bool incoming,
                                                    bool with_distinct) const override;

  std::vector<std::string> edge_type_names() const override;
  // AdjacencyReader::expand: relationship mode 0 reads topology only (the adjacency when the
  // snapshot carries one), 1 the tables with properties, 2 the tables' topology.
  std::vector<RelValue> expand_edges(core::NodeId node, const std::string& edge_type,
                                     parser::Direction direction, uint8_t rel_fetch) const override;
  // Edge-point lookups: one key per direction (one for a self-loop).
  std::vector<RelValue> probe_edges(core::NodeId node, core::NodeId target,
                                    const std::string& edge_type, parser::Direction direction,
                                    uint8_t rel_fetch) const override;
  std::vector<std::optional<NodeValue>> batch_lookup_nodes(
      const std::optional<std::string>& label, std::span<const core::NodeId> ids) const override;
  std::vector<std::optional<NodeValue>> batch_lookup_nodes_projected(
      const std::optional<std::string>& label, std::span<const core::NodeId> ids,
      const std::vector<std::string>& projection) const override;
  // storage::gather_node_columns (storage/read/labels/gather_columns.h).
  bool gather_node_columns(const std::optional<std::string>& label,
                           std::span<const core::NodeId> ids,
                           const std::vector<std::string>& properties, uint64_t scan_minimum,
                           NodeColumns& out, GatherDemand* demand) const override;
  // Over the disjoint run of node tables with nothing in the memtable, the label side-cars
  // (storage::batch_endpoint_membership, batch_endpoint_existence); none otherwise.
  std::optional<std::vector<bool>> endpoint_flags(const std::vector<std::string>& labels,
                                                  std::span<const core::NodeId> ids) const override;
  // storage::LabelScanReader::scan_filtered: over the disjoint run of node tables with nothing
  // in the memtable, the label side-cars, else the tables one after another, stopping at the
  // table that meets the budget; tables and memtable entries to merge are merged as streams in
  // id order until the budget is met. Without tables the memtable view (staged writes
  // included) is walked in id order until the budget is met.
  std::vector<NodeValue> scan_nodes_limited(
      const std::optional<std::string>& label,
      const std::vector<plan::PropertyPredicate>& predicates,
      const std::optional<std::vector<std::string>>& projection, uint64_t budget) const override;

  // The batched text lookup (storage/read/properties/property_text_lookup.h): the side-cars of the
  // label's tables probed once with every value, else one label scan with the values pushed into
  // it.
  std::optional<std::vector<std::vector<NodeValue>>> batch_nodes_by_property(
      const std::string& label, const std::string& property,
      const std::vector<std::string>& values) const override;
  std::optional<std::vector<std::vector<NodeValue>>> batch_nodes_by_property_projected(
      const std::string& label, const std::string& property, const std::vector<std::string>& values,
      const std::optional<std::vector<std::string>>& projection) const override;
  // The batched value lookup (storage::batch_lookup_nodes_by_property_values): the side-cars of
  // the label's tables probed once with every value's key; when it declines, one label scan for
  // two or more values (counted in lookup_scans), none for one (the caller reads it alone).
  std::optional<std::vector<std::vector<NodeValue>>> batch_nodes_by_values(
      const std::string& label, const std::string& property,
      const std::vector<RuntimeValue>& values) const override;
  // storage::indexed_node_ids_by_property_value, its paged side-car reads bounded by
  // `candidate_budget`: a cut answer is CandidatesOverBudget (the caller widens), a declined
  // one NoUsableIndex.
  IndexSeek indexed_node_ids_by_property_value(const std::string& label,
                                               const std::string& property,
                                               const core::Value& value, uint64_t want,
                                               uint64_t candidate_budget) const override;

  // storage::ordered_node_ids_by_string_property: the label's equality side-cars and the
  // memtable merged in text order, each candidate confirmed; none when it declines.
  std::optional<std::vector<core::NodeId>> ordered_node_ids_by_string_property(
      const std::string& label, const std::string& property, uint64_t n) const override;

  // storage::scan_label_property_columns, its batches viewed as LabelColumns.
  bool scan_label_columns(const std::string& label, const std::vector<std::string>& properties,
                          bool with_identity, const LabelColumnsVisitor& visit,
                          const LabelColumnsFilter& filter = nullptr,
                          std::span<const size_t> filter_reads = {},
                          ScanScreen* screen = nullptr) const override;

  // storage::scan_owned_label_property_columns, its batches viewed as LabelColumns.
  bool scan_owned_label_columns(const std::string& label,
                                const std::vector<std::string>& properties, bool with_identity,
                                const LabelColumnsVisitor& visit) const override;

  // The node records handed over by the node reads so far (scans, lookups, batches): the rows
  // this reader made storage decode for the executor.
  uint64_t node_records_read() const { return node_records_read_; }
  // The label scans run so far for lookups by property value the indexes declined.
  uint64_t lookup_scans() const { return lookup_scans_; }
  // LabelScanReader::count: cached counts, the tables' statistics, then a reconciling scan.
  uint64_t count_nodes(const std::optional<std::string>& label) const override;
  bool scan_every_node_columns(const std::vector<std::string>& properties, bool with_identity,
                               const LabelColumnsVisitor& visit,
                               const LabelColumnsFilter& filter = nullptr,
                               std::span<const size_t> filter_reads = {},
                               ScanScreen* screen = nullptr) const override;
  std::vector<std::string> label_names() const override;

  // procedures::execute_call_procedure over the snapshot.
  std::vector<Row> call_procedure(const plan::LogicalPlan::CallProcedure& call,
                                  const Params& params) const override;
  // procedures::execute_call_columns over the snapshot.
  std::optional<CallColumns> call_procedure_columns(const plan::LogicalPlan::CallProcedure& call,
                                                    const Params& params,
                                                    CallNodes nodes) const override;
  // procedures::execute_vector_search_operator over the snapshot.
  std::vector<Row> vector_search(const plan::LogicalPlan::VectorSearch& search,
                                 const Params& params) const override;

 private:
  NodeValue counted(storage::NodeRecord record) const;
  // The nodes of `label` whose `property` equals `value`, from the ids that
  // indexed_node_ids_by_property_value names; none when it declines or the value has no stored
  // scalar form.
  std::optional<std::vector<NodeValue>> nodes_by_value_index(const std::string& label,
                                                             const std::string& property,
                                                             const RuntimeValue& value) const;
  // The nodes that indexed_node_ids_by_property_tuple names, in id order; none when it declines
  // or a value has no stored scalar form.
  std::optional<std::vector<NodeValue>> nodes_by_tuple_index(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values) const;

  const storage::Snapshot& snapshot_;
  mutable uint64_t node_records_read_ = 0;
  mutable uint64_t lookup_scans_ = 0;
  mutable PartnerListCache partners_;
};

}  // namespace zelkra::query::exec
