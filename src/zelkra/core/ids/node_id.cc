/*
 * Converts node identifiers to and from text through Uuid; a parse failure becomes a CoreError
 * that carries the parser's own message.
 */
#include "zelkra/core/ids/node_id.h"

#include "zelkra/core/errors/core_error.h"

namespace zelkra::core {

NodeId NodeId::parse_str(std::string_view text) {
  std::string error;
  const auto uuid = Uuid::parse(text, &error);
  if (!uuid) throw CoreError::invalid_id("NodeId: " + error);
  return from_uuid(*uuid);
}

std::string NodeId::to_string() const { return Uuid{bytes}.to_string(); }

std::string NodeId::debug() const { return "NodeId(" + to_string() + ")"; }

}  // namespace zelkra::core
