#include "zelkra/query/exec/read/optional_join_hop.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/query/exec/columnar/far_nodes.h"
#include "zelkra/query/exec/expand/expand_operator.h"
#include "zelkra/query/exec/expand/expand_target_view.h"
#include "zelkra/query/exec/expand/expand_traversal.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/expr/row_predicate.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using LP = plan::LogicalPlan;
using Edges = ExpandTargetReader::Edges;

// As the row Expand: from 1024 sources, with at least one source per 64 edges of the followed
// types, every source's edges come from one pass of each type's partner table.
constexpr size_t kTableSources = 1024;
constexpr uint64_t kEdgesPerTableSource = 64;
// Targets and edge lists kept across windows before the memos start over.
constexpr size_t kTargetMemoEntries = size_t{1} << 20;

bool hop_to_unbound_target(const LP::Expand& e) {
  return !e.var_length && e.shortest_path == plan::ShortestPathKind::None && !e.path_variable &&
         !e.target_bound;
}

// The padded names and the hop's own bindings: the target and a named relationship.
std::vector<std::string> hop_names(const LP::Expand& e) {
  std::vector<std::string> names{e.target};
  if (e.rel_variable) names.push_back(*e.rel_variable);
  return names;
}

struct HopContext {
  const GraphReads& reads;
  const Params& params;
  const PlanVariables& variables;
  const core::EnvLookup& env;
};

class HopRun {
 public:
  HopRun(const OptionalHop& hop, const HopContext& ctx)
      : hop_(hop),
        e_(*hop.expand),
        ctx_(ctx),
        rel_properties_(batched_rel_properties(*hop.expand, ctx)),
        options_(options_of(*hop.expand, ctx, rel_properties_.has_value())),
        targets_(e_, options_, ctx.reads, ctx.env, 1),
        view_budget_(std::max<uint64_t>(1, target_view_budget(ctx.env))),
        scan_minimum_(target_scan_minimum(ctx.env)) {
    if (hop_.where != nullptr) where_.emplace(*hop_.where, ctx_.params);
  }

  // `reps[d]`: a row of binding d (the names the part reads are those of every row of it);
  // `sources[d]`: its source node; `of_row[r]`: the binding of input row r.
  std::vector<Row> run(std::vector<Row> rows, const std::vector<const Row*>& reps,
                       const std::vector<const NodeValue*>& sources,
                       const std::vector<size_t>& of_row) {
    const size_t bindings = reps.size();
    first_.assign(bindings + 1, 0);
    if (tables_pay(bindings)) targets_.read_partner_tables();
    for (size_t d = 0; d < bindings;) d = window(reps, sources, d);
    return join(std::move(rows), of_row);
  }

 private:
  // The properties read of a relationship that nothing reads whole: they are read for the
  // matches alone, by type in one batch, instead of with every edge of every source.
  static std::optional<std::vector<std::string>> batched_rel_properties(const LP::Expand& e,
                                                                        const HopContext& ctx) {
    if (!e.rel_variable) return std::nullopt;
    const PlanVariables& v = ctx.variables;
    if (v.relationship_mode(e.rel_variable, std::nullopt) != 1 ||
        v.whole_reads.count(*e.rel_variable) != 0 || v.carried.count(*e.rel_variable) != 0) {
      return std::nullopt;
    }
    return v.read_properties(*e.rel_variable);
  }

  static ExpandOptions options_of(const LP::Expand& e, const HopContext& ctx, bool batched_rel) {
    ExpandOptions options = plan_expand_options(e, ctx.params, ctx.variables);
    if (!options.stub_target && !options.target_projection &&
        ctx.variables.deferred_whole.count(e.target) != 0) {
      options.target_projection = ctx.variables.read_properties(e.target);
    }
    if (batched_rel) options.rel_fetch = 0;
    return options;
  }

  bool tables_pay(size_t sources) const {
    if (options_.rel_fetch != 0 || sources < kTableSources) return false;
    uint64_t edges = 0;
    run_query_step([&] {
      for (const std::string& type :
           e_.edge_types ? *e_.edge_types : ctx_.reads.edge_type_names()) {
        edges = core::saturating_add(edges, ctx_.reads.estimated_edges(type));
      }
    });
    return sources >= edges / kEdgesPerTableSource;
  }

  // The edges of `node`, kept while the memo holds them.
  Edges edges_of(const core::NodeId& node) {
    if (const auto it = edges_.find(node); it != edges_.end()) return it->second;
    Edges edges = targets_.edges(node, std::nullopt);
    if (!targets_.reads_partner_tables() &&
        core::saturating_add(memo_edges_, edges->size()) <= kExpandEdgeMemoBudget) {
      memo_edges_ += edges->size();
      edges_.emplace(node, edges);
    }
    return edges;
  }

  // Runs the bindings from `first` whose edges fill one target view; returns the next binding.
  size_t window(const std::vector<const Row*>& reps, const std::vector<const NodeValue*>& sources,
                size_t first) {
    check_query_limits();
    if (known_.size() > kTargetMemoEntries) known_.clear();
    std::vector<Edges> lists;
    std::vector<core::NodeId> candidates;
    std::unordered_set<core::NodeId, NodeIdHash> seen;
    uint64_t edges = 0;
    size_t end = first;
    for (; end < reps.size() && (end == first || edges < view_budget_); ++end) {
      const core::NodeId& source = sources[end]->id;
      Edges list = edges_of(source);
      edges += list->size();
      for (const RelValue& rel : *list) {
        const core::NodeId p = partner_across(rel, source, e_.direction);
        if (known_.count(p) == 0 && seen.insert(p).second) candidates.push_back(p);
      }
      lists.push_back(std::move(list));
    }
    if (!candidates.empty() && reads_every_node(candidates.size())) {
      for (const core::NodeId& p : candidates) {
        const auto it = every_->find(p);
        known_.emplace(p, it != every_->end() ? it->second : RuntimeValue::null());
      }
    } else if (!candidates.empty()) {
      const TargetView view = targets_.view(candidates);
      for (const core::NodeId& p : candidates) {
        bool match = true;
        std::optional<RuntimeValue> target;
        const bool kept =
            run_query_step([&] { return targets_.resolve_unbound(p, view, match, target); });
        known_.emplace(p, kept && match && target ? std::move(*target) : RuntimeValue::null());
      }
    }
    // The window's edges whose target matches, in binding and edge order.
    std::vector<Candidate> found;
    for (size_t d = first; d < end; ++d) {
      const core::NodeId& source = sources[d]->id;
      for (const RelValue& rel : *lists[d - first]) {
        const RuntimeValue& target = known_.at(partner_across(rel, source, e_.direction));
        if (!target.is_null()) found.push_back(Candidate{d, &rel, &target, {}});
      }
    }
    if (rel_properties_) {
      read_rel_properties(found);
    } else if (e_.rel_variable) {
      for (Candidate& c : found) c.rel = RuntimeValue::rel(*c.edge);
    }
    test_and_keep(reps, found);
    for (size_t d = first; d < end; ++d) {
      if (first_[d + 1] < first_[d]) first_[d + 1] = first_[d];
    }
    return end;
  }

  // Whether the targets come from one read of every node: a target without labels read through
  // some of its properties, with at least the scan minimum of candidates and 1/8 of all nodes,
  // read from the labels' column scans (for this window and the later ones). A batch lookup of
  // that many nodes costs more.
  bool reads_every_node(size_t candidates) {
    if (every_) return true;
    if (every_tried_ || !options_.target_projection || options_.stub_target ||
        !e_.target_labels.empty() || candidates < scan_minimum_) {
      return false;
    }
    const uint64_t nodes = run_query_step([&] { return ctx_.reads.count_nodes(std::nullopt); });
    if (candidates * 8 < nodes) return false;
    every_tried_ = true;
    std::optional<std::vector<NodeValue>> read = run_query_step([&] {
      return columnar::read_every_label_nodes(ctx_.reads, *options_.target_projection, {});
    });
    if (!read) return false;
    core::profile::record(kEveryNodeEvent, 0);
    every_.emplace();
    every_->reserve(read->size());
    for (NodeValue& node : *read) {
      const core::NodeId id = node.id;
      every_->emplace(id, RuntimeValue::node(std::move(node)));
    }
    return true;
  }

  struct Candidate {
    size_t binding;
    const RelValue* edge;
    const RuntimeValue* target;
    RuntimeValue rel;  // when a name holds the relationship
  };

  // The relationships of the candidates with the properties read of them: per edge type, one
  // batched read, or, once the candidates want half of the type's edges, one pass over the type
  // kept for later windows.
  void read_rel_properties(std::vector<Candidate>& found) {
    std::map<std::string, std::vector<size_t>> by_type;
    for (size_t i = 0; i < found.size(); ++i) by_type[found[i].edge->edge_type].push_back(i);
    const std::vector<std::string>& properties = *rel_properties_;
    for (const auto& [type, members] : by_type) {
      check_query_limits();
      auto scanned = scanned_.find(type);
      uint64_t& wanted = wanted_[type];
      wanted = core::saturating_add(wanted, members.size());
      if (scanned == scanned_.end() && wanted >= scan_minimum_ &&
          wanted * 2 >= run_query_step([&] { return ctx_.reads.estimated_edges(type); })) {
        GraphReads::EdgePropertyColumns whole;
        if (run_query_step(
                [&] { return ctx_.reads.scan_edge_properties(type, properties, whole); })) {
          scanned = scanned_.emplace(type, std::move(whole)).first;
        }
      }
      if (scanned != scanned_.end()) {
        const GraphReads::EdgePropertyColumns& whole = scanned->second;
        const auto before = [](const GraphReads::EdgeEnds& a, const GraphReads::EdgeEnds& b) {
          return a.src != b.src ? a.src < b.src : a.dst < b.dst;
        };
        for (const size_t i : members) {
          const RelValue& edge = *found[i].edge;
          const GraphReads::EdgeEnds key{edge.src, edge.dst};
          const auto at = std::lower_bound(whole.ends.begin(), whole.ends.end(), key, before);
          if (at == whole.ends.end() || at->src != edge.src || at->dst != edge.dst) {
            throw plan::ExecError::runtime("expanded relationship was not found again");
          }
          const auto row = static_cast<size_t>(at - whole.ends.begin());
          RuntimeValue::Map values;
          for (size_t p = 0; p < properties.size(); ++p) {
            const RuntimeValue& value = whole.columns[p][row];
            if (!value.is_null()) values.emplace(properties[p], value);
          }
          found[i].rel = RuntimeValue::rel(RelValue{type, edge.src, edge.dst, std::move(values)});
        }
        continue;
      }
      std::vector<GraphReads::EdgeEnds> ends;
      ends.reserve(members.size());
      for (const size_t i : members) ends.push_back({found[i].edge->src, found[i].edge->dst});
      std::vector<std::optional<RuntimeValue::Map>> read =
          run_query_step([&] { return ctx_.reads.batch_edge_properties(type, ends, properties); });
      if (read.size() != members.size()) {
        throw plan::ExecError::runtime("batched edge property read returned a misaligned result");
      }
      for (size_t k = 0; k < members.size(); ++k) {
        if (!read[k]) throw plan::ExecError::runtime("expanded relationship was not found again");
        const RelValue& edge = *found[members[k]].edge;
        found[members[k]].rel =
            RuntimeValue::rel(RelValue{type, edge.src, edge.dst, std::move(*read[k])});
      }
    }
  }

  // Keeps the candidates for which the WHERE holds, tested in order on one scratch row per
  // binding, as the row road's Filter tests the part's rows.
  void test_and_keep(const std::vector<const Row*>& reps, std::vector<Candidate>& found) {
    size_t scratch_of = SIZE_MAX;
    for (Candidate& c : found) {
      if (++examined_ % 4096 == 0) {
        check_query_limits();
        check_cap_below(targets_out_.size());
      }
      if (where_) {
        if (c.binding != scratch_of) {
          scratch_ = *reps[c.binding];
          scratch_of = c.binding;
        }
        scratch_.insert_or_assign(e_.target, *c.target);
        if (e_.rel_variable) scratch_.insert_or_assign(*e_.rel_variable, c.rel);
        if (!run_query_step([&] { return where_->holds(scratch_); })) continue;
      }
      targets_out_.push_back(*c.target);
      if (e_.rel_variable) rels_out_.push_back(std::move(c.rel));
      first_[c.binding + 1] = targets_out_.size();
    }
  }

  // Every input row with each match of its binding, or with the padded nulls.
  std::vector<Row> join(std::vector<Row> rows, const std::vector<size_t>& of_row) {
    std::vector<Row> out;
    out.reserve(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      const size_t d = of_row[r];
      const size_t begin = first_[d];
      const size_t end = first_[d + 1];
      if (begin == end) {
        Row row = std::move(rows[r]);
        for (const std::string& name : hop_.padded)
          row.insert_or_assign(name, RuntimeValue::null());
        out.push_back(std::move(row));
        continue;
      }
      for (size_t k = begin; k < end; ++k) {
        if ((out.size() & 4095) == 0) check_cap_below(out.size());
        Row row = k + 1 == end ? std::move(rows[r]) : rows[r];
        row.insert_or_assign(e_.target, targets_out_[k]);
        if (e_.rel_variable) row.insert_or_assign(*e_.rel_variable, rels_out_[k]);
        out.push_back(std::move(row));
      }
    }
    return out;
  }

  const OptionalHop& hop_;
  const LP::Expand& e_;
  const HopContext& ctx_;
  const std::optional<std::vector<std::string>> rel_properties_;
  const ExpandOptions options_;
  ExpandTargetReader targets_;
  const uint64_t view_budget_;
  const uint64_t scan_minimum_;
  std::optional<RowPredicate> where_;
  // Per edge type: the candidates that wanted its relationships so far, and its edges read
  // whole once they wanted half of them.
  std::map<std::string, uint64_t> wanted_;
  std::map<std::string, GraphReads::EdgePropertyColumns> scanned_;

  std::unordered_map<core::NodeId, Edges, NodeIdHash> edges_;
  uint64_t memo_edges_ = 0;
  // Per partner seen: its target value, or Null when no match reaches it (missing, or without
  // the target labels).
  std::unordered_map<core::NodeId, RuntimeValue, NodeIdHash> known_;
  // Every node with the target's projection, once read (reads_every_node).
  std::optional<std::unordered_map<core::NodeId, RuntimeValue, NodeIdHash>> every_;
  bool every_tried_ = false;
  Row scratch_;
  uint64_t examined_ = 0;
  // The matches of binding d are [first_[d], first_[d + 1]) of the two columns.
  std::vector<size_t> first_;
  std::vector<RuntimeValue> targets_out_;
  std::vector<RuntimeValue> rels_out_;
};

}  // namespace

bool optional_hop_enabled(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_OPTIONAL_HOP");
  if (!raw) return true;
  std::string v = *raw;
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(v == "0" || v == "off" || v == "no" || v == "false");
}

std::optional<OptionalHop> optional_hop_of_expand(const LP::Expand& expand) {
  if (!expand.optional || !hop_to_unbound_target(expand)) return std::nullopt;
  OptionalHop hop;
  hop.expand = &expand;
  hop.keys = {expand.source};
  hop.padded = hop_names(expand);
  return hop;
}

std::optional<OptionalHop> optional_hop_of_join(const OptionalJoinShape& shape) {
  const LP* root = shape.matches;
  OptionalHop hop;
  if (const auto* f = root->as<LP::Filter>()) {
    hop.where = &f->predicate;
    root = f->input.get();
  }
  const auto* e = root->as<LP::Expand>();
  if (e == nullptr || e->optional || !hop_to_unbound_target(*e) ||
      e->input.get() != shape.argument) {
    return std::nullopt;
  }
  // The part binds the hop's names alone, and pads exactly those.
  std::vector<std::string> own = hop_names(*e);
  std::vector<std::string> padded = shape.padded;
  std::sort(own.begin(), own.end());
  std::sort(padded.begin(), padded.end());
  if (own != padded) return std::nullopt;
  hop.expand = e;
  hop.keys = shape.keys;
  hop.padded = shape.padded;
  return hop;
}

std::optional<std::vector<Row>> run_optional_hop(std::vector<Row>& rows, const OptionalHop& hop,
                                                 const GraphReads& reads, const Params& params,
                                                 const PlanVariables& variables,
                                                 const core::EnvLookup& env) {
  const HopContext ctx{reads, params, variables, env};
  const std::string& source_name = hop.expand->source;
  std::vector<const Row*> reps;
  std::vector<const NodeValue*> sources;
  std::vector<size_t> of_row;
  std::optional<OptionalJoinBatch> batch;
  const auto source_of = [&](const Row& row) -> const NodeValue* {
    const auto it = row.find(source_name);
    return it != row.end() ? it->second.as_node() : nullptr;
  };
  if (hop.keys.size() == 1 && hop.keys.front() == source_name) {
    // Rows of one source node read the same: bindings by node id, each row its own.
    std::unordered_map<core::NodeId, size_t, NodeIdHash> positions;
    of_row.reserve(rows.size());
    for (const Row& row : rows) {
      const NodeValue* node = source_of(row);
      if (node == nullptr) return std::nullopt;
      const auto [it, fresh] = positions.try_emplace(node->id, reps.size());
      if (fresh) {
        reps.push_back(&row);
        sources.push_back(node);
      }
      of_row.push_back(it->second);
    }
  } else {
    OptionalJoinShape keyed;
    keyed.keys = hop.keys;
    batch = optional_join_batch(rows, keyed);
    for (const Row& binding : batch->distinct) {
      const NodeValue* node = source_of(binding);
      if (node == nullptr) return std::nullopt;
      reps.push_back(&binding);
      sources.push_back(node);
    }
    of_row = std::move(batch->of_row);
  }
  core::profile::record(kOptionalHopEvent, 0);
  // `reps` may point into the rows: moving the vector keeps them in place, and the join moves a
  // row out only after every binding's matches are known.
  return HopRun(hop, ctx).run(std::move(rows), reps, sources, of_row);
}

}  // namespace zelkra::query::exec
