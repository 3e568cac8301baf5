// The output half of a text v3 build: the final occurrence run streamed once into posting
// blocks (compressed straight onto the output) and one term record per term (into the term
// spool), then the term records cut into dictionary blocks of 128 terms, and the footer with the
// directory read back from its spool. Memory stays bounded whatever the size of a term: a
// document's positions, a block's postings and a term's block references pass through bounded
// buffers that overflow into spool files.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/text/table/occurrence_run.h"
#include "zelkra/storage/search/text/table/segment_format.h"

namespace zelkra::storage::text_v3 {

// Writes bytes to a file at its position, counting them and folding them into a CRC-32.
class ChecksumCountingWriter {
 public:
  explicit ChecksumCountingWriter(SpoolTempFile& target) : target_(target) {}
  void write(std::string_view bytes);
  uint64_t count() const { return count_; }
  uint32_t crc32() const { return crc_; }

 private:
  SpoolTempFile& target_;
  uint64_t count_ = 0;
  uint32_t crc_ = 0;
};

// One zstd frame at level 3 streamed onto a file through a 32 KiB buffer.
class CompressingBlockWriter {
 public:
  // `kind` names the block in messages ("posting", "dictionary").
  CompressingBlockWriter(SpoolTempFile& out, std::string_view kind);
  void write(std::string_view bytes);
  // Ends the frame: (stored length, CRC-32 of the stored bytes).
  std::pair<uint64_t, uint32_t> finish();

 private:
  void pump(ZSTD_EndDirective mode, std::string_view input);

  ChecksumCountingWriter out_;
  std::string kind_;
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx_;
  std::string buffer_;
  bool finished_ = false;
};

// Bytes that stay in memory up to a bound and overflow into a spool file beyond it.
class SpillBuffer {
 public:
  explicit SpillBuffer(const std::optional<std::filesystem::path>* spool_dir)
      : spool_dir_(spool_dir) {}
  void append(std::string_view bytes);
  uint64_t size() const { return size_; }
  // Hands the content over in chunks of at most 8 KiB, then empties the buffer.
  uint64_t drain(const std::function<void(std::string_view)>& sink);

 private:
  const std::optional<std::filesystem::path>* spool_dir_;
  std::string memory_;
  std::optional<SpoolTempFile> file_;
  uint64_t file_bytes_ = 0;
  uint64_t size_ = 0;
};

// The state of the posting stream and the dictionary assembly.
struct TextOutputAssembler {
  TextOutputAssembler(SpoolTempFile& output, const std::optional<std::filesystem::path>& dir);

  SpoolTempFile& output;
  const std::optional<std::filesystem::path>* spool_dir;
  SpoolTempFile term_spool;
  uint64_t term_spool_records = 0;
  uint64_t term_spool_length = 0;
  SpillBuffer positions;
  SpillBuffer postings;
  SpillBuffer block_refs;

  std::optional<std::string> current_term;
  bool document_open = false;
  uint32_t document_ordinal = 0;
  uint32_t document_length = 0;
  uint32_t term_frequency = 0;
  std::optional<uint32_t> last_position;
  std::optional<uint32_t> block_first_ordinal;
  std::optional<uint32_t> block_last_ordinal;
  uint32_t block_postings = 0;
  uint32_t block_max_term_frequency = 0;
  uint32_t block_min_document_length = UINT32_MAX;
  uint64_t term_blocks = 0;
  uint32_t term_document_frequency = 0;
  uint64_t term_count = 0;
};

// Streams the final run (strictly increasing) into posting blocks and term records.
void check_final_run(TextOutputAssembler& a, OccurrenceRun& run, uint64_t memory_budget);
void finish_term(TextOutputAssembler& a);
void finish_posting(TextOutputAssembler& a);
void flush_posting_block(TextOutputAssembler& a);

// The sparse directory: one record per dictionary block.
struct SparseDirectorySpool {
  SpoolTempFile file;
  uint64_t records = 0;
  uint64_t length = 0;
};

// Writes every dictionary block onto the output after the posting blocks.
SparseDirectorySpool assemble_output(TextOutputAssembler& a);
void spool_directory_record(SparseDirectorySpool& spool, std::string_view first_term,
                            std::string_view last_term, const BlockRef& block);
// Flushes and checks the spool and rewinds it for the footer.
void copy_sparse_directory_spool(SparseDirectorySpool& spool);
// The footer (head fields of `footer`, directory from the spool) through `out`; every failure
// is "text v3 footer encode failed: {}".
void encode_footer(ChecksumCountingWriter& out, const Footer& footer, SparseDirectorySpool& spool);

}  // namespace zelkra::storage::text_v3
