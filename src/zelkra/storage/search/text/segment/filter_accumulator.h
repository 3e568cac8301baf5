// The filter section of a text v4 build. The native-filter records at the head of the merged
// run become one posting per (property, value): gathered as LEB128 gaps until that form would
// reach the dense bitmap's size, then as the bitmap, and spooled as raw bytes to a temporary
// file with one in-memory record each. After the run, the records are sorted into filter order
// and checked for duplicates; after the dictionary blocks, every spooled posting is read back,
// verified and written into the object as a filter posting block, which gives the filter
// directory of the footer.
//
// Memory: one open posting of at most W = max(4096, B / 8) bytes; the spool records and, apart,
// the output directory are charged against R = B / 8 (88 and 80 bytes per value, 56 per
// property, plus name and value bytes).
//
// A property whose postings do not fit (more values than the distinct-value cap, a dense
// bitmap above W, or records or directory entries above R) is left out of the segment: its
// records are dropped and its name leaves the segment's complete filter properties, so a
// search filtering on it checks the nodes instead. When R is passed, the kept property with
// the largest charge goes first. Every other property keeps its complete postings, and the
// build never fails for the size of its filter data.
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
  // The advertised properties the segment holds completely, sorted; the rest were left out.
  std::vector<std::string> properties;
  uint64_t left_out_count = 0;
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
  // order and refuses duplicates. `advertised` (sorted, without duplicates) is the build's
  // filter property list: properties are left out until the output directory of the rest fits
  // R, and the kept ones are returned.
  FilterSpool end_spool(std::span<const std::string> advertised) &&;

 private:
  struct OpenPosting {
    std::optional<uint64_t> last_ordinal;
    std::string bytes;
    uint64_t cardinality = 0;
    search::PostingKind encoding = search::PostingKind::Sparse;
  };

  // A property seen in the run and kept so far; its records are one contiguous range of
  // `records_`, from `first_record` to the next kept property's.
  struct KeptProperty {
    std::string name;
    size_t first_record = 0;
    uint64_t values = 0;
    uint64_t charge = 0;       // spool record charge
    uint64_t value_bytes = 0;  // Str and Bytes value bytes, for the output directory
  };

  void convert_to_dense(OpenPosting& posting, uint64_t dense_bytes);
  // Drops kept_[i] and its records, and stops taking records of it.
  void leave_out(size_t i);
  // Leaves out the current property (the last one seen) if it is still kept.
  void leave_out_current();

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
  std::vector<KeptProperty> kept_;
  std::vector<std::string> left_out_;
  std::optional<std::string> current_property_;  // the last property seen in the run
  bool skipping_ = false;                        // the current property is left out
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
