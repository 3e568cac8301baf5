/*
 * Holds the defaults a back end inherits when it has no faster way to write, and the checks that
 * back ends share when they evaluate reads themselves. The defaults return an empty answer, which
 * tells the caller to do the work by the ordinary route. The read helpers either return normally
 * or throw the ObjectStoreError that the caller of get is to see.
 */
#include "zelkra/storage/object_store/object_store.h"

#include <fmt/format.h>

#include "zelkra/core/errors/debug_text.h"

namespace zelkra::storage {

std::vector<std::shared_ptr<PreparedBody>> ObjectStore::prepare_bodies(
    std::span<const std::string_view>) {
  return {};
}

std::optional<PutResult> ObjectStore::create_from_spool(const ObjectPath&,
                                                        std::span<const std::string>,
                                                        std::span<const int>, uint64_t) {
  return std::nullopt;
}

std::string ObjectStore::get_range(const ObjectPath& key, uint64_t start, uint64_t end) {
  GetOptions options;
  options.range = ByteRange{start, end};
  return get(key, options).bytes;
}

void check_get_conditions(const ObjectMeta& meta, const GetOptions& options) {
  // An object without an ETag fails any if_match, since an empty optional never equals a set one;
  // for the same reason it never triggers if_none_match below. When both are given, if_match is
  // judged first.
  if (options.if_match && meta.etag != options.if_match) {
    throw ObjectStoreError::precondition(
        meta.location.text(),
        fmt::format("ETag {} does not match {}", meta.etag.value_or("(none)"), *options.if_match));
  }
  if (options.if_none_match && meta.etag == options.if_none_match) {
    throw ObjectStoreError::not_modified(meta.location.text(),
                                         fmt::format("ETag {} matches", *options.if_none_match));
  }
}

std::string cas_failed_message(const std::optional<std::string>& expected_etag,
                               const std::optional<std::string>& expected_version,
                               const std::optional<std::string>& found_etag,
                               const std::optional<std::string>& found_version) {
  const auto show = [](const std::optional<std::string>& value) {
    return value ? fmt::format("Some({})", core::debug_quote(*value)) : std::string("None");
  };
  return fmt::format("CAS failed: expected e_tag={} version={}, found e_tag={} version={}",
                     show(expected_etag), show(expected_version), show(found_etag),
                     show(found_version));
}

ByteRange resolve_get_range(std::string_view store, const ObjectPath& key,
                            const std::optional<ByteRange>& range, uint64_t size) {
  if (!range) return {0, size};
  const ByteRange r = *range;
  // For 100 bytes, 90..150 passes and is cut to 90..100, and 100..100 passes as an empty range.
  // 100..101 is refused because no byte starts there, and 101..101 because it lies beyond the end.
  if (r.start > r.end || (r.start < r.end && r.start >= size) ||
      (r.start == r.end && r.start > size)) {
    throw ObjectStoreError::generic(
        std::string(store), fmt::format("range {}..{} is not satisfiable for {} of {} bytes",
                                        r.start, r.end, key.text(), size));
  }
  // Only the end needs clamping: the checks above leave start at or below size, so the result
  // never runs backwards.
  return {r.start, std::min(r.end, size)};
}

}  // namespace zelkra::storage
