/*
 * Formats I/O errors from an errno value or a plain message, and renders them for debugging by
 * whether a code is present.
 */
#include "zelkra/core/errors/io_error.h"

#include <fmt/format.h>

#include <cstring>

#include "zelkra/core/errors/debug_text.h"

namespace zelkra::core {

IoError IoError::from_errno(int code, std::string_view context) {
  std::string text = fmt::format("{} (os error {})", std::strerror(code), code);
  if (!context.empty()) text = fmt::format("{}: {}", text, context);
  return IoError(code, std::move(text));
}

IoError IoError::from_errno_after(std::string_view step, int code) {
  return IoError(code, fmt::format("{}: {} (os error {})", step, std::strerror(code), code));
}

IoError IoError::other(std::string message) { return IoError(0, std::move(message)); }

std::string IoError::debug() const {
  // Code 0 stands for no errno, so only the text is shown; from_errno called with 0 would print
  // this way too.
  if (code_ == 0) return fmt::format("Custom {{ error: {} }}", debug_quote(text()));
  return fmt::format("Os {{ code: {}, message: {} }}", code_, debug_quote(text()));
}

}  // namespace zelkra::core
