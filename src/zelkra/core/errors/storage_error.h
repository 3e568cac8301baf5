// StorageError: the single error type of the storage engine. It wraps the failures of the
// platform components it calls (object store, object path parser, JSON, I/O) and of the core
// types, and carries the engine's own failure kinds with fixed texts.
//
//   #  Kind                          fields
//   0  ObjectStore                   wrapped object-store error
//   1  Path                          wrapped object path error
//   2  Json                          wrapped JSON error
//   3  Io                            wrapped I/O error
//   4  ManifestCommitCas             expected, found
//   5  PointerResolveStale           -
//   6  Precondition                  message
//   7  Timeout                       -
//   8  Cancelled                     -
//   9  CacheCapacity                 index_kind (static), path, required_bytes, capacity_bytes
//   10 QueryWorkspaceExceeded        operation (static), required_bytes, capacity_bytes
//   11 SearchResultLimitExceeded     index_kind (static), estimated_bytes, limit_bytes
//   12 SearchDocumentLimitExceeded   operation (static), document_bytes, limit_bytes
//   13 ManifestNotFound              version
//   14 Fenced                        mine, current
//   15 OrphanManifestBody            version
//   16 Corrupted                     path, detail
//   17 Invariant                     message
//   18 Core                          wrapped CoreError
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zelkra/core/errors/core_error.h"
#include "zelkra/core/errors/error.h"

namespace zelkra::core {

class StorageError : public Error {
 public:
  enum class Kind : uint8_t {
    ObjectStore,
    Path,
    Json,
    Io,
    ManifestCommitCas,
    PointerResolveStale,
    Precondition,
    Timeout,
    Cancelled,
    CacheCapacity,
    QueryWorkspaceExceeded,
    SearchResultLimitExceeded,
    SearchDocumentLimitExceeded,
    ManifestNotFound,
    Fenced,
    OrphanManifestBody,
    Corrupted,
    Invariant,
    Core,
  };

  // Wrapping variants (0-3, 18): the wrapped error is the cause and its text follows the prefix.
  template <class E>
  static StorageError object_store(E error) {
    return wrap(Kind::ObjectStore, std::move(error));
  }
  template <class E>
  static StorageError path(E error) {
    return wrap(Kind::Path, std::move(error));
  }
  template <class E>
  static StorageError json(E error) {
    return wrap(Kind::Json, std::move(error));
  }
  template <class E>
  static StorageError io(E error) {
    return wrap(Kind::Io, std::move(error));
  }
  static StorageError core(CoreError error) { return wrap(Kind::Core, std::move(error)); }

  static StorageError manifest_commit_cas(uint64_t expected, uint64_t found);
  static StorageError pointer_resolve_stale();
  static StorageError precondition(std::string message);
  static StorageError timeout();
  static StorageError cancelled();
  static StorageError cache_capacity(const char* index_kind, std::string path,
                                     uint64_t required_bytes, uint64_t capacity_bytes);
  static StorageError query_workspace_exceeded(const char* operation, uint64_t required_bytes,
                                               uint64_t capacity_bytes);
  static StorageError search_result_limit_exceeded(const char* index_kind, uint64_t estimated_bytes,
                                                   uint64_t limit_bytes);
  static StorageError search_document_limit_exceeded(const char* operation, uint64_t document_bytes,
                                                     uint64_t limit_bytes);
  static StorageError manifest_not_found(uint64_t version);
  static StorageError fenced(uint64_t mine, uint64_t current);
  static StorageError orphan_manifest_body(uint64_t version);
  static StorageError corrupted(std::string path, std::string detail);
  static StorageError invariant(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The wrapped error of variants 0-3 and 18; null for all others.
  const std::shared_ptr<const Error>& cause() const noexcept { return cause_; }
  template <class E>
  const E* cause_as() const noexcept {
    return dynamic_cast<const E*>(cause_.get());
  }

  // Field accessors; each is meaningful only for the variants that carry it.
  const std::string& message() const noexcept { return s1_; }        // Precondition, Invariant
  const std::string& artefact_path() const noexcept { return s1_; }  // Corrupted, CacheCapacity
  const std::string& detail() const noexcept { return s2_; }         // Corrupted
  const char* static_text() const noexcept { return static_text_; }
  uint64_t field(int i) const noexcept { return n_[i]; }

  std::string debug() const override;

 private:
  struct Fields {
    std::string s1, s2;
    const char* static_text = nullptr;
    uint64_t n[3] = {0, 0, 0};
  };
  StorageError(Kind kind, std::string text, Fields fields, std::shared_ptr<const Error> cause);

  template <class E>
  static StorageError wrap(Kind kind, E error) {
    return wrap_shared(kind, std::make_shared<E>(std::move(error)));
  }
  static StorageError wrap_shared(Kind kind, std::shared_ptr<const Error> cause);

  Kind kind_;
  std::string s1_, s2_;
  const char* static_text_ = nullptr;
  uint64_t n_[3] = {0, 0, 0};
  std::shared_ptr<const Error> cause_;
};

// Passes a present value through; an absent one raises StorageError::Invariant(message).
template <class T>
T value_or_invariant(std::optional<T> value, const char* message) {
  if (!value) throw StorageError::invariant(message);
  return std::move(*value);
}

// Passes a present value through; an absent one raises StorageError::Corrupted(path, detail).
template <class T>
T value_or_corrupted(std::optional<T> value, std::string_view path, const char* detail) {
  if (!value) throw StorageError::corrupted(std::string(path), detail);
  return std::move(*value);
}

// Checked unsigned addition for stored offsets and counts: nullopt on overflow.
inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<uint64_t> checked_sub(uint64_t a, uint64_t b) {
  if (b > a) return std::nullopt;
  return a - b;
}

}  // namespace zelkra::core
