#include "zelkra/query/exec/read/optional_join_hop.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/query/exec/expand/expand_operator.h"
#include "zelkra/query/exec/expand/expand_target_view.h"
#include "zelkra/query/exec/expand/expand_traversal.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/expr/row_predicate.h"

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

bool plain_hop(const LP::Expand& e) {
  return !e.var_length && e.shortest_path == plan::ShortestPathKind::None && !e.path_variable &&
         !e.target_bound;
}

// The padded names and the hop's own bindings: the target and a named relationship.
std::vector<std::string> hop_names(const LP::Expand& e) {
  std::vector<std::string> names{e.target};
  if (e.rel_variable) names.push_back(*e.rel_variable);
  return names;
}

class HopRun {
 public:
  HopRun(const OptionalHop& hop, const ReadContext& ctx)
      : hop_(hop),
        e_(*hop.expand),
        ctx_(ctx),
        options_(options_of(*hop.expand, ctx)),
        targets_(e_, options_, ctx.reads, ctx.env, 1),
        view_budget_(std::max<uint64_t>(1, target_view_budget(ctx.env))) {
    if (hop_.where != nullptr) where_.emplace(*hop_.where, ctx_.params);
  }

  std::vector<Row> run(std::vector<Row> rows, const OptionalJoinBatch& batch,
                       std::vector<const NodeValue*> sources) {
    const size_t bindings = batch.distinct.size();
    first_.assign(bindings + 1, 0);
    if (tables_pay(bindings)) targets_.read_partner_tables();
    for (size_t d = 0; d < bindings;) d = window(batch.distinct, sources, d);
    return join(std::move(rows), batch);
  }

 private:
  static ExpandOptions options_of(const LP::Expand& e, const ReadContext& ctx) {
    ExpandOptions options = plan_expand_options(e, ctx.params, ctx.variables);
    if (!options.stub_target && !options.target_projection &&
        ctx.variables.deferred_whole.count(e.target) != 0) {
      options.target_projection = ctx.variables.read_properties(e.target);
    }
    return options;
  }

  bool tables_pay(size_t sources) const {
    if (options_.rel_fetch != 0 || sources < kTableSources) return false;
    uint64_t edges = 0;
    run_query_step([&] {
      for (const std::string& type : e_.edge_types ? *e_.edge_types : ctx_.reads.edge_type_names()) {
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
  size_t window(const std::vector<Row>& distinct, const std::vector<const NodeValue*>& sources,
                size_t first) {
    check_query_limits();
    if (known_.size() > kTargetMemoEntries) known_.clear();
    std::vector<Edges> lists;
    std::vector<core::NodeId> candidates;
    std::unordered_set<core::NodeId, NodeIdHash> seen;
    uint64_t edges = 0;
    size_t end = first;
    for (; end < distinct.size() && (end == first || edges < view_budget_); ++end) {
      const core::NodeId& source = sources[end]->id;
      Edges list = edges_of(source);
      edges += list->size();
      for (const RelValue& rel : *list) {
        const core::NodeId p = partner_across(rel, source, e_.direction);
        if (known_.count(p) == 0 && seen.insert(p).second) candidates.push_back(p);
      }
      lists.push_back(std::move(list));
    }
    if (!candidates.empty()) {
      const TargetView view = targets_.view(candidates);
      for (const core::NodeId& p : candidates) {
        bool match = true;
        std::optional<RuntimeValue> target;
        const bool kept = run_query_step([&] {
          return targets_.resolve_unbound(p, view, match, target);
        });
        known_.emplace(p, kept && match && target ? std::move(*target) : RuntimeValue::null());
      }
    }
    for (size_t d = first; d < end; ++d) {
      matches_of(distinct[d], sources[d]->id, *lists[d - first]);
      first_[d + 1] = targets_out_.size();
    }
    return end;
  }

  // The matches of one binding, its WHERE tested on a scratch row in edge order.
  void matches_of(const Row& binding, const core::NodeId& source,
                  const std::vector<RelValue>& edges) {
    if (where_) scratch_ = binding;
    for (const RelValue& rel : edges) {
      if (++examined_ % 4096 == 0) {
        check_query_limits();
        check_cap_below(targets_out_.size());
      }
      const RuntimeValue& target = known_.at(partner_across(rel, source, e_.direction));
      if (target.is_null()) continue;
      RuntimeValue rel_value;
      if (e_.rel_variable) rel_value = RuntimeValue::rel(rel);
      if (where_) {
        scratch_.insert_or_assign(e_.target, target);
        if (e_.rel_variable) scratch_.insert_or_assign(*e_.rel_variable, rel_value);
        if (!run_query_step([&] { return where_->holds(scratch_); })) continue;
      }
      targets_out_.push_back(target);
      if (e_.rel_variable) rels_out_.push_back(std::move(rel_value));
    }
  }

  // Every input row with each match of its binding, or with the padded nulls.
  std::vector<Row> join(std::vector<Row> rows, const OptionalJoinBatch& batch) {
    std::vector<Row> out;
    out.reserve(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      const size_t d = batch.of_row[r];
      const size_t begin = first_[d];
      const size_t end = first_[d + 1];
      if (begin == end) {
        Row row = std::move(rows[r]);
        for (const std::string& name : hop_.padded) row.insert_or_assign(name, RuntimeValue::null());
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
  const ReadContext& ctx_;
  const ExpandOptions options_;
  ExpandTargetReader targets_;
  const uint64_t view_budget_;
  std::optional<RowPredicate> where_;

  std::unordered_map<core::NodeId, Edges, NodeIdHash> edges_;
  uint64_t memo_edges_ = 0;
  // Per partner seen: its target value, or Null when no match reaches it (missing, or without
  // the target labels).
  std::unordered_map<core::NodeId, RuntimeValue, NodeIdHash> known_;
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
  if (!expand.optional || !plain_hop(expand)) return std::nullopt;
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
  if (e == nullptr || e->optional || !plain_hop(*e) || e->input.get() != shape.argument) {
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
                                                 const ReadContext& ctx) {
  OptionalJoinShape keyed;
  keyed.keys = hop.keys;
  OptionalJoinBatch batch = optional_join_batch(rows, keyed);
  std::vector<const NodeValue*> sources;
  sources.reserve(batch.distinct.size());
  for (const Row& binding : batch.distinct) {
    const auto it = binding.find(hop.expand->source);
    const NodeValue* node = it != binding.end() ? it->second.as_node() : nullptr;
    if (node == nullptr) return std::nullopt;
    sources.push_back(node);
  }
  core::profile::record(kOptionalHopEvent, 0);
  return HopRun(hop, ctx).run(std::move(rows), batch, std::move(sources));
}

}  // namespace zelkra::query::exec
