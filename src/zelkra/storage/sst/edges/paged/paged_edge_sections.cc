// Section loading of the paged edge reader: object range reads with their checks, whole
// sections verified against the section table, page-verified ranges, and the location of one
// key's rows.
#include <arrow/buffer.h>
#include <fmt/format.h>

#include <cstring>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/sst/edges/edge_sst_encoding.h"
#include "zelkra/storage/sst/edges/little_endian.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_checks.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;
namespace kind = section_kind;

// A page-verified read planned before its fetch: the aligned relative window [aligned_start,
// aligned_end) and the checksums that cover it.
struct PagePlan {
  // Points into the checksum directory, so a plan must not outlive it. Both readers below hold the
  // directory's shared pointer for as long as they use their plans.
  const SectionPageChecksums* record = nullptr;
  uint64_t first_page = 0;
  // Inclusive, unlike the byte bounds, so loops over a plan's pages run with p <= last_page.
  uint64_t last_page = 0;
  uint64_t aligned_start = 0;
  // Cut at the section's length, so the window of a section's short last page ends with the
  // section and not on a page boundary.
  uint64_t aligned_end = 0;
};

// The plan of the non-empty range [range.start, range.end) of its section, with the range and
// the directory checked.
PagePlan plan_page_read(const SectionRange& range, const PageChecksumDirectory* directory,
                        const std::string& path) {
  auto fail = [&](std::string detail) { return StorageError::corrupted(path, std::move(detail)); };
  const EdgeSectionEntry& entry = *range.entry;
  // Without page checksums a partial read cannot be verified, so it is refused instead of being
  // returned unchecked. Whole-section reads do not pass through here; they use the checksum of the
  // section table.
  if (!directory) {
    throw fail("partial edge section read refused because this wire version has no page checksums");
  }
  PagePlan plan;
  for (const SectionPageChecksums& record : directory->sections) {
    // The section is matched by its place in the object, offset and length together; the kind only
    // appears in the error message.
    if (record.offset == entry.offset && record.length == entry.length) {
      plan.record = &record;
      break;
    }
  }
  if (plan.record == nullptr) {
    throw fail(fmt::format("page checksum directory does not cover section '{}' kind 0x{:04x}",
                           entry.name, entry.kind));
  }
  const uint64_t page = directory->page_size;
  plan.first_page = range.start / page;
  // The end is exclusive, so the last byte is end - 1. With 4096-byte pages, [5000, 9000) covers
  // pages 1 to 2, while a range ending at 8192 stops at page 1. An empty range at 0 would wrap
  // here, which is why callers skip empty ranges first.
  plan.last_page = (range.end - 1) / page;
  plan.aligned_start = plan.first_page * page;  // at most range.start
  const auto next = core::checked_mul(plan.last_page + 1, page);
  if (!next) throw fail("page-aligned section end overflows u64");
  // For [5000, 9000) and 4096-byte pages the window is [4096, 12288), or [4096, 10000) when the
  // section is only 10000 bytes long.
  plan.aligned_end = std::min(entry.length, *next);
  // These two checks let callers add the entry's offset to the aligned bounds without checking
  // again.
  if (!core::checked_add(entry.offset, plan.aligned_start)) {
    throw fail("section page start overflows u64");
  }
  if (!core::checked_add(entry.offset, plan.aligned_end)) {
    throw fail("section page end overflows u64");
  }
  return plan;
}

// Checks page `p` of a planned read against its checksum; `fetched` holds the plan's bytes from
// `fetched_start` (relative to the section) on. Returns the page's bytes.
std::string_view verify_page(const PagePlan& plan, const EdgeSectionEntry& entry, uint64_t page,
                             uint64_t p, std::string_view fetched, uint64_t fetched_start,
                             const std::string& path) {
  auto fail = [&](std::string detail) { return StorageError::corrupted(path, std::move(detail)); };
  if (p >= plan.record->pages.size()) {
    throw fail(fmt::format("page checksum {} missing for section kind 0x{:04x}", p, entry.kind));
  }
  const auto page_start = core::checked_mul(p, page);
  if (!page_start) throw fail("section page offset overflows u64");
  const auto page_end = core::checked_add(*page_start, page);
  if (!page_end) throw fail("section page end overflows u64");
  // The last page of a section may be short, and its checksum is then taken over the short page
  // only, without padding.
  const uint64_t cut_end = std::min(*page_end, entry.length);
  // The order of the conditions matters: once the first two are ruled out, cut_end >= page_start
  // >= fetched_start holds, so the subtraction in the third cannot wrap.
  if (cut_end < *page_start || *page_start < fetched_start ||
      cut_end - fetched_start > fetched.size()) {
    throw fail("verified section page is truncated");
  }
  const std::string_view bytes = fetched.substr(*page_start - fetched_start, cut_end - *page_start);
  if (core::xxh3_64(bytes) != plan.record->pages[p]) {
    throw fail(fmt::format("section '{}' kind 0x{:04x} page {} xxhash mismatch", entry.name,
                           entry.kind, p));
  }
  return bytes;
}

}  // namespace

Bytes PagedEdgeReader::read_object_range(uint64_t start, uint64_t end) const {
  const ByteRange range{start, end};
  // The batch call returns one buffer per range, an empty one for an empty range, so front()
  // exists.
  return read_object_ranges({&range, 1}).front();
}

std::vector<Bytes> PagedEdgeReader::read_object_ranges(std::span<const ByteRange> ranges) const {
  return read_object_ranges(ranges, /*exact=*/false);
}

std::vector<Bytes> PagedEdgeReader::read_object_ranges(std::span<const ByteRange> ranges,
                                                       bool exact) const {
  // Results keep the order of the input: out[i] belongs to ranges[i], although empty ranges never
  // reach the source.
  std::vector<Bytes> out(ranges.size());
  std::vector<ByteRange> wanted;
  std::vector<size_t> slots;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& range = ranges[i];
    // Both bounds are checked before anything is fetched, so one bad range fails the whole batch
    // without a read.
    if (range.end > size_ || range.end < range.start) {
      throw corrupted(fmt::format("requested range [{}, {}) outside object size {}", range.start,
                                  range.end, size_));
    }
    if (range.start == range.end) {
      // A zero-length buffer and not a null handle, so callers can use the result without a null
      // test.
      out[i] = std::make_shared<arrow::Buffer>(nullptr, 0);
      continue;
    }
    wanted.push_back(range);
    // Maps the j-th fetched range back to its place in the input. For inputs {empty, A, empty, B},
    // slots is {1, 3}.
    slots.push_back(i);
  }
  if (wanted.empty()) return out;
  // Counted before the fetch, so reads that fail are included; bytes_read below grows only by
  // buffers whose length was right.
  counters_->range_reads.fetch_add(wanted.size(), std::memory_order_relaxed);
  // An exact request goes to read_exact_ranges even for a single range; otherwise one range takes
  // the single-range call and several go out as a batch.
  std::vector<Bytes> got =
      exact                ? source_->read_exact_ranges(wanted)
      : wanted.size() == 1 ? std::vector<Bytes>{source_->read_range(wanted[0].start, wanted[0].end)}
                           : source_->read_ranges(wanted);
  for (size_t j = 0; j < wanted.size(); ++j) {
    // A null buffer counts as zero bytes. Since every wanted range is non-empty, it then fails the
    // length check instead of being dereferenced later.
    const uint64_t length = got[j] ? static_cast<uint64_t>(got[j]->size()) : 0;
    if (length != wanted[j].size()) {
      throw corrupted(fmt::format("range layer returned {} bytes for a {}-byte range", length,
                                  wanted[j].size()));
    }
    counters_->bytes_read.fetch_add(length, std::memory_order_relaxed);
    out[slots[j]] = std::move(got[j]);
  }
  return out;
}

// Reads the section in full and checks it against the one checksum in its table entry, so it works
// without a page checksum directory.
Bytes PagedEdgeReader::read_verified_section(const EdgeSectionEntry& entry) const {
  const auto end = core::checked_add(entry.offset, entry.length);
  if (!end) throw corrupted("section offset+length overflows u64");
  Bytes body = read_object_range(entry.offset, *end);
  if (core::xxh3_64(bytes_view(body)) != entry.checksum) {
    throw corrupted(
        fmt::format("section '{}' (kind 0x{:04x}) xxhash mismatch", entry.name, entry.kind));
  }
  return body;
}

Bytes PagedEdgeReader::read_section_pages(const EdgeSectionEntry& entry, uint64_t start,
                                          uint64_t end) const {
  const SectionRange range{&entry, start, end};
  return read_section_pages_many({&range, 1}).front();
}

std::vector<Bytes> PagedEdgeReader::read_section_pages_many(
    std::span<const SectionRange> ranges) const {
  // With a page cache the request is served page by page. Without one, each range fetches its own
  // aligned window, so two ranges sharing a page both read and verify it.
  if (pages_) return read_cached_section_pages(ranges);
  std::vector<Bytes> out(ranges.size());
  std::vector<PagePlan> plans(ranges.size());
  std::vector<ByteRange> fetches;
  std::vector<size_t> fetched_slots;
  const std::shared_ptr<const PageChecksumDirectory> directory = page_checks_.get();
  for (size_t i = 0; i < ranges.size(); ++i) {
    const EdgeSectionEntry& entry = *ranges[i].entry;
    const uint64_t a = ranges[i].start;
    const uint64_t b = ranges[i].end;
    if (b < a || b > entry.length) {
      throw corrupted(fmt::format("relative section range [{}, {}) outside '{}' length {}", a, b,
                                  entry.name, entry.length));
    }
    if (a == b) {
      out[i] = std::make_shared<arrow::Buffer>(nullptr, 0);
      continue;
    }
    // Fetches whole pages, because a checksum can only be recomputed over the complete page, even
    // when a few bytes are wanted.
    plans[i] = plan_page_read(ranges[i], directory.get(), path_);
    fetches.push_back({entry.offset + plans[i].aligned_start, entry.offset + plans[i].aligned_end});
    fetched_slots.push_back(i);
  }
  if (fetches.empty()) return out;
  const std::vector<Bytes> got = read_object_ranges(fetches);
  // The directory is non-null here: at least one range was planned, and planning throws without a
  // directory.
  const uint64_t page = directory->page_size;
  for (size_t j = 0; j < fetches.size(); ++j) {
    const size_t i = fetched_slots[j];
    const PagePlan& plan = plans[i];
    // All pages of the window are verified before any of its bytes are handed out.
    for (uint64_t p = plan.first_page; p <= plan.last_page; ++p) {
      verify_page(plan, *ranges[i].entry, page, p, bytes_view(got[j]), plan.aligned_start, path_);
    }
    // The slice shares the fetched buffer and keeps the whole aligned window alive. For [5000,
    // 9000) with a window starting at 4096, it begins at byte 904 and is 4000 bytes long.
    out[i] = arrow::SliceBuffer(got[j], static_cast<int64_t>(ranges[i].start - plan.aligned_start),
                                static_cast<int64_t>(ranges[i].end - ranges[i].start));
  }
  return out;
}

// Each page of a range is served from the page cache when it is there; the pages missing from
// it (over all ranges, each once) are fetched in one batch, exactly (the page cache keeps them,
// so the byte-range cache's larger pages would only be read and held twice), verified and
// stored. A fetched buffer that is the page itself is kept as it is; any other page is kept as
// a copy of its own, so that no cached page keeps a larger fetched buffer alive.
std::vector<Bytes> PagedEdgeReader::read_cached_section_pages(
    std::span<const SectionRange> ranges) const {
  std::vector<Bytes> out(ranges.size());
  std::vector<PagePlan> plans(ranges.size());
  const std::shared_ptr<const PageChecksumDirectory> directory = page_checks_.get();
  // The pages of every range by their key; null until found or fetched.
  std::vector<std::pair<DecodedPageKey, Bytes>> found;
  // The key uses the page's offset in the object, not in the section, so pages of different
  // sections with the same page number stay apart, while ranges of one section that share a page
  // get the same key.
  auto page_key = [&](const EdgeSectionEntry& entry, uint64_t p) {
    return DecodedPageKey{object_id_, entry.offset + p * directory->page_size,
                          kVerifiedSectionPage};
  };
  // A linear search over the pages of this request. The returned pointer refers into the vector,
  // so it must not be held across an emplace_back.
  auto slot_of = [&](const DecodedPageKey& key) -> Bytes* {
    for (auto& [k, bytes] : found) {
      if (k == key) return &bytes;
    }
    return nullptr;
  };
  struct Missing {
    size_t range = 0;
    uint64_t page = 0;
  };
  std::vector<Missing> missing;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const EdgeSectionEntry& entry = *ranges[i].entry;
    const uint64_t a = ranges[i].start;
    const uint64_t b = ranges[i].end;
    if (b < a || b > entry.length) {
      throw corrupted(fmt::format("relative section range [{}, {}) outside '{}' length {}", a, b,
                                  entry.name, entry.length));
    }
    if (a == b) continue;
    plans[i] = plan_page_read(ranges[i], directory.get(), path_);
    for (uint64_t p = plans[i].first_page; p <= plans[i].last_page; ++p) {
      const DecodedPageKey key = page_key(entry, p);
      // The page was already looked up for an earlier range, whether it was a hit or is on the
      // missing list; skipping it here is what keeps each missing page to one fetch.
      if (slot_of(key)) continue;
      // Stored as a Bytes handle; the buffer is immutable whatever its handle's constness.
      Bytes hit =
          std::static_pointer_cast<arrow::Buffer>(std::const_pointer_cast<void>(cached_page(key)));
      // Must come before the next line, which moves the handle away. A miss is still recorded in
      // found, with a null buffer, to be filled after the fetch.
      if (!hit) missing.push_back({i, p});
      found.emplace_back(key, std::move(hit));
    }
  }
  if (!missing.empty()) {
    const uint64_t page = directory->page_size;
    std::vector<ByteRange> fetches;
    fetches.reserve(missing.size());
    for (const Missing& m : missing) {
      const EdgeSectionEntry& entry = *ranges[m.range].entry;
      const uint64_t start = m.page * page;
      // Cut at the section's end like the plan's window, so a short last page is not read into
      // whatever follows it in the object.
      fetches.push_back(
          {entry.offset + start, entry.offset + std::min(entry.length, start + page)});
    }
    const std::vector<Bytes> got = read_object_ranges(fetches, /*exact=*/true);
    for (size_t j = 0; j < missing.size(); ++j) {
      const Missing& m = missing[j];
      const EdgeSectionEntry& entry = *ranges[m.range].entry;
      // Each missing page was fetched on its own, so the fetched bytes start exactly at the page.
      // Verification comes before keep_page, so a page that fails throws without being stored.
      const std::string_view bytes = verify_page(plans[m.range], entry, page, m.page,
                                                 bytes_view(got[j]), m.page * page, path_);
      // A buffer with a parent is a slice of a larger one, and keeping it would keep the parent in
      // memory too.
      const bool whole =
          got[j]->parent() == nullptr && bytes.size() == static_cast<uint64_t>(got[j]->size());
      Bytes kept = whole ? got[j] : arrow::Buffer::FromString(std::string(bytes));
      const DecodedPageKey key = page_key(entry, m.page);
      keep_page(key, kept, static_cast<uint64_t>(kept->size()));
      *slot_of(key) = std::move(kept);
    }
  }
  // By now each page of each non-empty range has a buffer in found, so the lookups below cannot
  // return null.
  for (size_t i = 0; i < ranges.size(); ++i) {
    const EdgeSectionEntry& entry = *ranges[i].entry;
    const uint64_t a = ranges[i].start;
    const uint64_t b = ranges[i].end;
    if (a == b) {
      out[i] = std::make_shared<arrow::Buffer>(nullptr, 0);
      continue;
    }
    const PagePlan& plan = plans[i];
    const uint64_t page = directory->page_size;
    // A range inside one page needs no copy. The slice holds a reference to the page, so it stays
    // valid even if the cache drops its own handle.
    if (plan.first_page == plan.last_page) {
      out[i] = arrow::SliceBuffer(*slot_of(page_key(entry, plan.first_page)),
                                  static_cast<int64_t>(a - plan.aligned_start),
                                  static_cast<int64_t>(b - a));
      continue;
    }
    std::string joined;
    joined.reserve(b - a);
    for (uint64_t p = plan.first_page; p <= plan.last_page; ++p) {
      const std::string_view bytes = bytes_view(*slot_of(page_key(entry, p)));
      const uint64_t page_start = p * page;
      // Cuts each page to its part of the range. For [5000, 9000) and 4096-byte pages, page 1
      // gives its bytes 904 to 4096 and page 2 its bytes 0 to 808, so 3192 + 808 = 4000 bytes are
      // joined.
      const uint64_t from = std::max(a, page_start) - page_start;
      const uint64_t to = std::min(b, page_start + bytes.size()) - page_start;
      joined.append(bytes.substr(from, to - from));
    }
    out[i] = arrow::Buffer::FromString(std::move(joined));
  }
  return out;
}

// Returns nullopt only when the key is absent; damaged data throws. The key's row number comes
// from one of three searches, depending on what is in memory, and then selects the rows of the
// offset and ordinal sections.
std::optional<PagedKeyRows> PagedEdgeReader::read_key_rows(const NodeId& key) const {
  const uint64_t kc = footer_.key_count;
  // Both bounds are inclusive, and a key outside them is answered without touching the key
  // section.
  if (kc == 0 || key < footer_.min_key || footer_.max_key < key) return std::nullopt;

  uint64_t row = 0;
  if (unfenced_keys_) {
    // The keys are already in memory, so the search needs no read and its hit is the row number
    // itself.
    const auto hit = search_fixed16(bytes_view(unfenced_keys_), key);
    if (!hit) return std::nullopt;
    row = *hit;
  } else if (fence_) {
    const KeyWindow window = FenceIndex::search(fence_->entries, key, kc);
    if (window.start >= window.end) return std::nullopt;
    const auto hit = search_fixed16(bytes_view(key_window_bytes(window)), key);
    if (!hit) return std::nullopt;
    // The hit counts from the start of the window, so the window's first row is added: hit 3 in a
    // window starting at row 256 is row 259.
    row = window.start + *hit;
  } else {
    const EdgeSectionEntry& key_ids = required_section(kind::kKeyIds);
    uint64_t lo = 0;
    uint64_t hi = kc;
    std::optional<uint64_t> found;
    // Binary search over the half-open row range [lo, hi), with one verified 16-byte read per
    // probe. It relies on the keys being sorted in memcmp order.
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      // Keys are 16 bytes, so row 2^60 would start at byte 2^64, beyond u64.
      if (mid >= k2Pow60) throw StorageError::invariant("remote key probe offset overflows u64");
      const Bytes probe = read_section_pages(key_ids, mid * 16, mid * 16 + 16);
      const int order = std::memcmp(probe->data(), key.bytes.data(), 16);
      if (order == 0) {
        found = mid;
        break;
      }
      if (order > 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (!found) return std::nullopt;
    row = *found;
  }

  const EdgeSectionEntry& offsets = required_section(kind::kOffsets);
  const EdgeSectionEntry& ordinals = required_section(kind::kEdgeOrdinal);
  // Offset rows are packed little-endian integers of 3 bytes for width code 0, 4 for code 1, and
  // so on.
  const uint64_t w = width_code_ + 3u;
  const uint64_t offsets_from = mul_or(row, w, "offset row start overflows u64");
  // Two adjacent rows are read, because a key's end is the start of the next key. Row 5 with
  // 4-byte offsets reads bytes [20, 28), and its ordinals are bytes [40, 56). The last key
  // therefore needs one more row after its own in both sections.
  const uint64_t offsets_to = add_or(offsets_from, 2 * w, "offset row end overflows u64");
  const uint64_t ordinals_from = mul_or(row, 8, "ordinal row start overflows u64");
  const uint64_t ordinals_to = add_or(ordinals_from, 16, "ordinal row end overflows u64");
  const SectionRange windows[] = {{&offsets, offsets_from, offsets_to},
                                  {&ordinals, ordinals_from, ordinals_to}};
  // Both windows go out in one call, so they can share a batch; the results come back in the order
  // of the array.
  const std::vector<Bytes> got = read_section_pages_many(windows);
  return key_rows_at(row, bytes_view(got[0]), bytes_view(got[1]));
}

Bytes PagedEdgeReader::key_window_bytes(const KeyWindow& window) const {
  const EdgeSectionEntry& key_ids = required_section(kind::kKeyIds);
  const uint64_t from = mul_or(window.start, 16, "key window start overflows u64");
  const uint64_t to = mul_or(window.end, 16, "key window end overflows u64");
  Bytes bytes = read_section_pages(key_ids, from, to);
  // Windows start at multiples of the stride, so the division gives the window's fence entry, and
  // the same index selects its flag. A zero stride gives an index beyond the entries, so no flag
  // is used.
  const uint64_t j = fence_->stride == 0 ? UINT64_MAX : window.start / fence_->stride;
  std::atomic<uint8_t>* checked =
      checked_windows_ && j < fence_->entries.size() ? &checked_windows_[j] : nullptr;
  // The order and fence checks run until a window has passed once, then are skipped. Two threads
  // may both see 0 and both check, which only repeats the work.
  if (!checked || checked->load(std::memory_order_acquire) == 0) {
    check_key_window(bytes_view(bytes), window.start, window.end, *fence_, path_);
    // Set only after the check returned; a window that throws keeps its 0 and is checked again
    // next time.
    if (checked) checked->store(1, std::memory_order_release);
  }
  return bytes;
}

PagedKeyRows PagedEdgeReader::key_rows_at(uint64_t row, std::string_view offset_rows,
                                          std::string_view ordinal_rows) const {
  const uint64_t w = width_code_ + 3u;
  const uint64_t p0 = read_offset_row(offset_rows, 0, width_code_);
  const uint64_t p1 = read_offset_row(offset_rows, w, width_code_);
  // An empty range is rejected too: a key that is present must have at least one byte of partner
  // data.
  if (p0 >= p1) {
    throw corrupted(fmt::format("key index {} has invalid partner range [{}, {})", row, p0, p1));
  }
  const EdgeSectionEntry& partners = required_section(kind::kPartners);
  if (p1 > partners.length) {
    throw corrupted(
        fmt::format("partner range end {} exceeds section length {}", p1, partners.length));
  }
  const uint64_t o0 = read_u64_row(ordinal_rows);
  const uint64_t o1 = read_u64_pair(ordinal_rows);
  // Ordinals are half-open as well, and the end may equal the edge count, as it can for the last
  // key.
  if (!(o0 < o1 && o1 <= footer_.edge_count)) {
    throw corrupted(
        fmt::format("key index {} has invalid edge ordinal range [{}, {})", row, o0, o1));
  }
  // Returns the partner byte range, the first ordinal and the number of edges: ordinals 7 and 10
  // give first 7 and count 3.
  return PagedKeyRows{p0, p1, o0, o1 - o0};
}

// Ties a window of keys to the fence that selected it. A binary search over unsorted or misplaced
// keys could report a present key as absent, so these faults must throw instead.
void check_key_window(std::string_view window, uint64_t first, uint64_t end,
                      const FenceIndex& fence, const std::string& path) {
  auto fail = [&](std::string detail) { return StorageError::corrupted(path, std::move(detail)); };
  const uint64_t expected = (end - first) * 16;
  if (window.size() != expected || window.empty()) {
    throw fail(fmt::format("key window length {} != expected {}", window.size(), expected));
  }
  const uint64_t rows = window.size() / 16;
  for (uint64_t i = 0; i + 1 < rows; ++i) {
    // Equal neighbours fail as well as descending ones, since a duplicate key would have two rows.
    if (std::memcmp(window.data() + 16 * i, window.data() + 16 * (i + 1), 16) >= 0) {
      throw fail("key window is not strictly increasing");
    }
  }
  // With a stride of 128, the window [256, 384) belongs to entry 2: its first key must equal that
  // entry's key, and its last key must sort below the key of entry 3.
  const uint64_t j = fence.stride == 0 ? fence.entries.size() : first / fence.stride;
  if (j >= fence.entries.size() ||
      std::memcmp(window.data(), fence.entries[j].key.bytes.data(), 16) != 0) {
    throw fail("key window first row disagrees with fence");
  }
  // The last window has no following fence, so its upper end is not compared here.
  if (j + 1 < fence.entries.size() && std::memcmp(window.data() + 16 * (rows - 1),
                                                  fence.entries[j + 1].key.bytes.data(), 16) >= 0) {
    throw fail("key window crosses its next fence");
  }
}

uint64_t read_offset_row(std::string_view bytes, size_t cursor, uint8_t width_code) {
  const size_t width = width_code + 3u;
  // The cursor is compared first, so the subtraction cannot wrap when it lies beyond the end.
  if (bytes.size() < cursor || bytes.size() - cursor < width) {
    throw StorageError::invariant(fmt::format("offset read out of bounds: cursor={} need={} len={}",
                                              cursor, width, bytes.size()));
  }
  return load_le(bytes, cursor, width);
}

uint64_t read_u64_row(std::string_view bytes) {
  if (bytes.size() < 8) throw StorageError::invariant("u64 row truncated");
  return load_le(bytes, 0, 8);
}

// Returns the second of two adjacent u64 values, bytes 8 to 16; read_u64_row gives the first.
// Together they form a key's ordinal range.
uint64_t read_u64_pair(std::string_view bytes) {
  if (bytes.size() < 8) throw StorageError::invariant("u64 pair truncated");
  if (bytes.size() < 16) throw StorageError::invariant("u64 row truncated");
  return load_le(bytes, 8, 8);
}

}  // namespace zelkra::storage::sst::edges
