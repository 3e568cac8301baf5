// JsonError: a refusal of the JSON reader. It holds the message and the position at which the
// reader stopped (line from 1, column in bytes from 1 within the line; column 0 means "before
// the first byte of the line", e.g. an empty document). Its text is
// "{message} at line {line} column {column}".
#pragma once

#include <cstddef>
#include <string>

#include "zelkra/core/errors/error.h"

namespace zelkra::core {

class JsonError : public Error {
 public:
  JsonError(std::string message, size_t line, size_t column);

  const std::string& message() const noexcept { return message_; }
  size_t line() const noexcept { return line_; }
  size_t column() const noexcept { return column_; }
  // Error("expected value", line: 1, column: 5)
  std::string debug() const override;

 private:
  std::string message_;
  size_t line_;
  size_t column_;
};

}  // namespace zelkra::core
