// Sorted runs of a text v4 build: anonymous spool files of sort records in strictly increasing
// order, merged many at once. All integers little-endian.
//
//   header  "ZFT4RUN1" | u64 record count | u64 payload length P | u32 crc32(payload)   (28)
//   record  u32 term length n | n term bytes (UTF-8) | u8 tag | u64 value | u32 a | u32 b
//           | u8 sign                                                               (22 + n)
//   tag     1 TermChange (value mutation, sign 0x01 / 0xFF) | 2 Occurrence (value ordinal,
//           a position < b document length) | 3 NativeFilter (value ordinal)
//           | 4 TermStatDelta (value the i64 delta); unused fields are 0
//
// A record of term length n is charged n + 48 bytes against the per-record budget, both when
// the builder buffers it and when a run is read back, so every run a build writes reads back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/text/segment/sort_record.h"

namespace zelkra::storage::text_v4 {

inline constexpr std::string_view kRunMagic = "ZFT4RUN1";
inline constexpr uint64_t kRunHeaderBytes = 28;
inline constexpr uint64_t kRunRecordFixedBytes = 22;
inline constexpr uint64_t kSortRecordOverheadBytes = 48;
// What one run being merged holds in memory besides its head record: the spool file's read
// buffer.
inline constexpr uint64_t kRunMergeReaderBytes = 64 * 1024;
// The most runs one merge reads at once.
inline constexpr size_t kMaxRunFanIn = 64;

using SortRecordSink = std::function<void(const SortRecord&)>;

// A finished run: its file and its total length, header included.
struct SortedRun {
  SpoolTempFile file;
  uint64_t length = 0;
};

// Where a build's spool files go: none is the system temporary directory.
SpoolTempFile new_run_spool(const std::optional<std::filesystem::path>& spool_dir);

// CRC-32 of bytes that arrive a record at a time, folded in 16 KiB batches: a checksum step per
// record costs more than the record's few bytes.
class BatchedCrc32 {
 public:
  void update(std::string_view bytes);
  uint32_t value();

 private:
  void fold();

  uint32_t crc_ = 0;
  std::string pending_;
};

class RunWriter {
 public:
  explicit RunWriter(SpoolTempFile file);
  void push(const SortRecord& record);
  SortedRun finish() &&;

 private:
  SpoolTempFile file_;
  uint64_t count_ = 0;
  uint64_t payload_ = 0;
  BatchedCrc32 crc_;
  std::string scratch_;  // the record being written
};

class RunReader {
 public:
  // Checks the header against `expected_length` and the file's length; `record_budget` bounds
  // the term of every record read.
  RunReader(SpoolTempFile& file, uint64_t expected_length, uint64_t record_budget);
  // The next record, or none once the run has ended and its checksum matched.
  std::optional<SortRecord> next();

 private:
  void read(char* out, size_t n);

  SpoolTempFile& file_;
  uint64_t budget_;
  uint64_t count_ = 0;
  uint64_t payload_ = 0;
  uint32_t expected_crc_ = 0;
  uint64_t read_records_ = 0;
  uint64_t consumed_ = 0;
  BatchedCrc32 crc_;
  bool ended_ = false;
};

// Merges `runs` at once into `sink`, in order; the runs are consumed. Two equal records are
// Invariant "duplicate text v4 record encountered while merging"; a run out of order is
// Invariant "text v4 run merge produced non-increasing records".
void merge_runs(std::vector<SortedRun> runs, uint64_t record_budget, const SortRecordSink& sink);
// Merges `runs` at once into one new run in `spool_dir`.
SortedRun merge_runs_into_run(std::vector<SortedRun> runs,
                              const std::optional<std::filesystem::path>& spool_dir,
                              uint64_t record_budget);

// The spilled runs of a build in tiers: tier i holds runs that each merge fan_in^i spills, and a
// tier that reaches the fan-in is merged at once into one run of the tier above. So k spills are
// read back about log_fan_in(k) times before the final merge, and at most fan_in - 1 runs wait
// in each tier.
class RunTiers {
 public:
  RunTiers(std::optional<std::filesystem::path> spool_dir, uint64_t record_budget)
      : spool_dir_(std::move(spool_dir)), budget_(record_budget) {}

  // Files a new run, merging the tiers it fills; returns the bytes the merges wrote.
  uint64_t add(SortedRun run, size_t fan_in, uint64_t& merge_count);
  // Merges the smallest runs until at most `fan_in` are left and hands those over for the final
  // merge; adds the merges' bytes to `merged_bytes`.
  std::vector<SortedRun> take_final(size_t fan_in, uint64_t& merge_count,
                                    uint64_t& merged_bytes) &&;
  size_t occupied() const;

 private:
  std::optional<std::filesystem::path> spool_dir_;
  uint64_t budget_;
  std::vector<std::vector<SortedRun>> tiers_;
};

}  // namespace zelkra::storage::text_v4
