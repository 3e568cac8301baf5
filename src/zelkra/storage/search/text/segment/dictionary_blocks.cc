/*
 * Frames serialized term entries in a spool file and later regroups them into the dictionary
 * blocks of a segment. The writing side puts a length and a checksum ahead of each entry; the
 * packing side rewinds the spool, verifies both, and fills a block until the term limit or the
 * workspace estimate stops it. Each finished block is written to the output and leaves one summary
 * in the result, charged against a resident budget. Callers must append in strictly ascending term
 * order and pass the exact record count.
 */
#include "zelkra/storage/search/text/segment/dictionary_blocks.h"

#include <array>
#include <limits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/spool_temp_file.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

// Folds the bytes in from the highest down, so 05 01 00 00 gives 0x105 = 261 on any host. The
// uint8_t cast keeps a negative char from sign-extending over the bytes already folded in. `at`
// must be at most 4.
uint32_t le_u32(const std::array<char, 8>& head, int at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(head[at + i]);
  return v;
}

// A copied term is charged its byte length, whatever the string's own storage holds, so the
// estimate is the same on every platform.
uint64_t term_copy_capacity(const std::string& s) { return s.size(); }

}  // namespace

uint64_t append_term_spool_record(SpoolTempFile& spool, std::string_view entry) {
  std::array<char, 8> head{};
  const uint32_t len = static_cast<uint32_t>(entry.size());
  const uint32_t crc = core::crc32(entry);
  for (int i = 0; i < 4; ++i) {
    head[i] = static_cast<char>(len >> (8 * i));
    head[4 + i] = static_cast<char>(crc >> (8 * i));
  }
  spool.write_all({head.data(), head.size()});
  spool.write_all(entry);
  return entry.size() + 8;
}

DictionaryBlocksResult write_dictionary_blocks(SpoolTempFile& out, SpoolTempFile& term_spool,
                                               uint64_t term_count, uint64_t dictionary_block_terms,
                                               int zstd_level, uint64_t block_workspace,
                                               uint64_t resident_budget) {
  term_spool.rewind();
  const uint64_t spool_length = term_spool.file_length();
  DictionaryBlocksResult result;
  std::string previous;
  bool have_previous = false;
  uint64_t remaining = term_count;
  while (remaining > 0) {
    std::vector<TermDirectoryEntry> entries;
    uint64_t estimate = 8;
    while (remaining > 0 && entries.size() < dictionary_block_terms) {
      // Remembered so that a record which no longer fits can be read again, header included, as
      // the first of the next block.
      const uint64_t mark = term_spool.position();
      std::array<char, 8> head{};
      term_spool.read_exact(head.data(), head.size());
      const uint32_t w = le_u32(head, 0);
      // Checked before the length is used to size a buffer, so a damaged header cannot ask for
      // more than the workspace.
      if (w == 0 || w > block_workspace) {
        throw StorageError::invariant("text v4 term spool record length is invalid");
      }
      estimate = saturating_add(estimate, uint64_t{w} + 64);
      // The first entry is exempt, so every block takes at least one record; its real size is
      // judged after encoding. With w = 100 twice, the estimate goes 8, 172, 336, and a workspace
      // of 300 puts the second record in the next block.
      if (!entries.empty() && estimate > block_workspace) {
        term_spool.seek(mark);
        break;
      }
      std::string bytes(w, '\0');
      term_spool.read_exact(bytes.data(), w);
      if (core::crc32(bytes) != le_u32(head, 4)) {
        throw StorageError::invariant("text v4 term spool checksum mismatch");
      }
      TermDirectoryEntry entry = decode_term_entry(bytes, "term spool entry");
      // `previous` outlives the block loop, so order is also enforced across block boundaries, and
      // an equal term fails too.
      if (have_previous && !(previous < entry.term)) {
        throw StorageError::invariant("text v4 term spool is not strictly sorted");
      }
      previous = entry.term;
      have_previous = true;
      entries.push_back(std::move(entry));
      --remaining;
    }
    // A zero `dictionary_block_terms` ends here; without the throw, `remaining` would stay put and
    // the outer loop would not end.
    if (entries.empty()) {
      throw StorageError::precondition(
          "one text v4 dictionary entry cannot fit the configured block workspace");
    }
    const std::string raw = encode_dictionary_block(entries);
    if (raw.size() > block_workspace) {
      throw StorageError::precondition("text v4 dictionary block exceeds configured workspace");
    }
    result.max_dictionary_block_bytes =
        std::max<uint64_t>(result.max_dictionary_block_bytes, raw.size());
    if (entries.size() > std::numeric_limits<uint32_t>::max()) {
      throw StorageError::invariant("text v4 dictionary term count exceeds u32");
    }
    search::DictionaryDirectoryEntry sparse;
    sparse.first_term = entries.front().term;
    sparse.last_term = entries.back().term;
    sparse.term_count = static_cast<uint32_t>(entries.size());
    sparse.block = write_block(out, raw, zstd_level, "dictionary block");
    // A block running from "a" to "b" is charged 88 + 1 + 1 = 90 bytes.
    result.resident_estimate =
        saturating_add(result.resident_estimate, 88 + term_copy_capacity(sparse.first_term) +
                                                     term_copy_capacity(sparse.last_term));
    if (result.resident_estimate > resident_budget) {
      throw StorageError::precondition(
          "text v4 sparse dictionary metadata exceeds configured resident budget");
    }
    result.sparse_dictionary.push_back(std::move(sparse));
  }
  // Catches a `term_count` lower than the number of records spooled, as well as stray bytes after
  // the last one.
  if (term_spool.position() != spool_length) {
    throw StorageError::invariant("text v4 term spool has trailing bytes");
  }
  return result;
}

}  // namespace zelkra::storage::text_v4
