// Version 2 legacy full-text objects ("ZELKFT02"): one serialised inverted index, read whole and
// searched in memory. Nothing writes them any more; they are only read.
//
//   "ZELKFT02" | u32 doc count | u64 total length | seq NodeId (16 raw bytes) | seq u32 length
//   | seq (string term, seq (u32 doc, u32 tf, seq u32 position))
//
// A term that occurs twice keeps its later posting list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/search/text/table/legacy_search.h"

namespace zelkra::storage::text_v3 {

inline constexpr std::string_view kBodyMagic = "ZELKFT02";

struct TextIndexPosting {
  uint32_t doc = 0;
  uint32_t tf = 0;
  std::vector<uint32_t> positions;
};

struct TextIndexBody {
  uint32_t doc_count = 0;
  uint64_t total_len = 0;
  std::vector<core::NodeId> node_ids;
  std::vector<uint32_t> doc_lengths;
  std::map<std::string, std::vector<TextIndexPosting>> postings;
  std::vector<core::NodeId> sorted_node_ids;

  // Decodes and checks a whole object. A body whose postings name a document outside its lists,
  // or whose posting or position lists are not strictly ascending, is refused: a search would
  // otherwise read out of bounds or score wrongly.
  static TextIndexBody decode(std::string_view bytes);

  // The hits, score descending, equal scores by NodeId ascending; `k` none means every hit up to
  // `result_byte_limit` at 320 bytes each.
  std::vector<std::pair<core::NodeId, double>> search(std::optional<uint64_t> k,
                                                      const TextQuery& query,
                                                      uint64_t result_byte_limit,
                                                      SearchWorkspacePool& pool) const;
};

// The object's bytes, as the body serialises (for tests and tools; nothing stores them).
std::string encode_text_index_body(const TextIndexBody& body);

}  // namespace zelkra::storage::text_v3
