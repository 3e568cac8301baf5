/*
 * Turns the descriptor of a legacy full-text object into something a search can query. The cache
 * is asked first, under the object's path; on a miss the object is fetched and its first bytes
 * decide whether it is opened as a reader or read whole and decoded. A decoded body must fit the
 * search-segment budget, which is tested before the full read and again after decoding. New
 * sources are put in the cache when there is one, and errors that mean the object is absent become
 * an empty result.
 */
#include "zelkra/storage/search/text/table/legacy_source.h"

#include <arrow/buffer.h>

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/search_lsm_barrier.h"

namespace zelkra::storage::text_v3 {

using core::StorageError;

namespace {

constexpr uint64_t kKeyChargeBytes = 192;
constexpr const char* kIndexKind = "full-text";

// Compares before adding, so the sum cannot wrap to a small number that would slip under a budget.
uint64_t sum_saturating(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
// The test for zero also guards the division.
uint64_t product_saturating(uint64_t a, uint64_t b) {
  return a != 0 && b > kU64Max / a ? kU64Max : a * b;
}

// What an opened reader holds: its footer's dictionary directory and fixed fields.
uint64_t reader_charge(const std::variant<std::shared_ptr<const TextIndexBody>,
                                          std::shared_ptr<const TextV3Reader>>& source) {
  // The get throws if the variant holds a body, so this may be called only for a source that holds
  // a reader.
  const auto& reader = std::get<std::shared_ptr<const TextV3Reader>>(source);
  // A flat 256 bytes plus 96 and both boundary terms per entry: two entries with 5-byte terms come
  // to 256 + 2 x 106 = 468.
  uint64_t bytes = 256;
  for (const DirectoryEntry& e : reader->footer().dictionary) {
    bytes = sum_saturating(bytes, 96 + e.first_term.size() + e.last_term.size());
  }
  return bytes;
}

// The decoded size a version 2 body is charged: path + 192 + max(112, 6 x bytes, 512 x docs).
uint64_t body_charge(uint64_t path_length, uint64_t object_bytes, uint64_t documents) {
  return sum_saturating(sum_saturating(path_length, kKeyChargeBytes),
                        std::max({uint64_t{112}, product_saturating(6, object_bytes),
                                  product_saturating(512, documents)}));
}

std::optional<LegacyTextSource> open_source(const search::SearchObjectContext& context,
                                            StorageCaches* caches,
                                            const catalog::SstDescriptor& descriptor,
                                            const catalog::TextIndexStats& stats,
                                            const std::string& path) {
  const std::shared_ptr<PinnedObjectRangeSource> source =
      search::fetch_search_object(context, descriptor);
  if (!source) return std::nullopt;
  // The minimum keeps the read inside an object shorter than 8 bytes.
  const Bytes head = source->read_range(0, std::min<uint64_t>(8, source->size()));
  const std::string_view magic(reinterpret_cast<const char*>(head->data()), head->size());
  if (magic == kMagic) {
    // The reader goes on reading through the pinned source on demand, so no budget is tested on
    // this path.
    auto opened = std::make_shared<const LegacyTextSource>(LegacyTextSource{
        std::make_shared<const TextV3Reader>(TextV3Reader::open(source, source->size()))});
    if (caches != nullptr) {
      caches->insert_text_segment(path, opened, reader_charge(opened->source));
    }
    // The copy shares ownership of the reader with the cache entry, so it stays usable if that
    // entry is dropped.
    return *opened;
  }
  if (magic != kBodyMagic) return std::nullopt;
  if (caches != nullptr) {
    // Another search may have cached the body meanwhile.
    if (auto cached = caches->get_text_segment(path)) {
      return *std::static_pointer_cast<const LegacyTextSource>(cached);
    }
    const uint64_t budget = caches->budgets().search_segments;
    // Uses the size and document count from the descriptor, so an oversized body is refused before
    // it is read whole.
    const uint64_t estimate = body_charge(path.size(), descriptor.size_bytes, stats.doc_count);
    if (estimate > budget) {
      caches->count_text_refusal();
      // Too large is an error only while the object is still there; one that has gone counts as
      // not available.
      if (search::object_exists(*context.store, path, context.limits)) {
        throw StorageError::cache_capacity(kIndexKind, path, estimate, budget);
      }
      return std::nullopt;
    }
  }
  const Bytes whole = source->read_range(0, source->size());
  std::shared_ptr<const TextIndexBody> body;
  try {
    body = std::make_shared<const TextIndexBody>(TextIndexBody::decode(
        {reinterpret_cast<const char*>(whole->data()), static_cast<size_t>(whole->size())}));
  } catch (const StorageError&) {
    return std::nullopt;  // a body that does not decode is not available
  }
  if (caches != nullptr) {
    const uint64_t budget = caches->budgets().search_segments;
    // Checked again with the bytes read and the decoded document count, since the descriptor may
    // have declared fewer documents.
    const uint64_t charge = body_charge(path.size(), whole->size(), body->doc_count);
    if (charge > budget) {
      caches->count_text_refusal();
      throw StorageError::cache_capacity(kIndexKind, path, charge, budget);
    }
    // The charge passed on leaves out the path and the 192 bytes. For a 40-byte path, 1000 bytes
    // and 3 documents, the charge is 40 + 192 + 6000 = 6232 and 6000 is passed.
    caches->insert_text_segment(path,
                                std::make_shared<const LegacyTextSource>(LegacyTextSource{body}),
                                charge - sum_saturating(path.size(), kKeyChargeBytes));
  }
  return LegacyTextSource{body};
}

}  // namespace

std::optional<LegacyTextSource> open_legacy_text_source(const search::SearchObjectContext& context,
                                                        StorageCaches* caches,
                                                        const catalog::SstDescriptor& descriptor) {
  const std::string path = context.paths.join({descriptor.path}).text();
  if (caches != nullptr) {
    // Entries under a text index's path are the sources this function inserted.
    if (auto cached = caches->get_text_segment(path)) {
      return *std::static_pointer_cast<const LegacyTextSource>(cached);
    }
  }
  const auto* stats = std::get_if<catalog::TextIndexStats>(&descriptor.kind_specific.variant);
  if (stats == nullptr) return std::nullopt;
  // Stands outside the try block, so an error raised here reaches the caller without being tested
  // for absence.
  check_query_limits(context.limits);
  try {
    return open_source(context, caches, descriptor, *stats, path);
  } catch (const StorageError& e) {
    if (search::means_absent(e)) return std::nullopt;
    throw;
  }
}

}  // namespace zelkra::storage::text_v3
