// The errors of planning and running a query, with their texts:
//
//   LowerError    "{kind}: {message} at {span}"     BindingNotFound: unknown variable `x` at [7..8)
//   EvalError     "EvalError: {message} at {span}"
//   ExecError     Eval: the EvalError text; Storage: "storage: " + the StorageError text;
//                 Runtime: "runtime: {}"; ConstraintViolation: "constraint violation: {}";
//                 Timeout: "query exceeded the configured timeout";
//                 Cancelled: "query cancelled by administrator";
//                 RowCapExceeded: "query exceeded the configured row cap of {}";
//                 Argument: the message alone
//
// Messages go in as they are (no quoting, escaping or trimming); numbers are plain decimal; no
// text ends in a newline. The Cypher driver adds its own prefix ("Cypher lower error: ",
// "Cypher execution error: ", and for Argument "Cypher procedure error: ").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zelkra/core/errors/error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::plan {

using parser::Span;

enum class LowerErrorKind : uint8_t {
  BindingNotFound,
  DoubleBinding,
  UnsupportedFeature,
  InvalidPattern,
  InvalidUnion,
};

// "BindingNotFound", "DoubleBinding", ...
std::string_view lower_error_kind_name(LowerErrorKind kind);

// A semantic error found while lowering a parsed query into a plan; lowering stops at the first.
class LowerError : public Error {
 public:
  LowerError(std::string message, Span span, LowerErrorKind kind);
  const std::string& message() const noexcept { return message_; }
  Span span() const noexcept { return span_; }
  LowerErrorKind kind() const noexcept { return kind_; }
  // Appends the text to `out`.
  void fmt(std::string& out) const { out += text(); }

 private:
  std::string message_;
  Span span_;
  LowerErrorKind kind_;
};

// General: every evaluation error unless stated otherwise; Unsupported: an unknown function
// (and the argument errors of procedures); Timeout and Cancelled: an evaluation that checks the
// query's limits saw them run out.
enum class EvalErrorKind : uint8_t { General, Unsupported, Timeout, Cancelled };

// An expression that failed to evaluate, with the span of that expression.
class EvalError : public Error {
 public:
  EvalError(std::string message, Span span, EvalErrorKind kind = EvalErrorKind::General);
  const std::string& message() const noexcept { return message_; }
  Span span() const noexcept { return span_; }
  EvalErrorKind kind() const noexcept { return kind_; }
  void fmt(std::string& out) const { out += text(); }

 private:
  std::string message_;
  Span span_;
  EvalErrorKind kind_;
};

// Any failure while a plan runs.
class ExecError : public Error {
 public:
  struct Runtime {
    std::string message;
  };
  struct ConstraintViolation {
    std::string message;
  };
  struct Timeout {};
  struct Cancelled {};
  struct RowCapExceeded {
    uint64_t cap = 0;
  };
  // A call the caller got wrong, refused before it ran: a procedure's bad option, unknown name
  // or missing YIELD column. It has no source position; the message names what was refused and
  // what is accepted. The caller sees it as a bad argument (ValueError), not a failed run.
  struct Argument {
    std::string message;
  };
  // In declaration order: Eval, Storage, Runtime, ConstraintViolation, Timeout, Cancelled,
  // RowCapExceeded, Argument.
  using Variant = std::variant<EvalError, core::StorageError, Runtime, ConstraintViolation, Timeout,
                               Cancelled, RowCapExceeded, Argument>;

  explicit ExecError(Variant error);
  static ExecError runtime(std::string message) { return ExecError(Runtime{std::move(message)}); }
  static ExecError constraint_violation(std::string message) {
    return ExecError(ConstraintViolation{std::move(message)});
  }
  static ExecError timeout() { return ExecError(Timeout{}); }
  static ExecError cancelled() { return ExecError(Cancelled{}); }
  static ExecError row_cap_exceeded(uint64_t cap) { return ExecError(RowCapExceeded{cap}); }
  static ExecError argument(std::string message) { return ExecError(Argument{std::move(message)}); }
  bool is_argument() const noexcept { return std::holds_alternative<Argument>(error_); }

  const Variant& error() const noexcept { return error_; }
  void fmt(std::string& out) const { out += text(); }

 private:
  Variant error_;
};

}  // namespace zelkra::query::plan
