// GraphReads: what the read executor asks of storage, kept narrow so that each access road
// (the memtable-backed snapshot reads today, table scans and index lookups as they land) plugs
// in behind it without the operators changing. Implementations throw core::StorageError; the
// executor turns it into ExecError (a storage timeout into ExecError::Timeout).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/query/exec/call_columns.h"
#include "zelkra/query/exec/edge_pass/kept_edge_properties.h"
#include "zelkra/query/exec/label_columns.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// An ascending list of node ids that readers share (GraphReads::sorted_partners).
using PartnerList = std::shared_ptr<const std::vector<core::NodeId>>;

// Every node's partners through one edge type in one direction (GraphReads::partner_table), as
// views of memory that `owner` holds (the reads may share one table between queries).
struct PartnerTable {
  std::span<const core::NodeId> nodes;  // ascending, each with at least one partner
  std::span<const uint64_t> offsets;    // nodes.size() + 1: the partners of nodes[i] start at [i]
  std::span<const core::NodeId> partners;
  // When `has_distinct`: ascending ids, each once, among which is every partner.
  std::span<const core::NodeId> distinct;
  bool has_distinct = false;
  std::shared_ptr<const void> owner;
  // The partners of `node`, ascending; empty when it has none.
  std::span<const core::NodeId> of(const core::NodeId& node) const;
};

// Counted once per call of kept_edge_properties answered from what an earlier call kept.
inline constexpr std::string_view kKeptEdgePropertiesEvent = "Snapshot.kept_edge_properties";

// The predicates of a filtered column scan (all must hold), handed to the reads so that they may
// leave out rows that cannot pass by what the tables store about their pages; the reads add the
// rows they left out to `skipped` (the caller counts them as tested).
struct ScanScreen {
  const std::vector<plan::PropertyPredicate>* predicates = nullptr;
  std::atomic<uint64_t> skipped{0};
};

class GraphReads {
 public:
  virtual ~GraphReads() = default;

  // The nodes carrying `label` (every node when absent) for which every predicate holds
  // (scan_predicate_holds), in the store's order.
  virtual std::vector<NodeValue> scan_nodes(
      const std::optional<std::string>& label,
      const std::vector<plan::PropertyPredicate>& predicates) const = 0;

  // scan_nodes under the plan's property projection: the nodes may carry only the named
  // properties (every property when absent), so that a reader can leave the others unread. The
  // default reads whole nodes.
  virtual std::vector<NodeValue> scan_nodes_projected(
      const std::optional<std::string>& label,
      const std::vector<plan::PropertyPredicate>& predicates,
      const std::optional<std::vector<std::string>>& projection) const {
    (void)projection;
    return scan_nodes(label, predicates);
  }

  // The node with `id`, when it exists and carries `label` (any node when absent).
  virtual std::optional<NodeValue> lookup_node(const std::optional<std::string>& label,
                                               core::NodeId id) const = 0;

  // The nodes of `label` (any label when empty) whose properties equal the values pairwise
  // under Cypher equality.
  virtual std::vector<NodeValue> nodes_by_properties(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values) const = 0;

  // nodes_by_properties under the plan's property projection: the nodes may carry only the named
  // properties (every property when absent), so that a scan answering the lookup reads no more
  // than the plan without an index would. The default reads whole nodes.
  virtual std::vector<NodeValue> nodes_by_properties_projected(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values,
      const std::optional<std::vector<std::string>>& projection) const {
    (void)projection;
    return nodes_by_properties(label, properties, values);
  }

  // The edges at `node` of the given types (any type when absent): Right those leaving it,
  // Left those arriving, Undirected both (a self-loop once). Relationships keep their stored
  // source and target.
  virtual std::vector<RelValue> node_edges(
      core::NodeId node, const std::optional<std::vector<std::string>>& edge_types,
      parser::Direction direction) const = 0;

  // The number of live edges of one type.
  virtual uint64_t count_edges(const std::string& edge_type) const = 0;
  // An estimate of count_edges that reads no edge, for choosing a road. The default counts.
  virtual uint64_t estimated_edges(const std::string& edge_type) const {
    return count_edges(edge_type);
  }

  // The distinct nodes joined to `node` by a live edge of `edge_type`, arriving at it
  // (`incoming`) or leaving it, ascending; never null. Shared, so that a reader may keep the
  // lists it has built and hand them out without copying. The default collects node_edges.
  virtual PartnerList sorted_partners(core::NodeId node, const std::string& edge_type,
                                      bool incoming) const;

  // Reads the sorted_partners of `nodes` (any order, repeats allowed) ahead and together, so
  // that the calls for them that follow find them kept. The default reads nothing ahead.
  virtual void read_partners_ahead(std::span<const core::NodeId> nodes,
                                   const std::string& edge_type, bool incoming) const {
    (void)nodes;
    (void)edge_type;
    (void)incoming;
  }

  // sorted_partners of every node at once, read in one pass; none when no such road answers
  // (the caller then asks node by node). Without one: none. It may run on another thread while
  // the same reads answer a label scan (scan_label_columns, scan_nodes_projected), so it changes
  // no state that those read or change. `with_distinct`: the caller reads the table's distinct
  // partners when it has them (has_distinct), which cost a sort of every partner to build.
  virtual std::shared_ptr<const PartnerTable> partner_table(const std::string& edge_type,
                                                            bool incoming,
                                                            bool with_distinct) const {
    (void)edge_type;
    (void)incoming;
    (void)with_distinct;
    return nullptr;
  }

  // The stored ends of one edge of a type: source, then target; and the end through which a
  // reader that followed the edge from one of its nodes may find it among that node's edges.
  enum class FoundFrom : uint8_t { Anywhere, Source, Target };
  struct EdgeEnds {
    core::NodeId src;
    core::NodeId dst;
    FoundFrom from = FoundFrom::Anywhere;
  };
  // One slot per pair of `ends`, in order: the named `properties` of the live edge of
  // `edge_type` from src to dst (a property it lacks is absent), or none when there is no such
  // edge, read for the whole batch at once; an edge found from one of its ends is looked up among
  // that node's edges, which a hop reads for all of a node's edges at once. The default probes
  // each edge.
  virtual std::vector<std::optional<RuntimeValue::Map>> batch_edge_properties(
      const std::string& edge_type, std::span<const EdgeEnds> ends,
      const std::vector<std::string>& properties) const;

  // Every live edge of `edge_type` with the named `properties`, read in one pass.
  struct EdgePropertyColumns {
    std::vector<EdgeEnds> ends;  // ascending by source, then target
    // One column per property asked for, one value per edge: Null where the edge lacks it.
    std::vector<std::vector<RuntimeValue>> columns;
  };
  // False when no such road answers (the caller then reads the edges it wants). Without one:
  // false.
  virtual bool scan_edge_properties(const std::string& edge_type,
                                    const std::vector<std::string>& properties,
                                    EdgePropertyColumns& out) const {
    (void)edge_type;
    (void)properties;
    (void)out;
    return false;
  }

  // scan_edge_properties held compactly and shared, so that a reader may keep it between
  // queries (kept_edge_properties.h).
  using KeptEdgeProperties = exec::KeptEdgeProperties;
  // The edges and properties of scan_edge_properties, or null when no such road answers. With
  // `keep`, a reader may answer from what an earlier call kept, and keep what it reads, while
  // the answer cannot differ. The default scans.
  virtual std::shared_ptr<const KeptEdgeProperties> kept_edge_properties(
      const std::string& edge_type, const std::vector<std::string>& properties, bool keep) const;

  // The distinct values that `property` may hold on an edge of `edge_type` (Null among them when
  // an edge may lack it): a superset of the live edges' values, or none when more than `limit`
  // distinct values may be held or no such road answers (the default). With `kept_only`, also
  // none when the reads would have to read a table for them. With `stop`, the reads may end at
  // the first value that `stop` holds of, which is then among those returned.
  virtual std::optional<std::vector<RuntimeValue>> edge_property_values(
      const std::string& edge_type, const std::string& property, size_t limit, bool kept_only,
      const std::function<bool(const RuntimeValue&)>& stop = {}) const;

  // Whether a live edge of `edge_type` runs from `src` to `dst`. The default looks through
  // node_edges of `src`.
  virtual bool edge_exists(const std::string& edge_type, core::NodeId src, core::NodeId dst) const;
  // ---- expansion ----

  // Every edge type the store knows, sorted: the types an Expand without a type list follows.
  virtual std::vector<std::string> edge_type_names() const = 0;

  // The edges of one type at `node` as node_edges gives them. `rel_fetch` is the relationship
  // mode of the plan analysis (0: nothing reads the relationship, so its properties may be
  // left out; 1: an expression or a path reads it; 2: only a DELETE names it), which lets an
  // implementation choose a cheaper road.
  virtual std::vector<RelValue> expand_edges(core::NodeId node, const std::string& edge_type,
                                             parser::Direction direction, uint8_t rel_fetch) const;

  // The edges of one type between `node` and `target`: Right node -> target, Left target ->
  // node, Undirected both (a self-loop once).
  virtual std::vector<RelValue> probe_edges(core::NodeId node, core::NodeId target,
                                            const std::string& edge_type,
                                            parser::Direction direction, uint8_t rel_fetch) const;

  // One slot per id, in order: the node when it exists and carries `label` (any when absent).
  virtual std::vector<std::optional<NodeValue>> batch_lookup_nodes(
      const std::optional<std::string>& label, std::span<const core::NodeId> ids) const;
  // batch_lookup_nodes under a projection (names ascending, each once): the nodes may carry only
  // the named properties. The default reads whole nodes.
  virtual std::vector<std::optional<NodeValue>> batch_lookup_nodes_projected(
      const std::optional<std::string>& label, std::span<const core::NodeId> ids,
      const std::vector<std::string>& projection) const {
    (void)projection;
    return batch_lookup_nodes(label, ids);
  }
  // The columns of a far-side gather (gather_node_columns): slot i answers the i-th id.
  struct NodeColumns {
    std::vector<uint8_t> found;       // the node is live and carries the label (any when none)
    std::vector<uint32_t> label_set;  // a found node's labels: an index into `label_sets`
    std::vector<std::vector<std::string>> label_sets;  // names ascending
    // One column per property asked for; Null where the node lacks it or is not found.
    std::vector<std::vector<core::Value>> columns;
    bool scanned = false;  // read by one label scan (else by lookups)
  };
  // What one query's gathers of a far node ask over all their batches, kept by the caller from
  // one gather to the next: the reads then choose each table's road from the whole query's
  // demand instead of the batch alone.
  struct GatherDemand {
    // The distinct ids the query foretells it gathers in all, this batch's included.
    uint64_t foretold = 0;
    uint64_t asked = 0;                                  // the ids the earlier batches asked
    std::unordered_map<std::string, uint64_t> asked_of;  // of those, by the reads' own tables
  };
  // `properties` of `ids` (ascending and distinct) as columns, without building a node value
  // per id: a label scan reads them when they are at least `scan_minimum` and 1/8 of the
  // label's nodes (without a label: of every node, read by every label's scan), else lookups. False
  // when no such road answers (the caller then uses batch_lookup_nodes_projected). Without one:
  // false. `demand` (may be null) is the query's, which the gather adds its ids to.
  virtual bool gather_node_columns(const std::optional<std::string>& label,
                                   std::span<const core::NodeId> ids,
                                   const std::vector<std::string>& properties,
                                   uint64_t scan_minimum, NodeColumns& out,
                                   GatherDemand* demand) const {
    (void)label;
    (void)ids;
    (void)properties;
    (void)scan_minimum;
    (void)out;
    (void)demand;
    return false;
  }
  // One flag per id, in order: whether the node exists and carries every label of `labels` (any
  // node when empty), answered without reading the nodes; none when no such road answers (the
  // caller then looks the nodes up). Without one: none.
  virtual std::optional<std::vector<bool>> endpoint_flags(const std::vector<std::string>& labels,
                                                          std::span<const core::NodeId> ids) const {
    (void)labels;
    (void)ids;
    return std::nullopt;
  }

  // ---- bounded and indexed node reads ----

  // The first nodes of scan_nodes, at least `budget` of them when the scan has that many (more
  // are allowed), in scan_nodes' order. With a projection the nodes may carry only the named
  // properties. An implementation that can stop early reads a bounded number of rows.
  virtual std::vector<NodeValue> scan_nodes_limited(
      const std::optional<std::string>& label,
      const std::vector<plan::PropertyPredicate>& predicates,
      const std::optional<std::vector<std::string>>& projection, uint64_t budget) const;

  // The answer of an index seek by one property value.
  struct IndexedIds {
    std::vector<core::NodeId> ids;
  };
  struct CandidatesOverBudget {};
  struct NoUsableIndex {};
  using IndexSeek = std::variant<IndexedIds, CandidatesOverBudget, NoUsableIndex>;

  // The ids of the nodes of `label` (any label when empty) whose `property` equals `value`
  // under Cypher equality (an Integer meets the Float it equals; Null never matches), from an
  // index: CandidatesOverBudget when the index holds more than `candidate_budget` candidates,
  // NoUsableIndex when no index answers for the label and property, or when the index keys
  // values by stored kind and the value has an equal of another kind that it cannot meet. At
  // least min(`want`, matches) ids when it answers. Without an index road: NoUsableIndex.
  virtual IndexSeek indexed_node_ids_by_property_value(const std::string& label,
                                                       const std::string& property,
                                                       const core::Value& value, uint64_t want,
                                                       uint64_t candidate_budget) const;

  // Per string value, in value order (repeats answered each time): the nodes of `label` (any
  // label when empty) whose `property` holds exactly that string; none when the batched road is
  // unavailable. The default asks nodes_by_properties once per value.
  virtual std::optional<std::vector<std::vector<NodeValue>>> batch_nodes_by_property(
      const std::string& label, const std::string& property,
      const std::vector<std::string>& values) const;
  // batch_nodes_by_property under the plan's property projection: the nodes may carry only the
  // named properties (every property when absent). The default reads whole nodes.
  virtual std::optional<std::vector<std::vector<NodeValue>>> batch_nodes_by_property_projected(
      const std::string& label, const std::string& property, const std::vector<std::string>& values,
      const std::optional<std::vector<std::string>>& projection) const {
    (void)projection;
    return batch_nodes_by_property(label, property, values);
  }

  // Per value, in value order: the nodes of `label` (any label when empty) whose `property`
  // equals it under Cypher equality, for values of any scalar kind read in one batch; none when
  // no batched road answers (the caller then reads each value). Without one: none.
  virtual std::optional<std::vector<std::vector<NodeValue>>> batch_nodes_by_values(
      const std::string& label, const std::string& property,
      const std::vector<RuntimeValue>& values) const;

  // The ids of the first `n` nodes of `label` in ascending order of their String `property`
  // (texts byte by byte, equal texts by ascending id, the order of a stable sort of the id-ordered
  // scan), from an ordered index; none when no such index answers. An answer is complete: it
  // holds exactly n ids, so every node of the label holding Null or nothing there sorts after
  // all of them; the index declines when a node of the label holds another kind that an index
  // can show (the key order cannot place it among texts). Without an index road: none.
  virtual std::optional<std::vector<core::NodeId>> ordered_node_ids_by_string_property(
      const std::string& label, const std::string& property, uint64_t n) const;

  // Counts one widened index seek (the candidate budget grown and the seek asked again).
  virtual void count_widened_lookup() const {}

  // The live nodes of `label` as scan_nodes gives them (same nodes, same order), handed to
  // `visit` as batches of typed columns, one per name of `properties`, with ids and labels when
  // `with_identity`, in parts that follow each other in that order (label_columns.h). False when
  // no column road answers (some batches may have been visited; the caller then discards what
  // it built and scans). Without one: false. A `filter` may narrow batches before their ids
  // and labels are read (label_columns.h); the visitor still tests what it keeps. `filter_reads`,
  // when not empty, names the columns (positions in `properties`) the filter reads, so that the
  // others may be read only where a row passes.
  virtual bool scan_label_columns(const std::string& label,
                                  const std::vector<std::string>& properties, bool with_identity,
                                  const LabelColumnsVisitor& visit,
                                  const LabelColumnsFilter& filter = nullptr,
                                  std::span<const size_t> filter_reads = {},
                                  ScanScreen* screen = nullptr) const {
    (void)label;
    (void)properties;
    (void)with_identity;
    (void)visit;
    (void)filter;
    (void)filter_reads;
    (void)screen;
    return false;
  }

  // The same over the live nodes of `label` whose least label (by name) is `label`, with ids and
  // labels only `with_identity`: the scans of every label in turn visit each labelled node once.
  // Without one: false.
  virtual bool scan_owned_label_columns(const std::string& label,
                                        const std::vector<std::string>& properties,
                                        bool with_identity,
                                        const LabelColumnsVisitor& visit) const {
    (void)label;
    (void)properties;
    (void)with_identity;
    (void)visit;
    return false;
  }

  // The same over every live node whatever its labels (none included), each node once, in the
  // order scan_nodes gives them without a label. Without one: false.
  virtual bool scan_every_node_columns(const std::vector<std::string>& properties,
                                       bool with_identity, const LabelColumnsVisitor& visit,
                                       const LabelColumnsFilter& filter = nullptr,
                                       std::span<const size_t> filter_reads = {},
                                       ScanScreen* screen = nullptr) const {
    (void)properties;
    (void)with_identity;
    (void)visit;
    (void)filter;
    (void)filter_reads;
    (void)screen;
    return false;
  }

  // Every label a node of these reads may carry (none known: empty).
  virtual std::vector<std::string> label_names() const { return {}; }

  // The number of live nodes carrying `label` (every live node when absent): what scan_nodes
  // without predicates returns, counted. Reads with node counts of their own override it.
  virtual uint64_t count_nodes(const std::optional<std::string>& label) const {
    return scan_nodes(label, {}).size();
  }

  // ---- procedures ----

  // The rows of a procedure CALL (the CallProcedure operator) run against the reads' snapshot
  // with the query parameters. Reads without a snapshot refuse it: ExecError::Runtime
  // "CallProcedure is not supported by the read executor".
  virtual std::vector<Row> call_procedure(const plan::LogicalPlan::CallProcedure& call,
                                          const Params& params) const;

  // The answer of a procedure CALL as columns named by its YIELD bindings, its result nodes
  // built as `nodes` asks, for the calls whose answers come column by column (the algorithm
  // procedures); none for the others and for reads without a snapshot, whose calls go through
  // call_procedure. Throws as call_procedure.
  virtual std::optional<CallColumns> call_procedure_columns(
      const plan::LogicalPlan::CallProcedure& call, const Params& params, CallNodes nodes) const;

  // The rows of the VectorSearch operator (a leaf): its k nearest nodes with their scores, from
  // the snapshot's vector index or an exact scan. Reads without a snapshot refuse it:
  // ExecError::Runtime "VectorSearch is not supported by the read executor".
  virtual std::vector<Row> vector_search(const plan::LogicalPlan::VectorSearch& search,
                                         const Params& params) const;
};

// The runtime value of a pushed-down predicate's literal.
RuntimeValue scalar_value(const catalog::StatScalar& s);

// Whether a pushed-down scan predicate holds for a node's property value (Null when the
// property is missing): equality and IN under Cypher equality, comparisons by the value order.
bool scan_predicate_holds(const plan::PropertyPredicate& predicate, const RuntimeValue& value);

// STARTS WITH (op StartsWith), ENDS WITH (EndsWith) or CONTAINS (Contains) on two Strings.
bool text_matches(plan::PropertyPredicate::Op op, std::string_view text, std::string_view operand);

// The three-valued truth of a scan predicate (a leaf or a boolean tree) as the row road's
// expression evaluator gives it: true, false, or none for Null. `property` gives a property's
// value (Null when missing). A leaf holds (scan_predicate_holds) exactly where this is true.
std::optional<bool> scan_predicate_value(
    const plan::PropertyPredicate& predicate,
    const std::function<const RuntimeValue&(const std::string&)>& property);

// Every predicate holds for the node.
bool scan_predicates_hold(const std::vector<plan::PropertyPredicate>& predicates,
                          const NodeValue& node);

// The predicates with each parameter operand replaced by its value in `params`; none where a
// value has no scan form (a list, map or other non-scalar compared, a list holding one) or a
// parameter is missing: then only the expression evaluator's rules may test it.
std::optional<std::vector<plan::PropertyPredicate>> resolve_scan_predicates(
    const std::vector<plan::PropertyPredicate>& predicates, const Params& params);

// The nodes of a scan whose predicates may hold parameters (a budget: scan_nodes_limited),
// resolved once; where they cannot be, the scan takes the predicates without parameters and
// the others test each node with the evaluator's rules (a missing parameter throws EvalError,
// as the expression does).
std::vector<NodeValue> scan_nodes_resolved(
    const GraphReads& reads, const std::optional<std::string>& label,
    const std::vector<plan::PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>& projection, std::optional<uint64_t> budget,
    const Params& params);

}  // namespace zelkra::query::exec
