#include "zelkra/query/exec/aggregation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "zelkra/query/exec/evaluate.h"
#include "zelkra/query/exec/exec_error_conversion.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using Kind = RuntimeValue::Kind;
using plan::AggregateCall;
using plan::ExecError;

const std::string kSumOverflow = "integer overflow in sum(); cast an operand with" +
                                 std::string(30, ' ') +
                                 "toFloat() to aggregate beyond 64-bit range";

int kind_rank(Kind kind) {
  switch (kind) {
    case Kind::Bytes:
    case Kind::Vector:
    case Kind::Vector8:
      return 0;
    case Kind::Map:
      return 1;
    case Kind::Node:
      return 2;
    case Kind::Rel:
      return 3;
    case Kind::List:
      return 4;
    case Kind::Path:
      return 5;
    case Kind::DateTime:
      return 6;
    case Kind::Date:
      return 7;
    case Kind::String:
      return 8;
    case Kind::Bool:
      return 9;
    case Kind::Integer:
    case Kind::Float:
      return 10;
    case Kind::Null:
      break;
  }
  return 11;
}

bool is_nan(const RuntimeValue& v) {
  const double* f = v.get_if<double>();
  return f != nullptr && std::isnan(*f);
}

// The argument's value: the row's own binding for a plain variable, else evaluated.
RuntimeValue argument_value(const parser::Expr& argument, const Row& row, const Params& params) {
  if (const auto* v = argument.as<parser::Expr::Variable>()) {
    const auto it = row.find(v->name);
    if (it != row.end()) return it->second;
  }
  return evaluate(argument, row, params);
}

// The non-Null argument values in row order; with `distinct`, first occurrences of each key
// text only.
std::vector<RuntimeValue> argument_values(const std::vector<Row>& rows,
                                          const parser::Expr& argument, bool distinct,
                                          const Params& params) {
  std::vector<RuntimeValue> out;
  std::set<std::string> seen;
  for (const Row& row : rows) {
    RuntimeValue v = argument_value(argument, row, params);
    if (v.is_null()) continue;
    if (distinct) {
      std::string key;
      RuntimeValue::group_key(key, v);
      if (!seen.insert(std::move(key)).second) continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}

RuntimeValue count_values(const std::vector<Row>& rows, const AggregateCall::Count& c,
                          const Params& params) {
  if (!c.argument) return RuntimeValue::integer(static_cast<int64_t>(rows.size()));
  int64_t n = 0;
  std::set<std::string> seen;
  for (const Row& row : rows) {
    const RuntimeValue v = argument_value(*c.argument, row, params);
    if (v.is_null()) continue;
    if (c.distinct) {
      std::string key;
      RuntimeValue::group_key(key, v);
      if (!seen.insert(std::move(key)).second) continue;
    }
    ++n;
  }
  return RuntimeValue::integer(n);
}

// Integers add exactly until the first Float; from there on everything adds as a double.
RuntimeValue sum_values(const std::vector<RuntimeValue>& values) {
  int64_t total = 0;
  std::optional<double> float_total;
  for (const RuntimeValue& v : values) {
    if (const int64_t* i = v.get_if<int64_t>()) {
      if (float_total) {
        *float_total += static_cast<double>(*i);
      } else if (__builtin_add_overflow(total, *i, &total)) {
        throw ExecError::runtime(kSumOverflow);
      }
    } else if (const double* f = v.get_if<double>()) {
      float_total = float_total ? *float_total + *f : static_cast<double>(total) + *f;
    } else {
      throw ExecError::runtime(
          fmt::format("sum/avg requires numeric values, got {}", v.type_name()));
    }
  }
  return float_total ? RuntimeValue::floating(*float_total) : RuntimeValue::integer(total);
}

std::vector<double> numbers(const std::vector<RuntimeValue>& values, std::string_view function) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const RuntimeValue& v : values) {
    if (const int64_t* i = v.get_if<int64_t>()) {
      out.push_back(static_cast<double>(*i));
    } else if (const double* f = v.get_if<double>()) {
      out.push_back(*f);
    } else {
      throw ExecError::runtime(
          fmt::format("{}() requires numeric values, got {}", function, v.type_name()));
    }
  }
  return out;
}

RuntimeValue stdev(const std::vector<RuntimeValue>& values, bool population) {
  const std::vector<double> xs = numbers(values, population ? "stdevp" : "stdev");
  if (xs.empty()) return RuntimeValue::null();
  if (xs.size() == 1) return RuntimeValue::floating(0.0);
  const double n = static_cast<double>(xs.size());
  double sum = -0.0;
  for (const double x : xs) sum += x;
  const double mean = sum / n;
  double ss = -0.0;
  for (const double x : xs) ss += (x - mean) * (x - mean);
  return RuntimeValue::floating(std::sqrt(ss / (population ? n : n - 1)));
}

// Cypher's value order with NaN above every number; Null never reaches it (skipped).
RuntimeValue extreme(std::vector<RuntimeValue> values, bool max) {
  if (values.empty()) return RuntimeValue::null();
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    const std::weak_ordering o = cypher_value_order(values[best], values[i]);
    if (max ? o <= 0 : o > 0) best = i;
  }
  return std::move(values[best]);
}

double percentile_argument(const AggregateCall::Percentile& p, const Row& first,
                           const Params& params) {
  const RuntimeValue v = evaluate(p.percentile, first, params);
  double x = 0;
  if (const int64_t* i = v.get_if<int64_t>()) {
    x = static_cast<double>(*i);
  } else if (const double* f = v.get_if<double>()) {
    x = *f;
  } else {
    throw ExecError::runtime(
        fmt::format("percentile must be a number between 0.0 and 1.0, got {}", v.type_name()));
  }
  if (!(x >= 0.0 && x <= 1.0)) {
    throw ExecError::runtime(
        fmt::format("percentile must be between 0.0 and 1.0, got {}", float_text(x)));
  }
  return x;
}

RuntimeValue percentile(const std::vector<Row>& rows, const AggregateCall::Percentile& p,
                        const Params& params) {
  std::vector<RuntimeValue> values = argument_values(rows, p.argument, false, params);
  if (values.empty()) return RuntimeValue::null();
  const double at = percentile_argument(p, rows.front(), params);
  const char* name = p.continuous ? "percentileCont" : "percentileDisc";
  std::vector<double> xs = numbers(values, name);
  const double n = static_cast<double>(xs.size());
  if (p.continuous) {
    std::sort(xs.begin(), xs.end(), [](double a, double b) { return a < b; });
    const double pos = at * (n - 1);
    const auto lo = static_cast<size_t>(std::floor(pos));
    const auto hi = static_cast<size_t>(std::ceil(pos));
    return RuntimeValue::floating(xs[lo] + (xs[hi] - xs[lo]) * (pos - static_cast<double>(lo)));
  }
  std::stable_sort(values.begin(), values.end(), [](const RuntimeValue& a, const RuntimeValue& b) {
    const auto o = RuntimeValue::cmp_order(a, b);
    return o && *o < 0;
  });
  const auto k = static_cast<size_t>(std::ceil(at * n));
  const size_t i = k == 0 ? 1 : std::min(k, values.size());
  return std::move(values[i - 1]);
}

struct AggregateGroup {
  std::vector<RuntimeValue> key_values;
  std::vector<Row> rows;
};

}  // namespace

std::weak_ordering cypher_value_order(const RuntimeValue& a, const RuntimeValue& b) {
  const int ra = kind_rank(a.kind());
  const int rb = kind_rank(b.kind());
  if (ra != rb) return ra <=> rb;
  const bool na = is_nan(a);
  const bool nb = is_nan(b);
  if (na || nb) return static_cast<int>(na) <=> static_cast<int>(nb);
  return RuntimeValue::cmp_order(a, b).value_or(std::weak_ordering::equivalent);
}

RuntimeValue finish_aggregate(const std::vector<Row>& rows, const AggregateCall& call,
                              const Params& params) {
  return run_query_step([&]() -> RuntimeValue {
    if (const auto* c = std::get_if<AggregateCall::Count>(&call.call)) {
      return count_values(rows, *c, params);
    }
    if (const auto* s = std::get_if<AggregateCall::Sum>(&call.call)) {
      return sum_values(argument_values(rows, s->argument, s->distinct, params));
    }
    if (const auto* a = std::get_if<AggregateCall::Avg>(&call.call)) {
      const std::vector<RuntimeValue> values =
          argument_values(rows, a->argument, a->distinct, params);
      if (values.empty()) return RuntimeValue::null();
      const RuntimeValue sum = sum_values(values);
      const double total = sum.get_if<double>() != nullptr
                               ? *sum.get_if<double>()
                               : static_cast<double>(*sum.get_if<int64_t>());
      return RuntimeValue::floating(total / static_cast<double>(values.size()));
    }
    if (const auto* m = std::get_if<AggregateCall::Min>(&call.call)) {
      return extreme(argument_values(rows, m->argument, false, params), false);
    }
    if (const auto* m = std::get_if<AggregateCall::Max>(&call.call)) {
      return extreme(argument_values(rows, m->argument, false, params), true);
    }
    if (const auto* c = std::get_if<AggregateCall::Collect>(&call.call)) {
      return bounded_container(
          RuntimeValue::list(argument_values(rows, c->argument, c->distinct, params)),
          c->argument.span);
    }
    if (const auto* s = std::get_if<AggregateCall::StDev>(&call.call)) {
      return stdev(argument_values(rows, s->argument, s->distinct, params), s->population);
    }
    return percentile(rows, std::get<AggregateCall::Percentile>(call.call), params);
  });
}

std::vector<Row> aggregate_rows(std::vector<Row> rows, const std::vector<plan::GroupKey>& keys,
                                const std::vector<plan::AggregateItem>& aggregates,
                                const Params& params) {
  std::map<std::string, AggregateGroup> groups;  // byte order of the encoded keys
  run_query_step([&] {
    for (Row& row : rows) {
      std::string encoded;
      std::vector<RuntimeValue> values;
      values.reserve(keys.size());
      for (const plan::GroupKey& key : keys) {
        values.push_back(evaluate(key.expr, row, params));
        RuntimeValue::group_key(encoded, values.back());
        encoded += '|';
      }
      auto [it, inserted] = groups.try_emplace(std::move(encoded));
      if (inserted) it->second.key_values = std::move(values);
      it->second.rows.push_back(std::move(row));
    }
  });
  rows.clear();
  std::vector<Row> out;
  if (keys.empty() && groups.empty()) {
    Row row;
    for (const plan::AggregateItem& item : aggregates) {
      row.insert_or_assign(item.alias, finish_aggregate({}, item.call, params));
    }
    out.push_back(std::move(row));
    return out;
  }
  out.reserve(groups.size());
  for (auto& [encoded, group] : groups) {
    Row row;
    for (size_t i = 0; i < keys.size(); ++i) {
      row.insert_or_assign(keys[i].alias, std::move(group.key_values[i]));
    }
    for (const plan::AggregateItem& item : aggregates) {
      row.insert_or_assign(item.alias, finish_aggregate(group.rows, item.call, params));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace zelkra::query::exec
