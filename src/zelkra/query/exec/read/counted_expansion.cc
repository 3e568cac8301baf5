#include "zelkra/query/exec/read/counted_expansion.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/exec/expand/expand_target_view.h"
#include "zelkra/query/exec/expand/expand_traversal.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/plan/rels_distinct.h"

namespace zelkra::query::exec {
namespace {

using LP = plan::LogicalPlan;
using Expand = LP::Expand;
using Rows = std::vector<Row>;
using parser::Direction;

// Input rows whose partners are screened in one batch, node by node and from tables.
constexpr size_t kChunkRows = 1024;
constexpr size_t kTableChunkRows = 65536;
// Edges of the followed types per input row below which every node's partners are read in one
// pass of the types' edges (GraphReads::partner_table) rather than node by node.
constexpr uint64_t kEdgesPerTableRow = 64;
// Screened partners kept across chunks before the memo starts over.
constexpr size_t kScreenMemoEntries = size_t{1} << 20;

// A single hop that binds nothing the aggregate reads beyond its input's names.
bool plain_hop(const Expand& e, const std::set<std::string>& read) {
  if (e.var_length || e.shortest_path != plan::ShortestPathKind::None || e.path_variable ||
      e.optional) {
    return false;
  }
  if (e.rel_variable && read.count(*e.rel_variable) != 0) return false;
  return e.target_bound || read.count(e.target) == 0;
}

bool one_directed_type(const Expand& e) {
  return e.edge_types && e.edge_types->size() == 1 && e.direction != Direction::Undirected;
}

// A relationship by its type and stored ends.
struct EdgeIdentity {
  const std::string* type = nullptr;
  core::NodeId src;
  core::NodeId dst;
  bool operator==(const EdgeIdentity& o) const {
    return src == o.src && dst == o.dst && *type == *o.type;
  }
};

// The relationship a directed one-type hop follows from `from` to `to`.
EdgeIdentity hop_edge(const Expand& e, const core::NodeId& from, const core::NodeId& to) {
  const std::string* type = &e.edge_types->front();
  return e.direction == Direction::Right ? EdgeIdentity{type, from, to}
                                         : EdgeIdentity{type, to, from};
}

bool names(const std::optional<std::string>& rel, const std::string& name) {
  return rel && *rel == name;
}

// One uniqueness group of a cycle: the relationships fixed before the open hop, and whether
// the open and the closing hop belong to it.
struct CycleGroup {
  std::vector<EdgeIdentity> fixed;
  bool open = false;
  bool close = false;
};

bool repeats(const std::vector<EdgeIdentity>& edges) {
  for (size_t i = 0; i < edges.size(); ++i) {
    for (size_t j = i + 1; j < edges.size(); ++j) {
      if (edges[i] == edges[j]) return true;
    }
  }
  return false;
}

// Counts one hop's rows (and, with a closing hop, the cycle's rows) for every input row.
class ExpansionCounter {
 public:
  using Partners = std::span<const core::NodeId>;

  ExpansionCounter(const CountedExpansion& shape, const GraphReads& reads,
                   const core::EnvLookup& env)
      : shape_(shape), reads_(reads), env_(env) {
    const Expand& open = *shape.open;
    types_ = open.edge_types ? *open.edge_types : reads.edge_type_names();
  }

  // The rows of the whole cycle from the scan (shape `first`).
  uint64_t count_cycles() {
    const Expand& first = *shape_.first;
    const Expand& open = *shape_.open;
    const Expand& close = *shape_.close;
    use_tables_ = true;
    const std::string& first_type = first.edge_types->front();
    const std::string& open_type = open.edge_types->front();
    const PartnerTable& starts = table(first_type, first.direction == Direction::Left);
    const PartnerTable& middles = table(open_type, open.direction == Direction::Left);
    // The scan's rows are held to the cap as the scan would hold them.
    check_cap_below(run_query_step([&] { return reads_.count_nodes(shape_.scan->label); }));
    std::vector<std::string> start_labels = close.target_labels;
    if (shape_.scan->label) start_labels.push_back(*shape_.scan->label);
    std::unordered_map<core::NodeId, bool, NodeIdHash> start_passes;
    std::unordered_map<core::NodeId, bool, NodeIdHash> middle_passes;
    screen_all(starts.nodes, start_labels, start_passes);
    screen_all(starts.partners, first.target_labels, middle_passes);
    screen_all(middles.partners, open.target_labels, passes_);
    uint64_t first_rows = 0;
    uint64_t open_rows = 0;
    uint64_t closed_rows = 0;
    for (size_t i = 0; i < starts.nodes.size(); ++i) {
      if (i % kChunkRows == 0) check_query_limits();
      const core::NodeId& a = starts.nodes[i];
      if (!start_passes.at(a)) continue;
      const Partners closing =
          partners(a, close.edge_types->front(), close.direction == Direction::Right);
      for (const core::NodeId& b : starts.of(a)) {
        if (!middle_passes.at(b)) continue;
        first_rows = core::saturating_add(first_rows, 1);
        const Partners open_partners = middles.of(b);
        open_rows = core::saturating_add(open_rows, passing({open_partners}, b));
        uint64_t closed = common(open_partners, closing);
        if (closed != 0 && !shape_.distinct.empty()) {
          std::vector<CycleGroup> groups = cycle_groups(nullptr, &first, a, b);
          closed =
              repeats_fixed(groups) ? 0 : closed - clashes(groups, a, b, open_partners, closing);
        }
        closed_rows = core::saturating_add(closed_rows, closed);
      }
      check_cap_below(first_rows);
      check_cap_below(open_rows);
      check_cap_below(closed_rows);
    }
    return closed_rows;
  }

  // Per input row, the rows the hops would give it.
  std::vector<uint64_t> count(const Rows& rows) {
    use_tables_ = tables_pay(rows.size());
    std::vector<uint64_t> counts(rows.size(), 0);
    std::vector<Partners> open_lists(shape_.close != nullptr ? rows.size() : 0);
    std::vector<core::NodeId> open_sources(open_lists.size());
    uint64_t open_rows = 0;
    // Partners from tables are screened in larger batches: each batch costs a pass over the
    // label side-cars' pages.
    const size_t chunk = use_tables_ ? kTableChunkRows : kChunkRows;
    // A bound node is a node of this snapshot: as a partner it needs no screening when it shows
    // the target labels (a stub may show fewer labels than it has, never more).
    if (rows.size() <= kScreenMemoEntries) {
      for (const Row& row : rows) {
        const RuntimeValue* value = row_binding(row, shape_.open->source);
        const NodeValue* node = value != nullptr ? value->as_node() : nullptr;
        if (node != nullptr && carries_all(*node, shape_.open->target_labels)) {
          passes_.emplace(node->id, true);
        }
      }
    }
    for (size_t first = 0; first < rows.size(); first += chunk) {
      check_query_limits();
      // Without a closing hop a chunk's lists are done with once counted.
      if (shape_.close == nullptr) kept_.clear();
      const size_t end = std::min(rows.size(), first + chunk);
      std::vector<std::vector<Partners>> lists(end - first);
      std::vector<core::NodeId> sources(end - first);
      for (size_t i = first; i < end; ++i) {
        const NodeValue& source =
            expand_source_node(*shape_.open, row_binding(rows[i], shape_.open->source));
        sources[i - first] = source.id;
        lists[i - first] = partners_of(source.id);
      }
      screen(lists);
      for (size_t i = first; i < end; ++i) {
        counts[i] = passing(lists[i - first], sources[i - first]);
        open_rows = core::saturating_add(open_rows, counts[i]);
        if (shape_.close == nullptr && counts[i] != 0 && !shape_.distinct.empty()) {
          counts[i] -= repeated_by_hop(rows[i], sources[i - first], counts[i]);
        }
        if (shape_.close != nullptr) {
          open_lists[i] = lists[i - first].front();
          open_sources[i] = sources[i - first];
        }
      }
      check_cap_below(open_rows);
    }
    if (shape_.close == nullptr) return counts;
    uint64_t closed_rows = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i % kChunkRows == 0) check_query_limits();
      if (counts[i] == 0) continue;
      counts[i] = closing(rows[i], open_lists[i], open_sources[i]);
      closed_rows = core::saturating_add(closed_rows, counts[i]);
      check_cap_below(closed_rows);
    }
    return counts;
  }

 private:
  // Whether the partners of every node are worth reading in one pass of each type's edges
  // rather than node by node: from 1024 input rows, when there is at least one row per 64
  // edges of the types the hops follow.
  bool tables_pay(size_t rows) const {
    if (rows < kChunkRows) return false;
    uint64_t edges = 0;
    run_query_step([&] {
      for (const std::string& type : types_) edges += reads_.estimated_edges(type);
      if (shape_.close != nullptr)
        edges += reads_.estimated_edges(shape_.close->edge_types->front());
    });
    return rows >= edges / kEdgesPerTableRow;
  }

  // The table of `type`; the cycle count is only chosen where tables are read, so a missing
  // one is an error.
  const PartnerTable& table(const std::string& type, bool incoming) {
    auto [it, fresh] = tables_.try_emplace({type, incoming});
    if (fresh) {
      it->second = run_query_step([&] { return reads_.partner_table(type, incoming, false); });
      if (it->second) core::profile::record("CountedExpansion.partner_table", 0);
    }
    if (!it->second) throw plan::ExecError::runtime("partner table unavailable for " + type);
    return *it->second;
  }

  // Screens every distinct id of `ids` for existence and `labels` into `out`, in one batch.
  void screen_all(std::span<const core::NodeId> ids, const std::vector<std::string>& labels,
                  std::unordered_map<core::NodeId, bool, NodeIdHash>& out) const {
    std::vector<core::NodeId> candidates;
    for (const core::NodeId& id : ids) {
      if (out.emplace(id, false).second) candidates.push_back(id);
    }
    if (candidates.empty()) return;
    const TargetView view = run_query_step(
        [&] { return expand_target_view(reads_, labels, candidates, true, false, env_); });
    for (const core::NodeId& id : candidates) {
      const auto it = view.passes.find(id);
      out[id] = it != view.passes.end() && it->second;
    }
  }

  // The partners of `node` through `type`, from the type's table when tables pay and the reads
  // give one, else from the node's own list (kept alive by the counter).
  Partners partners(const core::NodeId& node, const std::string& type, bool incoming) {
    if (use_tables_) {
      auto [it, fresh] = tables_.try_emplace({type, incoming});
      if (fresh) {
        it->second = run_query_step([&] { return reads_.partner_table(type, incoming, false); });
        if (it->second) core::profile::record("CountedExpansion.partner_table", 0);
      }
      if (it->second) return it->second->of(node);
    }
    PartnerList list = run_query_step([&] { return reads_.sorted_partners(node, type, incoming); });
    kept_.push_back(list);
    return *list;
  }

  // The open hop's partner lists of `node`: per type, the outgoing or incoming ones, or both
  // (outgoing first) undirected.
  std::vector<Partners> partners_of(core::NodeId node) {
    std::vector<Partners> out;
    const Direction d = shape_.open->direction;
    for (const std::string& type : types_) {
      if (d != Direction::Left) out.push_back(partners(node, type, false));
      if (d != Direction::Right) out.push_back(partners(node, type, true));
    }
    return out;
  }

  // Screens, in one batch, the partners of a chunk not screened before: whether each exists
  // and carries the open hop's target labels.
  void screen(const std::vector<std::vector<Partners>>& lists) {
    // Emptied before the chunk's candidates are chosen, so that every partner of the chunk is
    // either kept or screened now.
    if (passes_.size() > kScreenMemoEntries) passes_.clear();
    std::vector<core::NodeId> candidates;
    std::unordered_map<core::NodeId, bool, NodeIdHash> seen;
    for (const std::vector<Partners>& per_row : lists) {
      for (const Partners& list : per_row) {
        for (const core::NodeId& p : list) {
          if (passes_.count(p) == 0 && seen.emplace(p, false).second) candidates.push_back(p);
        }
      }
    }
    if (candidates.empty()) return;
    const TargetView view = run_query_step([&] {
      return expand_target_view(reads_, shape_.open->target_labels, candidates, true, false, env_);
    });
    for (const core::NodeId& p : candidates) {
      const auto it = view.passes.find(p);
      passes_.emplace(p, it != view.passes.end() && it->second);
    }
  }

  bool passes(const core::NodeId& p) const {
    const auto it = passes_.find(p);
    return it != passes_.end() && it->second;
  }

  // The open hop's rows from `source`: every passing partner of every list, except that an
  // undirected hop meets a self-loop once (in the outgoing list, not again in the incoming).
  uint64_t passing(const std::vector<Partners>& lists, core::NodeId source) const {
    const bool undirected = shape_.open->direction == Direction::Undirected;
    uint64_t n = 0;
    for (size_t l = 0; l < lists.size(); ++l) {
      const bool incoming_of_both = undirected && l % 2 == 1;
      for (const core::NodeId& p : lists[l]) {
        if (incoming_of_both && p == source) continue;
        if (passes(p)) ++n;
      }
    }
    return n;
  }

  // The cycle's rows for one input row: the open hop's passing partners that the closing hop
  // joins to its bound end.
  uint64_t closing(const Row& row, Partners open, const core::NodeId& source) {
    const Expand& close = *shape_.close;
    const std::optional<core::NodeId> end =
        expand_bound_target(close, row_binding(row, close.target));
    if (!end) return 0;
    // c -[t]-> end: c is an incoming partner of end; c <-[t]- end: an outgoing one.
    const Partners closing_partners =
        partners(*end, close.edge_types->front(), close.direction == Direction::Right);
    const uint64_t n = common(open, closing_partners);
    if (n == 0 || shape_.distinct.empty()) return n;
    const std::vector<CycleGroup> groups = cycle_groups(&row, nullptr, *end, source);
    if (repeats_fixed(groups)) return 0;
    return n - clashes(groups, *end, source, open, closing_partners);
  }

  // The uniqueness groups of one cycle through `end` (the closing hop's bound end) and
  // `source` (the open hop's): the relationships an input row binds, or the first hop's from
  // `end` to `source`.
  std::vector<CycleGroup> cycle_groups(const Row* row, const Expand* first, const core::NodeId& end,
                                       const core::NodeId& source) const {
    std::vector<CycleGroup> out;
    for (const std::vector<std::string>& group : shape_.distinct) {
      CycleGroup& g = out.emplace_back();
      for (const std::string& name : group) {
        if (names(shape_.open->rel_variable, name)) {
          g.open = true;
        } else if (shape_.close != nullptr && names(shape_.close->rel_variable, name)) {
          g.close = true;
        } else if (first != nullptr) {
          g.fixed.push_back(hop_edge(*first, end, source));  // the shape names no other
        } else if (const RuntimeValue* value = row_binding(*row, name)) {
          const auto add = [&](const RuntimeValue& v) {
            if (const RelValue* rel = v.as_rel()) {
              g.fixed.push_back({&rel->edge_type, rel->src, rel->dst});
            }
          };
          if (const auto* list = value->get_if<RuntimeValue::List>()) {
            for (const RuntimeValue& v : *list) add(v);
          } else {
            add(*value);
          }
        }
      }
    }
    return out;
  }

  // Of the `counted` rows the open hop gives one input row, those that repeat a relationship of
  // a uniqueness group: all of them when the row's own relationships repeat one, else one per
  // relationship of a group with the open hop that the hop can follow from `source` to a
  // passing partner (each such relationship is one of the counted rows).
  uint64_t repeated_by_hop(const Row& row, const core::NodeId& source, uint64_t counted) const {
    const std::vector<CycleGroup> groups = cycle_groups(&row, nullptr, source, source);
    if (repeats_fixed(groups)) return counted;
    const Expand& open = *shape_.open;
    std::vector<EdgeIdentity> followed;
    for (const CycleGroup& g : groups) {
      if (!g.open) continue;
      for (const EdgeIdentity& e : g.fixed) {
        if (std::find(types_.begin(), types_.end(), *e.type) == types_.end()) continue;
        std::optional<core::NodeId> partner;
        if (open.direction != Direction::Left && e.src == source) {
          partner = e.dst;
        } else if (open.direction != Direction::Right && e.dst == source) {
          partner = e.src;
        }
        if (!partner || !passes(*partner)) continue;
        if (std::find(followed.begin(), followed.end(), e) == followed.end()) followed.push_back(e);
      }
    }
    return std::min<uint64_t>(followed.size(), counted);
  }

  static bool repeats_fixed(const std::vector<CycleGroup>& groups) {
    for (const CycleGroup& g : groups) {
      if (repeats(g.fixed)) return true;
    }
    return false;
  }

  // The counted far nodes c (partners in both lists that pass) whose open or closing hop
  // repeats a relationship of its group. With `end` other than `source` the open and the
  // closing hop never meet (their ends would have to be equal) and meet a fixed relationship
  // only at one of its ends, so only those ends are tried.
  uint64_t clashes(const std::vector<CycleGroup>& groups, const core::NodeId& end,
                   const core::NodeId& source, Partners open, Partners closing) const {
    const auto clash = [&](const core::NodeId& c) {
      for (const CycleGroup& g : groups) {
        std::vector<EdgeIdentity> edges = g.fixed;
        if (g.open) edges.push_back(hop_edge(*shape_.open, source, c));
        if (g.close) edges.push_back(hop_edge(*shape_.close, c, end));
        if (repeats(edges)) return true;
      }
      return false;
    };
    uint64_t n = 0;
    if (end == source) {
      for_each_common(open, closing, [&](const core::NodeId& c) {
        if (passes(c) && clash(c)) ++n;
      });
      return n;
    }
    std::vector<core::NodeId> tried;
    for (const CycleGroup& g : groups) {
      if (!g.open && !g.close) continue;
      for (const EdgeIdentity& e : g.fixed) {
        for (const core::NodeId& c : {e.src, e.dst}) {
          if (std::find(tried.begin(), tried.end(), c) != tried.end()) continue;
          tried.push_back(c);
          if (std::binary_search(open.begin(), open.end(), c) &&
              std::binary_search(closing.begin(), closing.end(), c) && passes(c) && clash(c)) {
            ++n;
          }
        }
      }
    }
    return n;
  }

  // Calls `on_common` with each partner in both ascending lists, found by merging them.
  template <typename OnCommon>
  static void for_each_common(Partners open, Partners closing, OnCommon&& on_common) {
    auto a = open.begin();
    auto b = closing.begin();
    while (a != open.end() && b != closing.end()) {
      if (*a < *b) {
        ++a;
      } else if (*b < *a) {
        ++b;
      } else {
        on_common(*a);
        ++a;
        ++b;
      }
    }
  }

  // The passing partners in both ascending lists.
  uint64_t common(Partners open, Partners closing) const {
    uint64_t n = 0;
    for_each_common(open, closing, [&](const core::NodeId& c) {
      if (passes(c)) ++n;
    });
    return n;
  }

  const CountedExpansion& shape_;
  const GraphReads& reads_;
  const core::EnvLookup& env_;
  std::vector<std::string> types_;
  std::unordered_map<core::NodeId, bool, NodeIdHash> passes_;
  bool use_tables_ = false;
  std::map<std::pair<std::string, bool>, std::shared_ptr<const PartnerTable>> tables_;
  std::vector<PartnerList> kept_;  // the node lists the spans handed out point into
};

}  // namespace

std::optional<CountedExpansion> counted_expansion(const LP::Aggregate& aggregate) {
  const LP* below = aggregate.input.get();
  std::vector<std::vector<std::string>> distinct;
  if (const auto* f = below->as<LP::Filter>()) {
    std::optional<std::vector<std::vector<std::string>>> groups =
        plan::rels_distinct_groups(f->predicate);
    if (!groups) return std::nullopt;
    distinct = std::move(*groups);
    below = f->input.get();
  }
  const auto* top = below->as<LP::Expand>();
  if (top == nullptr) return std::nullopt;
  std::set<std::string> read;
  collect_aggregate_variables(aggregate, read);
  if (!plain_hop(*top, read)) return std::nullopt;
  if (!top->target_bound) {
    CountedExpansion shape{top, nullptr, top->input.get()};
    shape.distinct = std::move(distinct);
    return shape;
  }
  const auto* open = top->input->as<LP::Expand>();
  if (open == nullptr || open->target_bound || !plain_hop(*open, read)) return std::nullopt;
  if (!one_directed_type(*top) || !one_directed_type(*open)) return std::nullopt;
  if (top->source != open->target || top->target == open->target) return std::nullopt;
  if (open->rel_variable && top->rel_variable && *open->rel_variable == *top->rel_variable) {
    return std::nullopt;
  }
  CountedExpansion shape{open, top, open->input.get()};
  shape.distinct = distinct;
  // The whole cycle from a scan, when the aggregate reads nothing of any row.
  const auto* first = open->input->as<LP::Expand>();
  if (!read.empty() || first == nullptr || first->target_bound || !plain_hop(*first, read) ||
      !one_directed_type(*first)) {
    return shape;
  }
  const auto* scan = first->input->as<LP::NodeScan>();
  if (scan == nullptr || !scan->predicates.empty() || scan->variable != first->source ||
      first->target != open->source || top->target != first->source) {
    return shape;
  }
  // Without rows, a uniqueness group may name only the three hops.
  for (const std::vector<std::string>& group : distinct) {
    for (const std::string& name : group) {
      if (!names(first->rel_variable, name) && !names(open->rel_variable, name) &&
          !names(top->rel_variable, name)) {
        return shape;
      }
    }
  }
  CountedExpansion cycles{open, top, nullptr, first, scan};
  cycles.distinct = std::move(distinct);
  return cycles;
}

std::vector<Row> aggregate_counted_expansion(const CountedExpansion& shape, Rows input,
                                             const LP::Aggregate& aggregate,
                                             const GraphReads& reads, const Params& params,
                                             const core::EnvLookup& env, const GroupTopN* top) {
  core::profile::record(
      shape.close != nullptr ? "CountedExpansion.closing_hop" : "CountedExpansion.one_hop", 0);
  std::vector<uint64_t> counts;
  if (shape.first != nullptr) {
    // The aggregate reads nothing of the rows: one empty row stands for all of them.
    input.assign(1, Row{});
    counts.push_back(ExpansionCounter(shape, reads, env).count_cycles());
  } else {
    counts = ExpansionCounter(shape, reads, env).count(input);
  }
  return run_query_step([&] {
    RowAggregation aggregation(aggregate.group_keys, aggregate.aggregates, params);
    for (size_t i = 0; i < input.size(); ++i) aggregation.add_repeated(input[i], counts[i]);
    input.clear();
    return std::move(aggregation).finish(top);
  });
}

}  // namespace zelkra::query::exec
