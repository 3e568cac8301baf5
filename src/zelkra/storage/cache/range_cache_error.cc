/*
 * Builds the range cache's errors and decides how each one is reported. A factory formats the full
 * text first, then stores the payload and any underlying exception separately, so that later code
 * can inspect them without parsing text. is_corruption and is_cache_fault classify by kind and,
 * for wrapping kinds, by the type of the stored source. into_storage_error relies on the first of
 * them to choose the error a reader gets.
 */
#include "zelkra/storage/cache/range_cache_error.h"

#include <fmt/format.h>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/storage/cache/hybrid_cache_error.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {
namespace {

// Indexed by the numeric value of Kind in debug(), so the order must match the enum and a new kind
// needs an entry at the same position.
constexpr const char* kNames[] = {"Configuration",      "InvalidKey", "ValueLengthMismatch",
                                  "DirectoryBusy",      "Io",         "HybridCache",
                                  "ResponseValidation", "Fetch"};

}  // namespace

RangeCacheError::RangeCacheError(Kind kind, std::string text, std::string message,
                                 std::exception_ptr source)
    : Error(std::move(text)),
      kind_(kind),
      message_(std::move(message)),
      source_(std::move(source)) {}

RangeCacheError RangeCacheError::configuration(std::string message) {
  // The text has to be formatted before the return statement moves message away; the other
  // factories keep the same order for their payloads and sources.
  std::string text = fmt::format("invalid immutable range cache configuration: {}", message);
  return {Kind::Configuration, std::move(text), std::move(message), nullptr};
}

RangeCacheError RangeCacheError::invalid_key(std::string message) {
  std::string text = fmt::format("invalid immutable range key: {}", message);
  return {Kind::InvalidKey, std::move(text), std::move(message), nullptr};
}

RangeCacheError RangeCacheError::value_length_mismatch(std::string path, uint64_t start,
                                                       uint64_t end, uint64_t expected,
                                                       uint64_t actual) {
  std::string text = fmt::format(
      "range cache value length mismatch for {} {}..{}: expected {}, "
      "found {}",
      path, start, end, expected, actual);
  // The path takes the message slot, where message() and debug() look for it. The four numbers are
  // filled in afterwards, in the order that field() documents; other kinds leave them at zero.
  RangeCacheError e{Kind::ValueLengthMismatch, std::move(text), std::move(path), nullptr};
  e.n_[0] = start;
  e.n_[1] = end;
  e.n_[2] = expected;
  e.n_[3] = actual;
  return e;
}

RangeCacheError RangeCacheError::directory_busy(std::string path, core::IoError source) {
  std::string text =
      fmt::format("range cache directory {} is already in use: {}", path, source.what());
  // The I/O error is stored under its own type, which lets source_as<core::IoError>() find it
  // again.
  return {Kind::DirectoryBusy, std::move(text), std::move(path),
          std::make_exception_ptr(std::move(source))};
}

RangeCacheError RangeCacheError::io(core::IoError source) {
  std::string text = fmt::format("range cache I/O error: {}", source.what());
  return {Kind::Io, std::move(text), {}, std::make_exception_ptr(std::move(source))};
}

RangeCacheError RangeCacheError::hybrid_cache(std::exception_ptr component_error) {
  std::string text =
      fmt::format("{} range cache error: {}", kHybridCacheName, exception_text(component_error));
  return {Kind::HybridCache, std::move(text), {}, std::move(component_error)};
}

RangeCacheError RangeCacheError::response_validation(std::string message) {
  std::string text = fmt::format("invalid authoritative range response: {}", message);
  return {Kind::ResponseValidation, std::move(text), std::move(message), nullptr};
}

RangeCacheError RangeCacheError::fetch(std::exception_ptr wrapped) {
  std::string text = fmt::format("authoritative range fetch failed: {}", exception_text(wrapped));
  return {Kind::Fetch, std::move(text), {}, std::move(wrapped)};
}

// Wrapping kinds are judged by what they wrap, recursively: a Fetch around a ResponseValidation is
// corruption, a Fetch around a Configuration is not.
bool RangeCacheError::is_corruption() const noexcept {
  switch (kind_) {
    case Kind::InvalidKey:
    case Kind::ValueLengthMismatch:
    case Kind::ResponseValidation:
      return true;
    case Kind::Configuration:
    case Kind::DirectoryBusy:
    case Kind::Io:
      return false;
    // The cause lies two levels down: the component's error first, then a RangeCacheError inside
    // it. If either is absent, as with a disk tier I/O failure, the result is false.
    case Kind::HybridCache: {
      const auto* component = source_as<HybridCacheError>();
      if (component == nullptr) return false;
      const auto* inner = component->source_as<RangeCacheError>();
      return inner != nullptr && inner->is_corruption();
    }
    case Kind::Fetch:
      if (const auto* inner = source_as<RangeCacheError>()) return inner->is_corruption();
      // A store failure says nothing about the data, so it is not corruption. Any source that is
      // neither of the two known types falls through and counts as corruption.
      if (source_as<ObjectStoreError>() != nullptr) return false;
      return true;
  }
  return false;
}

// Not the opposite of is_corruption: ValueLengthMismatch satisfies both, Configuration neither.
bool RangeCacheError::is_cache_fault() const noexcept {
  switch (kind_) {
    case Kind::ValueLengthMismatch:
    case Kind::DirectoryBusy:
    case Kind::Io:
      return true;
    case Kind::HybridCache: {
      const auto* component = source_as<HybridCacheError>();
      // An external error came from the fetch running through the hybrid cache, so bypassing the
      // cache would not cure it. A source of an unknown type is blamed on the cache.
      return component == nullptr || !component->is_external();
    }
    default:
      return false;
  }
}

core::StorageError RangeCacheError::into_storage_error(const std::string& location) const {
  // The corruption branch passes on only the text, while the other keeps this error as a source,
  // so its kind can still be examined.
  if (is_corruption()) return core::StorageError::corrupted(location, text());
  return core::StorageError::object_store(
      ObjectStoreError::generic("pinned-object-range", ErrorSource(*this)));
}

std::string RangeCacheError::debug() const {
  const char* name = kNames[static_cast<size_t>(kind_)];
  switch (kind_) {
    case Kind::Configuration:
    case Kind::InvalidKey:
    case Kind::ResponseValidation:
      return fmt::format("{}({})", name, core::debug_quote(message_));
    case Kind::ValueLengthMismatch:
      return fmt::format("{} {{ path: {}, start: {}, end: {}, expected: {}, actual: {} }}", name,
                         core::debug_quote(message_), n_[0], n_[1], n_[2], n_[3]);
    case Kind::DirectoryBusy:
      return fmt::format("{} {{ path: {}, source: {} }}", name, core::debug_quote(message_),
                         exception_debug(source_));
    case Kind::Io:
    case Kind::HybridCache:
    case Kind::Fetch:
      return fmt::format("{}({})", name, exception_debug(source_));
  }
  return name;
}

}  // namespace zelkra::storage
