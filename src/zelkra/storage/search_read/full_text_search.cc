/*
 * Reports that no index can answer: each call returns an empty optional without looking at the
 * snapshot or the query, so a caller that follows the header's contract goes on to the exact scan.
 */
#include "zelkra/storage/search_read/full_text_search.h"

namespace zelkra::storage {

std::optional<std::vector<text::ScoredHit>> legacy_full_text_search(const Snapshot&,
                                                                    std::optional<uint64_t>,
                                                                    std::string_view,
                                                                    std::string_view,
                                                                    const text::TextQuery&) {
  return std::nullopt;
}

}  // namespace zelkra::storage
