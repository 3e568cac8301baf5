// Reading search version tables out of stored segments through a RangeSource: opening a table
// from the reference its segment footer carries, reading single pages, looking the versions of
// a batch of NodeIds up, and scrubbing a whole table. Nothing of a table is used before its
// header agrees with the footer's reference and its directory with the header's digest; no
// record is used before its page matches its directory entry.
//
// Opening costs two single-range reads (header, directory). A lookup reads only the pages
// whose key range holds a requested NodeId, each once, 64 pages per batched read; a scrub
// reads every page once, 32 pages per batched read. A table given a page cache keeps the pages
// its lookups checked there and reads the others exactly; otherwise the byte-range cache below
// the source may keep the bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zelkra/storage/search/lsm/version_table_format.h"

namespace zelkra::storage {
class RangeSource;
class DecodedPageCache;
}  // namespace zelkra::storage

namespace zelkra::storage::search {

inline constexpr size_t kVersionLookupBatchPages = 64;
inline constexpr size_t kVersionScrubBatchPages = 32;

// An opened table: immutable, shareable between reads.
struct SearchVersionTable {
  std::shared_ptr<RangeSource> source;
  SearchVersionTableRef ref;
  std::vector<SearchVersionDirectoryEntry> directory;
  // Where lookups keep the pages they checked, under `page_object` (null: nothing is kept).
  std::shared_ptr<DecodedPageCache> page_cache;
  uint64_t page_object = 0;

  size_t page_count() const { return directory.size(); }
};

namespace search_delta {

SearchVersionTable open_version_table(std::shared_ptr<RangeSource> source,
                                      const SearchVersionTableRef& ref);

// The records of page `page`; a page beyond the directory is StorageError::Precondition.
std::vector<SearchVersionRecord> read_version_page(const SearchVersionTable& table, size_t page);

// Element i is the record of ids[i] in this table, or empty when the table has none.
std::vector<std::optional<SearchVersionRecord>> read_version_pages(
    const SearchVersionTable& table, std::span<const core::NodeId> ids);

// read_version_pages answered from the table's page cache alone: none when the table keeps
// no pages or one that the lookup needs is not kept (nothing is read then).
std::optional<std::vector<std::optional<SearchVersionRecord>>> read_kept_version_pages(
    const SearchVersionTable& table, std::span<const core::NodeId> ids);

// read_kept_version_pages of at most kFewKeptIds ids (a winner probe of one query's hits,
// usually), written into out[0, ids.size()) instead of a list of its own: each id's page is
// looked up on its own, without sorting the requests by page. With `hold_pages`, a page an
// earlier id of the call got is held and read again without asking the cache (a small table's
// ids share one page; comparing a few page numbers costs less than a cache lookup, which costs
// less than the sort and the request lists), counting "SearchVersionTable.held_page" once per
// call that reads a held page. False, with `out` unspecified, when the table keeps no pages, a
// page the lookup needs is not kept (nothing is read then), or there are more ids. Counts
// "SearchVersionTable.few_kept_pages" in the profile registry.
inline constexpr size_t kFewKeptIds = 16;
bool read_few_kept_version_records(const SearchVersionTable& table,
                                   std::span<const core::NodeId> ids,
                                   std::span<std::optional<SearchVersionRecord>> out,
                                   bool hold_pages = true);

// Reads and checks every page, then the content checksum of all records.
void scrub_version_table(const SearchVersionTable& table);

}  // namespace search_delta
}  // namespace zelkra::storage::search
