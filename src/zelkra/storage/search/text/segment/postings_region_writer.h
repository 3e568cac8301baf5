// The postings pass of a text v4 build: the merged sort records, streamed once in order, become
// the posting blocks of the postings region (written at the object's end as they fill) and one
// term spool record per term for the dictionary blocks. Memory is one pending document, one
// pending block of at most `posting_block_docs` documents within the block workspace W, and
// one term's block references within W.
//
// A derived run (base and delta builds) carries a TermChange only for a version that leaves a
// term: a live document's +1 is implied by its posting, so a term's df is its removals plus
// its live_df, and the build sorts one record fewer per distinct token of every document. A
// reconciled run carries its df as one TermStatDelta.
//
// Native-filter records (keys starting with the reserved bytes 00 "filter:") may only precede
// the first term record; they go to the filter intake, which the writer tells when the filter
// keyspace closes. A writer given no intake refuses every native-filter record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/storage/search/text/segment/segment_blocks.h"
#include "zelkra/storage/search/text/segment/sort_record.h"

namespace zelkra::storage::text_v4 {

inline constexpr std::string_view kFilterKeyPrefix{"\0filter:", 8};

struct PostingsRegionSettings {
  uint64_t posting_block_docs = 256;
  int zstd_level = 3;
  uint64_t block_workspace = 4096;  // W
  uint64_t mutation_count = 0;
  bool reconciled = false;  // df comes from TermStatDelta records, not removals and postings
};

struct FilterIntake {
  std::function<void(const SortRecord&)> add;  // one native-filter record, in order
  std::function<void()> close;                 // the filter keyspace has ended
};

struct PostingsRegionResult {
  uint64_t region_start = 0;
  uint64_t region_end = 0;
  uint64_t posting_block_count = 0;
  uint64_t region_digest = 0;
  uint64_t max_posting_block_bytes = 0;
  uint64_t term_spool_length = 0;
  uint64_t term_count = 0;
};

class PostingsRegionWriter {
 public:
  PostingsRegionWriter(SpoolTempFile& out, SpoolTempFile& term_spool,
                       PostingsRegionSettings settings, FilterIntake filters = {});

  void consume(const SortRecord& record);
  // Ends the stream: closes the filter keyspace and the last term, then checks that nothing is
  // left open and that the term spool holds exactly what was written.
  PostingsRegionResult finish();

 private:
  struct PendingDocument {
    uint64_t ordinal = 0;
    uint32_t document_length = 0;
    std::vector<uint32_t> positions;
  };

  void close_filter_keyspace();
  void add_occurrence(const SortRecord& record);
  void finish_document();
  void flush_posting_block();
  void finish_term();

  SpoolTempFile& out_;
  SpoolTempFile& term_spool_;
  PostingsRegionSettings settings_;
  FilterIntake filters_;
  PostingsRegionHasher hasher_;
  uint64_t region_start_ = 0;

  std::optional<SortRecord> previous_;
  bool keyspace_closed_ = false;
  std::optional<std::string> term_;
  int64_t df_ = 0;
  bool explicit_df_ = false;
  std::optional<PendingDocument> document_;
  std::vector<PendingDocument> block_;
  uint64_t block_estimate_ = 0;
  std::vector<PostingBlockRef> term_blocks_;
  uint64_t term_blocks_bytes_ = 0;

  uint64_t posting_block_count_ = 0;
  uint64_t max_posting_block_bytes_ = 0;
  uint64_t term_spool_length_ = 0;
  uint64_t term_count_ = 0;
};

}  // namespace zelkra::storage::text_v4
