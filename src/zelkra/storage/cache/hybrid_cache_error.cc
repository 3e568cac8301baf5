/*
 * Builds the two kinds of cache error, each with a text made from the underlying failure and that
 * failure kept as an exception_ptr for source_as() and debug().
 */
#include "zelkra/storage/cache/hybrid_cache_error.h"

#include <fmt/format.h>

namespace zelkra::storage {

HybridCacheError HybridCacheError::external(std::exception_ptr fetch_error) {
  std::string text = fmt::format("fetch failed: {}", exception_text(fetch_error));
  return {Kind::External, std::move(text), std::move(fetch_error)};
}

HybridCacheError HybridCacheError::io(core::IoError error) {
  // Formatted before the return, which moves from error.
  std::string text = fmt::format("disk tier I/O error: {}", error.what());
  return {Kind::Io, std::move(text), std::make_exception_ptr(std::move(error))};
}

std::string HybridCacheError::debug() const {
  return fmt::format("{}({})", kind_ == Kind::External ? "External" : "Io",
                     exception_debug(source_));
}

}  // namespace zelkra::storage
