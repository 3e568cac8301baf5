// Adopting a legacy index table (a version 3 text base or a version 5 vector base) as the base
// segment of a first Search-LSM generation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/errors/error.h"

namespace zelkra::storage::search {

// A broken Search-LSM catalog rule: "search LSM invariant {code} failed for '{index}': {detail}".
// Codes: 1 catalog identity, 4 legacy base descriptor, 6 coverage of the node tables.
class SearchLsmInvariantError : public Error {
 public:
  SearchLsmInvariantError(uint8_t code, std::string index_name, std::string detail);
  uint8_t code() const { return code_; }
  const std::string& index_name() const { return index_name_; }
  const std::string& detail() const { return detail_; }

 private:
  uint8_t code_;
  std::string index_name_;
  std::string detail_;
};

// The content key of a legacy base: the first 8 bytes (little-endian) of the BLAKE3 digest of
// "zelkra-search-lsm-legacy-base" | u16 1 | u8 format | id | u8 kind | scope | size_bytes |
// row_count | min_key | max_key | min_lsn | max_lsn | kind statistics (TextIndex: u8 1,
// doc_count, term_count, total_len; VectorGraph: u8 0, u32 dim, metric, point_count, r,
// l_build, f32 alpha, u32 entry_medoid; else u8 255) | filter names. 0 is returned as 1.
uint64_t legacy_base_key(const catalog::SstDescriptor& base, uint8_t format,
                         const std::vector<std::string>& filter_properties);

// The first active generation of index `name` over the legacy base table `base_id`: one base
// segment owning one event per node table (node tables in id order), each covered by a
// segment disposition. Throws SearchLsmInvariantError when the definition is missing or
// ambiguous, the ids are nil or equal, the base is missing or not this index's, a node table is
// newer than the base, or the base's statistics disagree with it.
catalog::SearchLsmState register_barrier_and_legacy_base(
    const catalog::Manifest& manifest, catalog::SearchIndexKind kind, const std::string& name,
    core::Uuid base_id, core::Uuid generation_id, core::Uuid barrier_id);

// What an opened vector base tells about itself: its format and, for a version 5 base, the
// values of its footer.
struct OpenedVectorBase {
  enum class Format : uint8_t { V5, V6 };
  Format format = Format::V5;
  uint32_t dim = 0;
  catalog::VectorMetric metric = catalog::VectorMetric::Cosine;
  uint64_t point_count = 0;
  catalog::SstKey min_key{};
  catalog::SstKey max_key{};
  std::vector<std::string> filter_properties;  // sorted ascending
};

// True when `base` is the physical legacy base that the Search-LSM base segment `segment`
// names through `descriptor`: a version 5 base whose dimension, metric, point count and key
// bounds are the descriptor's, whose point count is the segment's absolute live count, whose
// filter properties include the segment's, and whose descriptor gives the segment's content key.
bool is_legacy_base_for(const OpenedVectorBase& base, const catalog::SstDescriptor& descriptor,
                        const catalog::SearchSegmentRef& segment);

}  // namespace zelkra::storage::search
