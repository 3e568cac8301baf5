// An operating-system I/O failure, wrapped by StorageError::Io. Its text is the platform's
// own: the strerror text followed by " (os error N)", or a context text when no errno exists.
#pragma once

#include <string>

#include "zelkra/core/errors/error.h"

namespace zelkra::core {

class IoError : public Error {
 public:
  // From an errno value; `context` (a path or operation) is appended after ": " when given.
  static IoError from_errno(int code, std::string_view context = {});
  // From an errno value, after the step that failed: "{step}: {strerror} (os error N)".
  static IoError from_errno_after(std::string_view step, int code);
  // A failure without an errno (short read, unexpected end of file).
  static IoError other(std::string message);

  int code() const noexcept { return code_; }
  std::string debug() const override;

 private:
  IoError(int code, std::string text) : Error(std::move(text)), code_(code) {}
  int code_;
};

}  // namespace zelkra::core
