#include "zelkra/query/exec/columnar/unique_groups.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <string>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/columnar/switches.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/column_scan_shape.h"

namespace zelkra::query::exec::columnar {
namespace {

using Kind = RuntimeValue::Kind;
using plan::AggregateCall;

enum class UniqueOp : uint8_t { CountStar, Count, Sum, Avg, Min, Max, Collect };

struct UniqueAggregate {
  UniqueOp op = UniqueOp::CountStar;
  const parser::Expr* argument = nullptr;
  size_t column = 0;  // the argument's column among the cells
};

// The aggregates as GroupKernel holds them; none for one it does not hold. DISTINCT changes
// nothing over one match.
std::optional<std::vector<UniqueAggregate>> aggregates_of(
    const std::vector<plan::AggregateItem>& items, std::span<const size_t> columns, size_t keys) {
  std::vector<UniqueAggregate> out;
  size_t next = keys;  // the keys' columns come first
  for (const plan::AggregateItem& item : items) {
    UniqueAggregate a;
    const auto& call = item.call.call;
    if (const auto* c = std::get_if<AggregateCall::Count>(&call)) {
      if (c->argument) a = UniqueAggregate{UniqueOp::Count, &*c->argument, 0};
    } else if (const auto* c = std::get_if<AggregateCall::Sum>(&call)) {
      a = UniqueAggregate{UniqueOp::Sum, &c->argument, 0};
    } else if (const auto* c = std::get_if<AggregateCall::Avg>(&call)) {
      a = UniqueAggregate{UniqueOp::Avg, &c->argument, 0};
    } else if (const auto* c = std::get_if<AggregateCall::Min>(&call)) {
      a = UniqueAggregate{UniqueOp::Min, &c->argument, 0};
    } else if (const auto* c = std::get_if<AggregateCall::Max>(&call)) {
      a = UniqueAggregate{UniqueOp::Max, &c->argument, 0};
    } else if (const auto* c = std::get_if<AggregateCall::Collect>(&call)) {
      a = UniqueAggregate{UniqueOp::Collect, &c->argument, 0};
    } else {
      return std::nullopt;
    }
    if (a.argument != nullptr) {
      if (next >= columns.size()) return std::nullopt;
      a.column = columns[next++];
    }
    out.push_back(a);
  }
  if (next != columns.size()) return std::nullopt;
  return out;
}

// Whether every key cell is an integer and no two are equal (rising in scan order, or open
// addressing over the values).
bool distinct_integers(const ScanCells& cells, size_t column) {
  const size_t rows = cells.size();
  // Integers rising in scan order (keys given in id order, as a loaded graph often has them)
  // are distinct without a table.
  size_t rising = 0;
  for (int64_t last = 0; rising < rows; ++rising) {
    if (rising % 65536 == 0) check_query_limits();
    const cells::Cell c = cells.cell(rising, column);
    if (c.kind != cells::CellKind::Int) return false;
    if (rising > 0 && c.i <= last) break;
    last = c.i;
  }
  if (rising == rows) return true;
  size_t slots = 1024;
  while (slots < rows * 2) slots *= 2;
  std::vector<int64_t> table(slots);
  std::vector<uint8_t> used(slots, 0);
  const size_t mask = slots - 1;
  for (size_t r = 0; r < rows; ++r) {
    if (r % 65536 == 0) check_query_limits();
    const cells::Cell c = cells.cell(r, column);
    if (c.kind != cells::CellKind::Int) return false;
    uint64_t h = static_cast<uint64_t>(c.i) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      if (used[at] == 0) {
        used[at] = 1;
        table[at] = c.i;
        break;
      }
      if (table[at] == c.i) return false;
    }
  }
  return true;
}

// The value aggregate `a` gives over the one match whose argument is `v` (ignored by count(*));
// none where the group kernel gives up or would not choose the TopN's groups itself.
std::optional<RuntimeValue> one_match_value(const UniqueAggregate& a, const RuntimeValue& v) {
  switch (a.op) {
    case UniqueOp::CountStar:
      return RuntimeValue::integer(1);
    case UniqueOp::Count:
      return RuntimeValue::integer(v.is_null() ? 0 : 1);
    case UniqueOp::Sum:
    case UniqueOp::Avg:
      if (v.is_null())
        return a.op == UniqueOp::Sum ? RuntimeValue::integer(0) : RuntimeValue::null();
      if (const int64_t* i = v.get_if<int64_t>()) {
        return a.op == UniqueOp::Sum ? RuntimeValue::integer(*i)
                                     : RuntimeValue::floating(static_cast<double>(*i));
      }
      // A float is added to the integer total 0, as the kernel adds it (0 + -0.0 is 0.0).
      if (const double* f = v.get_if<double>()) return RuntimeValue::floating(0.0 + *f);
      return std::nullopt;
    case UniqueOp::Min:
    case UniqueOp::Max:
      return v;
    case UniqueOp::Collect:
      if (v.kind() == Kind::List || v.kind() == Kind::Map || v.kind() == Kind::Path) {
        return std::nullopt;
      }
      if (v.is_null()) return RuntimeValue::list({});
      return bounded_container(RuntimeValue::list({v}), a.argument->span);
  }
  return std::nullopt;
}

}  // namespace

bool distinct_integer_cells(const ScanCells& cells, size_t column) {
  return distinct_integers(cells, column);
}

bool unique_groups_on(const core::EnvLookup& env) { return switch_on(env, "ZELKRA_UNIQUE_GROUPS"); }

bool unique_groups_first(const plan::LogicalPlan::Aggregate& aggregate, const GraphReads& reads,
                         const core::EnvLookup& env, const GroupTopN* top) {
  if (top == nullptr || aggregate.group_keys.empty() || !unique_groups_on(env)) return false;
  const std::optional<plan::ColumnScanShape> shape = plan::column_aggregate_shape(aggregate);
  if (!shape) return false;
  std::vector<std::string> properties;
  for (const plan::GroupKey& key : aggregate.group_keys) {
    const std::string* name = plan::scanned_property(key.expr, shape->scan->variable);
    if (name == nullptr) return false;
    properties.push_back(*name);
  }
  // Where every sort item reads a key, the column scan's grouping keeps only the groups that
  // can still be among the TopN's (at most 4096) while it scans: 55 ms against 260 ms here over
  // 1M nodes.
  const std::optional<std::vector<GroupSortSource>> sources =
      group_sort_sources(*top->items, aggregate.group_keys, aggregate.aggregates);
  const std::optional<std::string> bound = env("ZELKRA_BOUND_GROUP_TOP_N");
  if (sources && top->n > 0 && top->n <= 4096 && !(bound && *bound == "0") &&
      std::none_of(sources->begin(), sources->end(),
                   [](const GroupSortSource& s) { return s.aggregate; })) {
    return false;
  }
  std::mutex mutex;
  bool looked = false;
  bool distinct = false;
  // Parts may come at once: the first batch to arrive is looked at. One key of distinct
  // integers makes every key tuple distinct.
  const auto look = [&](const LabelColumns& batch, std::span<const uint32_t> positions) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (looked || positions.empty()) return;
    looked = true;
    std::vector<int64_t> values;
    values.reserve(positions.size());
    for (const auto& column : batch.columns) {
      values.clear();
      for (const uint32_t k : positions) {
        const cells::Cell c = cells::cell_at(column, batch.rows[k]);
        if (c.kind != cells::CellKind::Int) break;
        values.push_back(c.i);
      }
      if (values.size() != positions.size()) continue;
      std::sort(values.begin(), values.end());
      distinct =
          values.size() > 1 && std::adjacent_find(values.begin(), values.end()) == values.end();
      if (distinct) break;
    }
  };
  // The look runs on the cells alone, before the scan reads the rows' ids, labels and
  // liveness (a guess of the road order needs none of them), and hands no row on: the scan
  // then reads no fixed column, only cells, which it keeps for the road that answers. Reading
  // the fixed columns of the row groups begun side by side took more CPU than the grouping
  // itself (about 60 ms a query over 1M nodes, warm).
  const LabelColumnsFilter first = [&](const LabelColumns& batch, std::vector<uint32_t>& selected) {
    look(batch, selected);
    selected.clear();
  };
  const LabelColumnsVisitor visit = [&](size_t, const LabelColumns& batch) {
    std::vector<uint32_t> all(batch.rows.size());
    std::iota(all.begin(), all.end(), uint32_t{0});
    look(batch, all);
    return false;  // ends the scan
  };
  if (shape->scan->label) {
    reads.scan_label_columns(*shape->scan->label, properties, false, visit, first);
  } else {
    reads.scan_every_node_columns(properties, false, visit, first);
  }
  return distinct;
}

std::optional<std::vector<Row>> unique_group_top_n(
    const ScanCells& cells, std::span<const size_t> columns,
    const std::vector<plan::GroupKey>& keys, const std::vector<plan::AggregateItem>& aggregates,
    const GroupTopN& top, bool collect_top) {
  const size_t width_keys = keys.size();
  if (width_keys == 0 || columns.size() < width_keys || top.items == nullptr) return std::nullopt;
  const std::optional<std::vector<UniqueAggregate>> held =
      aggregates_of(aggregates, columns, width_keys);
  if (!held) return std::nullopt;
  const bool collects = std::any_of(held->begin(), held->end(), [](const UniqueAggregate& a) {
    return a.op == UniqueOp::Collect;
  });
  if (collects && !collect_top) return std::nullopt;
  const std::optional<std::vector<GroupSortSource>> sources =
      group_sort_sources(*top.items, keys, aggregates);
  if (!sources) return std::nullopt;
  for (const GroupSortSource& source : *sources) {
    if (source.aggregate && (*held)[source.index].op == UniqueOp::Collect) return std::nullopt;
  }
  // One key of distinct integers makes each match its own group.
  bool distinct = false;
  for (size_t k = 0; k < width_keys && !distinct; ++k) {
    distinct = distinct_integers(cells, columns[k]);
  }
  if (!distinct) return std::nullopt;
  const size_t rows = cells.size();
  const size_t width = sources->size();
  // Every group is an output row of the aggregation, held to the row cap as such.
  check_row_count(rows);
  // Each match's sort values; the arguments no sort item reads are only checked (a sum or avg
  // of a value that is no number, a collect of a container send the query to the kernel).
  std::vector<RuntimeValue> values;
  values.reserve(rows * width);
  std::vector<bool> checked(held->size(), false);
  for (size_t a = 0; a < held->size(); ++a) {
    const UniqueOp op = (*held)[a].op;
    checked[a] = op == UniqueOp::Sum || op == UniqueOp::Avg || op == UniqueOp::Collect;
  }
  for (size_t r = 0; r < rows; ++r) {
    if (r % 4096 == 0) check_query_limits();
    for (size_t a = 0; a < held->size(); ++a) {
      if (!checked[a]) continue;
      const cells::Cell c = cells.cell(r, (*held)[a].column);
      if (c.kind == cells::CellKind::Text || c.kind == cells::CellKind::Bool) {
        if ((*held)[a].op != UniqueOp::Collect) return std::nullopt;
      } else if (c.kind == cells::CellKind::Other) {
        if (!one_match_value((*held)[a], cells::value_of(c))) return std::nullopt;
      }
    }
    for (const GroupSortSource& source : *sources) {
      if (!source.aggregate) {
        values.push_back(cells.value(r, columns[source.index]));
        continue;
      }
      const UniqueAggregate& a = (*held)[source.index];
      std::optional<RuntimeValue> v = one_match_value(
          a, a.argument != nullptr ? cells.value(r, a.column) : RuntimeValue::null());
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
  }
  const std::optional<std::vector<uint32_t>> best =
      best_groups(values, *top.items, top.n, [&](uint32_t r, std::string& out) {
        for (size_t k = 0; k < width_keys; ++k) {
          RuntimeValue::group_key(out, cells.value(r, columns[k]));
          out += '|';
        }
      });
  if (!best) return std::nullopt;
  core::profile::record("Columnar.unique_groups", 0);
  std::vector<Row> out;
  out.reserve(best->size());
  for (const uint32_t r : *best) {
    Row row;
    for (size_t k = 0; k < width_keys; ++k) {
      row.insert_or_assign(keys[k].alias, cells.value(r, columns[k]));
    }
    for (size_t a = 0; a < held->size(); ++a) {
      const UniqueAggregate& agg = (*held)[a];
      std::optional<RuntimeValue> v = one_match_value(
          agg, agg.argument != nullptr ? cells.value(r, agg.column) : RuntimeValue::null());
      if (!v) return std::nullopt;
      row.insert_or_assign(aggregates[a].alias, std::move(*v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace zelkra::query::exec::columnar
