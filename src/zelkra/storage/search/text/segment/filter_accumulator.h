// The filter section of a text v4 build. The native-filter records at the head of the merged
// run become one posting per (property, value): gathered as LEB128 gaps until that form would
// reach the dense bitmap's size, then as the bitmap, and spooled as raw bytes to a temporary
// file with one in-memory record each. After the run, the records are sorted into filter order
// and checked (duplicates, distinct-value cap); after the dictionary blocks, every spooled
// posting is read back, verified and written into the object as a filter posting block, which
// gives the filter directory of the footer.
//
// Memory: one open posting of at most W = max(4096, B / 8) bytes; the spool records and, apart,
// the output directory are charged against R = B / 8 (88 and 80 bytes per value, 56 per
// property, plus name and value bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/lsm/segment_wire.h"
#include "zelkra/storage/search/text/segment/postings_region_writer.h"

namespace zelkra::storage::text_v4 {

struct FilterSpoolRecord {
  std::string property;
  search::FilterValue value;
  uint64_t cardinality = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t crc32 = 0;
  search::PostingKind encoding = search::PostingKind::Sparse;
};

struct FilterLimits {
  uint64_t document_count = 0;  // N
  uint64_t block_workspace = 4096;
  uint64_t resident_budget = 0;
  uint64_t distinct_value_cap = 4096;
};

// The sorted records and the rewound spool they point into.
struct FilterSpool {
  std::vector<FilterSpoolRecord> records;
  SpoolTempFile file;
  uint64_t length = 0;
  uint64_t resident_estimate = 0;
  uint64_t largest_posting = 0;  // largest open posting reached
};

class FilterAccumulator {
 public:
  FilterAccumulator(SpoolTempFile spool, FilterLimits limits);

  // One native-filter record of the merged run, in run order.
  void add(const SortRecord& record);
  // The first term record (or the end of the run): closes the open posting and the keyspace.
  void close_keyspace();
  // Closes the open posting into the spool; nothing when none is open.
  void finish_posting();
  // The intake a PostingsRegionWriter feeds; it refers to this accumulator.
  FilterIntake intake();

  // Ends the spool: flushes and checks its length, rewinds it, sorts the records into filter
  // order and refuses duplicates and properties past the distinct-value cap.
  FilterSpool end_spool() &&;

 private:
  struct OpenPosting {
    std::optional<uint64_t> last_ordinal;
    std::string bytes;
    uint64_t cardinality = 0;
    search::PostingKind encoding = search::PostingKind::Sparse;
  };

  void convert_to_dense(OpenPosting& posting, uint64_t dense_bytes);

  SpoolTempFile spool_;
  FilterLimits limits_;
  std::optional<std::string> key_;
  std::optional<std::string> property_;
  std::optional<search::FilterValue> value_;
  std::optional<OpenPosting> posting_;
  bool keyspace_closed_ = false;
  uint64_t spool_length_ = 0;
  std::vector<FilterSpoolRecord> records_;
  uint64_t resident_estimate_ = 0;
  uint64_t largest_posting_ = 0;
};

struct FilterPostingsResult {
  std::vector<search::FilterPropertyRef> directory;
  uint64_t largest_raw_posting = 0;
  uint64_t resident_estimate = 0;
};

// Copies every spooled posting of `spool` into `out` as a filter posting block, property by
// property of `properties` (sorted, without duplicates) and value by value in filter order, and
// returns the filter directory; a property no document holds gets an empty value list. The
// spool is consumed and closed.
FilterPostingsResult write_filter_postings(SpoolTempFile& out, FilterSpool spool,
                                           std::span<const std::string> properties,
                                           uint64_t document_count, uint64_t memory_budget_bytes,
                                           int zstd_level);

}  // namespace zelkra::storage::text_v4
