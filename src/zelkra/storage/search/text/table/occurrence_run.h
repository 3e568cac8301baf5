// Occurrence runs of a text v3 build: anonymous spool files of token occurrences in strictly
// increasing (term, ordinal, position, document length) order, merged pairwise. All integers
// little-endian.
//
//   header  "ZFTXRUN1" | u64 record count | u64 payload length | u32 crc32(payload)    (28)
//   record  u32 term length n | n term bytes (UTF-8) | u32 ordinal | u32 position
//           | u32 document length                                            (16 + n)
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/storage/index/spool_temp_file.h"

namespace zelkra::storage::text_v3 {

inline constexpr std::string_view kRunMagic = "ZFTXRUN1";
inline constexpr uint64_t kRunHeaderBytes = 28;
// Logical bytes an occurrence is charged on top of its term.
inline constexpr uint64_t kOccurrenceOverheadBytes = 40;

struct TextOccurrence {
  std::string term;
  uint32_t ordinal = 0;
  uint32_t position = 0;
  uint32_t document_length = 0;

  // Term bytes unsigned (a proper prefix first), then ordinal, position, document length.
  friend auto operator<=>(const TextOccurrence& a, const TextOccurrence& b) {
    if (const auto c = std::string_view(a.term) <=> std::string_view(b.term); c != 0) return c;
    if (a.ordinal != b.ordinal) return a.ordinal <=> b.ordinal;
    if (a.position != b.position) return a.position <=> b.position;
    return a.document_length <=> b.document_length;
  }
  friend bool operator==(const TextOccurrence&, const TextOccurrence&) = default;
  // Term, ordinal and position: two occurrences sharing them are one token counted twice.
  bool same_token(const TextOccurrence& o) const {
    return term == o.term && ordinal == o.ordinal && position == o.position;
  }
};

// A finished run: its file (positioned at 0) and its total length, header included.
struct OccurrenceRun {
  SpoolTempFile file;
  uint64_t length = 0;
};

// A spool file in `spool_dir`, or in the system temporary directory when there is none.
SpoolTempFile new_spool(const std::optional<std::filesystem::path>& spool_dir);

class OccurrenceRunWriter {
 public:
  static OccurrenceRunWriter create(const std::optional<std::filesystem::path>& spool_dir);
  void write(const TextOccurrence& occurrence);
  OccurrenceRun finish() &&;

 private:
  explicit OccurrenceRunWriter(SpoolTempFile file);
  SpoolTempFile file_;
  uint64_t count_ = 0;
  uint64_t payload_ = 0;
  uint32_t crc_ = 0;
};

class OccurrenceRunReader {
 public:
  // Checks the header against `length` and the file's length; `memory_budget` bounds the term
  // of every record read.
  static OccurrenceRunReader open(OccurrenceRun& run, uint64_t memory_budget);
  // The next occurrence, or none once the run ended and its checksum matched.
  std::optional<TextOccurrence> next();

 private:
  OccurrenceRunReader(SpoolTempFile& file, uint64_t budget) : file_(file), budget_(budget) {}
  void read(char* out, size_t n);
  uint32_t read_u32();

  SpoolTempFile& file_;
  uint64_t budget_;
  uint64_t count_ = 0;
  uint64_t payload_ = 0;
  uint32_t expected_crc_ = 0;
  uint64_t records_ = 0;
  uint64_t consumed_ = 0;
  uint32_t crc_ = 0;
  bool ended_ = false;
};

// A new run holding the records of `a` and `b`; both are consumed (and so deleted).
OccurrenceRun merge_occurrence_runs(OccurrenceRun a, OccurrenceRun b,
                                    const std::optional<std::filesystem::path>& spool_dir,
                                    uint64_t memory_budget);

}  // namespace zelkra::storage::text_v3
