/*
 * Builds the two texts of a JSON refusal.
 */
#include "zelkra/core/json/json_error.h"

#include <fmt/format.h>

#include "zelkra/core/errors/debug_text.h"

namespace zelkra::core {

// The base is initialised before the members, so message is formatted before it is moved into
// message_.
JsonError::JsonError(std::string message, size_t line, size_t column)
    : Error(fmt::format("{} at line {} column {}", message, line, column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message_), line_, column_);
}

}  // namespace zelkra::core
