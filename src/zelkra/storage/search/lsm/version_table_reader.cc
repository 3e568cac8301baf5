/*
 * Opens a search version table in steps that each check the next: the reference is compared with
 * the header, the header's digest covers the directory, and a directory entry is used to check its
 * page. Lookups turn ids into page numbers through the directory, group the requests by page and
 * get the pages from the page cache or in batched reads. Pages enter that cache after their check,
 * under the table's object id and page start, so the cache-only lookups search them without
 * checking again. Single-page reads and the scrub go to the range source and leave the page cache
 * alone.
 */
#include "zelkra/storage/search/lsm/version_table_reader.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/cache/range_source.h"

namespace zelkra::storage::search {
namespace {

using core::NodeId;
using core::StorageError;

[[noreturn]] void reader_fail(const char* message) { throw StorageError::invariant(message); }

// A null buffer becomes an empty view, so exact_range reports it as 0 bytes instead of
// dereferencing it. The view borrows from `bytes` and is valid only while that buffer lives.
std::string_view view_of(const Bytes& bytes) {
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size())};
}

// A range read's bytes, which must be exactly `expected` long.
std::string_view exact_range(const Bytes& bytes, const char* region, uint64_t expected) {
  const std::string_view got = view_of(bytes);
  if (got.size() != expected) {
    throw StorageError::invariant(fmt::format(
        "search version {} range returned {} bytes, expected {}", region, got.size(), expected));
  }
  return got;
}

// `page` indexes the directory unchecked, so callers pass numbers from find_directory_entry or
// below directory.size(). In a table at offset 8, an entry with first_record 512 starts at 8 + 160
// + 512 × 48 = 24744.
ByteRange page_range(const SearchVersionTable& table, size_t page) {
  const auto& e = table.directory[page];
  return search_delta::check_page_range(table.ref.table_offset, table.ref.table_length,
                                        e.first_record, e.record_count);
}

// Reads pages [first, first + count) of `pages` in one batched read; calls visit(page, bytes)
// for each in order, after checking the answer's shape.
template <class Visit>
void read_page_batch(const SearchVersionTable& table, std::span<const size_t> pages,
                     const char* wrong_count, Visit visit) {
  std::vector<ByteRange> ranges;
  ranges.reserve(pages.size());
  for (const size_t page : pages) ranges.push_back(page_range(table, page));
  // `got` owns the bytes behind the views given to `visit`, so a visitor has to copy what it keeps
  // beyond its call.
  const std::vector<Bytes> got = table.source->read_ranges(ranges);
  if (got.size() != ranges.size()) reader_fail(wrong_count);
  for (size_t i = 0; i < pages.size(); ++i) {
    visit(pages[i], exact_range(got[i], "page", ranges[i].size()));
  }
}

// Checked pages kept in a table's page cache, by their offset in the object.
constexpr uint8_t kCheckedVersionPage = 1;

// Hands every page of `pages` (by position) to `answer` once checked: kept ones from the
// table's page cache, the others read exactly, 64 per batched read, checked and kept.
template <class Answer>
void read_kept_pages(const SearchVersionTable& table, std::span<const size_t> pages,
                     const Answer& answer) {
  // Slots are not answered in order: kept pages come first, then the missing ones. With three
  // pages of which only the middle one is kept, `answer` sees slots 1, 0, 2, so it has to place
  // results by slot.
  DecodedPageCache& cache = *table.page_cache;
  std::vector<size_t> missing;  // positions in `pages`
  for (size_t slot = 0; slot < pages.size(); ++slot) {
    const DecodedPageKey key{table.page_object, page_range(table, pages[slot]).start,
                             kCheckedVersionPage};
    if (const auto kept = cache.get_as<std::string>(key)) {
      answer(slot, *kept);
    } else {
      missing.push_back(slot);
    }
  }
  std::vector<ByteRange> ranges;
  for (size_t at = 0; at < missing.size(); at += kVersionLookupBatchPages) {
    const size_t n = std::min(kVersionLookupBatchPages, missing.size() - at);
    ranges.clear();
    for (size_t i = 0; i < n; ++i) ranges.push_back(page_range(table, pages[missing[at + i]]));
    const std::vector<Bytes> got = table.source->read_exact_ranges(ranges);
    if (got.size() != ranges.size()) {
      reader_fail("search version range source returned the wrong page count");
    }
    for (size_t i = 0; i < n; ++i) {
      const size_t slot = missing[at + i];
      const std::string_view bytes = exact_range(got[i], "page", ranges[i].size());
      // The check comes before both uses, so a damaged page throws without answering a request or
      // entering the cache.
      search_delta::check_version_page(bytes, table.directory[pages[slot]]);
      answer(slot, bytes);
      // The cache gets its own copy because `bytes` points into `got`, which is gone after this
      // batch.
      cache.insert({table.page_object, ranges[i].start, kCheckedVersionPage},
                   std::make_shared<const std::string>(bytes), bytes.size());
    }
  }
}

}  // namespace

namespace search_delta {

SearchVersionTable open_version_table(std::shared_ptr<RangeSource> source,
                                      const SearchVersionTableRef& ref) {
  check_table_reference(ref);
  uint64_t header_end;
  if (__builtin_add_overflow(ref.table_offset, kVersionHeaderBytes, &header_end)) {
    reader_fail("search version header range overflows");
  }
  SearchVersionTableHeader header;
  {
    const Bytes bytes = source->read_range(ref.table_offset, header_end);
    header = parse_version_table_header(exact_range(bytes, "header", kVersionHeaderBytes));
  }
  // The rebuilt reference takes its offset from `ref`, so this compares the other ten fields with
  // what the header says.
  if (reference_from_header(header, ref.table_offset).ne(ref)) {
    reader_fail("search version header disagrees with its outer footer reference");
  }
  uint64_t directory_start, directory_end, table_end;
  if (__builtin_add_overflow(ref.table_offset, header.directory_offset, &directory_start)) {
    reader_fail("search version directory start overflows");
  }
  if (__builtin_add_overflow(directory_start, header.directory_length, &directory_end)) {
    reader_fail("search version directory end overflows");
  }
  if (__builtin_add_overflow(ref.table_offset, ref.table_length, &table_end)) {
    reader_fail("search version table end overflows");
  }
  // With 1000 records at offset 8, the directory starts at 8 + 48160 and its two entries end at
  // 48328, which is also 8 + the table length of 48320.
  if (directory_end != table_end)
    reader_fail("search version directory does not end at table boundary");
  SearchVersionTable table;
  {
    const Bytes bytes = source->read_range(directory_start, directory_end);
    const std::string_view directory = exact_range(bytes, "directory", header.directory_length);
    // Comes before decoding, so changed bytes are reported as a checksum mismatch and not as
    // whichever directory rule they happen to break.
    if (core::nonzero_xxh3_64(directory) != header.directory_digest) {
      reader_fail("search version directory checksum mismatch");
    }
    table.directory = decode_directory(directory, header);
  }
  // `page_cache` stays null here; lookups keep pages only if the caller sets it and `page_object`
  // afterwards.
  table.source = std::move(source);
  table.ref = ref;
  return table;
}

std::vector<SearchVersionRecord> read_version_page(const SearchVersionTable& table, size_t page) {
  if (page >= table.directory.size()) {
    throw StorageError::precondition(fmt::format("search version page {} is outside page count {}",
                                                 page, table.directory.size()));
  }
  const ByteRange range = page_range(table, page);
  const Bytes bytes = table.source->read_range(range.start, range.end);
  return decode_version_page(exact_range(bytes, "page", range.size()), table.directory[page]);
}

namespace {

// The pages a lookup of `ids` reads, each once and ascending, with the requests each answers.
struct PageRequests {
  // (page, request index), sorted by page then request.
  std::vector<std::pair<size_t, size_t>> wanted;
  std::vector<size_t> pages;
  // Index into `wanted` of each page's first request, then wanted.size().
  std::vector<size_t> first_request;
};

// An id outside every page's key range gets no entry, which leaves its answer empty without a
// read. Ids on pages 2, 0, 2 give wanted {(0,1), (2,0), (2,2)}, pages {0, 2} and first_request {0,
// 1, 3}.
PageRequests page_requests(const SearchVersionTable& table, std::span<const NodeId> ids) {
  PageRequests out;
  out.wanted.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto page = find_directory_entry(table.directory, ids[i]))
      out.wanted.emplace_back(*page, i);
  }
  std::sort(out.wanted.begin(), out.wanted.end());
  for (size_t k = 0; k < out.wanted.size(); ++k) {
    if (k == 0 || out.wanted[k].first != out.wanted[k - 1].first) {
      out.pages.push_back(out.wanted[k].first);
      out.first_request.push_back(k);
    }
  }
  // The closing bound lets the last slot use first_request[slot + 1] like the others.
  out.first_request.push_back(out.wanted.size());
  return out;
}

}  // namespace

std::vector<std::optional<SearchVersionRecord>> read_version_pages(const SearchVersionTable& table,
                                                                   std::span<const NodeId> ids) {
  std::vector<std::optional<SearchVersionRecord>> out(ids.size());
  const PageRequests requests = page_requests(table, ids);
  const std::vector<size_t>& pages = requests.pages;
  const auto answer = [&](size_t slot, std::string_view bytes) {
    for (size_t k = requests.first_request[slot]; k < requests.first_request[slot + 1]; ++k) {
      const size_t request = requests.wanted[k].second;
      // Writing by request index restores the caller's order and fills repeated ids separately,
      // whatever order the pages arrive in.
      out[request] = find_checked_record(bytes, ids[request]);
    }
  };
  if (table.page_cache) {
    read_kept_pages(table, pages, answer);
    return out;
  }
  for (size_t at = 0; at < pages.size(); at += kVersionLookupBatchPages) {
    const size_t n = std::min(kVersionLookupBatchPages, pages.size() - at);
    // The visitor is given page numbers, not slots; pages are visited in list order, so counting
    // up from `at` yields the slot.
    size_t slot = at;
    read_page_batch(table, std::span<const size_t>(pages).subspan(at, n),
                    "search version range source returned the wrong page count",
                    [&](size_t page, std::string_view bytes) {
                      check_version_page(bytes, table.directory[page]);
                      answer(slot++, bytes);
                    });
  }
  return out;
}

bool read_few_kept_version_records(const SearchVersionTable& table, std::span<const NodeId> ids,
                                   std::span<std::optional<SearchVersionRecord>> out,
                                   bool hold_pages) {
  // The id limit also bounds the fixed arrays below: an id adds at most one held page, so
  // `held_count` cannot pass kFewKeptIds.
  if (!table.page_cache || ids.size() > kFewKeptIds || out.size() < ids.size()) return false;
  core::profile::record("SearchVersionTable.few_kept_pages", 0);
  // The pages got so far, by page number, held until the call returns (searched only with
  // `hold_pages`).
  std::array<size_t, kFewKeptIds> held_page{};
  std::array<std::shared_ptr<const std::string>, kFewKeptIds> held;
  size_t held_count = 0;
  bool reread = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Clears what a reused `out` may hold, since an id with no page skips the rest of the loop.
    out[i].reset();
    const std::optional<size_t> page = find_directory_entry(table.directory, ids[i]);
    if (!page) continue;
    const std::string* bytes = nullptr;
    for (size_t h = 0; hold_pages && h < held_count && bytes == nullptr; ++h) {
      if (held_page[h] == *page) bytes = held[h].get();
    }
    if (bytes != nullptr) {
      reread = true;
    } else {
      const DecodedPageKey key{table.page_object, page_range(table, *page).start,
                               kCheckedVersionPage};
      // Stored in `held` in both modes: the shared pointer keeps the page alive for the search
      // even if the cache drops it.
      held[held_count] = table.page_cache->get_as<std::string>(key);
      if (!held[held_count]) return false;
      bytes = held[held_count].get();
      held_page[held_count++] = *page;
    }
    out[i] = find_checked_record(*bytes, ids[i]);
  }
  if (reread) core::profile::record("SearchVersionTable.held_page", 0);
  return true;
}

std::optional<std::vector<std::optional<SearchVersionRecord>>> read_kept_version_pages(
    const SearchVersionTable& table, std::span<const NodeId> ids) {
  if (!table.page_cache) return std::nullopt;
  if (ids.size() <= kFewKeptIds) {
    std::vector<std::optional<SearchVersionRecord>> out(ids.size());
    if (!read_few_kept_version_records(table, ids, out)) return std::nullopt;
    return out;
  }
  // Above the small limit, sorting the requests means asking the cache once per page rather than
  // once per id.
  const PageRequests requests = page_requests(table, ids);
  std::vector<std::shared_ptr<const std::string>> kept;
  kept.reserve(requests.pages.size());
  // The pages are collected before any is searched, so a missing one ends the call before the
  // answer list is built.
  for (const size_t page : requests.pages) {
    const DecodedPageKey key{table.page_object, page_range(table, page).start, kCheckedVersionPage};
    kept.push_back(table.page_cache->get_as<std::string>(key));
    if (!kept.back()) return std::nullopt;
  }
  std::vector<std::optional<SearchVersionRecord>> out(ids.size());
  for (size_t slot = 0; slot < kept.size(); ++slot) {
    for (size_t k = requests.first_request[slot]; k < requests.first_request[slot + 1]; ++k) {
      const size_t request = requests.wanted[k].second;
      out[request] = find_checked_record(*kept[slot], ids[request]);
    }
  }
  return out;
}

void scrub_version_table(const SearchVersionTable& table) {
  core::Xxh3Stream content;
  std::vector<size_t> pages;
  // Pages go into the hash in directory order, because the content checksum covers the records
  // region as one run of bytes.
  for (size_t at = 0; at < table.directory.size(); at += kVersionScrubBatchPages) {
    const size_t n = std::min(kVersionScrubBatchPages, table.directory.size() - at);
    pages.clear();
    for (size_t k = 0; k < n; ++k) pages.push_back(at + k);
    read_page_batch(table, pages, "search version range source returned the wrong scrub page count",
                    [&](size_t page, std::string_view bytes) {
                      check_version_page(bytes, table.directory[page]);
                      content.update(bytes);
                    });
  }
  uint64_t digest = content.digest();
  // A stored content checksum is nonzero, so a digest of 0 has to be compared as 1.
  if (digest == 0) digest = 1;
  if (digest != table.ref.content_checksum) {
    reader_fail("search version semantic content checksum mismatch");
  }
}

}  // namespace search_delta
}  // namespace zelkra::storage::search
