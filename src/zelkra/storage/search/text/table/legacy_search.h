// BM25 search over one opened text v3 segment, reading only what the query needs: the footer's
// dictionary directory plans the dictionary phase's memory, the dictionary blocks holding the
// query's terms (and prefix expansions) are read once each, the planned terms' posting blocks
// are walked in document order one block per term at a time (all refills of one step in one
// batched read), and the winners' NodeIds come from spans of the document table. Both phases
// reserve their working memory from the search workspace pool before they read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/search/text/table/segment_format.h"

namespace zelkra::storage {
class SearchWorkspacePool;
}

namespace zelkra::storage::text_v3 {

inline constexpr size_t kPrefixExpansionLimit = 64;
inline constexpr size_t kPrefixExpansionMaxBlocks = 2;
inline constexpr uint64_t kResultBytesPerHit = 320;
inline constexpr uint32_t kDocumentSpanGap = 5;
inline constexpr size_t kDocumentSpanBatch = 16;

// A parsed full-text query: plain terms (sorted, distinct), phrases (terms in query order) and
// prefixes (sorted, distinct).
struct TextQuery {
  std::vector<std::string> terms;
  std::vector<std::vector<std::string>> phrases;
  std::vector<std::string> prefixes;
};

struct TextV3SearchStats {
  uint64_t posting_blocks_read = 0;
  uint64_t peak_live_blocks = 0;
  uint64_t peak_buffered_postings = 0;
  uint64_t documents_visited = 0;
  uint64_t peak_retained_hits = 0;
};

struct PostingCursor {
  std::string term;
  double idf = 0.0;
  std::vector<PostingBlockRef> blocks;
  std::vector<Posting> block;  // the current decoded block; empty when none is loaded
  size_t position = 0;
  size_t next_block = 0;
  bool has_last_doc = false;
  uint32_t last_doc = 0;
  uint64_t decoded = 0;
  uint32_t doc_freq = 0;

  const Posting* current() const { return position < block.size() ? &block[position] : nullptr; }
};

// One search's decoded dictionary blocks, by block index.
using DictionaryCache = std::map<size_t, std::vector<DictionaryEntry>>;

// An opened text v3 segment read through its range source; shared read-only by searches.
class TextV3Reader {
 public:
  static TextV3Reader open(std::shared_ptr<RangeSource> source, uint64_t object_length);

  const Footer& footer() const { return segment_.footer(); }
  uint64_t footer_start() const { return segment_.footer_start(); }

  const std::vector<DictionaryEntry>& load_dictionary_block(DictionaryCache& cache,
                                                            size_t index) const;
  std::optional<PlannedTerm> lookup_term(DictionaryCache& cache, std::string_view term) const;
  // Loads the next block of every listed cursor with one batched read.
  void load_posting_blocks(std::vector<PostingCursor>& cursors, std::span<const size_t> indices,
                           TextV3SearchStats& stats) const;
  std::map<uint32_t, core::NodeId> resolve_node_ids(std::span<const uint32_t> ordinals) const;
  // Whether any of `ids` is a document of the segment. Only 16-byte NodeId slices of the
  // document table are read: one binary search per id inside [min, max] NodeId, all searches
  // stepping together so that each pass is one batched read of the distinct midpoints.
  bool probe_membership(std::span<const core::NodeId> ids) const;

  // The hits, score descending, equal scores by NodeId ascending; `k` none means every hit up to
  // `result_byte_limit` at 320 bytes each.
  std::vector<std::pair<core::NodeId, double>> search(std::optional<uint64_t> k,
                                                      const TextQuery& query,
                                                      TextV3SearchStats& stats,
                                                      uint64_t result_byte_limit,
                                                      SearchWorkspacePool& pool) const;

 private:
  TextV3Reader(std::shared_ptr<RangeSource> source, Segment segment)
      : source_(std::move(source)), segment_(std::move(segment)) {}

  std::shared_ptr<RangeSource> source_;
  Segment segment_;
};

}  // namespace zelkra::storage::text_v3
