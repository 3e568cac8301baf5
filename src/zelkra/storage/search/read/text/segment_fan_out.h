// Per-segment work of one search run side by side on the I/O pool and the calling thread: at most
// 16 tasks in flight, results taken in task order. Every task runs under the query limits installed
// on the calling thread (checked before the task starts its work and visible to the reads inside
// it), so a deadline or a cancellation stops the segment reads on the pool threads too.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::storage::search_lsm_read {

inline constexpr size_t kSegmentTasksInFlight = 16;

// task(i) for every i in [0, count), results in index order. The first failure in index order
// is rethrown once every started task has finished (tasks use the caller's frame); tasks not
// yet started then do not run. When every task fits in flight at once, the calling thread runs
// the last one itself, under the limits installed on it, while the pool runs the others: a lone
// task (a never-seen term in one segment's unkept dictionary block, say) then costs no thread
// switch at all, where handing it over would overlap nothing and make the caller wait.
template <class T>
std::vector<T> fan_out_ordered(size_t count, const std::function<T(size_t)>& task) {
  // Nothing to run (every term found in a kept block, say): no queue is made.
  if (count == 0) return {};
  const QueryLimits* installed = installed_query_limits();
  const std::optional<QueryLimits> limits =
      installed ? std::optional<QueryLimits>(*installed) : std::nullopt;
  const bool caller_takes_last = count <= kSegmentTasksInFlight;
  const size_t pooled = caller_takes_last ? count - 1 : count;
  std::vector<T> results;
  results.reserve(count);
  std::deque<core::TaskFuture<T>> in_flight;
  size_t next = 0;
  std::exception_ptr failure;
  const auto start_more = [&] {
    while (!failure && next < pooled && in_flight.size() < kSegmentTasksInFlight) {
      const size_t i = next++;
      in_flight.push_back(core::io_pool().submit([&task, &limits, i]() -> T {
        std::optional<QueryLimitsScope> scope;
        if (limits) {
          scope.emplace(*limits);
          limits->check_cancel_and_deadline();
        }
        return task(i);
      }));
    }
  };
  start_more();
  std::optional<T> last;
  std::exception_ptr last_failure;
  if (caller_takes_last) {
    try {
      if (installed) installed->check_cancel_and_deadline();
      last.emplace(task(count - 1));
    } catch (...) {
      last_failure = std::current_exception();
    }
  }
  while (!in_flight.empty()) {
    try {
      T result = in_flight.front().get();
      if (!failure) results.push_back(std::move(result));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    in_flight.pop_front();
    start_more();
  }
  if (failure) std::rethrow_exception(failure);
  if (last_failure) std::rethrow_exception(last_failure);
  if (last) results.push_back(std::move(*last));
  return results;
}

}  // namespace zelkra::storage::search_lsm_read
