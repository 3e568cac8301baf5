/*
 * Reads the postings of equality keys from a paged index, and picks the side-cars for a property
 * value. postings() copies them, cut at a limit, into a map, and lookup() adds a text check of the
 * found keys. visit() hands whole postings to a callback instead: given a page cache, it answers
 * from kept results first, sends the remaining keys through visit_by_descent and keeps what that
 * found or missed. collect_equality_sidecars works on descriptors alone and reads no index.
 */
#include "zelkra/storage/index/property/equality_index_reader.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/index/property/property_sidecar_selection.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

constexpr uint64_t kNodeIdBytes = 16;
// 2^60 ids of 16 bytes are 2^64 bytes, one more than a uint64_t holds, so from here on a limit in
// ids has no byte form.
constexpr uint64_t kWholePostingIds = uint64_t{1} << 60;

// What a descent found for one key of an index (its posting, or that the key is absent), kept
// in the page cache under the key's hash, so that a later visit of the key skips the descent.
// The page forms of paged_index_reader.cc are 0x10 to 0x30 or-ed with the kind.
constexpr uint8_t kFoundPostingForm = 0x40 | static_cast<uint8_t>(PagedIndexKind::Equality);

struct FoundPosting {
  // Kept in full because the cache key has only its hash: visit() compares it before using the
  // entry.
  std::string key;
  // False is an answer too, that the index lacks the key; a found key with an empty posting has
  // true and no ids.
  bool found = false;
  std::vector<core::NodeId> ids;
  uint64_t entry_count = 0;  // the index's, as its header gave it

  uint64_t weight() const {
    return sizeof(FoundPosting) + key.capacity() + ids.capacity() * sizeof(core::NodeId);
  }
};

DecodedPageKey found_posting_key(const PagedIndexPageCache& cache, std::string_view key) {
  return {cache.object, std::hash<std::string_view>{}(key), kFoundPostingForm};
}

// The postings of `keys` (ascending, as the descent visits them) through the descent alone.
uint64_t visit_by_descent(RangeSource& source, std::string object,
                          std::span<const std::string_view> keys,
                          std::optional<uint64_t> required_entries,
                          const EqualityPostingVisitor& visit, const PagedIndexPageCache* cache) {
  // The memcpy of a whole posting below relies on this: elements of 16 bytes with no padding
  // between them.
  static_assert(sizeof(core::NodeId) == kNodeIdBytes, "a posting is an array of NodeIds");
  const PagedIndexScan scan = PagedIndexReader::visit_many(
      source, std::vector<std::string_view>(keys.begin(), keys.end()),
      {std::move(object), 0, PagedIndexKind::Equality, cache},
      [&](const PagedIndexScan& header, std::span<const PagedIndexEntryView> found) {
        // The visitor stays uncalled, but the scan still returns its entry count, by which the
        // caller sees the mismatch.
        if (required_entries && header.entry_count != *required_entries) return;
        // All entries are checked before the second loop visits the first one; merging the loops
        // would hand over good postings ahead of a throw.
        for (const PagedIndexEntryView& entry : found) {
          if (entry.value.size() % kNodeIdBytes != 0) {
            throw StorageError::invariant("equality paged-index posting is not NodeId-aligned");
          }
          if (auto error = core::find_utf8_error(entry.key)) {
            throw StorageError::invariant("equality index key utf8: " + error->description());
          }
        }
        // One buffer serves all the entries, so the span given to the visitor is overwritten by
        // the next one.
        std::vector<core::NodeId> ids;
        for (const PagedIndexEntryView& entry : found) {
          ids.resize(entry.value.size() / kNodeIdBytes);
          // An empty vector may have a null data(), which memcpy must not be given even for zero
          // bytes.
          if (!ids.empty()) std::memcpy(ids.data(), entry.value.data(), entry.value.size());
          visit(entry.key, ids);
        }
      });
  return scan.entry_count;
}

}  // namespace

EqualityPostings EqualityIndexReader::postings(RangeSource& source, std::string object,
                                               std::span<const std::string> keys,
                                               std::optional<uint64_t> max_ids,
                                               const QueryLimits* limits,
                                               const PagedIndexPageCache* cache) {
  std::optional<uint64_t> max_bytes;
  // A limit of 2 ids becomes 32 bytes. At 2^60 the product would wrap to 0, so such a limit is
  // left unset.
  if (max_ids && *max_ids < kWholePostingIds) max_bytes = *max_ids * kNodeIdBytes;
  PagedIndexLookup lookup = PagedIndexReader::lookup_many(
      source, keys, {std::move(object), 0, PagedIndexKind::Equality, cache}, max_bytes, limits);
  EqualityPostings out;
  out.entry_count = lookup.entry_count;
  out.stats = lookup.stats;
  for (auto& [key, value] : lookup.entries) {
    if (value.size() % kNodeIdBytes != 0) {
      throw StorageError::invariant("equality paged-index posting is not NodeId-aligned");
    }
    std::vector<core::NodeId> ids(value.size() / kNodeIdBytes);
    for (size_t i = 0; i < ids.size(); ++i) {
      std::memcpy(ids[i].bytes.data(), value.data() + i * kNodeIdBytes, kNodeIdBytes);
    }
    // With entries in ascending key order the end hint makes each insert constant time; another
    // order would only be slower, not wrong.
    out.postings.emplace_hint(out.postings.end(), key, std::move(ids));
  }
  return out;
}

EqualityPostings EqualityIndexReader::lookup(RangeSource& source, std::string object,
                                             std::span<const std::string> keys,
                                             std::optional<uint64_t> max_ids,
                                             const QueryLimits* limits,
                                             const PagedIndexPageCache* cache) {
  EqualityPostings out = postings(source, std::move(object), keys, max_ids, limits, cache);
  // Only found keys are checked, so asking for a key that is not UTF-8 and not in the index does
  // not throw.
  for (const auto& [key, ids] : out.postings) {
    if (auto error = core::find_utf8_error(key)) {
      throw StorageError::invariant("equality index key utf8: " + error->description());
    }
  }
  return out;
}

uint64_t EqualityIndexReader::visit(RangeSource& source, std::string object,
                                    std::span<const std::string> keys,
                                    std::optional<uint64_t> required_entries,
                                    const EqualityPostingVisitor& visit,
                                    const PagedIndexPageCache* cache) {
  // These are views into `keys`, sorted and made unique: beta, alpha, beta becomes alpha, beta.
  // The descent wants them ascending, and a duplicate would be visited twice.
  std::vector<std::string_view> asked(keys.begin(), keys.end());
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  // An empty request takes this road even with a cache, because below only a kept posting or a
  // descent supplies the entry count to return.
  if (cache == nullptr || cache->pages == nullptr || asked.empty()) {
    return visit_by_descent(source, std::move(object), asked, required_entries, visit, cache);
  }
  // The keys a descent answered before, then one descent for the others; each found key is
  // visited once, in ascending order, as a descent alone visits them.
  std::vector<std::shared_ptr<const FoundPosting>> known(asked.size());
  std::vector<std::string_view> missing;
  std::optional<uint64_t> entry_count;  // one object's: every kept posting has the same
  for (size_t i = 0; i < asked.size(); ++i) {
    auto held = cache->pages->get_as<FoundPosting>(found_posting_key(*cache, asked[i]));
    // Another key with the same hash may sit under this cache key; it then counts as missing.
    if (held && held->key == asked[i]) {
      core::profile::record("EqualityIndexReader::visit.kept_posting", 0);
      entry_count = held->entry_count;
      // The shared pointer keeps the posting alive until its visit, even if the inserts below push
      // it out of the cache.
      known[i] = std::move(held);
    } else {
      missing.push_back(asked[i]);
    }
  }
  // One kept posting is enough to refuse a wrong count without reading the index.
  if (entry_count && required_entries && *entry_count != *required_entries) return *entry_count;
  // Keyed by copies: a visited key views into the descent's pages, which it may let go.
  std::map<std::string, std::vector<core::NodeId>, std::less<>> descended;
  if (!missing.empty()) {
    entry_count = visit_by_descent(
        source, std::move(object), missing, required_entries,
        [&](std::string_view key, std::span<const core::NodeId> ids) {
          descended.emplace(std::string(key), std::vector<core::NodeId>(ids.begin(), ids.end()));
        },
        cache);
    // Must come before the inserts: on a mismatch the descent visited nothing, so every missing
    // key would be kept as absent.
    if (required_entries && *entry_count != *required_entries) return *entry_count;
    // Walks the keys asked for rather than those found, so that absent keys are kept as well.
    for (const std::string_view key : missing) {
      auto kept = std::make_shared<FoundPosting>();
      kept->key = std::string(key);
      kept->entry_count = *entry_count;
      if (const auto it = descended.find(key); it != descended.end()) {
        kept->found = true;
        kept->ids = it->second;
      }
      // Taken ahead of the call, since the order in which arguments are evaluated is open and the
      // move may empty `kept` first.
      const uint64_t weight = kept->weight();
      cache->pages->insert(found_posting_key(*cache, key), std::move(kept), weight);
    }
  }
  // Walking `asked` merges kept and fresh postings back into ascending order; keys known to be
  // absent are passed over.
  for (size_t i = 0; i < asked.size(); ++i) {
    if (known[i]) {
      if (known[i]->found) visit(asked[i], known[i]->ids);
    } else if (const auto it = descended.find(asked[i]); it != descended.end()) {
      visit(asked[i], it->second);
    }
  }
  // Always set here: `asked` is not empty, so at least one key was kept or went through the
  // descent.
  return *entry_count;
}

std::optional<std::vector<EqualitySidecarChoice>> collect_equality_sidecars(
    std::span<const catalog::SstDescriptor> tables, std::span<const size_t> candidates,
    std::string_view property, const core::Value& value) {
  std::vector<EqualitySidecarChoice> chosen;
  chosen.reserve(candidates.size());
  for (const size_t position : candidates) {
    // A position outside the list gives the same answer as a table without a usable side-car.
    if (position >= tables.size()) return std::nullopt;
    const auto* descriptor = equality_sidecar_for_value(tables[position], property, value);
    if (descriptor == nullptr) return std::nullopt;
    chosen.push_back({position, descriptor});
  }
  // No candidates give an empty list, which is a usable answer and differs from nullopt.
  return chosen;
}

}  // namespace zelkra::storage
