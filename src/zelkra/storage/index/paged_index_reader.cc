#include "zelkra/storage/index/paged_index_reader.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <string_view>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/index_bytes.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

using index_bytes::fail;

std::string_view view(const Bytes& buffer) {
  if (!buffer) return {};
  return {reinterpret_cast<const char*>(buffer->data()), static_cast<size_t>(buffer->size())};
}

// Ranges closer than this are read as one range, within runs of at most kMaxRunBytes: a
// batch of thousands of keys then costs a few large reads rather than thousands of small ones,
// still in one batched read.
constexpr uint64_t kCoalesceGapBytes = 32768;
constexpr uint64_t kMaxRunBytes = 1 << 20;

// One batched read of `ranges` (any order) as coalesced runs. Returns one view per range into
// the buffers appended to `keep`; a view is cut short where the source returned too little.
// `what` names what is read in the count check ("pages", "values").
// With `exact`, the runs are read with read_exact_ranges.
std::vector<std::string_view> read_coalesced(RangeSource& source,
                                             const std::vector<ByteRange>& ranges,
                                             std::vector<Bytes>& keep, const char* what,
                                             uint64_t& bytes_read, bool exact = false) {
  std::vector<size_t> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  std::vector<ByteRange> runs;
  std::vector<size_t> run_of(ranges.size());
  for (const size_t i : order) {
    const ByteRange& r = ranges[i];
    if (!runs.empty() && r.start >= runs.back().start &&
        r.start <= runs.back().end + kCoalesceGapBytes &&
        std::max(r.end, runs.back().end) - runs.back().start <= kMaxRunBytes) {
      runs.back().end = std::max(runs.back().end, r.end);
    } else {
      runs.push_back(r);
    }
    run_of[i] = runs.size() - 1;
  }
  std::vector<Bytes> buffers = exact ? source.read_exact_ranges(runs) : source.read_ranges(runs);
  if (buffers.size() != runs.size()) {
    fail(fmt::format("paged range source returned {} {} for {} ranges", buffers.size(), what,
                     runs.size()));
  }
  std::vector<std::string_view> views(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::string_view run = view(buffers[run_of[i]]);
    const uint64_t from = ranges[i].start - runs[run_of[i]].start;
    views[i] = from >= run.size() ? std::string_view{} : run.substr(from, ranges[i].size());
  }
  for (const auto& buffer : buffers) bytes_read += view(buffer).size();
  keep.insert(keep.end(), buffers.begin(), buffers.end());
  return views;
}

// Every writer packs at least two entries into each internal page but the last of its level,
// so a tree over n leaves has at most 1 + ceil(log2 n) levels, and never more than its pages.
uint64_t max_descent_levels(const PagedIndexHeader& header) {
  const uint64_t by_fanout = 1 + std::bit_width(uint64_t{header.leaf_count} - 1);
  return std::min<uint64_t>(header.page_count, by_fanout);
}

// A key found in a leaf: its inline value, or where its external value lies.
struct Found {
  std::string_view key;
  std::string_view inline_value;
  bool external = false;
  uint64_t value_offset = 0;
  uint32_t value_length = 0;
  std::optional<uint32_t> value_crc;
};

using LevelGroup = std::map<uint32_t, std::vector<std::string_view>>;

bool entry_key_less(const PagedIndexLeafEntry& entry, std::string_view key) {
  return paged_key_less(entry.key, key);
}

// Forms of the cached parts of an object, each or-ed with the index kind, since the decoding
// depends on it: the parsed header (at the base offset), decoded pages and whole external
// values (at their byte offsets).
constexpr uint8_t kHeaderForm = 0x10;
constexpr uint8_t kPageForm = 0x20;
constexpr uint8_t kValueForm = 0x30;

uint8_t cache_form(uint8_t form, PagedIndexKind kind) {
  return static_cast<uint8_t>(form | static_cast<uint8_t>(kind));
}

// A verified and decoded page. Its entries view into the fetched buffer, or into `owned` when
// the page is kept in a cache.
struct DecodedIndexPage {
  std::string owned;
  uint8_t type = 0;
  std::vector<PagedIndexLeafEntry> leaf;
  std::vector<PagedIndexInternalEntry> internal;
  // Whether the separators of an internal page ascend (as a sound writer leaves them), so that
  // a key's child can be found by bisection.
  bool ascending = false;

  uint64_t weight() const {
    return sizeof(DecodedIndexPage) + owned.capacity() + leaf.capacity() * sizeof(leaf[0]) +
           internal.capacity() * sizeof(internal[0]);
  }
};

class Descent {
 public:
  Descent(RangeSource& source, const PagedIndexTarget& target, const PagedIndexHeader& header,
          PagedIndexReadStats& stats)
      : source_(source), target_(target), header_(header), stats_(stats), cache_(target.cache) {}

  // Resolves every key down to its leaf; returns the found keys (ascending page, then key).
  std::vector<Found> run(std::vector<std::string_view> keys, const QueryLimits* limits) {
    LevelGroup level{{header_.root_page, std::move(keys)}};
    const uint64_t max_levels = max_descent_levels(header_);
    for (uint64_t depth = 1; !level.empty(); ++depth) {
      if (depth > max_levels) {
        fail(fmt::format("paged-index descent of {} does not reach the leaves within {} levels",
                         target_.object, max_levels));
      }
      check_query_limits(limits);
      level = read_level(level);
    }
    return std::move(found_);
  }

 private:
  DecodedPageKey page_key(const ByteRange& range) const {
    return {cache_->object, range.start, cache_form(kPageForm, target_.kind)};
  }

  // The level's pages in the order of `level`: from the cache where held, the others fetched
  // in one batched read, then verified, decoded and offered to the cache.
  std::vector<std::shared_ptr<const DecodedIndexPage>> level_pages(const LevelGroup& level) {
    std::vector<std::shared_ptr<const DecodedIndexPage>> pages(level.size());
    std::vector<ByteRange> ranges;
    std::vector<size_t> missing;
    std::vector<uint32_t> missing_ids;
    size_t i = 0;
    for (const auto& [page, keys] : level) {
      const ByteRange range = PagedIndexHeader::page_range(target_.base_offset, page);
      if (cache_ != nullptr) pages[i] = cache_->pages->get_as<DecodedIndexPage>(page_key(range));
      if (!pages[i]) {
        ranges.push_back(range);
        missing.push_back(i);
        missing_ids.push_back(page);
      }
      ++i;
    }
    if (ranges.empty()) return pages;
    const std::vector<std::string_view> read =
        read_coalesced(source_, ranges, kept_pages_, "pages", stats_.bytes_read, cache_ != nullptr);
    stats_.pages_read += read.size();
    for (size_t j = 0; j < read.size(); ++j) {
      auto page = decode(read[j], missing_ids[j]);
      if (cache_ != nullptr) cache_->pages->insert(page_key(ranges[j]), page, page->weight());
      pages[missing[j]] = std::move(page);
    }
    return pages;
  }

  std::shared_ptr<DecodedIndexPage> decode(std::string_view bytes, uint32_t page_id) {
    if (bytes.size() != kPagedIndexPageSize) {
      fail(fmt::format("short paged-index page {}", page_id));
    }
    auto page = std::make_shared<DecodedIndexPage>();
    if (cache_ != nullptr) {
      page->owned.assign(bytes);
      bytes = page->owned;
    }
    page->type = static_cast<uint8_t>(bytes[0]);
    if (page->type == kPagedIndexInternalPage) {
      PagedIndexPage::verify_checksum(bytes, header_.version2);
      page->internal = PagedIndexPage::decode_internal(bytes);
      if (page->internal.empty()) fail("empty paged-index internal page");
      page->ascending =
          std::is_sorted(page->internal.begin(), page->internal.end(),
                         [](const PagedIndexInternalEntry& a, const PagedIndexInternalEntry& b) {
                           return paged_key_less(a.key, b.key);
                         });
    } else if (page->type == kPagedIndexLeafPage) {
      PagedIndexPage::verify_checksum(bytes, header_.version2);
      page->leaf = PagedIndexPage::decode_leaf(bytes, target_.kind, header_.version2);
      stats_.leaf_entries_decoded += page->leaf.size();
    } else {
      fail(fmt::format("invalid paged-index page kind {}", page->type));
    }
    return page;
  }

  LevelGroup read_level(const LevelGroup& level) {
    const auto pages = level_pages(level);
    LevelGroup next;
    bool internal_seen = false;
    size_t i = 0;
    for (const auto& [page_id, keys] : level) {
      const DecodedIndexPage& page = *pages[i++];
      if (page.type == kPagedIndexInternalPage) {
        internal_seen = true;
        route(page.internal, page.ascending, keys, next);
      } else {
        resolve(page.leaf, keys);
      }
    }
    // Inline values of found entries view into the pages: they stay held until the lookup ends.
    held_pages_.insert(held_pages_.end(), pages.begin(), pages.end());
    if (!internal_seen) return {};
    // In a sound tree every page has one parent, so each list is already ascending; a damaged
    // one may route keys of several parents to one page.
    for (auto& [page, keys] : next) {
      if (!std::is_sorted(keys.begin(), keys.end(), paged_key_less)) {
        std::sort(keys.begin(), keys.end(), paged_key_less);
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      }
    }
    return next;
  }

  // Each key goes to the first child whose separator is not below it, or to the last child.
  // Keys ascend, so each search starts where the one before it ended. Over ascending
  // separators the search bisects; over a damaged page it walks, with the same answer.
  void route(const std::vector<PagedIndexInternalEntry>& entries, bool ascending,
             const std::vector<std::string_view>& keys, LevelGroup& next) {
    const auto below = [](const PagedIndexInternalEntry& entry, std::string_view wanted) {
      return paged_key_less(entry.key, wanted);
    };
    size_t at = 0;
    for (const std::string_view key : keys) {
      if (ascending) {
        const auto first = entries.begin() + static_cast<std::ptrdiff_t>(at);
        const auto last = entries.end() - 1;
        at = static_cast<size_t>(std::lower_bound(first, last, key, below) - entries.begin());
      } else {
        while (at + 1 < entries.size() && below(entries[at], key)) ++at;
      }
      const uint32_t child = entries[at].child;
      if (child >= header_.page_count) {
        fail(fmt::format("paged-index child page {} of {} is not below the page count {}", child,
                         target_.object, header_.page_count));
      }
      next[child].push_back(key);
    }
  }

  void resolve(const std::vector<PagedIndexLeafEntry>& entries,
               const std::vector<std::string_view>& keys) {
    for (const std::string_view key : keys) {
      const auto it = std::lower_bound(entries.begin(), entries.end(), key, entry_key_less);
      if (it == entries.end() || it->key != key) continue;
      Found found{key};
      if (it->external) {
        found.external = true;
        found.value_offset = it->value_offset;
        found.value_length = it->value_length;
        found.value_crc = it->value_crc;
      } else {
        found.inline_value = it->inline_value;
      }
      found_.push_back(found);
    }
  }

  RangeSource& source_;
  const PagedIndexTarget& target_;
  const PagedIndexHeader& header_;
  PagedIndexReadStats& stats_;
  const PagedIndexPageCache* cache_;
  std::vector<Found> found_;
  std::vector<Bytes> kept_pages_;
  std::vector<std::shared_ptr<const DecodedIndexPage>> held_pages_;
};

// The header of the index at the target's base: from the cache, else read and parsed (and
// offered to the cache). `bytes_read` counts what was read.
PagedIndexHeader read_header(RangeSource& source, const PagedIndexTarget& target,
                             uint64_t& bytes_read) {
  const PagedIndexPageCache* cache = target.cache;
  const DecodedPageKey key{cache ? cache->object : 0, target.base_offset,
                           cache_form(kHeaderForm, target.kind)};
  if (cache != nullptr) {
    if (auto hit = cache->pages->get_as<PagedIndexHeader>(key)) return *hit;
  }
  const ByteRange header_range = paged_index::header_range(target.base_offset);
  // With a cache the header is read once per object, so exactly: no range cache page for it.
  Bytes header_bytes;
  if (cache != nullptr) {
    std::vector<Bytes> read = source.read_exact_ranges({&header_range, 1});
    if (read.size() != 1) fail("paged range source returned no header");
    header_bytes = std::move(read.front());
  } else {
    header_bytes = source.read_range(header_range.start, header_range.end);
  }
  const PagedIndexHeader header = PagedIndexHeader::parse(view(header_bytes), target.kind);
  paged_index::require_integrity_envelope(header.version2);
  bytes_read += view(header_bytes).size();
  if (cache != nullptr) {
    cache->pages->insert(key, std::make_shared<const PagedIndexHeader>(header),
                         sizeof(PagedIndexHeader));
  }
  return header;
}

}  // namespace

PagedIndexHeader PagedIndexReader::header(RangeSource& source, const PagedIndexTarget& target) {
  PagedIndexTarget checked = target;
  if (checked.cache != nullptr && checked.cache->pages == nullptr) checked.cache = nullptr;
  uint64_t bytes_read = 0;
  return read_header(source, checked, bytes_read);
}

PagedIndexScan PagedIndexReader::visit_many(RangeSource& source, std::vector<std::string_view> keys,
                                            const PagedIndexTarget& target,
                                            const PagedIndexVisitor& visit,
                                            std::optional<uint64_t> max_value_bytes,
                                            const QueryLimits* limits) {
  if (target.cache != nullptr && target.cache->pages == nullptr) {
    PagedIndexTarget plain = target;
    plain.cache = nullptr;
    return visit_many(source, std::move(keys), plain, visit, max_value_bytes, limits);
  }
  const PagedIndexPageCache* cache = target.cache;
  check_query_limits(limits);
  PagedIndexScan result;
  const PagedIndexHeader header = read_header(source, target, result.stats.bytes_read);
  result.entry_count = header.entry_count;

  std::sort(keys.begin(), keys.end(), paged_key_less);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return result;

  Descent descent(source, target, header, result.stats);
  std::vector<Found> found = descent.run(std::move(keys), limits);
  // Each key reaches one leaf; leaves come in page order, which a damaged tree may not keep.
  if (!std::is_sorted(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return paged_key_less(a.key, b.key);
      })) {
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return paged_key_less(a.key, b.key); });
  }

  // External values: whole ones the cache holds, then one batched read of every other value
  // found, in the order found.
  const uint64_t region_start = paged_index::value_region_start(target.base_offset, header);
  struct PendingValue {
    size_t found_index;
    std::optional<uint32_t> crc;
    bool whole = false;
  };
  const uint8_t value_form = cache_form(kValueForm, target.kind);
  std::vector<ByteRange> ranges;
  std::vector<PendingValue> pending;
  // Views into the descent's pages (inline values), into `cached_values` or `value_buffers`.
  std::vector<std::string_view> values(found.size());
  std::vector<std::shared_ptr<const std::string>> cached_values;
  for (size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    if (!f.external) {
      values[i] = f.inline_value;
      continue;
    }
    auto& total = result.stats.external_value_bytes;
    if (__builtin_add_overflow(total, uint64_t{f.value_length}, &total)) total = UINT64_MAX;
    uint64_t read_length = f.value_length;
    if (max_value_bytes && *max_value_bytes < read_length) {
      read_length = *max_value_bytes;
      result.stats.value_truncated = true;
    }
    if (read_length == 0) continue;
    const ByteRange range =
        paged_index::external_value_range(region_start, f.value_offset, read_length);
    if (cache != nullptr) {
      if (auto hit = cache->pages->get_as<std::string>({cache->object, range.start, value_form})) {
        values[i] = std::string_view(*hit).substr(0, read_length);
        cached_values.push_back(std::move(hit));
        continue;
      }
    }
    ranges.push_back(range);
    const bool whole = read_length == f.value_length;
    pending.push_back({i, header.version2 && whole ? f.value_crc : std::nullopt, whole});
  }
  check_query_limits(limits);
  std::vector<Bytes> value_buffers;
  // Without a cache the value read is always sent (a lookup's reads stay 1 + levels + 1); with
  // one, a lookup that found every value there sends none.
  const std::vector<std::string_view> read =
      ranges.empty() && cache != nullptr
          ? std::vector<std::string_view>{}
          : read_coalesced(source, ranges, value_buffers, "values", result.stats.bytes_read,
                           cache != nullptr);
  for (size_t j = 0; j < read.size(); ++j) {
    const std::string_view bytes = read[j];
    if (bytes.size() != ranges[j].size()) {
      fail(fmt::format("paged range source returned {} bytes for a value of {} bytes", bytes.size(),
                       ranges[j].size()));
    }
    if (pending[j].crc && core::crc32(bytes) != *pending[j].crc) {
      fail("paged-index external-value checksum mismatch");
    }
    values[pending[j].found_index] = bytes;
    // Only whole, checked values are kept: a shortened one cannot answer a longer read.
    if (cache != nullptr && pending[j].whole && pending[j].crc) {
      auto kept = std::make_shared<const std::string>(bytes);
      const uint64_t weight = sizeof(std::string) + kept->capacity();
      cache->pages->insert({cache->object, ranges[j].start, value_form}, std::move(kept), weight);
    }
  }
  std::vector<PagedIndexEntryView> entries(found.size());
  for (size_t i = 0; i < found.size(); ++i) entries[i] = {found[i].key, values[i]};
  visit(result, entries);
  return result;
}

PagedIndexLookup PagedIndexReader::lookup_many(RangeSource& source,
                                               std::span<const std::string> keys,
                                               const PagedIndexTarget& target,
                                               std::optional<uint64_t> max_value_bytes,
                                               const QueryLimits* limits) {
  PagedIndexLookup result;
  const PagedIndexScan scan = visit_many(
      source, std::vector<std::string_view>(keys.begin(), keys.end()), target,
      [&](const PagedIndexScan&, std::span<const PagedIndexEntryView> found) {
        for (const PagedIndexEntryView& entry : found) {
          result.entries.emplace_hint(result.entries.end(), std::string(entry.key),
                                      std::string(entry.value));
        }
      },
      max_value_bytes, limits);
  result.entry_count = scan.entry_count;
  result.stats = scan.stats;
  return result;
}

}  // namespace zelkra::storage
