// The conversions of failures into the one error of query execution, ExecError:
//   EvalError  kind Timeout -> ExecError::Timeout, kind Cancelled -> ExecError::Cancelled,
//              General and Unsupported -> ExecError::Eval holding it unchanged
//   StorageError::Timeout -> ExecError::Timeout; every other StorageError (Cancelled
//              included) -> ExecError::Storage holding it
//   running out of memory -> ExecError::Runtime "query ran out of memory"
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {

plan::ExecError into_query_error(const plan::EvalError& error);
plan::ExecError exec_error_from_storage(const core::StorageError& error);
plan::ExecError out_of_memory_error();

// Runs one step of a query and rethrows its failures as ExecError. A query that asks for more
// memory than there is fails alone instead of taking the process (and Python) down; whatever
// it built is released as the exception unwinds.
template <typename F>
decltype(auto) run_query_step(F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (const plan::EvalError& e) {
    throw into_query_error(e);
  } catch (const core::StorageError& e) {
    throw exec_error_from_storage(e);
  } catch (const std::bad_alloc&) {
    throw out_of_memory_error();
  } catch (const std::length_error&) {
    // A container asked for more elements than it can address: the same shortage.
    throw out_of_memory_error();
  }
}

}  // namespace zelkra::query::exec
