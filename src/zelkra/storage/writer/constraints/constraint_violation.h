// The error of a write that the writer session's checks refuse before staging it: a unique
// value held by another node, a unique value that one batch call gives to two ids, or a
// unique check that could not be decided ("storage: " and the failure's text). what() is the
// message alone; nothing of the refused write is staged.
#pragma once

#include <string>
#include <utility>

#include "zelkra/core/errors/error.h"

namespace zelkra::storage {

class ConstraintViolation : public Error {
 public:
  explicit ConstraintViolation(std::string message) : Error(std::move(message)) {}
};

}  // namespace zelkra::storage
