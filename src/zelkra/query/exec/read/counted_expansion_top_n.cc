#include "zelkra/query/exec/read/counted_expansion_top_n.h"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/query/exec/expand/expand_traversal.h"
#include "zelkra/query/exec/expand/expansion.h"
#include "zelkra/query/exec/read/counted_expansion.h"
#include "zelkra/query/exec/read/node_ordinal_index.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::query::exec {
namespace {

using LP = plan::LogicalPlan;
using parser::Direction;
using parser::Expr;
using Ids = std::vector<core::NodeId>;

// Whole partner tables pay from this many scanned nodes, and when there is at least one scanned
// node per this many edges of the followed types (the counted hop's own rule).
constexpr size_t kMinScanRows = 1024;
constexpr uint64_t kEdgesPerScanRow = 64;
// Nodes and partners handled between two checks of the query's limits.
constexpr size_t kCheckEvery = size_t{1} << 16;

// What one sort item of the TopN reads of an output row: the count, the group's identity, or
// the grouped node itself (nodes have no mutual order: equal under every item).
enum class SortOn : uint8_t { Count, Identity, Node };

struct Shape {
  const LP::Aggregate* aggregate = nullptr;
  const LP::Expand* hop = nullptr;
  const LP::NodeScan* scan = nullptr;
  std::vector<SortOn> sort_on;
  std::vector<bool> descending;
  bool node_key = false;  // the group key is the scanned node, not its identity text
};

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// elementId(v) or id(v): a node's identity as its id text, which orders as the id's bytes.
bool is_identity_of(const Expr& e, const std::string& variable) {
  const auto* call = e.as<Expr::FunctionCall>();
  if (call == nullptr || call->name.size() != 1 || call->args.size() != 1 || call->distinct) {
    return false;
  }
  const std::string name = lower_ascii(call->name.front().name);
  if (name != "elementid" && name != "id") return false;
  const auto* v = call->args.front() ? call->args.front()->as<Expr::Variable>() : nullptr;
  return v != nullptr && v->name == variable;
}

bool is_count_star(const plan::AggregateItem& item) {
  const auto* count = std::get_if<plan::AggregateCall::Count>(&item.call.call);
  return count != nullptr && !count->argument;
}

std::optional<Shape> shape_of(const LP::TopN& top_n) {
  Shape shape;
  shape.aggregate = top_n.input->as<LP::Aggregate>();
  if (shape.aggregate == nullptr || top_n.keys.empty()) return std::nullopt;
  const LP::Aggregate& a = *shape.aggregate;
  const std::optional<CountedExpansion> counted = counted_expansion(a);
  if (!counted || counted->close != nullptr || counted->input == nullptr ||
      !counted->distinct.empty()) {
    return std::nullopt;
  }
  shape.hop = counted->open;
  shape.scan = counted->input->as<LP::NodeScan>();
  if (shape.scan == nullptr || !shape.scan->predicates.empty() ||
      shape.scan->variable != shape.hop->source) {
    return std::nullopt;
  }
  if (a.group_keys.size() != 1) return std::nullopt;
  // Grouping by the node groups by its id: its key text orders as the id, as elementId's does.
  const auto* key_variable = a.group_keys.front().expr.as<Expr::Variable>();
  shape.node_key = key_variable != nullptr && key_variable->name == shape.hop->source;
  if (!shape.node_key && !is_identity_of(a.group_keys.front().expr, shape.hop->source)) {
    return std::nullopt;
  }
  for (const plan::AggregateItem& item : a.aggregates) {
    if (!is_count_star(item)) return std::nullopt;
  }
  // An output row binds the key, then each count; a later binding of a name wins.
  const auto reads_count = [&](const std::string& name) {
    return std::any_of(a.aggregates.begin(), a.aggregates.end(),
                       [&](const plan::AggregateItem& item) { return item.alias == name; });
  };
  for (const plan::SortKey& key : top_n.keys) {
    const auto* v = key.expr.as<Expr::Variable>();
    if (v == nullptr) return std::nullopt;
    if (reads_count(v->name)) {
      shape.sort_on.push_back(SortOn::Count);
    } else if (v->name == a.group_keys.front().alias) {
      shape.sort_on.push_back(shape.node_key ? SortOn::Node : SortOn::Identity);
    } else {
      return std::nullopt;
    }
    shape.descending.push_back(key.descending);
  }
  return shape;
}

// The ids of the scanned nodes, ascending: from the label's column road when it answers, else
// from the scan itself.
Ids scanned_ids(const LP::NodeScan& scan, const GraphReads& reads) {
  Ids ids;
  bool answered = false;
  if (scan.label) {
    // Parts may arrive at once on pool threads; each part's batches come in order, and the
    // parts follow each other in id order.
    std::mutex parts_mutex;
    std::map<size_t, Ids> parts;
    answered = reads.scan_label_columns(
        *scan.label, {}, true, [&](size_t part, const LabelColumns& batch) {
          std::lock_guard<std::mutex> lock(parts_mutex);
          Ids& part_ids = parts[part];
          part_ids.insert(part_ids.end(), batch.ids.begin(), batch.ids.end());
          return true;
        });
    for (auto& [part, part_ids] : parts) ids.insert(ids.end(), part_ids.begin(), part_ids.end());
  }
  if (!answered) {
    ids.clear();
    for (const NodeValue& node : reads.scan_nodes_projected(scan.label, {}, scan.projection)) {
      ids.push_back(node.id);
    }
  }
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

// One followed list of every node: a type in one direction.
struct HopTable {
  std::shared_ptr<const PartnerTable> table;
  bool skips_self = false;  // an undirected hop meets a self-loop once, in the outgoing list
};

// The partner lists of the hop's types and directions; none when a type has no table.
std::optional<std::vector<HopTable>> hop_tables(const LP::Expand& hop, const GraphReads& reads) {
  const std::vector<std::string> types = hop.edge_types ? *hop.edge_types : reads.edge_type_names();
  std::vector<HopTable> out;
  for (const std::string& type : types) {
    for (const bool incoming : {false, true}) {
      if (incoming ? hop.direction == Direction::Right : hop.direction == Direction::Left) {
        continue;
      }
      std::shared_ptr<const PartnerTable> table = reads.partner_table(type, incoming, true);
      if (!table) return std::nullopt;
      core::profile::record("CountedExpansion.partner_table", 0);
      out.push_back(HopTable{std::move(table), incoming && hop.direction == Direction::Undirected});
    }
  }
  return out;
}

bool tables_pay(const LP::Expand& hop, uint64_t scanned, const GraphReads& reads) {
  if (scanned < kMinScanRows) return false;
  uint64_t edges = 0;
  const std::vector<std::string> types = hop.edge_types ? *hop.edge_types : reads.edge_type_names();
  for (const std::string& type : types) {
    edges = core::saturating_add(edges, reads.estimated_edges(type));
  }
  return scanned >= edges / kEdgesPerScanRow;
}

// A scanned node's list in one table: the node's place in the scan and its partners.
struct MatchedList {
  uint32_t node = 0;
  const HopTable* hop = nullptr;
  std::span<const core::NodeId> partners;
};

// Pairs the scanned nodes with their lists in each table: both are ascending, so one merge.
std::vector<MatchedList> matched_lists(const Ids& scanned, const std::vector<HopTable>& tables) {
  std::vector<MatchedList> out;
  for (const HopTable& hop : tables) {
    const PartnerTable& t = *hop.table;
    size_t i = 0;
    size_t j = 0;
    while (i < scanned.size() && j < t.nodes.size()) {
      if (scanned[i] < t.nodes[j]) {
        i = std::lower_bound(scanned.begin() + i, scanned.end(), t.nodes[j]) - scanned.begin();
      } else if (t.nodes[j] < scanned[i]) {
        j = std::lower_bound(t.nodes.begin() + j, t.nodes.end(), scanned[i]) - t.nodes.begin();
      } else {
        const std::span<const core::NodeId> all(t.partners);
        out.push_back(MatchedList{static_cast<uint32_t>(i), &hop,
                                  all.subspan(t.offsets[j], t.offsets[j + 1] - t.offsets[j])});
        ++i;
        ++j;
      }
    }
  }
  return out;
}

// Which partners of the matched lists pass the hop's far end: exist and carry its labels. Each
// distinct partner is screened once. A scanned node exists and carries the scan's label, so it
// needs no screening when the far end asks for no other label; the others are asked of the label
// side-cars in one batch (or looked up when they cannot answer). When every table knows its
// distinct partners, those are merged with the scan instead of looking up every partner.
class PartnerScreen {
 public:
  PartnerScreen(const std::vector<MatchedList>& lists, const std::vector<HopTable>& tables,
                const Ids& scanned, const NodeOrdinalIndex& index, const LP::Expand& hop,
                const LP::NodeScan& scan, const GraphReads& reads)
      : index_(index) {
    const bool scanned_pass =
        std::all_of(hop.target_labels.begin(), hop.target_labels.end(),
                    [&](const std::string& label) { return scan.label && *scan.label == label; });
    const bool distinct_known = std::all_of(
        tables.begin(), tables.end(), [](const HopTable& t) { return t.table->has_distinct; });
    const Ids candidates = distinct_known
                               ? candidates_of_distinct(tables, scanned, scanned_pass)
                               : candidates_of_lists(lists, scanned, index, scanned_pass);
    if (candidates.empty()) return;
    check_query_limits();
    const std::vector<bool> flags = passing_flags(hop.target_labels, candidates, reads);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (flags[i]) continue;
      if (const std::optional<uint32_t> place = index.find(candidates[i])) {
        scanned_fail_.resize(scanned.size(), false);
        scanned_fail_[*place] = true;
      } else {
        outside_fail_.push_back(candidates[i]);
      }
    }
  }

  bool every_one_passes() const { return scanned_fail_.empty() && outside_fail_.empty(); }

  bool passes(const core::NodeId& p) const {
    if (const std::optional<uint32_t> place = index_.find(p)) {
      return scanned_fail_.empty() || !scanned_fail_[*place];
    }
    return !std::binary_search(outside_fail_.begin(), outside_fail_.end(), p);
  }

 private:
  // The partners to screen, ascending: those outside the scan, and the scanned ones unless
  // they pass as scanned; each partner of every list looked up in the scan.
  static Ids candidates_of_lists(const std::vector<MatchedList>& lists, const Ids& scanned,
                                 const NodeOrdinalIndex& index, bool scanned_pass) {
    std::vector<bool> seen(scanned_pass ? 0 : scanned.size(), false);
    std::vector<uint32_t> inside;  // scanned partners to screen, by place
    Ids outside;
    size_t since_check = 0;
    for (const MatchedList& list : lists) {
      for (const core::NodeId& p : list.partners) {
        const std::optional<uint32_t> place = index.find(p);
        if (!place) {
          outside.push_back(p);
        } else if (!scanned_pass && !seen[*place]) {
          seen[*place] = true;
          inside.push_back(*place);
        }
      }
      since_check += list.partners.size() + 1;
      if (since_check >= kCheckEvery) {
        since_check = 0;
        check_query_limits();
      }
    }
    std::sort(outside.begin(), outside.end());
    outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
    std::sort(inside.begin(), inside.end());
    Ids candidates;
    candidates.reserve(inside.size() + outside.size());
    for (const uint32_t place : inside) candidates.push_back(scanned[place]);
    const auto scanned_end = static_cast<std::ptrdiff_t>(candidates.size());
    candidates.insert(candidates.end(), outside.begin(), outside.end());
    std::inplace_merge(candidates.begin(), candidates.begin() + scanned_end, candidates.end());
    return candidates;
  }

  // The same from the tables' distinct partners (a few more ids at most, which screening
  // leaves harmless): one merge of ascending ids with the ascending scan.
  static Ids candidates_of_distinct(const std::vector<HopTable>& tables, const Ids& scanned,
                                    bool scanned_pass) {
    Ids merged;
    std::span<const core::NodeId> distinct;
    if (tables.size() == 1) {
      distinct = tables.front().table->distinct;
    } else {
      for (const HopTable& t : tables) {
        Ids both;
        both.reserve(merged.size() + t.table->distinct.size());
        std::set_union(merged.begin(), merged.end(), t.table->distinct.begin(),
                       t.table->distinct.end(), std::back_inserter(both));
        merged = std::move(both);
      }
      distinct = merged;
    }
    Ids candidates;
    size_t i = 0;
    for (size_t k = 0; k < distinct.size(); ++k) {
      if (k % kCheckEvery == 0) check_query_limits();
      const core::NodeId& p = distinct[k];
      while (i < scanned.size() && scanned[i] < p) ++i;
      const bool in_scan = i < scanned.size() && scanned[i] == p;
      if (!in_scan || !scanned_pass) candidates.push_back(p);
    }
    return candidates;
  }

  static std::vector<bool> passing_flags(const std::vector<std::string>& labels,
                                         const Ids& candidates, const GraphReads& reads) {
    constexpr const char* kMisaligned = "batched endpoint screening returned a misaligned result";
    if (std::optional<std::vector<bool>> flags = reads.endpoint_flags(labels, candidates)) {
      if (flags->size() != candidates.size()) throw plan::ExecError::runtime(kMisaligned);
      return std::move(*flags);
    }
    const std::optional<std::string> first =
        labels.empty() ? std::nullopt : std::optional(labels.front());
    const std::vector<std::optional<NodeValue>> found = reads.batch_lookup_nodes(first, candidates);
    if (found.size() != candidates.size()) throw plan::ExecError::runtime(kMisaligned);
    std::vector<bool> flags(candidates.size(), false);
    for (size_t i = 0; i < candidates.size(); ++i) {
      flags[i] = found[i] && carries_all(*found[i], labels);
    }
    return flags;
  }

  const NodeOrdinalIndex& index_;
  std::vector<bool> scanned_fail_;  // by place in the scan; empty when none fails
  Ids outside_fail_;                // ascending
};

// Per scanned node, the rows the hop gives it; the hop's rows held to the row cap as they grow.
std::vector<uint64_t> hop_counts(const std::vector<MatchedList>& lists, const Ids& scanned,
                                 const PartnerScreen& screen) {
  std::vector<uint64_t> counts(scanned.size(), 0);
  uint64_t rows = 0;
  size_t since_check = 0;
  for (const MatchedList& list : lists) {
    uint64_t n = list.partners.size();
    if (!screen.every_one_passes() || list.hop->skips_self) {
      const core::NodeId& self = scanned[list.node];
      n = 0;
      for (const core::NodeId& p : list.partners) {
        if (list.hop->skips_self && p == self) continue;
        if (screen.passes(p)) ++n;
      }
    }
    counts[list.node] += n;
    rows = core::saturating_add(rows, n);
    since_check += list.partners.size() + 1;
    if (since_check >= kCheckEvery) {
      since_check = 0;
      check_query_limits();
      check_cap_below(rows);
    }
  }
  check_cap_below(rows);
  return counts;
}

// The order of the TopN over the groups: the sort items, then the groups' own order (ascending
// id). True when node `a` comes before node `b`.
class GroupOrder {
 public:
  GroupOrder(const Shape& shape, const Ids& ids, const std::vector<uint64_t>& counts)
      : shape_(shape), ids_(ids), counts_(counts) {}

  bool operator()(uint32_t a, uint32_t b) const {
    for (size_t i = 0; i < shape_.sort_on.size(); ++i) {
      if (shape_.sort_on[i] == SortOn::Node) continue;
      std::strong_ordering c =
          shape_.sort_on[i] == SortOn::Count ? counts_[a] <=> counts_[b] : ids_[a] <=> ids_[b];
      if (c == 0) continue;
      return shape_.descending[i] ? c > 0 : c < 0;
    }
    return ids_[a] < ids_[b];
  }

 private:
  const Shape& shape_;
  const Ids& ids_;
  const std::vector<uint64_t>& counts_;
};

// The places of the first `n` groups (nodes with a count) in order, through a heap of `n`.
std::vector<uint32_t> best_groups(const GroupOrder& before, const std::vector<uint64_t>& counts,
                                  uint64_t n) {
  std::vector<uint32_t> heap;  // the worst kept group on top
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i % kCheckEvery == 0) check_query_limits();
    if (counts[i] == 0) continue;
    const auto node = static_cast<uint32_t>(i);
    if (heap.size() < n) {
      heap.push_back(node);
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (before(node, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = node;
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  return heap;
}

}  // namespace

std::optional<std::vector<Row>> counted_top_n_rows(const LP::TopN& top_n, uint64_t n,
                                                   const GraphReads& reads) {
  const std::optional<Shape> shape = shape_of(top_n);
  if (!shape) return std::nullopt;
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("CountedExpansion::top_n");
  const bool pays = run_query_step(
      [&] { return tables_pay(*shape->hop, reads.count_nodes(shape->scan->label), reads); });
  if (!pays) return std::nullopt;
  // The scan here and the partner tables on the CPU pool, side by side: neither needs the other.
  // A failing scan is reported first, as the scan runs first on the row road.
  Ids scanned;
  std::optional<std::vector<HopTable>> tables;
  const storage::QueryLimits* limits = storage::installed_query_limits();
  core::run_side_by_side(core::cpu_pool(), 2, 0, [&](size_t part) {
    if (part == 0) {
      scanned = run_query_step([&] { return scanned_ids(*shape->scan, reads); });
      return;
    }
    std::optional<storage::QueryLimitsScope> scope;
    if (limits != nullptr) scope.emplace(*limits);
    tables = run_query_step([&] { return hop_tables(*shape->hop, reads); });
  });
  // The scan's rows, as the scan would hold them.
  check_row_count(scanned.size());
  if (scanned.size() > UINT32_MAX || !tables) return std::nullopt;
  core::profile::record("CountedExpansion.one_hop", 0);
  core::profile::record(kCountedTopNEvent, 0);
  const std::vector<MatchedList> lists = matched_lists(scanned, *tables);
  const NodeOrdinalIndex index(scanned);
  const PartnerScreen screen = run_query_step([&] {
    return PartnerScreen(lists, *tables, scanned, index, *shape->hop, *shape->scan, reads);
  });
  const std::vector<uint64_t> counts = hop_counts(lists, scanned, screen);
  const GroupOrder before(*shape, scanned, counts);
  std::vector<Row> rows;
  const plan::LogicalPlan::Aggregate& a = *shape->aggregate;
  const std::vector<uint32_t> best = best_groups(before, counts, n);
  // A node key carries the whole node, read for the kept groups only.
  std::vector<std::optional<NodeValue>> nodes;
  if (shape->node_key) {
    Ids kept;
    kept.reserve(best.size());
    for (const uint32_t node : best) kept.push_back(scanned[node]);
    nodes = run_query_step([&] { return reads.batch_lookup_nodes(shape->scan->label, kept); });
    if (nodes.size() != kept.size()) {
      throw plan::ExecError::runtime("batched node lookup returned a misaligned result");
    }
  }
  for (size_t i = 0; i < best.size(); ++i) {
    const uint32_t node = best[i];
    Row row;
    if (shape->node_key) {
      if (!nodes[i]) throw plan::ExecError::runtime("grouped node was not found again");
      row.insert_or_assign(a.group_keys.front().alias, RuntimeValue::node(std::move(*nodes[i])));
    } else {
      row.insert_or_assign(a.group_keys.front().alias,
                           RuntimeValue::string(scanned[node].to_string()));
    }
    for (const plan::AggregateItem& item : a.aggregates) {
      row.insert_or_assign(item.alias, RuntimeValue::integer(static_cast<int64_t>(counts[node])));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zelkra::query::exec
