#include "zelkra/query/exec/columnar/call_answers.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/exec/columnar/group_kernels.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/exec/sort_rows.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/expr/row_predicate.h"
#include "zelkra/query/expr/values/value_conversions.h"

namespace zelkra::query::exec::columnar {
namespace {

using plan::LogicalPlan;
using LP = LogicalPlan;
using Rows = std::vector<Row>;

// Rows between two checks of the deadline and cancellation.
constexpr size_t kRowsPerCheck = 4096;

// What the road reads with.
struct Context {
  const GraphReads& reads;
  const Params& params;
  const PlanVariables& variables;
  const core::EnvLookup& env;
};

bool road_enabled(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_CALL_COLUMNS");
  return !(raw && *raw == "0");
}

// A procedure call under the Filters of a WHERE after its YIELD.
struct CallChain {
  const LP::CallProcedure* call = nullptr;
  std::vector<const parser::Expr*> filters;  // the lowest first
};

std::optional<CallChain> call_chain(const LogicalPlan& input, const core::EnvLookup& env) {
  CallChain chain;
  const LogicalPlan* at = &input;
  while (const auto* f = at->as<LP::Filter>()) {
    chain.filters.push_back(&f->predicate);
    at = f->input.get();
  }
  chain.call = at->as<LP::CallProcedure>();
  if (chain.call == nullptr) return std::nullopt;
  // The algorithm procedures and search.bm25 answer by column.
  const std::optional<std::string>& space = chain.call->namespace_name;
  const bool by_column =
      !space || *space == "algo" || (*space == "search" && chain.call->name == "bm25");
  if (!by_column) return std::nullopt;
  if (!road_enabled(env)) return std::nullopt;
  std::reverse(chain.filters.begin(), chain.filters.end());
  return chain;
}

// The bindings of the call's node column ("node" of a search procedure, else "node_id"): the
// alias of each YIELD item of it that no later item of another column takes over, or its own
// name without items.
std::vector<std::string> node_bindings(const LP::CallProcedure& call) {
  const bool search = call.namespace_name && *call.namespace_name == "search";
  const std::string column = search ? "node" : "node_id";
  if (call.yields.empty()) return {column};
  std::vector<std::string> out;
  for (size_t i = 0; i < call.yields.size(); ++i) {
    if (call.yields[i].column != column) continue;
    bool taken_over = false;
    for (size_t j = i + 1; j < call.yields.size(); ++j) {
      const plan::YieldColumn& later = call.yields[j];
      taken_over = taken_over || (later.alias == call.yields[i].alias && later.column != column);
    }
    if (!taken_over) out.push_back(call.yields[i].alias);
  }
  return out;
}

// Whether the plan reads node variable `name` only through its identity and `v.k` properties:
// never whole, carried on, through its labels or in a pattern.
bool read_by_properties(const std::string& name, const PlanVariables& variables) {
  return !variables.reads_patterns && variables.whole_reads.count(name) == 0 &&
         variables.carried.count(name) == 0 && variables.label_reads.count(name) == 0 &&
         variables.path_nodes.count(name) == 0 && variables.zero_hop_sources.count(name) == 0;
}

// How much of the result nodes the query reads, under any of their bindings.
CallNodes node_needs(const LP::CallProcedure& call, const PlanVariables& variables) {
  CallNodes needs = CallNodes::None;
  for (const std::string& name : node_bindings(call)) {
    if (variables.referenced.count(name) == 0) continue;
    if (variables.count_only.count(name) != 0) {
      if (needs == CallNodes::None) needs = CallNodes::Ids;
      continue;
    }
    if (!read_by_properties(name, variables)) return CallNodes::Whole;
    needs = CallNodes::Properties;
  }
  return needs;
}

// The call's columns bound one row at a time into a scratch row, for the expressions that are
// not a column alone; only the columns those expressions name are bound.
class ColumnRows {
 public:
  ColumnRows(const CallColumns& columns, const std::set<std::string>& names) : columns_(columns) {
    for (size_t c = 0; c < columns.names.size(); ++c) {
      if (names.count(columns.names[c]) != 0) bound_.push_back(c);
    }
  }

  // The column that is `expr` alone, or none.
  std::optional<size_t> column_of(const parser::Expr& expr) const {
    const auto* v = expr.as<parser::Expr::Variable>();
    if (v == nullptr) return std::nullopt;
    for (size_t c = 0; c < columns_.names.size(); ++c) {
      if (columns_.names[c] == v->name) return c;
    }
    return std::nullopt;
  }

  const Row& bind(size_t r) {
    for (const size_t c : bound_)
      scratch_.insert_or_assign(columns_.names[c], columns_.values[c][r]);
    return scratch_;
  }

  // Row r with every column bound: the row road's row.
  Row whole_row(size_t r) const {
    Row row;
    for (size_t c = 0; c < columns_.names.size(); ++c) {
      row.emplace(columns_.names[c], columns_.values[c][r]);
    }
    return row;
  }

 private:
  const CallColumns& columns_;
  std::vector<size_t> bound_;
  Row scratch_;
};

// The names the expressions read.
std::set<std::string> names_read(const CallChain& chain,
                                 const std::vector<const parser::Expr*>& expressions) {
  std::set<std::string> names;
  for (const parser::Expr* e : chain.filters) collect_expr_variables(*e, names);
  for (const parser::Expr* e : expressions) collect_expr_variables(*e, names);
  return names;
}

// The rows the Filters keep, each with every column bound, as the row road builds them: raises
// their errors as it does.
Rows filtered_rows(const CallChain& chain, const CallColumns& columns, const ColumnRows& rows,
                   const Params& params) {
  Rows out;
  out.reserve(columns.row_count());
  for (size_t r = 0; r < columns.row_count(); ++r) out.push_back(rows.whole_row(r));
  for (const parser::Expr* filter : chain.filters) {
    const RowPredicate predicate(*filter, params);
    Rows kept;
    for (Row& row : out) {
      if (predicate.holds(row)) kept.push_back(std::move(row));
    }
    out = std::move(kept);
  }
  return out;
}

// Thrown where the column road leaves the answer to the row operators (an expression error, the
// group kernel giving up).
struct LeftToRows {};

// Runs `each` over the rows the Filters keep; an expression error other than a deadline or a
// cancellation becomes LeftToRows.
template <class Each>
void each_kept_row(const CallChain& chain, const CallColumns& columns, ColumnRows& rows,
                   const Params& params, Each&& each) {
  std::vector<RowPredicate> predicates;
  for (const parser::Expr* filter : chain.filters) predicates.emplace_back(*filter, params);
  try {
    for (size_t r = 0; r < columns.row_count(); ++r) {
      if (r % kRowsPerCheck == 0) check_query_limits();
      if (!predicates.empty()) {
        const Row& row = rows.bind(r);
        bool kept = true;
        for (const RowPredicate& p : predicates) {
          if (!p.holds(row)) {
            kept = false;
            break;
          }
        }
        if (!kept) continue;
      }
      each(r);
    }
  } catch (const plan::EvalError& e) {
    if (e.kind() == plan::EvalErrorKind::Timeout || e.kind() == plan::EvalErrorKind::Cancelled) {
      throw;
    }
    throw LeftToRows{};
  }
}

std::optional<CallColumns> call_columns(const CallChain& chain, const Context& context) {
  std::optional<CallColumns> columns = context.reads.call_procedure_columns(
      *chain.call, context.params, node_needs(*chain.call, context.variables));
  // The row road holds the call's rows to the row cap.
  if (columns) check_row_count(columns->row_count());
  return columns;
}

std::optional<Rows> call_aggregate(const LP::Aggregate& aggregate, const Context& context,
                                   const GroupTopN* top) {
  const std::optional<CallChain> chain = call_chain(*aggregate.input, context.env);
  if (!chain) return std::nullopt;
  std::unique_ptr<GroupKernel> kernel =
      GroupKernel::make(aggregate.group_keys, aggregate.aggregates);
  if (kernel == nullptr) return std::nullopt;
  std::optional<CallColumns> columns = call_columns(*chain, context);
  if (!columns) return std::nullopt;
  core::profile::record("CallProcedure.columns", 0);

  // Each grouping key, then each aggregate's argument: a column, or an expression.
  std::vector<const parser::Expr*> sources;
  for (const plan::GroupKey& key : aggregate.group_keys) sources.push_back(&key.expr);
  for (size_t i = 0; i < aggregate.aggregates.size(); ++i) {
    if (const parser::Expr* argument = kernel->argument(i)) sources.push_back(argument);
  }
  std::set<std::string> evaluated_names;
  {
    ColumnRows probe(*columns, {});
    for (const parser::Expr* e : sources) {
      if (!probe.column_of(*e)) collect_expr_variables(*e, evaluated_names);
    }
  }
  for (const parser::Expr* e : chain->filters) collect_expr_variables(*e, evaluated_names);
  ColumnRows rows(*columns, evaluated_names);
  std::vector<std::optional<size_t>> source_columns;
  for (const parser::Expr* e : sources) source_columns.push_back(rows.column_of(*e));
  std::vector<RuntimeValue> scratch(sources.size());
  std::vector<const RuntimeValue*> values(sources.size());
  const bool binds = std::any_of(source_columns.begin(), source_columns.end(),
                                 [](const std::optional<size_t>& c) { return !c; });
  try {
    if (binds) {
      each_kept_row(*chain, *columns, rows, context.params, [&](size_t r) {
        const Row& row = rows.bind(r);
        for (size_t i = 0; i < sources.size(); ++i) {
          values[i] = source_columns[i]
                          ? &columns->values[*source_columns[i]][r]
                          : &evaluate_in_place(*sources[i], row, context.params, scratch[i]);
        }
        if (!kernel->add(values, 1)) throw LeftToRows{};
      });
    } else {
      // Every source is a column: a run of kept rows whose sources hold the same values (the
      // rows come ordered by their main column) is added at once, as that many rows.
      std::vector<const RuntimeValue*> run(sources.size());
      uint64_t times = 0;
      const auto flush = [&] {
        if (times != 0 && !kernel->add(run, times)) throw LeftToRows{};
        times = 0;
      };
      each_kept_row(*chain, *columns, rows, context.params, [&](size_t r) {
        for (size_t i = 0; i < sources.size(); ++i) {
          values[i] = &columns->values[*source_columns[i]][r];
        }
        bool same = times != 0;
        for (size_t i = 0; i < sources.size() && same; ++i) {
          same = RuntimeValue::structural_eq(*values[i], *run[i]);
        }
        if (same) {
          ++times;
          return;
        }
        flush();
        run = values;
        times = 1;
      });
      flush();
    }
    if (!kernel->settle()) throw LeftToRows{};
  } catch (const LeftToRows&) {
    return aggregate_rows(filtered_rows(*chain, *columns, rows, context.params),
                          aggregate.group_keys, aggregate.aggregates, context.params, top);
  }
  return std::move(*kernel).finish(top);
}

std::optional<Rows> call_projection(const LP::Project& project, const Context& context) {
  if (project.distinct || !project.drop_input_bindings) return std::nullopt;
  const std::optional<CallChain> chain = call_chain(*project.input, context.env);
  if (!chain) return std::nullopt;
  std::optional<CallColumns> columns = call_columns(*chain, context);
  if (!columns) return std::nullopt;
  core::profile::record("CallProcedure.columns", 0);
  // An item that is a column alone, or a property of one (`node.title`), is read from the
  // column; only the names the other items (and the Filters) read are bound.
  struct ItemSource {
    std::optional<size_t> column;
    bool property = false;  // the property `key` of the column's value
    const std::string* key = nullptr;
  };
  std::vector<const parser::Expr*> evaluated;
  std::vector<ItemSource> sources;
  {
    const ColumnRows probe(*columns, {});
    for (const plan::ProjectItem& item : project.items) {
      ItemSource source{probe.column_of(item.expr)};
      if (const auto* p = item.expr.as<parser::Expr::Property>(); !source.column && p) {
        source.column = probe.column_of(*p->base);
        source.property = source.column.has_value();
        source.key = &p->key.name;
      }
      if (!source.column) evaluated.push_back(&item.expr);
      sources.push_back(source);
    }
  }
  ColumnRows rows(*columns, names_read(*chain, evaluated));
  Rows out;
  if (chain->filters.empty()) out.reserve(columns->row_count());
  try {
    RuntimeValue scratch;
    each_kept_row(*chain, *columns, rows, context.params, [&](size_t r) {
      const Row& row = rows.bind(r);
      Row projected;
      for (size_t i = 0; i < project.items.size(); ++i) {
        const plan::ProjectItem& item = project.items[i];
        const ItemSource& source = sources[i];
        if (!source.column) {
          projected.insert_or_assign(item.alias, evaluate(item.expr, row, context.params));
          continue;
        }
        const RuntimeValue& value = columns->values[*source.column][r];
        projected.insert_or_assign(
            item.alias, source.property ? property_value(value, *source.key, scratch) : value);
      }
      out.push_back(std::move(projected));
    });
  } catch (const LeftToRows&) {
    Rows projected;
    for (const Row& row : filtered_rows(*chain, *columns, rows, context.params)) {
      Row next;
      for (const plan::ProjectItem& item : project.items) {
        next.insert_or_assign(item.alias, evaluate(item.expr, row, context.params));
      }
      projected.push_back(std::move(next));
    }
    return projected;
  }
  return out;
}

// The name under which a sorted row carries its place among the call's rows: no identifier
// holds a NUL byte.
const std::string kPlace("\0place", 6);

std::optional<Rows> call_top_n(const LP::TopN& top, const Context& context) {
  const std::optional<CallChain> chain = call_chain(*top.input, context.env);
  if (!chain) return std::nullopt;
  const uint64_t skip = resolve_count_parameter(top.skip.value, context.params, "SKIP");
  const uint64_t limit = resolve_count_parameter(top.limit.value, context.params, "LIMIT");
  std::optional<CallColumns> columns = call_columns(*chain, context);
  if (!columns) return std::nullopt;
  core::profile::record("CallProcedure.columns", 0);
  // The rows are sorted and cut as the row road does, each binding only the names the sort
  // keys read and its place; the rows kept are then built whole.
  std::vector<const parser::Expr*> keys;
  for (const plan::SortKey& key : top.keys) keys.push_back(&key.expr);
  std::set<std::string> key_names;
  for (const parser::Expr* e : keys) collect_expr_variables(*e, key_names);
  ColumnRows rows(*columns, names_read(*chain, keys));
  ColumnRows key_rows(*columns, key_names);
  Rows light;
  try {
    each_kept_row(*chain, *columns, rows, context.params, [&](size_t r) {
      Row row = key_rows.bind(r);
      row.emplace(kPlace, RuntimeValue::integer(static_cast<int64_t>(r)));
      light.push_back(std::move(row));
    });
  } catch (const LeftToRows&) {
    return order_and_cut(filtered_rows(*chain, *columns, rows, context.params), top.keys,
                         context.params, skip, limit);
  }
  Rows out = order_and_cut(std::move(light), top.keys, context.params, skip, limit);
  for (Row& row : out) {
    row = rows.whole_row(static_cast<size_t>(*row.at(kPlace).get_if<int64_t>()));
  }
  return out;
}

}  // namespace

std::optional<Rows> call_columns_answer(const LogicalPlan& plan, const GraphReads& reads,
                                        const Params& params, const PlanVariables& variables,
                                        const core::EnvLookup& env, const GroupTopN* top) {
  const Context context{reads, params, variables, env};
  if (const auto* a = plan.as<LP::Aggregate>()) return call_aggregate(*a, context, top);
  if (const auto* p = plan.as<LP::Project>()) return call_projection(*p, context);
  if (const auto* t = plan.as<LP::TopN>()) return call_top_n(*t, context);
  return std::nullopt;
}

}  // namespace zelkra::query::exec::columnar
