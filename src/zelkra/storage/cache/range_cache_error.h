// RangeCacheError: the failures of the byte-range cache (its settings, keys, disk tier and lock
// file, and the authoritative fetches of pinned range reads). Readers never see it: it is turned
// into a StorageError by into_storage_error, which decides between a corruption report and a
// store failure.
//
//   # Kind                 text
//   0 Configuration        "invalid immutable range cache configuration: {}"
//   1 InvalidKey           "invalid immutable range key: {}"
//   2 ValueLengthMismatch  "range cache value length mismatch for {path} {start}..{end}:
//                           expected {expected}, found {actual}"
//   3 DirectoryBusy        "range cache directory {path} is already in use: {io error}"
//   4 Io                   "range cache I/O error: {io error}"
//   5 HybridCache          "{component} range cache error: {component error}"
//   6 ResponseValidation   "invalid authoritative range response: {}"
//   7 Fetch                "authoritative range fetch failed: {wrapped error's own text}"
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "zelkra/core/errors/error.h"
#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/exception_source.h"

namespace zelkra::storage {

class RangeCacheError : public Error {
 public:
  enum class Kind : uint8_t {
    Configuration,
    InvalidKey,
    ValueLengthMismatch,
    DirectoryBusy,
    Io,
    HybridCache,
    ResponseValidation,
    Fetch,
  };

  static RangeCacheError configuration(std::string message);
  static RangeCacheError invalid_key(std::string message);
  static RangeCacheError value_length_mismatch(std::string path, uint64_t start, uint64_t end,
                                               uint64_t expected, uint64_t actual);
  static RangeCacheError directory_busy(std::string path, core::IoError source);
  static RangeCacheError io(core::IoError source);
  // `component_error` is the hybrid cache's own error (a HybridCacheError).
  static RangeCacheError hybrid_cache(std::exception_ptr component_error);
  static RangeCacheError response_validation(std::string message);
  // Wraps the failure of an authoritative fetch (an ObjectStoreError, a RangeCacheError, ...).
  static RangeCacheError fetch(std::exception_ptr wrapped);

  Kind kind() const noexcept { return kind_; }
  // The payload text of Configuration, InvalidKey and ResponseValidation (without the prefix);
  // the path of ValueLengthMismatch and DirectoryBusy.
  const std::string& message() const noexcept { return message_; }
  uint64_t field(int i) const noexcept { return n_[i]; }  // start, end, expected, actual

  // The underlying error: the I/O error (DirectoryBusy, Io), the component's error
  // (HybridCache), the wrapped error (Fetch); null for the others.
  const std::exception_ptr& source() const noexcept { return source_; }
  template <class E>
  const E* source_as() const noexcept {
    return exception_as<E>(source_);
  }

  bool is_corruption() const noexcept;
  // A fault of the cache itself (a value of the wrong length, a busy or failing cache
  // directory, a failure of the disk tier): the caller goes on without the cache. Any other
  // failure (a bad setting or key, an external error of the hybrid cache, a failed fetch) is
  // the read's own and reaches the reader as into_storage_error.
  bool is_cache_fault() const noexcept;
  // Corruption: StorageError::Corrupted(location, this text). Otherwise
  // StorageError::ObjectStore(generic error of store "pinned-object-range" with this error as
  // its source).
  core::StorageError into_storage_error(const std::string& location) const;

  std::string debug() const override;

 private:
  RangeCacheError(Kind kind, std::string text, std::string message, std::exception_ptr source);

  Kind kind_;
  std::string message_;
  uint64_t n_[4] = {0, 0, 0, 0};
  std::exception_ptr source_;
};

}  // namespace zelkra::storage
