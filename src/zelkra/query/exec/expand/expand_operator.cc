#include "zelkra/query/exec/expand/expand_operator.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/query/exec/expand/expand_target_view.h"
#include "zelkra/query/exec/expand/expand_traversal.h"
#include "zelkra/query/exec/expand/shortest_paths.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"

namespace zelkra::query::exec {
namespace {

using plan::ShortestPathKind;
using Expand = plan::LogicalPlan::Expand;
using EdgeList = ExpandTargetReader::Edges;

struct FrontierEntry {
  RuntimeValue::List path_items;
  std::vector<EdgeKey> edge_keys;
  RuntimeValue::List rels;
  core::NodeId node;
  Row row;
};

struct DepthHash {
  size_t operator()(const std::pair<core::NodeId, uint32_t>& p) const noexcept {
    return NodeIdHash{}(p.first) ^ (static_cast<size_t>(p.second) * 0x9E3779B97F4A7C15ull);
  }
};

using core::saturating_add;

class ExpandCall {
 public:
  ExpandCall(const Expand& e, const ExpandOptions& o, const GraphReads& reads,
             const core::EnvLookup& env)
      : e_(e),
        o_(o),
        hops_(hop_bounds(o)),
        reads_(reads),
        targets_(e, o, reads, env, hops_.max),
        view_budget_(target_view_budget(env)) {
    distinct_mode_ = o.distinct_targets && e.shortest_path == ShortestPathKind::None &&
                     !e.target_bound && !e.path_variable && hops_.min <= 1 && !e.optional;
    hydrates_in_bulk_ = hydrates_in_bulk();
  }

  std::vector<Row> run(std::vector<Row> rows) {
    if (tables_pay(rows.size())) targets_.read_partner_tables();
    const bool bulk = screens_in_bulk() || hydrates_in_bulk_;
    size_t chunk_end = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      check_query_limits();
      check_row_count(out_.size());
      if (o_.row_limit && out_.size() >= *o_.row_limit) break;
      if (bulk && i == chunk_end) chunk_end = screen_chunk(rows, i);
      expand_row(row);
    }
    return std::move(out_);
  }

 private:
  // ---- edges read in bulk ----

  // A single hop that reads no relationship, from 1024 input rows with at least one row per 64
  // edges of the followed types: every node's edges come from the types' partner tables, read
  // once, instead of node by node.
  bool tables_pay(size_t rows) const {
    if (o_.rel_fetch != 0 || hops_.max != 1 || e_.target_bound || e_.path_variable ||
        e_.shortest_path != ShortestPathKind::None || rows < kTableRows) {
      return false;
    }
    uint64_t edges = 0;
    run_query_step([&] {
      for (const std::string& type : e_.edge_types ? *e_.edge_types : reads_.edge_type_names()) {
        edges = saturating_add(edges, reads_.estimated_edges(type));
      }
    });
    return rows >= edges / kEdgesPerTableRow;
  }

  // ---- targets screened in bulk ----

  // One hop to stub targets (only identity and labels read) without a LIMIT to stop at: the
  // partners of a chunk of input rows are screened in one batch, and each partner once per call.
  bool screens_in_bulk() const {
    return o_.stub_target && !o_.row_limit && hops_.max == 1 && hops_.min <= 1 &&
           !e_.target_bound && e_.shortest_path == ShortestPathKind::None && !e_.path_variable;
  }

  // One hop to targets read through a projection, otherwise as screens_in_bulk: the partners of
  // a chunk of input rows are read in one projected view (one batch lookup, or one label scan
  // when they are many), each partner once per call while the memo holds it.
  bool hydrates_in_bulk() const {
    return !o_.stub_target && o_.target_projection && !o_.row_limit && hops_.max == 1 &&
           hops_.min <= 1 && !e_.target_bound && e_.shortest_path == ShortestPathKind::None &&
           !e_.path_variable;
  }

  bool in_memo(core::NodeId p) const { return screened_.count(p) != 0 || hydrated_.count(p) != 0; }

  // Reads the edges of the sources of a chunk of rows from `first` and screens (or reads) their
  // partners not in the memo yet; returns the end of the chunk. A chunk is kScreenChunkRows rows
  // for screening, and for reading as many rows as hold the view budget's edges (so that a
  // label scan can pay for itself), at least one.
  size_t screen_chunk(const std::vector<Row>& rows, size_t first) {
    chunk_edges_.clear();
    std::vector<core::NodeId> candidates;
    std::unordered_set<core::NodeId, NodeIdHash> seen;
    const size_t end =
        hydrates_in_bulk_ ? rows.size() : std::min(rows.size(), first + kScreenChunkRows);
    uint64_t chunk_edges = 0;
    size_t i = first;
    for (; i < end; ++i) {
      if (hydrates_in_bulk_ && i > first && chunk_edges >= view_budget_) break;
      const RuntimeValue* value = row_binding(rows[i], e_.source);
      const NodeValue* source = value != nullptr ? value->as_node() : nullptr;
      if (source == nullptr) continue;  // the row's own expansion reports it
      if (chunk_edges_.count(source->id) != 0) continue;
      EdgeList edges = fetch(source->id);
      chunk_edges += edges->size();
      for (const RelValue& rel : *edges) {
        const core::NodeId p = partner_of(rel, source->id);
        if (!in_memo(p) && seen.insert(p).second) candidates.push_back(p);
      }
      chunk_edges_.emplace(source->id, std::move(edges));
    }
    chunk_hydrated_ = hydrates_in_bulk_;
    if (candidates.empty()) return i;
    // A memo past its bound is cleared: the partners it held may then be read again.
    if (screened_.size() > kScreenMemoEntries) screened_.clear();
    if (hydrated_.size() > kScreenMemoEntries) {
      hydrated_.clear();
      chunk_hydrated_ = false;
    }
    TargetView view = targets_.view(candidates);
    for (auto& [id, passes] : view.passes) screened_.emplace(id, passes);
    if (hydrates_in_bulk_ && view.form == TargetView::Form::Hydrated && view.complete) {
      for (const core::NodeId& p : candidates) {
        const auto it = view.nodes.find(p);
        RuntimeValue node = it == view.nodes.end() ? RuntimeValue::null()
                                                   : RuntimeValue::node(std::move(it->second));
        // A target the filter rejects is kept as no match.
        if (!node.is_null() && o_.target_filter && !o_.target_filter(node)) node = {};
        hydrated_.emplace(p, std::move(node));
      }
    } else {
      chunk_hydrated_ = false;
    }
    return i;
  }

  // ---- one input row ----

  void expand_row(const Row& row) {
    const NodeValue& source = source_node(row);
    bool viable = true;
    std::optional<core::NodeId> target_id;
    if (e_.target_bound) {
      target_id = bound_target(row);
      viable = target_id.has_value();
    }
    row_out_.clear();
    fetched_.clear();
    emitted_ = false;
    if (hops_.min == 0) zero_length(row, source, viable, target_id);

    std::vector<FrontierEntry> frontier;
    if (viable) {
      FrontierEntry first;
      if (e_.path_variable) first.path_items.push_back(RuntimeValue::node(source));
      first.node = source.id;
      first.row = row;
      frontier.push_back(std::move(first));
    }
    const ShortestPathKind shortest = e_.shortest_path;
    visited_.clear();
    depth_seen_.clear();
    tracking_ = distinct_mode_;
    if (shortest != ShortestPathKind::None && hops_.min <= 1) {
      tracking_ = true;
      visited_.insert(source.id);
    }
    for (uint32_t depth = 1; depth <= hops_.max && !frontier.empty(); ++depth) {
      check_query_limits();
      check_cap_below(out_.size() + row_out_.size() + frontier.size());
      std::vector<FrontierEntry> next = level(frontier, depth, viable, target_id);
      if (emitted_ && shortest != ShortestPathKind::None) break;
      if (distinct_mode_ && o_.row_limit && out_.size() + row_out_.size() >= *o_.row_limit) break;
      if (tracking_) {
        for (const FrontierEntry& f : next) visited_.insert(f.node);
      }
      frontier = std::move(next);
    }
    if (!row_out_.empty()) {
      for (Row& r : row_out_) out_.push_back(std::move(r));
    } else if (e_.optional) {
      Row r = row;
      if (e_.rel_variable) r.insert_or_assign(*e_.rel_variable, RuntimeValue::null());
      if (!e_.target_bound) r.insert_or_assign(e_.target, RuntimeValue::null());
      if (e_.path_variable) r.insert_or_assign(*e_.path_variable, RuntimeValue::null());
      out_.push_back(std::move(r));
    }
  }

  const NodeValue& source_node(const Row& row) const {
    return expand_source_node(e_, row_binding(row, e_.source));
  }

  std::optional<core::NodeId> bound_target(const Row& row) const {
    return expand_bound_target(e_, row_binding(row, e_.target));
  }

  void zero_length(const Row& row, const NodeValue& source, bool viable,
                   const std::optional<core::NodeId>& target_id) {
    if (!carries_all(source, e_.target_labels) || !viable) return;
    if (e_.target_bound && *target_id != source.id) return;
    if (distinct_mode_ && !zero_hop_seen_.insert(source.id).second) return;
    Row r = row;
    if (!e_.target_bound) r.insert_or_assign(e_.target, RuntimeValue::node(source));
    if (e_.rel_variable) r.insert_or_assign(*e_.rel_variable, RuntimeValue::list({}));
    if (e_.path_variable) {
      r.insert_or_assign(*e_.path_variable, RuntimeValue::path({RuntimeValue::node(source)}));
    }
    row_out_.push_back(std::move(r));
    emitted_ = true;
  }

  // ---- one level ----

  std::vector<FrontierEntry> level(std::vector<FrontierEntry>& frontier, uint32_t depth,
                                   bool viable, const std::optional<core::NodeId>& target_id) {
    level_seen_.clear();
    examined_ = 0;
    std::vector<EdgeList> groups;
    groups.reserve(frontier.size());
    uint64_t total = 0;
    for (const FrontierEntry& f : frontier) {
      groups.push_back(e_.target_bound && hops_.max == 1 ? probe(f.node, *target_id)
                                                         : fetch(f.node));
      total += groups.back()->size();
      // Edge keys of the walks point into the fetched edges, which the memo may not hold.
      if (hops_.max >= 2) fetched_.push_back(groups.back());
    }
    const bool windowing = o_.row_limit && hops_.max == 1 && !e_.target_bound &&
                           e_.shortest_path == ShortestPathKind::None && !distinct_mode_;
    // Without a limit, windows of at most the view budget's edges: each window's targets are
    // then read in one batch, never one lookup per edge.
    uint64_t window = windowing ? std::max<uint64_t>(saturating_mul4(*o_.row_limit), 512)
                                : std::max<uint64_t>(1, view_budget_);
    std::vector<FrontierEntry> next;
    size_t group = 0;
    size_t edge = 0;
    uint64_t done = 0;
    bool stop_level = false;
    // Every partner of a hydrated chunk is in the memo: no window needs a view of its own.
    const bool memo_holds_all = hydrates_in_bulk_ && chunk_hydrated_;
    while (!stop_level) {
      const uint64_t end = std::min(total, saturating_add(done, window));
      const TargetView view =
          memo_holds_all ? TargetView{} : window_view(frontier, groups, group, edge, end - done);
      for (; done < end && !stop_level; ++done) {
        while (edge >= groups[group]->size()) {
          ++group;
          edge = 0;
        }
        const RelValue& rel = (*groups[group])[edge++];
        stop_level = one_edge(frontier[group], rel, depth, viable, target_id, view, next);
      }
      if (stop_level || done >= total) break;
      if (!windowing) continue;
      if (o_.row_limit && out_.size() + row_out_.size() >= *o_.row_limit) break;
      window = saturating_add(window, window);
    }
    return next;
  }

  static uint64_t saturating_mul4(uint64_t n) { return n > UINT64_MAX / 4 ? UINT64_MAX : n * 4; }

  core::NodeId partner_of(const RelValue& rel, core::NodeId node) const {
    return partner_across(rel, node, e_.direction);
  }

  TargetView window_view(const std::vector<FrontierEntry>& frontier,
                         const std::vector<EdgeList>& groups, size_t group, size_t edge,
                         uint64_t count) {
    std::vector<core::NodeId> candidates;
    std::vector<core::NodeId> known;  // screened by an earlier chunk
    if (!e_.target_bound) {
      std::unordered_set<core::NodeId, NodeIdHash> seen;
      for (uint64_t i = 0; i < count; ++i) {
        while (edge >= groups[group]->size()) {
          ++group;
          edge = 0;
        }
        const core::NodeId p = partner_of((*groups[group])[edge++], frontier[group].node);
        if (!seen.insert(p).second) continue;
        (in_memo(p) ? known : candidates).push_back(p);
      }
    }
    if (known.empty()) return targets_.view(candidates);
    if (hydrates_in_bulk_) return candidates.empty() ? TargetView{} : targets_.view(candidates);
    TargetView view = candidates.empty() ? TargetView{TargetView::Form::Screened, {}, {}}
                                         : targets_.view(candidates);
    for (const core::NodeId& p : known) view.passes.emplace(p, screened_.at(p));
    return view;
  }

  // Returns true when the rest of the level is skipped (a shortestPath match).
  bool one_edge(const FrontierEntry& entry, const RelValue& rel, uint32_t depth, bool viable,
                const std::optional<core::NodeId>& target_id, const TargetView& view,
                std::vector<FrontierEntry>& next) {
    if (++examined_ % 4096 == 0) {
      check_query_limits();
      check_cap_below(out_.size() + row_out_.size() + next.size());
    }
    const core::NodeId partner = partner_of(rel, entry.node);
    if (tracking_ && visited_.count(partner) != 0) return false;
    if (e_.shortest_path == ShortestPathKind::Shortest || distinct_mode_) {
      if (!level_seen_.insert(partner).second) return false;
    }
    if (hops_.max >= 2) {
      const EdgeKey key{&rel.edge_type, rel.src, rel.dst};
      if (std::find(entry.edge_keys.begin(), entry.edge_keys.end(), key) != entry.edge_keys.end()) {
        return false;
      }
    }
    if (e_.shortest_path == ShortestPathKind::Shortest && hops_.min >= 2) {
      if (!depth_seen_.insert({partner, depth}).second) return false;
    }
    bool match = true;
    std::optional<RuntimeValue> target;  // the partner's node value, when resolved
    resolved_from_memo_ = false;
    if (!resolve_target(entry, partner, view, target_id, match, target)) return false;
    if (target && match && !resolved_from_memo_ && !target_passes(partner, *target)) return false;

    // The relationship's value only where a name or a path holds it: one allocation per edge.
    RuntimeValue rel_value;
    if (e_.rel_variable || e_.path_variable) rel_value = RuntimeValue::rel(rel);
    Row row = entry.row;
    RuntimeValue::List rels;
    if (e_.rel_variable) {
      if (o_.range) {
        rels = entry.rels;
        rels.push_back(rel_value);
      } else {
        row.insert_or_assign(*e_.rel_variable, rel_value);
      }
    }
    if (!e_.target_bound && target) row.insert_or_assign(e_.target, *target);
    RuntimeValue::List items;
    if (e_.path_variable) {
      items = entry.path_items;
      items.push_back(std::move(rel_value));
      items.push_back(target ? *target : RuntimeValue::null());
    }
    const bool emit = depth >= std::max<uint32_t>(hops_.min, 1) && viable && match &&
                      (!e_.target_bound || partner == *target_id);
    if (depth < hops_.max) {
      FrontierEntry f;
      f.path_items = items;
      f.edge_keys = entry.edge_keys;
      if (hops_.max >= 2) f.edge_keys.push_back(EdgeKey{&rel.edge_type, rel.src, rel.dst});
      f.rels = rels;
      f.node = partner;
      f.row = emit ? row : std::move(row);
      next.push_back(std::move(f));
      if (!emit) return false;
    }
    if (!emit) return false;
    if (e_.rel_variable && o_.range) {
      row.insert_or_assign(*e_.rel_variable, RuntimeValue::list(std::move(rels)));
    }
    if (e_.path_variable)
      row.insert_or_assign(*e_.path_variable, RuntimeValue::path(std::move(items)));
    row_out_.push_back(std::move(row));
    emitted_ = true;
    return e_.shortest_path == ShortestPathKind::Shortest;
  }

  // False when the edge is skipped (no node, or a single hop to a node without the labels).
  bool resolve_target(const FrontierEntry& entry, core::NodeId partner, const TargetView& view,
                      const std::optional<core::NodeId>& target_id, bool& match,
                      std::optional<RuntimeValue>& target) {
    if (e_.target_bound) {
      if (!e_.path_variable) return true;
      if (partner == *target_id) {
        target = entry.row.at(e_.target);
        return true;
      }
      std::optional<NodeValue> node = targets_.lookup(std::nullopt, partner);
      target = node ? RuntimeValue::node(std::move(*node)) : RuntimeValue::null();
      return true;
    }
    if (hydrates_in_bulk_) {
      if (const auto it = hydrated_.find(partner); it != hydrated_.end()) {
        if (it->second.is_null()) return false;
        target = it->second;
        resolved_from_memo_ = true;  // the target filter was asked when it was read
        return true;
      }
    }
    return targets_.resolve_unbound(partner, view, match, target);
  }

  // The target filter of the options, asked once per target node; true without one.
  bool target_passes(core::NodeId partner, const RuntimeValue& target) {
    if (!o_.target_filter || hops_.max != 1 || e_.target_bound || target.is_null()) return true;
    const auto it = filtered_.find(partner);
    if (it != filtered_.end()) return it->second;
    if (filtered_.size() > kScreenMemoEntries) filtered_.clear();
    const bool passes = o_.target_filter(target);
    filtered_.emplace(partner, passes);
    return passes;
  }

  EdgeList fetch(core::NodeId node) {
    if (const auto it = chunk_edges_.find(node); it != chunk_edges_.end()) return it->second;
    if (const auto it = memo_.find(node); it != memo_.end()) return it->second;
    EdgeList edges = targets_.edges(node, std::nullopt);
    if (targets_.reads_partner_tables()) return edges;  // the tables are the memo
    const uint64_t n = edges->size();
    if (saturating_add(memo_edges_, n) <= kExpandEdgeMemoBudget) {
      memo_.emplace(node, edges);
      memo_edges_ = saturating_add(memo_edges_, n);
    }
    return edges;
  }

  EdgeList probe(core::NodeId node, core::NodeId target) { return targets_.edges(node, target); }

  const Expand& e_;
  const ExpandOptions& o_;
  const HopBounds hops_;
  const GraphReads& reads_;
  ExpandTargetReader targets_;
  bool distinct_mode_ = false;
  const uint64_t view_budget_;

  std::vector<Row> out_;
  std::unordered_map<core::NodeId, EdgeList, NodeIdHash> memo_;
  uint64_t memo_edges_ = 0;
  std::unordered_set<core::NodeId, NodeIdHash> zero_hop_seen_;
  // Bulk screening: the edges read for the current chunk, and every partner screened so far.
  static constexpr size_t kScreenChunkRows = 1024;
  static constexpr size_t kTableRows = 1024;
  static constexpr uint64_t kEdgesPerTableRow = 64;
  static constexpr size_t kScreenMemoEntries = size_t{1} << 20;
  std::unordered_map<core::NodeId, EdgeList, NodeIdHash> chunk_edges_;
  std::unordered_map<core::NodeId, bool, NodeIdHash> screened_;
  // Bulk reading: every partner read so far, Null when it does not match.
  std::unordered_map<core::NodeId, RuntimeValue, NodeIdHash> hydrated_;
  bool hydrates_in_bulk_ = false;
  bool chunk_hydrated_ = false;      // every partner of the current chunk is in `hydrated_`
  bool resolved_from_memo_ = false;  // the edge's target came from `hydrated_`
  // Whether each target seen so far passes the options' target filter.
  std::unordered_map<core::NodeId, bool, NodeIdHash> filtered_;

  std::vector<Row> row_out_;
  std::vector<EdgeList> fetched_;  // the edges the current row's walks point into
  bool emitted_ = false;
  bool tracking_ = false;
  std::unordered_set<core::NodeId, NodeIdHash> visited_;
  std::unordered_set<core::NodeId, NodeIdHash> level_seen_;
  std::unordered_set<std::pair<core::NodeId, uint32_t>, DepthHash> depth_seen_;
  uint64_t examined_ = 0;
};

}  // namespace

ExpandOptions plan_expand_options(const Expand& expand, const Params& params,
                                  const PlanVariables& variables) {
  ExpandOptions options;
  options.range = resolve_var_length_range(expand.var_length, params);
  const std::optional<uint32_t> max_hops =
      options.range ? std::optional(options.range->max) : std::nullopt;
  options.stub_target = variables.target_can_be_stub(expand.target, expand.path_variable, max_hops,
                                                     expand.target_bound);
  options.rel_fetch = variables.relationship_mode(expand.rel_variable, expand.path_variable);
  if (!options.stub_target) {
    options.target_projection =
        variables.target_projection(expand.target, expand.path_variable, expand.target_bound);
  }
  return options;
}

std::vector<Row> execute_expand(std::vector<Row> rows, const Expand& expand,
                                const ExpandOptions& options, const GraphReads& reads,
                                const core::EnvLookup& env) {
  if (expand.shortest_path != ShortestPathKind::None && expand.target_bound && !options.row_limit) {
    return execute_expand_shortest_grouped(std::move(rows), expand, options, reads);
  }
  return ExpandCall(expand, options, reads, env).run(std::move(rows));
}

}  // namespace zelkra::query::exec
