/*
 * Builds object-store failures and renders them in two forms: a sentence for the base Error, fixed
 * at construction, and a structured text that debug() composes on demand. The static factories are
 * the way in, since the constructor is private; each fills the store or path that its kind has and
 * leaves the rest empty. debug() then picks its fields by kind, so a factory and its case there
 * must agree.
 */
#include "zelkra/storage/object_store/object_store_error.h"

#include <fmt/format.h>

#include "zelkra/core/errors/debug_text.h"

namespace zelkra::storage {
namespace {

// Indexed by the numeric value of Kind, so the order here must follow the enum; a kind added
// without its name would make debug() print a wrong name or read past the end.
constexpr const char* kNames[] = {"Generic",         "NotFound",        "AlreadyExists",
                                  "Precondition",    "NotModified",     "NotImplemented",
                                  "Unauthenticated", "PermissionDenied"};

// A wrapped error prints its own debug form, unquoted, so nested errors stay structured; a plain
// message has no error object and is quoted instead.
std::string source_debug(const ErrorSource& source) {
  return source.error ? source.error->debug() : core::debug_quote(source.text);
}

}  // namespace

ObjectStoreError::ObjectStoreError(Kind kind, std::string text, std::string store, std::string path,
                                   ErrorSource source)
    : Error(std::move(text)),
      kind_(kind),
      store_(std::move(store)),
      path_(std::move(path)),
      source_(std::move(source)) {}

ObjectStoreError ObjectStoreError::generic(std::string store, ErrorSource source) {
  // Formatted before the return, because the moves there may empty store and source. With store s3
  // and source HTTP 500 the text is "s3 error: HTTP 500".
  std::string text = fmt::format("{} error: {}", store, source.text);
  return {Kind::Generic, std::move(text), std::move(store), {}, std::move(source)};
}

ObjectStoreError ObjectStoreError::not_found(std::string path, ErrorSource source) {
  std::string text = fmt::format("object not found at {}: {}", path, source.text);
  return {Kind::NotFound, std::move(text), {}, std::move(path), std::move(source)};
}

ObjectStoreError ObjectStoreError::already_exists(std::string path, ErrorSource source) {
  std::string text = fmt::format("object already exists at {}: {}", path, source.text);
  return {Kind::AlreadyExists, std::move(text), {}, std::move(path), std::move(source)};
}

ObjectStoreError ObjectStoreError::precondition(std::string path, ErrorSource source) {
  std::string text = fmt::format("precondition failed for {}: {}", path, source.text);
  return {Kind::Precondition, std::move(text), {}, std::move(path), std::move(source)};
}

ObjectStoreError ObjectStoreError::not_modified(std::string path, ErrorSource source) {
  std::string text = fmt::format("object not modified at {}: {}", path, source.text);
  return {Kind::NotModified, std::move(text), {}, std::move(path), std::move(source)};
}

ObjectStoreError ObjectStoreError::not_implemented(std::string store, std::string what) {
  std::string text = fmt::format("{}: {} is not available", store, what);
  // The operation name goes in as a plain message, so source() is null and debug() finds it in
  // source_.text.
  return {
      Kind::NotImplemented, std::move(text), std::move(store), {}, ErrorSource(std::move(what))};
}

ObjectStoreError ObjectStoreError::unauthenticated(std::string store, std::string path,
                                                   ErrorSource source) {
  std::string text =
      fmt::format("{} rejected the credentials for {}: {}", store, path, source.text);
  return {Kind::Unauthenticated, std::move(text), std::move(store), std::move(path),
          std::move(source)};
}

ObjectStoreError ObjectStoreError::permission_denied(std::string store, std::string path,
                                                     ErrorSource source) {
  std::string text = fmt::format("{} denied access to {}: {}", store, path, source.text);
  return {Kind::PermissionDenied, std::move(text), std::move(store), std::move(path),
          std::move(source)};
}

std::string ObjectStoreError::debug() const {
  const char* name = kNames[static_cast<size_t>(kind_)];
  auto q = [](std::string_view s) { return core::debug_quote(s); };
  switch (kind_) {
    case Kind::Generic:
      return fmt::format("{} {{ store: {}, source: {} }}", name, q(store_), source_debug(source_));
    case Kind::NotImplemented:
      return fmt::format("{} {{ store: {}, operation: {} }}", name, q(store_), q(source_.text));
    case Kind::Unauthenticated:
    case Kind::PermissionDenied:
      return fmt::format("{} {{ store: {}, path: {}, source: {} }}", name, q(store_), q(path_),
                         source_debug(source_));
    // Covers NotFound, AlreadyExists, Precondition and NotModified, whose factories set no store.
    default:
      return fmt::format("{} {{ path: {}, source: {} }}", name, q(path_), source_debug(source_));
  }
}

}  // namespace zelkra::storage
