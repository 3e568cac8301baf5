// Reads of the dictionary blocks of an opened text v4 segment. A block is fetched once through
// the segment's RangeSource, verified, decoded, checked against its sparse entry and the
// postings region, and then kept in the segment's cache of decoded blocks, so a second read of
// it makes no range request.
// A term lookup may instead keep a block's checked raw bytes (dictionary_block_scan.h).
// The blocks kept, decoded or raw, are charged to a DictionaryCacheBudget
// (dictionary_cache_budget.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/storage/search/text/segment/read/dictionary_block_scan.h"
#include "zelkra/storage/search/text/segment/read/dictionary_cache_budget.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"

namespace zelkra::storage::text_v4 {

// The in-memory weight a decoded block is charged with.
uint64_t dictionary_block_weight(const std::vector<TermDirectoryEntry>& block);

TextV4Segment::DictionaryBlock read_dictionary_block(const TextV4Segment& segment,
                                                     const search::DictionaryDirectoryEntry& entry);

// The decoded block the segment's dictionary cache keeps for `entry`, or null (nothing is read).
TextV4Segment::DictionaryBlock kept_dictionary_block(const TextV4Segment& segment,
                                                     const search::DictionaryDirectoryEntry& entry);

// Whether a term lookup on a block the cache does not keep decoded checks the block's raw bytes
// in place and keeps them instead of decoding it whole: unless ZELKRA_TEXT_DICTIONARY_SCAN is
// exactly "0". A whole-block read then decodes the kept bytes, and keeps the decoded block in
// their place when the budget allows. With the switch off nothing reads or keeps raw bytes,
// except that the lookups of kept blocks alone (kept_term_info) still answer from raw bytes
// kept before: as the decoded block would.
bool dictionary_scan_serves();

// The checked raw bytes of the block of `entry`: the ones the cache keeps, or fetched, verified
// and checked in place (DictionaryBlockScan::check, with read_dictionary_block's messages) and
// then kept when the budget allows. Records the profile event FullTextSearch.dictionary_scan
// when it checks a block.
TextV4Segment::DictionaryScan scan_dictionary_block(const TextV4Segment& segment,
                                                    const search::DictionaryDirectoryEntry& entry);

// What the segment's dictionary cache keeps of the block of `entry`, looked up at once: the
// decoded block, else (with `scans`) its checked raw bytes; both null when neither is kept.
struct KeptDictionaryBlock {
  TextV4Segment::DictionaryBlock block;
  TextV4Segment::DictionaryScan scan;
};
KeptDictionaryBlock kept_dictionary(const TextV4Segment& segment,
                                    const search::DictionaryDirectoryEntry& entry, bool scans);

// (term, df) of the block at `index` of the sparse dictionary, in block order; an index outside
// the dictionary is StorageError::Precondition.
std::vector<std::pair<std::string, int64_t>> read_dictionary_terms(const TextV4Segment& segment,
                                                                   size_t index);

}  // namespace zelkra::storage::text_v4
