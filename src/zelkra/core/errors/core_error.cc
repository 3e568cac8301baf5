/*
 * Builds the text of a CoreError from a per-kind prefix and its message, and its debug form from
 * the kind name and the quoted message.
 */
#include "zelkra/core/errors/core_error.h"

#include <fmt/format.h>

#include "zelkra/core/errors/debug_text.h"

namespace zelkra::core {
namespace {

// Both tables are indexed by Kind, so their order must follow the enum.
constexpr const char* kCoreKindNames[] = {"Schema", "Type", "InvalidId", "Invariant"};
constexpr const char* kPrefixes[] = {
    "schema error: ", "type error: ", "invalid identifier: ", "invariant violation: "};

}  // namespace

CoreError::CoreError(Kind kind, std::string message)
    : Error(kPrefixes[static_cast<int>(kind)] + message),
      kind_(kind),
      message_(std::move(message)) {}

std::string CoreError::debug() const {
  return fmt::format("{}({})", kCoreKindNames[static_cast<int>(kind_)], debug_quote(message_));
}

}  // namespace zelkra::core
