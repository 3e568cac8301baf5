// Opening a stored text v4 segment through a RangeSource: one batched probe of the magic and
// the trailer, one read of the footer, then the footer checked against the index's state and
// the segment's catalog reference and the object's layout walked front to back. Nothing of the
// footer (version table, document table, dictionary, filters) is used before all of it passes.
//
//   object  "ZELKFT04" | version table (at 8) | document table | postings region
//           | dictionary blocks (sparse dictionary order) | filter posting blocks (directory
//           order) | footer | "ZFT4END!" u64 footer length u32 crc32(footer)
//
// A valid object has no gaps and no overlaps between these parts. Every failure is
// StorageError::Invariant naming the failing check; the caller abandons the segment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/storage/search/lsm/segment_wire.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage {
class RangeSource;
class DecodedPageCache;
}  // namespace zelkra::storage

namespace zelkra::storage::text_v4 {

using search::text_v4::Footer;

struct Trailer {
  uint64_t footer_length = 0;
  uint32_t footer_crc32 = 0;
};

// The 20 trailer bytes; "text v4 trailer magic/length mismatch" without the end magic.
Trailer parse_trailer(std::string_view bytes);

// One FilterPropertyRef against the segment's document count: name, count, value order,
// cardinalities and posting lengths, wire limits.
void validate_filter_directory(const search::FilterPropertyRef& property, uint64_t document_count);
// The walk from the version table to the footer at `footer_offset`.
void validate_layout(const Footer& footer, uint64_t footer_offset);
// Version, lineage, content digest, statistics against `segment`, then validate_layout.
void validate_footer(const Footer& footer, uint64_t footer_offset,
                     const catalog::SearchLsmState& state,
                     const catalog::SearchSegmentRef& segment);

std::vector<std::string> filter_directory_property_names(
    const std::vector<search::FilterPropertyRef>& filters);

class DictionaryBlockScan;
class DictionaryCacheBudget;

// An opened segment: its source, its validated footer and the cache of its decoded and its
// scanned dictionary blocks (dictionary_reader.h). Shared between the reads of one query.
struct TextV4Segment {
  std::shared_ptr<RangeSource> source;
  uint64_t object_length = 0;
  uint64_t footer_offset = 0;
  Footer footer;
  // The footer's content digest, computed once at opening: the footer never changes after it.
  uint64_t content_digest = 0;
  bool delta = false;

  using DictionaryBlock = std::shared_ptr<const std::vector<TermDirectoryEntry>>;
  using DictionaryScan = std::shared_ptr<const DictionaryBlockScan>;
  struct DictionaryCache {
    std::mutex mutex;
    std::map<uint64_t, DictionaryBlock> blocks;  // by block offset
    // Blocks a term lookup checked in their raw bytes, by block offset; a block kept decoded
    // leaves this map.
    std::map<uint64_t, DictionaryScan> scans;
    uint64_t charged_bytes = 0;  // held against the budget, by both maps
    std::shared_ptr<DictionaryCacheBudget> budget;
  };
  mutable DictionaryCache dictionary_cache;

  // The entries its lookups found in kept dictionary blocks, by term, and the terms they found
  // absent there (no entry): a later lookup of the same term takes one probe here instead of
  // the directory's and the block's binary searches, which on a segment not in the processor's
  // caches cost a memory read per step (dictionary_lookup.cc). Kept blocks are never dropped
  // while the segment lives, so an entry answers as its block would. Bounded by
  // kTermMemoEntries and kTermMemoBytes; a full memo starts afresh.
  struct TermHash {
    using is_transparent = void;
    size_t operator()(std::string_view term) const noexcept {
      return std::hash<std::string_view>{}(term);
    }
  };
  struct TermMemo {
    static constexpr size_t kTermMemoEntries = 4096;
    static constexpr uint64_t kTermMemoBytes = 4u << 20;
    std::mutex mutex;
    std::unordered_map<std::string, std::optional<TermDirectoryEntry>, TermHash, std::equal_to<>>
        terms;
    uint64_t bytes = 0;
  };
  mutable TermMemo term_memo;

  // Where the searches keep the posting blocks and document records they decoded, under
  // `page_object` (null: nothing is kept and whole ranges are read through the source).
  std::shared_ptr<DecodedPageCache> page_cache;
  uint64_t page_object = 0;

  TextV4Segment() = default;
  TextV4Segment(const TextV4Segment&) = delete;
  TextV4Segment& operator=(const TextV4Segment&) = delete;
  ~TextV4Segment();
};

// validate_footer of a segment opened earlier, for `state` and `ref` of a later query: its
// digest is the one computed at opening and its layout, checked then, cannot have changed.
void validate_opened_footer(const TextV4Segment& segment, const catalog::SearchLsmState& state,
                            const catalog::SearchSegmentRef& ref);

// Opens the segment of `segment` in `state` from an object of `object_length` bytes. The
// dictionary blocks it decodes are charged to `budget` (null: the process-wide search budget).
std::shared_ptr<TextV4Segment> open_segment(std::shared_ptr<RangeSource> source,
                                            uint64_t object_length,
                                            const catalog::SearchLsmState& state,
                                            const catalog::SearchSegmentRef& segment,
                                            std::shared_ptr<DictionaryCacheBudget> budget = {});

}  // namespace zelkra::storage::text_v4
