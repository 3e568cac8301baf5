// CoreError: refusals of the core types (values, identifiers, names, schema rules).
//
//   # Kind       text
//   0 Schema     "schema error: {}"
//   1 Type       "type error: {}"
//   2 InvalidId  "invalid identifier: {}"
//   3 Invariant  "invariant violation: {}"
#pragma once

#include <string>

#include "zelkra/core/errors/error.h"

namespace zelkra::core {

class CoreError : public Error {
 public:
  enum class Kind { Schema, Type, InvalidId, Invariant };

  CoreError(Kind kind, std::string message);
  static CoreError schema(std::string message) { return {Kind::Schema, std::move(message)}; }
  static CoreError type(std::string message) { return {Kind::Type, std::move(message)}; }
  static CoreError invalid_id(std::string message) { return {Kind::InvalidId, std::move(message)}; }
  static CoreError invariant(std::string message) { return {Kind::Invariant, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The variant name, then the quoted message in parentheses: Type("x").
  std::string debug() const override;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace zelkra::core
