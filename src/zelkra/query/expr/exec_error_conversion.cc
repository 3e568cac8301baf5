/*
 * Turns evaluation and storage failures into ExecError, so that a timeout looks the same to
 * callers wherever it arose.
 */
#include "zelkra/query/expr/exec_error_conversion.h"

namespace zelkra::query::exec {

using plan::EvalErrorKind;
using plan::ExecError;

ExecError into_query_error(const plan::EvalError& error) {
  switch (error.kind()) {
    case EvalErrorKind::Timeout:
      return ExecError::timeout();
    case EvalErrorKind::Cancelled:
      return ExecError::cancelled();
    case EvalErrorKind::General:
    case EvalErrorKind::Unsupported:
      // With no default label, a compiler can warn about a kind added later; both kinds go on to
      // the wrapping return.
      break;
  }
  return ExecError(error);
}

ExecError exec_error_from_storage(const core::StorageError& error) {
  if (error.kind() == core::StorageError::Kind::Timeout) return ExecError::timeout();
  return ExecError(error);
}

ExecError out_of_memory_error() { return ExecError::runtime("query ran out of memory"); }

}  // namespace zelkra::query::exec
