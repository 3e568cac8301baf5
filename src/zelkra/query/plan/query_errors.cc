/*
 * Builds each error's full text once, in the constructor, and hands it to the Error base, so later
 * reads of the text format nothing. The parts are kept beside it for callers that need the
 * message, span or kind. An ExecError picks its text by visiting the variant it then stores.
 */
#include "zelkra/query/plan/query_errors.h"

#include <array>

namespace zelkra::query::plan {
namespace {

// Indexed by the value of LowerErrorKind, so the order here must follow the enum.
constexpr std::array<std::string_view, 5> kKindNames = {
    "BindingNotFound", "DoubleBinding", "UnsupportedFeature", "InvalidPattern", "InvalidUnion"};

std::string lower_text(std::string_view message, Span span, LowerErrorKind kind) {
  std::string out(lower_error_kind_name(kind));
  out += ": ";
  out += message;
  out += " at ";
  span.fmt(out);
  return out;
}

std::string eval_text(std::string_view message, Span span) {
  std::string out = "EvalError: ";
  out += message;
  out += " at ";
  span.fmt(out);
  return out;
}

// Visitor over ExecError::Variant; an alternative that no overload accepts stops the build at
// std::visit.
struct ExecText {
  std::string operator()(const EvalError& e) const { return e.text(); }
  std::string operator()(const core::StorageError& e) const { return "storage: " + e.text(); }
  std::string operator()(const ExecError::Runtime& e) const { return "runtime: " + e.message; }
  std::string operator()(const ExecError::ConstraintViolation& e) const {
    return "constraint violation: " + e.message;
  }
  std::string operator()(const ExecError::Timeout&) const {
    return "query exceeded the configured timeout";
  }
  std::string operator()(const ExecError::Cancelled&) const {
    return "query cancelled by administrator";
  }
  std::string operator()(const ExecError::RowCapExceeded& e) const {
    return "query exceeded the configured row cap of " + std::to_string(e.cap);
  }
  std::string operator()(const ExecError::Argument& e) const { return e.message; }
};

}  // namespace

std::string_view lower_error_kind_name(LowerErrorKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

// The base is initialised before the members, so the text is built while message still holds its
// characters; only then is it moved into message_.
LowerError::LowerError(std::string message, Span span, LowerErrorKind kind)
    : Error(lower_text(message, span, kind)),
      message_(std::move(message)),
      span_(span),
      kind_(kind) {}

EvalError::EvalError(std::string message, Span span, EvalErrorKind kind)
    : Error(eval_text(message, span)), message_(std::move(message)), span_(span), kind_(kind) {}

// As above, the visit reads error before the move empties it.
ExecError::ExecError(Variant error)
    : Error(std::visit(ExecText{}, error)), error_(std::move(error)) {}

}  // namespace zelkra::query::plan
