// SpooledPagedIndexWriter: builds one paged index object (paged_index_format.h) from entries
// pushed in strictly ascending key order while holding one leaf body and one key in memory.
// Full leaves go to a page spool whose first 64 bytes are reserved for the header; each closed
// page's separator (its largest key) goes to a scratch file; finish() builds the internal
// levels bottom-up by re-reading one scratch file per level, then writes the header.
//
// Separator scratch record (little-endian, packed):
//   u32 key length K | u32 child page id | u32 CRC-32(child id bytes ‖ key) | K key bytes
//
// An entry larger than one page body (4080 bytes) is left out and remembered
// (has_oversized_entry): the property side-car builders then drop the whole side-car.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/paged_index_format.h"
#include "zelkra/storage/index/spool_temp_file.h"

namespace zelkra::storage {

// The finished files of a spooled paged index. The object is the page file followed by the
// value file (when there is one), total_length bytes in all.
struct SpooledPagedIndex {
  std::optional<SpoolTempFile> value_file;  // rewound; absent without external values
  uint64_t value_region_length = 0;
  SpoolTempFile page_file;  // header and pages, rewound
  uint64_t page_region_length = 0;
  uint64_t total_length = 0;
  uint64_t entry_count = 0;

  // The upload body: the page file, then the value file.
  SpooledObject into_upload_body() &&;
};

// The separators of one tree level, in a scratch file.
class SeparatorScratch {
 public:
  explicit SeparatorScratch(SpoolTempFile file) : file_(std::move(file)) {}
  void write(std::string_view key, uint32_t child);
  // Reads the next record; an I/O error at a short read.
  void read(std::string& key, uint32_t& child);
  // Whether any byte follows the records read so far.
  bool has_trailing_bytes();
  SpoolTempFile& file() { return file_; }
  uint64_t count() const { return count_; }
  uint64_t longest_key() const { return longest_key_; }

 private:
  SpoolTempFile file_;
  uint64_t count_ = 0;
  uint64_t longest_key_ = 0;
};

class SpooledPagedIndexWriter {
 public:
  explicit SpooledPagedIndexWriter(PagedIndexKind kind, core::EnvLookup env = core::process_env());

  // Inline kinds (1, 3, 6).
  void push(std::string_view key, std::string_view value);
  // External kinds (2, 4, 5).
  void push_external(std::string_view key, std::string_view value);
  // An external value the caller already wrote to `scratch` (its whole content, `length`
  // bytes with CRC-32 `crc`); the scratch file is rewound and copied to the value spool.
  void push_external_scratch(std::string_view key, SpoolTempFile& scratch, uint64_t length,
                             uint32_t crc);

  bool has_oversized_entry() const noexcept { return oversized_entry_seen_; }
  uint64_t entry_count() const noexcept { return entry_count_; }

  SpooledPagedIndex finish() &&;

 private:
  // Whether the entry is taken (see the acceptance rules in the .cc).
  bool push_key(std::string_view key, uint64_t entry_size);
  void check_external_push(uint64_t value_length) const;
  void append_external_entry(std::string_view key, uint32_t length, uint32_t crc);
  void grow_value_region(uint64_t length);
  void close_leaf();
  uint32_t append_page(std::string_view page);
  SpoolTempFile new_file() const { return SpoolTempFile::create(env_); }

  PagedIndexKind kind_;
  core::EnvLookup env_;
  std::optional<SpoolTempFile> page_spool_;
  uint64_t page_spool_length_ = 0;
  std::optional<SeparatorScratch> separators_;
  std::optional<SpoolTempFile> value_spool_;
  uint64_t value_region_length_ = 0;
  std::optional<std::string> previous_key_;
  std::string leaf_body_;
  uint64_t entry_count_ = 0;
  uint32_t leaf_entries_ = 0;
  uint32_t leaf_count_ = 0;
  bool oversized_entry_seen_ = false;
};

// Unsigned bytewise order, a proper prefix first.
inline bool paged_key_less(std::string_view a, std::string_view b) {
  return a.compare(b) < 0;  // std::char_traits<char>::compare compares as unsigned char
}

}  // namespace zelkra::storage
