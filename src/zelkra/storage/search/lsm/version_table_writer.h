// SearchVersionWriter: builds one search version table (version_table_format.h) into a spool
// file in a single forward pass. Records arrive in strictly ascending NodeId order and go to
// the file one 512-record page at a time; only the sparse directory stays in memory until the
// table is finished, when the directory is appended and the header written over its
// placeholder. One writer belongs to one segment build and one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/lsm/version_table_format.h"

namespace zelkra::core {
class Xxh3Stream;
}  // namespace zelkra::core

namespace zelkra::storage::search {

class SearchVersionWriter;

namespace search_delta {

// The finished table: the spool file, positioned at the table's end, and its reference, whose
// table_offset is where the table starts in that file.
struct WrittenVersionTable {
  SpoolTempFile file;
  SearchVersionTableRef ref;
};

// Refuses LSN 0, a live record with the suppress sentinel, and a NodeId not above the last.
void push_version_record(SearchVersionWriter& writer, const SearchVersionRecord& record);
// Finishes the table; on failure the spool file is closed with the writer.
WrittenVersionTable write_version_table(SearchVersionWriter writer);

}  // namespace search_delta

class SearchVersionWriter {
 public:
  // Takes the spool file; the table starts at the file's current position (8 after a segment
  // magic), where 160 zero bytes hold the header's place. Failures are StorageError::Io.
  static SearchVersionWriter open(SpoolTempFile file);

  SearchVersionWriter(SearchVersionWriter&&) noexcept;
  SearchVersionWriter& operator=(SearchVersionWriter&&) noexcept;
  ~SearchVersionWriter();

  uint64_t table_start() const { return table_start_; }
  uint64_t record_count() const { return record_count_; }

 private:
  friend void search_delta::push_version_record(SearchVersionWriter&, const SearchVersionRecord&);
  friend search_delta::WrittenVersionTable search_delta::write_version_table(SearchVersionWriter);

  SearchVersionWriter(SpoolTempFile file, uint64_t table_start);
  void flush_page();

  SpoolTempFile file_;
  uint64_t table_start_ = 0;
  std::unique_ptr<core::Xxh3Stream> content_;
  uint64_t record_count_ = 0;
  uint64_t live_count_ = 0;
  uint64_t suppress_count_ = 0;
  std::optional<core::NodeId> first_node_id_;
  std::optional<core::NodeId> last_node_id_;
  uint64_t min_lsn_ = ~uint64_t{0};
  uint64_t max_lsn_ = 0;

  std::string page_;
  std::optional<core::NodeId> page_first_;
  core::NodeId page_last_;
  uint64_t page_min_lsn_ = ~uint64_t{0};
  uint64_t page_max_lsn_ = 0;
  uint32_t page_live_ = 0;
  uint32_t page_suppress_ = 0;

  std::vector<SearchVersionDirectoryEntry> directory_;
};

}  // namespace zelkra::storage::search
