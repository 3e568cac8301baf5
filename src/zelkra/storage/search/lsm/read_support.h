// Small operations the Search-LSM readers share: per-segment ordinal filters (membership, union
// and intersection), the final order of scored candidates of a text segment, the live totals
// of a segment set folded from its statistics, and the conversion of a query's native filter
// into sorted distinct filter values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/search/lsm/segment_wire.h"

namespace zelkra::storage::search {

// The row ordinals of one segment that a native filter selects. Sparse: strictly increasing
// ordinals. Dense: ceil(rows / 64) x 8 bytes, row r = bit (r mod 8) of byte (r / 8). The smaller
// form is Sparse when 8 x members is below the bitmap's bytes.
struct OrdinalFilter {
  struct Sparse {
    std::vector<uint64_t> ordinals;
    bool operator==(const Sparse&) const = default;
  };
  struct Dense {
    std::string bitmap;
    bool operator==(const Dense&) const = default;
  };
  std::variant<Sparse, Dense> form;
  bool operator==(const OrdinalFilter&) const = default;

  static OrdinalFilter sparse(std::vector<uint64_t> ordinals) {
    return {Sparse{std::move(ordinals)}};
  }
  static OrdinalFilter dense(std::string bitmap) { return {Dense{std::move(bitmap)}}; }

  bool contains(uint64_t ordinal) const;
  // Both consume their inputs. Invariant "vector v6 filter ordinal leaves vector rows",
  // "vector v6 filter ordinal leaves bitmap", "vector v6 dense query filter lengths diverged".
  static OrdinalFilter unite(OrdinalFilter a, OrdinalFilter b, uint64_t rows);
  static OrdinalFilter intersect(OrdinalFilter a, OrdinalFilter b, uint64_t rows);
};

// Scored candidates (score, row ordinal) ranked best first: score descending, ties by ordinal
// ascending, returned as (ordinal, score). A score that is not finite is refused (Invariant
// "search candidate score is not finite") before anything is ranked.
std::vector<std::pair<uint32_t, double>> rank_scored_ordinals(
    std::vector<std::pair<double, uint32_t>> scored);

// (document count, total length) of a text segment set in segment order: a base's absolute
// statistics replace the running totals, a delta's signed changes add to them; none when any
// segment breaks the rules or a total leaves the u64 range.
std::optional<std::pair<uint64_t, uint64_t>> text_live_totals(
    const std::vector<catalog::SearchSegmentRef>& segments);
// The live vector count of a vector segment set, folded the same way.
std::optional<uint64_t> vector_live_count(const std::vector<catalog::SearchSegmentRef>& segments);

// Each (property, values) in input order, its values converted, sorted in filter order and
// made distinct; none when any value has no filter form (null, vectors, lists, maps, a float
// that is not finite). -0.0 becomes +0.0.
std::optional<std::vector<std::pair<std::string, std::vector<FilterValue>>>>
native_filter_from_values(const std::vector<std::pair<std::string, std::vector<core::Value>>>& in);

core::StorageError err_text_v4_sparse_mask_ordinal_overflow();
core::StorageError err_vector_v5_block_range_overflow();

}  // namespace zelkra::storage::search
