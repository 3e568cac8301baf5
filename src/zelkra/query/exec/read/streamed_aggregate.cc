#include "zelkra/query/exec/read/streamed_aggregate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <variant>

#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/exec/executor_rules.h"
#include "zelkra/query/exec/read/access_paths.h"
#include "zelkra/query/exec/sort_rows.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/expr/row_predicate.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::ExecError;
using LP = plan::LogicalPlan;
using Rows = std::vector<Row>;

// Each step is one level of recursion while a row is pushed up the chain; a longer chain
// streams its top steps and runs the rest in the executor.
constexpr size_t kMaxStreamedSteps = 64;

// The input a step streams from, or none when the node is not a step of a chain.
const LP* streamed_input(const LP& p) {
  if (const auto* c = p.as<LP::CrossProduct>()) return c->left.get();
  if (const auto* f = p.as<LP::Filter>()) return f->input.get();
  if (const auto* pr = p.as<LP::Project>()) return pr->distinct ? nullptr : pr->input.get();
  if (const auto* u = p.as<LP::Unwind>()) return u->input.get();
  return nullptr;
}

// Pushes the rows of the chain's lowest input up through the steps into the aggregation.
class ChainStream {
 public:
  ChainStream(const StreamedChain& chain, Rows& source, const Params& params,
              std::function<void(const Row&)> sink)
      : chain_(chain),
        source_(source),
        params_(params),
        sink_(std::move(sink)),
        cap_(installed_row_cap()),
        passed_(chain.steps.size(), 0),
        predicates_(chain.steps.size()),
        filled_(chain.steps.size()) {
    for (size_t i = 0; i < chain.steps.size(); ++i) {
      if (const auto* f = chain.steps[i]->as<LP::Filter>())
        predicates_[i].emplace(f->predicate, params);
    }
  }

  // `rights` holds the right rows of the cross products, bottom up.
  void run(std::vector<Rows>& rights) {
    size_t next_right = 0;
    for (const LP* step : chain_.steps) {
      right_of_.push_back(step->as<LP::CrossProduct>() != nullptr ? &rights[next_right++]
                                                                  : nullptr);
    }
    refuse_known_products();
    for (Row& row : source_) {
      push(0, row);
      row.clear();  // releases what only this row held
    }
    source_.clear();
  }

 private:
  // A cross product whose left count is known before streaming (only products and
  // projections below it) is held to the row cap before any row is built, as the executor
  // holds a product it materialises.
  void refuse_known_products() const {
    std::optional<uint64_t> known = source_.size();
    for (size_t i = 0; i < chain_.steps.size(); ++i) {
      const LP& step = *chain_.steps[i];
      if (right_of_[i] != nullptr) {
        if (!known) continue;
        check_cross_product(*known, right_of_[i]->size());
        known = core::saturating_mul(*known, static_cast<uint64_t>(right_of_[i]->size()));
      } else if (step.as<LP::Project>() == nullptr) {
        known.reset();
      }
    }
  }

  // Counts one more row that step `i` passes on and holds the count to the row cap.
  void pass(size_t i) {
    const uint64_t n = ++passed_[i];
    if (n % 1024 == 0) check_query_limits();
    if (cap_ && n > *cap_) throw ExecError::row_cap_exceeded(*cap_);
  }

  // Pushes `row` through step `i` and up. A filter passes the row itself on; a cross product
  // and an unwind fill one row per step, whose bindings the next right row or item overwrite,
  // so that the rows of a product of plain rows are not built one by one.
  void push(size_t i, const Row& row) {
    if (i == chain_.steps.size()) {
      sink_(row);
      return;
    }
    const LP& step = *chain_.steps[i];
    if (const Rows* right = right_of_[i]) {
      Row& combined = filled_[i];
      const Row* previous = nullptr;  // the right row whose bindings `combined` holds
      for (const Row& r : *right) {
        pass(i);
        if (previous == nullptr || !same_names(*previous, r)) combined = row;
        insert_bindings(combined, r);
        previous = &r;
        push(i + 1, combined);
      }
    } else if (step.as<LP::Filter>() != nullptr) {
      if (!predicates_[i]->holds(row)) return;
      pass(i);
      push(i + 1, row);
    } else if (const auto* p = step.as<LP::Project>()) {
      Row next = project_row(row, p->items, p->drop_input_bindings, params_);
      pass(i);
      push(i + 1, next);
    } else {
      unwind(i, *step.as<LP::Unwind>(), row);
    }
  }

  static bool same_names(const Row& a, const Row& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const auto& x, const auto& y) { return x.first == y.first; });
  }

  void unwind(size_t i, const LP::Unwind& u, const Row& row) {
    check_query_limits();
    RuntimeValue list = evaluate(u.list, row, params_);
    if (list.is_null()) return;
    auto* items = std::get_if<RuntimeValue::List>(&list.data());
    if (items == nullptr) {
      throw ExecError::runtime(
          fmt::format("UNWIND requires a list; got {}", RuntimeValue::type_name(list)));
    }
    Row& next = filled_[i];
    next = row;
    for (RuntimeValue& item : *items) {
      pass(i);
      next.insert_or_assign(u.alias, std::move(item));
      push(i + 1, next);
    }
  }

  const StreamedChain& chain_;
  Rows& source_;
  const Params& params_;
  const std::function<void(const Row&)> sink_;
  const std::optional<uint64_t> cap_;
  std::vector<uint64_t> passed_;                         // rows each step has passed on
  std::vector<const Rows*> right_of_;                    // per step: a cross product's right rows
  std::vector<std::optional<RowPredicate>> predicates_;  // per step: a filter's predicate
  std::vector<Row> filled_;  // per step: the row a cross product or an unwind fills
};

}  // namespace

std::optional<StreamedChain> streamed_chain(const LP::Aggregate& aggregate) {
  return streamed_chain(*aggregate.input);
}

std::optional<StreamedChain> streamed_chain(const LP& input) {
  std::vector<const LP*> steps;  // top down
  std::vector<const LP*> rights;
  size_t products_end = 0;  // the steps down to the lowest cross product
  const LP* at = &input;
  while (steps.size() < kMaxStreamedSteps) {
    const LP* below = streamed_input(*at);
    if (below == nullptr) break;
    steps.push_back(at);
    if (const auto* c = at->as<LP::CrossProduct>()) {
      rights.push_back(c->right.get());
      products_end = steps.size();
    }
    at = below;
  }
  // Below the lowest cross product the executor runs the steps itself, so that its left count
  // is known and the product is held to the row cap before any row is built. Without a product
  // the chain is worth streaming only when it unwinds.
  if (products_end > 0) {
    steps.resize(products_end);
    at = steps.back()->as<LP::CrossProduct>()->left.get();
  } else if (std::none_of(steps.begin(), steps.end(),
                          [](const LP* p) { return p->as<LP::Unwind>() != nullptr; })) {
    return std::nullopt;
  }
  StreamedChain chain;
  chain.inputs.push_back(at);
  chain.inputs.insert(chain.inputs.end(), rights.rbegin(), rights.rend());
  chain.steps.assign(steps.rbegin(), steps.rend());
  return chain;
}

namespace {

// Streams the chain's rows into `sink`, given the rows of the chain's inputs.
void stream_chain(const StreamedChain& chain, std::vector<Rows> inputs, const Params& params,
                  std::function<void(const Row&)> sink) {
  std::vector<Rows> rights(std::make_move_iterator(inputs.begin() + 1),
                           std::make_move_iterator(inputs.end()));
  ChainStream(chain, inputs.front(), params, std::move(sink)).run(rights);
}

}  // namespace

std::vector<Row> aggregate_streamed_chain(const StreamedChain& chain,
                                          std::vector<std::vector<Row>> inputs,
                                          const LP::Aggregate& aggregate, const Params& params) {
  return run_query_step([&] {
    RowAggregation aggregation(aggregate.group_keys, aggregate.aggregates, params);
    stream_chain(chain, std::move(inputs), params, [&](const Row& row) { aggregation.add(row); });
    return std::move(aggregation).finish();
  });
}

std::vector<Row> top_n_streamed_chain(const StreamedChain& chain,
                                      std::vector<std::vector<Row>> inputs,
                                      const std::vector<plan::SortKey>& keys, const Params& params,
                                      uint64_t n) {
  return run_query_step([&] {
    TopNRows top(keys, params, n);
    stream_chain(chain, std::move(inputs), params, [&](const Row& row) { top.offer(row); });
    return std::move(top).take();
  });
}

}  // namespace zelkra::query::exec
