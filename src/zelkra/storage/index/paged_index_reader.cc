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
std::vector<std::string_view> read_coalesced(RangeSource& source,
                                             const std::vector<ByteRange>& ranges,
                                             std::vector<Bytes>& keep, const char* what,
                                             uint64_t& bytes_read) {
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
  std::vector<Bytes> buffers = source.read_ranges(runs);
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

class Descent {
 public:
  Descent(RangeSource& source, const PagedIndexTarget& target, const PagedIndexHeader& header,
          PagedIndexReadStats& stats)
      : source_(source), target_(target), header_(header), stats_(stats) {}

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
  LevelGroup read_level(const LevelGroup& level) {
    std::vector<ByteRange> ranges;
    ranges.reserve(level.size());
    for (const auto& [page, keys] : level) {
      ranges.push_back(PagedIndexHeader::page_range(target_.base_offset, page));
    }
    const std::vector<std::string_view> pages =
        read_coalesced(source_, ranges, kept_pages_, "pages", stats_.bytes_read);
    stats_.pages_read += pages.size();

    LevelGroup next;
    bool internal_seen = false;
    size_t i = 0;
    for (const auto& [page_id, keys] : level) {
      const std::string_view page = pages[i++];
      if (page.size() != kPagedIndexPageSize) {
        fail(fmt::format("short paged-index page {}", page_id));
      }
      const auto page_type = static_cast<uint8_t>(page[0]);
      if (page_type == kPagedIndexInternalPage) {
        internal_seen = true;
        route(page, keys, next);
      } else if (page_type == kPagedIndexLeafPage) {
        resolve(page, keys);
      } else {
        fail(fmt::format("invalid paged-index page kind {}", page_type));
      }
    }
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
  void route(std::string_view page, const std::vector<std::string_view>& keys, LevelGroup& next) {
    PagedIndexPage::verify_checksum(page, header_.version2);
    const auto entries = PagedIndexPage::decode_internal(page);
    if (entries.empty()) fail("empty paged-index internal page");
    size_t at = 0;
    for (const std::string_view key : keys) {
      while (at + 1 < entries.size() && paged_key_less(entries[at].key, key)) ++at;
      const uint32_t child = entries[at].child;
      if (child >= header_.page_count) {
        fail(fmt::format("paged-index child page {} of {} is not below the page count {}", child,
                         target_.object, header_.page_count));
      }
      next[child].push_back(key);
    }
  }

  void resolve(std::string_view page, const std::vector<std::string_view>& keys) {
    PagedIndexPage::verify_checksum(page, header_.version2);
    const auto entries = PagedIndexPage::decode_leaf(page, target_.kind, header_.version2);
    stats_.leaf_entries_decoded += entries.size();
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
  std::vector<Found> found_;
  // Inline values of found entries view into these buffers until the lookup ends.
  std::vector<Bytes> kept_pages_;
};

}  // namespace

PagedIndexScan PagedIndexReader::visit_many(RangeSource& source, std::vector<std::string_view> keys,
                                            const PagedIndexTarget& target,
                                            const PagedIndexVisitor& visit,
                                            std::optional<uint64_t> max_value_bytes,
                                            const QueryLimits* limits) {
  check_query_limits(limits);
  const ByteRange header_range = paged_index::header_range(target.base_offset);
  const Bytes header_bytes = source.read_range(header_range.start, header_range.end);
  const PagedIndexHeader header = PagedIndexHeader::parse(view(header_bytes), target.kind);
  paged_index::require_integrity_envelope(header.version2);

  PagedIndexScan result;
  result.entry_count = header.entry_count;
  result.stats.bytes_read = view(header_bytes).size();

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

  // External values: one batched read of every value found, in the order found.
  const uint64_t region_start = paged_index::value_region_start(target.base_offset, header);
  struct PendingValue {
    size_t found_index;
    std::optional<uint32_t> crc;
  };
  std::vector<ByteRange> ranges;
  std::vector<PendingValue> pending;
  // Views into the descent's pages (inline values) or into `value_buffers`.
  std::vector<std::string_view> values(found.size());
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
    ranges.push_back(paged_index::external_value_range(region_start, f.value_offset, read_length));
    const bool whole = read_length == f.value_length;
    pending.push_back({i, header.version2 && whole ? f.value_crc : std::nullopt});
  }
  check_query_limits(limits);
  std::vector<Bytes> value_buffers;
  const std::vector<std::string_view> read =
      read_coalesced(source, ranges, value_buffers, "values", result.stats.bytes_read);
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
