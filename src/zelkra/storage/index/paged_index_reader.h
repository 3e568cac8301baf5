// PagedIndexReader: batched key lookups in one paged index object, reading as little of it as
// possible through a RangeSource (in practice a PinnedObjectRangeSource over the byte-range
// cache): the 64-byte header with one read, then one batched read per tree level holding
// every page that some wanted key needs, then one batched read of all external values found.
// Whatever the number of keys, a lookup costs 1 + levels + 1 reads; within a batched read,
// ranges that lie close together are fetched as one range. Every page and external
// value is checked against its CRC-32 before it is trusted; only version-2 objects are read.
//
// The descent is bounded: no child may name a page at or beyond the page count, and no
// descent may take more levels than a tree of the header's leaf count can have (nor more than
// its page count), so a damaged or crafted object whose child links form a cycle fails at
// once with an invariant error naming the object.
//
// With a PagedIndexPageCache in the target, the parsed header, every verified and decoded page
// and every verified whole external value are kept in a DecodedPageCache under the object's id,
// so that a repeated lookup in the same object reads, checks and decodes nothing it has seen
// before; what it has not seen is read exactly (RangeSource::read_exact_ranges), since the pages
// it keeps are the ones it needs, not the byte-range cache's larger pages around them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/index/paged_index_format.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::storage {

struct PagedIndexReadStats {
  uint64_t pages_read = 0;
  uint64_t leaf_entries_decoded = 0;
  uint64_t bytes_read = 0;            // header, pages and values returned by the source
  uint64_t external_value_bytes = 0;  // full lengths of the external values found (saturating)
  bool value_truncated = false;       // a value limit shortened at least one value
};

// What a visiting lookup learnt besides the entries it visited.
struct PagedIndexScan {
  uint64_t entry_count = 0;  // the header's
  PagedIndexReadStats stats;
};

// A found entry; both views last only for the visitor's call.
struct PagedIndexEntryView {
  std::string_view key;
  std::string_view value;
};

// Called once per lookup with the scan so far (header count, reads) and every found entry in
// ascending key order, each key once. It refers to the caller's callable, which must outlive
// the lookup (a lambda passed in the call does), so that a lookup allocates nothing for it.
class PagedIndexVisitor {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, PagedIndexVisitor> &&
           std::is_invocable_v<F&, const PagedIndexScan&, std::span<const PagedIndexEntryView>>)
      PagedIndexVisitor(F&& visit)
  noexcept  // NOLINT(google-explicit-constructor)
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(visit)))),
        call_([](void* callable, const PagedIndexScan& scan,
                 std::span<const PagedIndexEntryView> found) {
          (*static_cast<std::remove_reference_t<F>*>(callable))(scan, found);
        }) {}

  void operator()(const PagedIndexScan& scan, std::span<const PagedIndexEntryView> found) const {
    call_(callable_, scan, found);
  }

 private:
  void* callable_;
  void (*call_)(void*, const PagedIndexScan&, std::span<const PagedIndexEntryView>);
};

struct PagedIndexLookup {
  std::map<std::string, std::string> entries;  // found keys only, ascending
  uint64_t entry_count = 0;                    // the header's
  PagedIndexReadStats stats;
};

// Where the decoded parts of one object are kept: the cache and the object's id in it (bound to
// the object's path and generation pin, DecodedPageCache::bound_object_id).
struct PagedIndexPageCache {
  DecodedPageCache* pages = nullptr;
  uint64_t object = 0;
};

// Which index of which object a lookup reads.
struct PagedIndexTarget {
  std::string object;  // the object's path, named by the descent guard's errors
  uint64_t base_offset = 0;
  PagedIndexKind kind = PagedIndexKind::Unique;
  const PagedIndexPageCache* cache = nullptr;  // none: every lookup reads and decodes afresh
  // Whether external values read are offered to the cache (found ones are taken from it either
  // way): a reader that keeps what it decodes of them elsewhere need not keep their bytes too.
  bool keep_values = true;
};

class PagedIndexReader {
 public:
  // The parsed header of the target's index, from the target's cache when held there (else read
  // and offered to it). Throws StorageError: Invariant for every format fault and the range
  // source's own errors unchanged.
  static PagedIndexHeader header(RangeSource& source, const PagedIndexTarget& target);

  // Keys in any order, duplicates allowed. `max_value_bytes` reads only that many bytes of
  // each external value (no CRC check on a shortened value). Throws StorageError: Invariant
  // for every format fault, Cancelled / Timeout from `limits` (checked at the start, before
  // each level and before the value read), and the range source's own errors unchanged.
  static PagedIndexLookup lookup_many(RangeSource& source, std::span<const std::string> keys,
                                      const PagedIndexTarget& target,
                                      std::optional<uint64_t> max_value_bytes = std::nullopt,
                                      const QueryLimits* limits = nullptr);

  // The same lookup handing the found entries to `visit` instead of copying them into a map.
  // Every page and value is read and checked before the visit, so a lookup that throws has
  // visited nothing (unless `visit` itself threw).
  static PagedIndexScan visit_many(RangeSource& source, std::vector<std::string_view> keys,
                                   const PagedIndexTarget& target, const PagedIndexVisitor& visit,
                                   std::optional<uint64_t> max_value_bytes = std::nullopt,
                                   const QueryLimits* limits = nullptr);
};

}  // namespace zelkra::storage
