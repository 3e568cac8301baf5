// The document table of a text v4 build: one 40-byte DocumentRecord per live document,
// spooled in push order (the record's position is its ordinal) with a running XXH3-64 over
// the bytes, then copied into the object after the version table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage::text_v4 {

class DocumentTableSpool {
 public:
  explicit DocumentTableSpool(SpoolTempFile file) : file_(std::move(file)) {}

  // Appends a record and returns its ordinal.
  uint64_t append(const DocumentRecord& record);
  uint64_t count() const { return count_; }

  // Copies the table to `out`'s position and returns its reference {offset, 40 x N, N,
  // digest}. Invariant "text v4 document table length overflows", "text v4 external document
  // spool length changed" and "text v4 external document copy length changed" when the spool
  // does not hold exactly the records appended.
  search::RegionRef copy_into(SpoolTempFile& out);

 private:
  SpoolTempFile file_;
  core::Xxh3Stream digest_;
  uint64_t count_ = 0;
};

}  // namespace zelkra::storage::text_v4
