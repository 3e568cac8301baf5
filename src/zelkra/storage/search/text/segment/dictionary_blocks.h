// Dictionary blocks of a text v4 segment, written from the term spool the postings pass
// filled: one record per term in ascending term order,
//
//   term spool record  u32 length w | u32 crc32(entry) | w bytes of one TermDirectoryEntry
//
// packed into blocks of at most `dictionary_block_terms` entries whose estimate
// (8 + sum of w + 64) stays within the block workspace W, each appended to the object as one
// stored block, with one sparse dictionary entry per block.
#pragma once

#include <cstdint>
#include <vector>

#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage::text_v4 {

// Appends one record to the term spool and returns its length (entry + 8).
uint64_t append_term_spool_record(SpoolTempFile& spool, std::string_view entry);

struct DictionaryBlocksResult {
  std::vector<search::DictionaryDirectoryEntry> sparse_dictionary;
  uint64_t max_dictionary_block_bytes = 0;  // largest encoded block
  uint64_t resident_estimate = 0;           // the sparse dictionary's charge against R
};

// Reads the whole term spool from offset 0 and appends the blocks at `out`'s position.
DictionaryBlocksResult write_dictionary_blocks(SpoolTempFile& out, SpoolTempFile& term_spool,
                                               uint64_t term_count, uint64_t dictionary_block_terms,
                                               int zstd_level, uint64_t block_workspace,
                                               uint64_t resident_budget);

}  // namespace zelkra::storage::text_v4
