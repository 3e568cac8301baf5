// ObjectStoreError: the failures of an object store back end (in-memory, local file, S3, GCS,
// Azure). Callers branch on the kind only: NotFound and AlreadyExists are what the manifest
// store and recovery rely on; Precondition is a refused conditional write or read.
//
//   # Kind              text
//   0 Generic           "{store} error: {source}"
//   1 NotFound          "object not found at {path}: {source}"
//   2 AlreadyExists     "object already exists at {path}: {source}"
//   3 Precondition      "precondition failed for {path}: {source}"
//   4 NotModified       "object not modified at {path}: {source}"
//   5 NotImplemented    "{store}: {source} is not available"
//   6 Unauthenticated   "{store} rejected the credentials for {path}: {source}"
//   7 PermissionDenied  "{store} denied access to {path}: {source}"
//
// The source is either a message or a wrapped error (an IoError, a RangeCacheError, ...);
// the wrapped error stays inspectable through source().
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

#include "zelkra/core/errors/error.h"

namespace zelkra::storage {

// The cause of an object-store failure: a message, or an error object kept for inspection.
struct ErrorSource {
  ErrorSource(std::string message) : text(std::move(message)) {}  // NOLINT: implicit by design
  ErrorSource(const char* message) : text(message) {}             // NOLINT
  template <std::derived_from<Error> E>
  ErrorSource(E error)  // NOLINT
      : text(error.what()), error(std::make_shared<E>(std::move(error))) {}
  ErrorSource(std::shared_ptr<const Error> wrapped)
      : text(wrapped->what()), error(std::move(wrapped)) {}  // NOLINT

  std::string text;
  std::shared_ptr<const Error> error;  // null for a plain message
};

class ObjectStoreError : public Error {
 public:
  enum class Kind : uint8_t {
    Generic,
    NotFound,
    AlreadyExists,
    Precondition,
    NotModified,
    NotImplemented,
    Unauthenticated,
    PermissionDenied,
  };

  static ObjectStoreError generic(std::string store, ErrorSource source);
  static ObjectStoreError not_found(std::string path, ErrorSource source);
  static ObjectStoreError already_exists(std::string path, ErrorSource source);
  static ObjectStoreError precondition(std::string path, ErrorSource source);
  static ObjectStoreError not_modified(std::string path, ErrorSource source);
  // `what` names the unavailable operation, e.g. "reading an object version".
  static ObjectStoreError not_implemented(std::string store, std::string what);
  static ObjectStoreError unauthenticated(std::string store, std::string path, ErrorSource source);
  static ObjectStoreError permission_denied(std::string store, std::string path,
                                            ErrorSource source);

  Kind kind() const noexcept { return kind_; }
  bool is_not_found() const noexcept { return kind_ == Kind::NotFound; }
  bool is_already_exists() const noexcept { return kind_ == Kind::AlreadyExists; }
  // The store name (Generic, NotImplemented, Unauthenticated, PermissionDenied), else empty.
  const std::string& store() const noexcept { return store_; }
  // The object path text (all kinds but Generic and NotImplemented), else empty.
  const std::string& path() const noexcept { return path_; }
  const std::string& source_text() const noexcept { return source_.text; }
  // The wrapped error, or null when the source is a plain message.
  const std::shared_ptr<const Error>& source() const noexcept { return source_.error; }

  std::string debug() const override;

 private:
  ObjectStoreError(Kind kind, std::string text, std::string store, std::string path,
                   ErrorSource source);

  Kind kind_;
  std::string store_;
  std::string path_;
  ErrorSource source_;
};

}  // namespace zelkra::storage
