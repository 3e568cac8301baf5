// The checks of a running query against the limits installed for its thread
// (storage::QueryLimitsScope): cancellation, deadline and the row cap, each reported as an
// ExecError. With nothing installed, or limits without a flag, deadline or cap, every check
// passes.
//
// Where the checks sit: an operator checks the deadline and cancellation when it starts on a
// plan node, and long loops (UNWIND, range(), variable-length enumeration) every 1024 items;
// every operator's output count is held to the row cap, and a cross product is refused before
// it is built when the product of its input counts exceeds the cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "zelkra/query/parser/span.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::query::exec {

// The row cap in force, or none.
std::optional<uint64_t> installed_row_cap();

// ExecError::Cancelled when the installed flag is set, else ExecError::Timeout when the
// installed deadline has been reached (a deadline equal to now has passed).
void check_query_limits();

// ExecError::RowCapExceeded when a cap is in force and `count` exceeds it; a count equal to the
// cap passes.
void check_row_count(uint64_t count);

// The row-cap test of a cross product of `left` by `right` rows, the product saturating at
// 2^64 - 1; run before any row of the product is built.
void check_cross_product(uint64_t left, uint64_t right);

// Counts the items a loop produces and runs the limit checks before item 0, 1024, 2048, ...:
// check_query_limits, then the row cap against the items produced so far.
class LoopLimitCheck {
 public:
  // Call before producing each item.
  void before_item() {
    if (produced_ % 1024 == 0) check_now();
    ++produced_;
  }
  uint64_t produced() const { return produced_; }

 private:
  void check_now() const;
  uint64_t produced_ = 0;
};

// The same test inside expression evaluation: an EvalError "expression evaluation interrupted"
// of kind Cancelled or Timeout (which the executors turn into ExecError Cancelled/Timeout),
// located at `span`.
void check_evaluation_interrupted(parser::Span span);

// Polls check_evaluation_interrupted from the loops of one expression evaluation (reduce(),
// comprehensions, quantifiers, text building). Each step adds its weight, about the work it did
// (1 for a plain step, more for one that copied a long list or text); the limits are tested at
// the first step and then whenever another 1024 units have passed, so polling stays cheap and a
// loop whose steps grow long still stops promptly.
class EvaluationPoll {
 public:
  void step(parser::Span span, uint64_t weight = 1) {
    if (work_ >= next_check_) {
      check_evaluation_interrupted(span);
      next_check_ = work_ + kPollInterval;
    }
    work_ += weight;
  }

 private:
  static constexpr uint64_t kPollInterval = 1024;
  uint64_t work_ = 0;
  uint64_t next_check_ = 0;
};

// Installs a row cap over the limits already in force (their flag and deadline kept) for the
// scope's life; without a cap it changes nothing.
class RowCapScope {
 public:
  explicit RowCapScope(std::optional<uint64_t> cap);

 private:
  std::optional<storage::QueryLimitsScope> scope_;
};

// The limits one query call may ask for; an option not given falls back to its setting:
//   ZELKRA_QUERY_ROW_CAP     the row cap (default 10,000,000 rows)
//   ZELKRA_QUERY_TIMEOUT_MS  the time a query may run (default: no deadline)
// A set variable must be a positive decimal count (StorageError::Precondition otherwise).
struct QueryLimitOptions {
  std::optional<uint64_t> row_cap;
  std::optional<std::chrono::milliseconds> timeout;
};

inline constexpr uint64_t kDefaultQueryRowCap = 10'000'000;

// The limits of a query starting at `now`: the row cap and deadline from the options or the
// settings, and the cancellation flag of the limits already installed (a query inside another
// stays cancellable by its caller). When no timeout is given or set, an installed deadline is
// kept.
storage::QueryLimits query_limits_for_call(const QueryLimitOptions& options,
                                           std::chrono::steady_clock::time_point now);

}  // namespace zelkra::query::exec
