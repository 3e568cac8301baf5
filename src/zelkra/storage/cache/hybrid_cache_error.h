// HybridCacheError: the failures of the hybrid memory/disk cache's get_or_fetch.
//
//   # Kind      text
//   0 External  "fetch failed: {the fetch's own error text}"   the caller's fetch threw; every
//                                                               waiter of that entry gets it
//   1 Io        "disk tier I/O error: {io error}"              reading the disk tier failed
//
// Only External carries an error raised outside the cache (is_external()).
#pragma once

#include <cstdint>
#include <exception>

#include "zelkra/core/errors/error.h"
#include "zelkra/core/errors/io_error.h"
#include "zelkra/storage/object_store/exception_source.h"

namespace zelkra::storage {

// The name the cache reports in its errors and statistics.
inline constexpr const char* kHybridCacheName = "HybridCache";

class HybridCacheError : public Error {
 public:
  enum class Kind : uint8_t { External, Io };

  static HybridCacheError external(std::exception_ptr fetch_error);
  static HybridCacheError io(core::IoError error);

  Kind kind() const noexcept { return kind_; }
  bool is_external() const noexcept { return kind_ == Kind::External; }
  // The fetch's error (External) or the I/O error (Io).
  const std::exception_ptr& source() const noexcept { return source_; }
  template <class E>
  const E* source_as() const noexcept {
    return exception_as<E>(source_);
  }

  std::string debug() const override;

 private:
  HybridCacheError(Kind kind, std::string text, std::exception_ptr source)
      : Error(std::move(text)), kind_(kind), source_(std::move(source)) {}

  Kind kind_;
  std::exception_ptr source_;
};

}  // namespace zelkra::storage
