#include "zelkra/storage/index/paged_index_reader.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <span>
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

// What one batched read returned: a buffer per run and, per range, its view and its run.
struct RangeReads {
  std::vector<Bytes> buffers;
  std::vector<std::string_view> views;
  std::vector<size_t> run_of;

  // The buffer read for range i when it holds exactly that range and nothing more (no slice
  // of a larger buffer), so keeping it keeps no other bytes; else null.
  Bytes sole_buffer(size_t i) const {
    const Bytes& buffer = buffers[run_of[i]];
    if (!buffer || buffer->parent() != nullptr) return nullptr;
    const std::string_view whole = view(buffer);
    return whole.data() == views[i].data() && whole.size() == views[i].size() ? buffer : nullptr;
  }
};

// One batched read of `ranges` (any order) as coalesced runs. A view is cut short where the
// source returned too little. `what` names what is read in the count check ("pages",
// "values"). With `exact`, the runs are read with read_exact_ranges.
RangeReads read_coalesced(RangeSource& source, std::span<const ByteRange> ranges, const char* what,
                          uint64_t& bytes_read, bool exact = false) {
  RangeReads out;
  out.run_of.resize(ranges.size());
  std::vector<ByteRange> runs;
  if (ranges.size() == 1) {
    runs.push_back(ranges[0]);
  } else {
    std::vector<size_t> order(ranges.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
    for (const size_t i : order) {
      const ByteRange& r = ranges[i];
      if (!runs.empty() && r.start >= runs.back().start &&
          r.start <= runs.back().end + kCoalesceGapBytes &&
          std::max(r.end, runs.back().end) - runs.back().start <= kMaxRunBytes) {
        runs.back().end = std::max(runs.back().end, r.end);
      } else {
        runs.push_back(r);
      }
      out.run_of[i] = runs.size() - 1;
    }
  }
  out.buffers = exact ? source.read_exact_ranges(runs) : source.read_ranges(runs);
  if (out.buffers.size() != runs.size()) {
    fail(fmt::format("paged range source returned {} {} for {} ranges", out.buffers.size(), what,
                     runs.size()));
  }
  out.views.resize(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::string_view run = view(out.buffers[out.run_of[i]]);
    const uint64_t from = ranges[i].start - runs[out.run_of[i]].start;
    out.views[i] = from >= run.size() ? std::string_view{} : run.substr(from, ranges[i].size());
  }
  for (const auto& buffer : out.buffers) bytes_read += view(buffer).size();
  return out;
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

// Forms of the cached parts of an object, each or-ed with the index kind, since the decoding
// depends on it: the parsed header (at the base offset), decoded pages and whole external
// values (at their byte offsets).
constexpr uint8_t kHeaderForm = 0x10;
constexpr uint8_t kPageForm = 0x20;
constexpr uint8_t kValueForm = 0x30;

uint8_t cache_form(uint8_t form, PagedIndexKind kind) {
  return static_cast<uint8_t>(form | static_cast<uint8_t>(kind));
}

// A verified page and where its entries start. Its bytes are the fetched buffer itself when that
// buffer is exactly the page, else a copy in `owned` when the page is kept in a cache, else a
// view into the lookup's own buffers.
struct DecodedIndexPage {
  Bytes held;
  std::string owned;
  uint8_t type = 0;
  PagedIndexCompactPage entries;
  // Whether the separators of an internal page ascend (as a sound writer leaves them), so that
  // a key's child can be found by bisection.
  bool ascending = false;

  uint64_t weight() const {
    // A held buffer costs its bytes, its Buffer object and the shared count around it.
    const uint64_t held_bytes =
        held ? sizeof(arrow::Buffer) + 2 * sizeof(void*) + static_cast<uint64_t>(held->capacity())
             : 0;
    return sizeof(DecodedIndexPage) + held_bytes + owned.capacity() + entries.held_bytes();
  }
};

// A verified whole external value: the fetched buffer itself when that buffer is exactly the
// value, else a copy.
struct DecodedIndexValue {
  Bytes held;
  std::string owned;

  std::string_view bytes() const { return held ? view(held) : std::string_view(owned); }
  uint64_t weight() const {
    const uint64_t held_bytes =
        held ? sizeof(arrow::Buffer) + 2 * sizeof(void*) + static_cast<uint64_t>(held->capacity())
             : 0;
    return sizeof(DecodedIndexValue) + held_bytes + owned.capacity();
  }
};

// The parsed header of an index and, once a lookup has read it through a cache, its root page:
// kept in one cache entry so that a descent takes the root from the entry it asks for anyway.
// The entry's weight counts the root (which the root's own entry counts too), so whichever of
// the two stays, the budget holds what is held.
struct IndexHead {
  PagedIndexHeader header;
  std::shared_ptr<const DecodedIndexPage> root;

  uint64_t weight() const { return sizeof(IndexHead) + (root ? root->weight() : 0); }
};

DecodedPageKey head_key(const PagedIndexTarget& target) {
  return {target.cache->object, target.base_offset, cache_form(kHeaderForm, target.kind)};
}

// A wanted key on its way down: the page it goes to next.
struct Route {
  uint32_t page;
  std::string_view key;
};

class Descent {
 public:
  Descent(RangeSource& source, const PagedIndexTarget& target, const IndexHead& head,
          PagedIndexReadStats& stats)
      : source_(source),
        target_(target),
        header_(head.header),
        known_root_(head.root),
        stats_(stats),
        cache_(target.cache) {}

  // The root page, once run() has read it.
  const std::shared_ptr<const DecodedIndexPage>& root() const {
    static const std::shared_ptr<const DecodedIndexPage> kNone;
    return held_pages_.empty() ? kNone : held_pages_.front();
  }

  // Resolves every key (ascending, distinct) down to its leaf; returns the found keys
  // (ascending page, then key).
  std::vector<Found> run(std::span<const std::string_view> keys, const QueryLimits* limits) {
    level_.reserve(keys.size());
    for (const std::string_view key : keys) level_.push_back({header_.root_page, key});
    const uint64_t max_levels = max_descent_levels(header_);
    for (uint64_t depth = 1; !level_.empty(); ++depth) {
      if (depth > max_levels) {
        fail(fmt::format("paged-index descent of {} does not reach the leaves within {} levels",
                         target_.object, max_levels));
      }
      check_query_limits(limits);
      read_level();
    }
    return std::move(found_);
  }

 private:
  // The keys of one page of a level: level_[begin, end).
  struct Group {
    uint32_t page;
    size_t begin;
    size_t end;
  };

  DecodedPageKey page_key(const ByteRange& range) const {
    return {cache_->object, range.start, cache_form(kPageForm, target_.kind)};
  }

  // The level's pages in the order of groups_, appended to held_pages_ (found inline values
  // view into them, so they stay held until the lookup ends): from the cache where held, the
  // others fetched in one batched read, then verified, decoded and offered to the cache.
  void level_pages() {
    const size_t first = held_pages_.size();
    held_pages_.resize(first + groups_.size());
    ranges_.clear();
    missing_.clear();
    for (size_t i = 0; i < groups_.size(); ++i) {
      const ByteRange range = PagedIndexHeader::page_range(target_.base_offset, groups_[i].page);
      auto& page = held_pages_[first + i];
      // The first level is the root alone.
      if (first == 0 && known_root_) {
        page = known_root_;
        continue;
      }
      if (cache_ != nullptr) page = cache_->pages->get_as<DecodedIndexPage>(page_key(range));
      if (!page) {
        ranges_.push_back(range);
        missing_.push_back(i);
      }
    }
    if (ranges_.empty()) return;
    RangeReads read =
        read_coalesced(source_, ranges_, "pages", stats_.bytes_read, cache_ != nullptr);
    stats_.pages_read += read.views.size();
    for (size_t j = 0; j < read.views.size(); ++j) {
      auto page = decode(read.views[j], cache_ != nullptr ? read.sole_buffer(j) : nullptr,
                         groups_[missing_[j]].page);
      if (cache_ != nullptr) cache_->pages->insert(page_key(ranges_[j]), page, page->weight());
      held_pages_[first + missing_[j]] = std::move(page);
    }
    // Pages decoded without a cache view into the read's buffers.
    if (cache_ == nullptr) {
      kept_pages_.insert(kept_pages_.end(), std::make_move_iterator(read.buffers.begin()),
                         std::make_move_iterator(read.buffers.end()));
    }
  }

  // `sole` is the buffer of exactly these bytes when there is one; with a cache the page keeps
  // it (else a copy of the bytes), without one it views the lookup's buffers.
  std::shared_ptr<DecodedIndexPage> decode(std::string_view bytes, Bytes sole, uint32_t page_id) {
    if (bytes.size() != kPagedIndexPageSize) {
      fail(fmt::format("short paged-index page {}", page_id));
    }
    auto page = std::make_shared<DecodedIndexPage>();
    if (sole) {
      page->held = std::move(sole);
    } else if (cache_ != nullptr) {
      page->owned.assign(bytes);
      bytes = page->owned;
    }
    page->type = static_cast<uint8_t>(bytes[0]);
    if (page->type == kPagedIndexInternalPage) {
      PagedIndexPage::verify_checksum(bytes, header_.version2);
      page->entries = PagedIndexCompactPage::internal(bytes);
      if (page->entries.empty()) fail("empty paged-index internal page");
      page->ascending = page->entries.keys_ascend();
    } else if (page->type == kPagedIndexLeafPage) {
      PagedIndexPage::verify_checksum(bytes, header_.version2);
      page->entries = PagedIndexCompactPage::leaf(bytes, target_.kind, header_.version2);
      stats_.leaf_entries_decoded += page->entries.size();
    } else {
      fail(fmt::format("invalid paged-index page kind {}", page->type));
    }
    return page;
  }

  // Reads the pages of level_ and routes its keys one level down (or resolves them in leaves).
  void read_level() {
    groups_.clear();
    for (size_t i = 0; i < level_.size(); ++i) {
      if (groups_.empty() || groups_.back().page != level_[i].page) {
        groups_.push_back({level_[i].page, i, i + 1});
      } else {
        groups_.back().end = i + 1;
      }
    }
    const size_t first = held_pages_.size();
    level_pages();
    next_.clear();
    bool internal_seen = false;
    for (size_t g = 0; g < groups_.size(); ++g) {
      const DecodedIndexPage& page = *held_pages_[first + g];
      const std::span<const Route> keys(level_.data() + groups_[g].begin,
                                        groups_[g].end - groups_[g].begin);
      if (page.type == kPagedIndexInternalPage) {
        internal_seen = true;
        route(page.entries, page.ascending, keys);
      } else {
        resolve(page.entries, keys);
      }
    }
    level_.swap(next_);
    if (!internal_seen) {
      level_.clear();
      return;
    }
    // Pages in ascending order, each once; keys of a page in the order routed, which is
    // ascending in a sound tree, where every page has one parent. A damaged one may route keys
    // of several parents to one page.
    const auto by_page = [](const Route& a, const Route& b) { return a.page < b.page; };
    if (!std::is_sorted(level_.begin(), level_.end(), by_page)) {
      std::stable_sort(level_.begin(), level_.end(), by_page);
    }
    const auto key_less = [](const Route& a, const Route& b) {
      return paged_key_less(a.key, b.key);
    };
    for (size_t begin = 0; begin < level_.size();) {
      size_t end = begin + 1;
      while (end < level_.size() && level_[end].page == level_[begin].page) ++end;
      const auto first_key = level_.begin() + static_cast<std::ptrdiff_t>(begin);
      auto last_key = level_.begin() + static_cast<std::ptrdiff_t>(end);
      if (!std::is_sorted(first_key, last_key, key_less)) {
        std::sort(first_key, last_key, key_less);
        const auto kept = std::unique(
            first_key, last_key, [](const Route& a, const Route& b) { return a.key == b.key; });
        last_key = level_.erase(kept, last_key);
        end = static_cast<size_t>(last_key - level_.begin());
      }
      begin = end;
    }
  }

  // Each key goes to the first child whose separator is not below it, or to the last child.
  // Keys ascend, so each search starts where the one before it ended. Over ascending
  // separators the search bisects; over a damaged page it walks, with the same answer.
  void route(const PagedIndexCompactPage& entries, bool ascending, std::span<const Route> keys) {
    size_t at = 0;
    for (const Route& wanted : keys) {
      if (ascending) {
        at = entries.lower_bound(wanted.key, at, entries.size() - 1);
      } else {
        while (at + 1 < entries.size() && paged_key_less(entries.key(at), wanted.key)) ++at;
      }
      const uint32_t child = entries.child(at);
      if (child >= header_.page_count) {
        fail(fmt::format("paged-index child page {} of {} is not below the page count {}", child,
                         target_.object, header_.page_count));
      }
      next_.push_back({child, wanted.key});
    }
  }

  void resolve(const PagedIndexCompactPage& entries, std::span<const Route> keys) {
    for (const Route& wanted : keys) {
      const size_t at = entries.lower_bound(wanted.key);
      if (at == entries.size() || entries.key(at) != wanted.key) continue;
      const PagedIndexLeafEntry entry = entries.leaf_entry(at);
      Found found{wanted.key};
      if (entry.external) {
        found.external = true;
        found.value_offset = entry.value_offset;
        found.value_length = entry.value_length;
        found.value_crc = entry.value_crc;
      } else {
        found.inline_value = entry.inline_value;
      }
      found_.push_back(found);
    }
  }

  RangeSource& source_;
  const PagedIndexTarget& target_;
  const PagedIndexHeader& header_;
  const std::shared_ptr<const DecodedIndexPage>& known_root_;
  PagedIndexReadStats& stats_;
  const PagedIndexPageCache* cache_;
  std::vector<Route> level_;
  std::vector<Route> next_;
  std::vector<Group> groups_;
  std::vector<ByteRange> ranges_;
  std::vector<size_t> missing_;
  std::vector<Found> found_;
  std::vector<Bytes> kept_pages_;
  std::vector<std::shared_ptr<const DecodedIndexPage>> held_pages_;
};

// The header of the index at the target's base: from the cache, else read and parsed (and
// offered to the cache). `bytes_read` counts what was read.
IndexHead read_head(RangeSource& source, const PagedIndexTarget& target, uint64_t& bytes_read) {
  const PagedIndexPageCache* cache = target.cache;
  if (cache != nullptr) {
    if (auto hit = cache->pages->get_as<IndexHead>(head_key(target))) return *hit;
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
  IndexHead head{PagedIndexHeader::parse(view(header_bytes), target.kind), nullptr};
  paged_index::require_integrity_envelope(head.header.version2);
  bytes_read += view(header_bytes).size();
  if (cache != nullptr) {
    auto kept = std::make_shared<const IndexHead>(head);
    const uint64_t weight = kept->weight();
    cache->pages->insert(head_key(target), std::move(kept), weight);
  }
  return head;
}

}  // namespace

PagedIndexHeader PagedIndexReader::header(RangeSource& source, const PagedIndexTarget& target) {
  PagedIndexTarget checked = target;
  if (checked.cache != nullptr && checked.cache->pages == nullptr) checked.cache = nullptr;
  uint64_t bytes_read = 0;
  return read_head(source, checked, bytes_read).header;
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
  const IndexHead head = read_head(source, target, result.stats.bytes_read);
  const PagedIndexHeader& header = head.header;
  result.entry_count = header.entry_count;

  if (keys.size() > 1) {
    std::sort(keys.begin(), keys.end(), paged_key_less);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  if (keys.empty()) return result;

  Descent descent(source, target, head, result.stats);
  std::vector<Found> found = descent.run(keys, limits);
  if (cache != nullptr && !head.root && descent.root()) {
    auto kept = std::make_shared<const IndexHead>(IndexHead{header, descent.root()});
    const uint64_t weight = kept->weight();
    cache->pages->insert(head_key(target), std::move(kept), weight);
  }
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
  // Values view into the descent's pages (inline values), into `cached_values` or the value read.
  std::vector<PagedIndexEntryView> entries(found.size());
  std::vector<std::shared_ptr<const DecodedIndexValue>> cached_values;
  for (size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    entries[i].key = f.key;
    if (!f.external) {
      entries[i].value = f.inline_value;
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
      if (auto hit =
              cache->pages->get_as<DecodedIndexValue>({cache->object, range.start, value_form})) {
        entries[i].value = hit->bytes().substr(0, read_length);
        cached_values.push_back(std::move(hit));
        continue;
      }
    }
    ranges.push_back(range);
    const bool whole = read_length == f.value_length;
    pending.push_back({i, header.version2 && whole ? f.value_crc : std::nullopt, whole});
  }
  check_query_limits(limits);
  // Without a cache the value read is always sent (a lookup's reads stay 1 + levels + 1); with
  // one, a lookup that found every value there sends none.
  RangeReads read;
  if (!ranges.empty() || cache == nullptr) {
    read = read_coalesced(source, ranges, "values", result.stats.bytes_read, cache != nullptr);
  }
  for (size_t j = 0; j < read.views.size(); ++j) {
    const std::string_view bytes = read.views[j];
    if (bytes.size() != ranges[j].size()) {
      fail(fmt::format("paged range source returned {} bytes for a value of {} bytes", bytes.size(),
                       ranges[j].size()));
    }
    if (pending[j].crc && core::crc32(bytes) != *pending[j].crc) {
      fail("paged-index external-value checksum mismatch");
    }
    entries[pending[j].found_index].value = bytes;
    // Only whole, checked values are kept: a shortened one cannot answer a longer read.
    if (cache != nullptr && target.keep_values && pending[j].whole && pending[j].crc) {
      auto kept = std::make_shared<DecodedIndexValue>();
      kept->held = read.sole_buffer(j);
      if (!kept->held) kept->owned.assign(bytes);
      const uint64_t weight = kept->weight();
      cache->pages->insert({cache->object, ranges[j].start, value_form}, std::move(kept), weight);
    }
  }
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
