/*
 * Writes a sorted run of version records as one table: header, record pages, then a directory with
 * one entry per page. A writer from open goes through push_version_record for each record and is
 * then consumed by write_version_table. Records gather in a page buffer, and each flushed page
 * goes to the file and into a running content hash and leaves its entry in memory. The directory
 * and the real header can only be written at the end, once the totals are known.
 */
#include "zelkra/storage/search/lsm/version_table_writer.h"

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::search {
namespace {

using core::StorageError;

[[noreturn]] void writer_fail(const char* message) { throw StorageError::invariant(message); }

}  // namespace

SearchVersionWriter::SearchVersionWriter(SpoolTempFile file, uint64_t table_start)
    : file_(std::move(file)),
      table_start_(table_start),
      content_(std::make_unique<core::Xxh3Stream>()) {
  page_.reserve(kVersionPageBytes);
}

// Moving hands over the hash stream and leaves content_ null, so a moved-from writer must not take
// records again.
SearchVersionWriter::SearchVersionWriter(SearchVersionWriter&&) noexcept = default;
SearchVersionWriter& SearchVersionWriter::operator=(SearchVersionWriter&&) noexcept = default;
SearchVersionWriter::~SearchVersionWriter() = default;

SearchVersionWriter SearchVersionWriter::open(SpoolTempFile file) {
  const uint64_t start = file.position();
  // Zero bytes hold the header's place so that records land at their final offsets;
  // write_version_table overwrites them.
  file.write_all(std::string(kVersionHeaderBytes, '\0'));
  return SearchVersionWriter(std::move(file), start);
}

void SearchVersionWriter::flush_page() {
  if (page_.empty()) return;
  if (directory_.size() >= kVersionMaxPages) {
    writer_fail("search version table exceeds the bounded sparse directory");
  }
  // record_count_ already includes this page, so its first index is the total minus the page's
  // size: with 10 records pushed and 3 buffered, first_record is 7.
  const uint64_t in_page = page_.size() / kVersionRecordBytes;
  if (in_page > record_count_) writer_fail("search version page accounting underflows");
  file_.write_all(page_);
  content_->update(page_);
  SearchVersionDirectoryEntry entry;
  entry.first_node_id = *page_first_;
  entry.last_node_id = page_last_;
  entry.first_record = record_count_ - in_page;
  entry.record_count = static_cast<uint32_t>(in_page);
  entry.live_count = page_live_;
  entry.suppress_count = page_suppress_;
  entry.page_crc = core::crc32(page_);
  entry.min_lsn = page_min_lsn_;
  entry.max_lsn = page_max_lsn_;
  directory_.push_back(entry);
  page_.clear();
  page_first_.reset();
  // The largest value is the neutral start for std::min, so the next record's LSN replaces it.
  page_min_lsn_ = ~uint64_t{0};
  page_max_lsn_ = 0;
  page_live_ = 0;
  page_suppress_ = 0;
}

namespace search_delta {

void push_version_record(SearchVersionWriter& w, const SearchVersionRecord& record) {
  if (record.lsn == 0) writer_fail("search version record uses reserved LSN zero");
  if (record.is_live() && record.payload_ordinal == kSuppressOrdinal) {
    writer_fail("search version live ordinal uses the suppress sentinel");
  }
  // Equal ids fail as well as descending ones, so a NodeId occurs at most once in a table.
  if (w.last_node_id_ && !(*w.last_node_id_ < record.node_id)) {
    writer_fail("search version records are not strictly sorted by NodeId");
  }
  // A full page is flushed only when another record arrives, before that record is counted;
  // flushing later would break the first_record arithmetic.
  if (w.page_.size() >= kVersionPageBytes) w.flush_page();
  append_version_record(w.page_, record);
  if (!w.page_first_) w.page_first_ = record.node_id;
  w.page_last_ = record.node_id;
  w.page_min_lsn_ = std::min(w.page_min_lsn_, record.lsn);
  w.page_max_lsn_ = std::max(w.page_max_lsn_, record.lsn);
  if (record.is_live()) {
    if (__builtin_add_overflow(w.page_live_, 1u, &w.page_live_)) {
      writer_fail("search version page live count overflows");
    }
    if (__builtin_add_overflow(w.live_count_, 1u, &w.live_count_)) {
      writer_fail("search version live count overflows");
    }
  } else {
    if (__builtin_add_overflow(w.page_suppress_, 1u, &w.page_suppress_)) {
      writer_fail("search version page suppress count overflows");
    }
    if (__builtin_add_overflow(w.suppress_count_, 1u, &w.suppress_count_)) {
      writer_fail("search version suppress count overflows");
    }
  }
  if (__builtin_add_overflow(w.record_count_, 1u, &w.record_count_)) {
    writer_fail("search version record count overflows");
  }
  if (!w.first_node_id_) w.first_node_id_ = record.node_id;
  w.last_node_id_ = record.node_id;
  w.min_lsn_ = std::min(w.min_lsn_, record.lsn);
  w.max_lsn_ = std::max(w.max_lsn_, record.lsn);
}

WrittenVersionTable write_version_table(SearchVersionWriter w) {
  if (w.record_count_ == 0) {
    writer_fail("empty search delta must use ProvenEmpty coverage, not a version table");
  }
  // The last page is still buffered here, even if it is exactly full.
  w.flush_page();
  uint64_t record_bytes, records_end;
  if (__builtin_mul_overflow(w.record_count_, kVersionRecordBytes, &record_bytes) ||
      __builtin_add_overflow(w.table_start_, kVersionHeaderBytes + record_bytes, &records_end)) {
    writer_fail("search version table offset overflows");
  }
  // Pages must end exactly where the directory begins, or directory_offset would point to the
  // wrong bytes.
  if (w.file_.position() != records_end) {
    writer_fail("search version writer position disagrees with record count");
  }
  if (w.directory_.size() > kVersionMaxPages) {
    writer_fail("search version directory exceeds the bounded resident limit");
  }
  std::string directory;
  directory.reserve(w.directory_.size() * kVersionEntryBytes);
  for (const auto& entry : w.directory_) append_directory_entry(directory, entry);
  const uint64_t directory_digest = core::nonzero_xxh3_64(directory);
  w.file_.write_all(directory);
  const uint64_t table_end = w.file_.position();
  if (table_end < w.table_start_) writer_fail("search version table end precedes its start");
  uint64_t content = w.content_->digest();
  // A digest of 0 is stored as 1, so content_checksum is never zero; anything that recomputes it
  // must apply the same mapping.
  if (content == 0) content = 1;

  SearchVersionTableHeader h;
  h.record_count = w.record_count_;
  h.live_count = w.live_count_;
  h.suppress_count = w.suppress_count_;
  h.page_count = static_cast<uint32_t>(w.directory_.size());
  // Relative to the table start, not the file, so the table can be placed at another offset
  // without rewriting its header.
  h.directory_offset = kVersionHeaderBytes + record_bytes;
  h.directory_length = directory.size();
  h.min_lsn = w.min_lsn_;
  h.max_lsn = w.max_lsn_;
  h.first_node_id = *w.first_node_id_;
  h.last_node_id = *w.last_node_id_;
  h.content_checksum = content;
  h.directory_digest = directory_digest;
  SearchVersionTableRef ref = reference_from_header(h, w.table_start_);
  // The length spans header, records and directory.
  ref.table_length = table_end - w.table_start_;
  check_table_reference(ref);

  w.file_.write_at(w.table_start_, encode_version_table_header(h));
  // Leaves the file positioned after the directory rather than near the rewritten header, so later
  // sequential writes do not overwrite records.
  w.file_.seek(table_end);
  return {std::move(w.file_), ref};
}

}  // namespace search_delta
}  // namespace zelkra::storage::search
