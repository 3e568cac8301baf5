// Small operations the Search-LSM readers share: per-segment ordinal filters (membership, union
// and intersection) for the filtered searches of every segment format, the final order of
// scored candidates of a text segment, the live totals of a segment set folded from its
// statistics, and the conversion of a query's native filter into sorted distinct filter values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/search/lsm/segment_wire.h"

namespace zelkra::storage::search {

// Ordinal filters: the row ordinals of one segment that a query's native filter selects, for
// the filtered searches of every segment format (text v4, vector v6). Two forms:
//
//   Sparse  strictly increasing ordinals
//   Dense   ceil(rows / 64) x 8 bytes, ordinal o = bit (o mod 8) of byte (o / 8); a decoded
//           dense filter posting is its block's bytes as stored
//
// A set is kept in the smaller form: Sparse while it has fewer members than ceil(rows / 64)
// (8 bytes a member against the bitmap's bytes). The values of a property unite, properties
// intersect. "No filter" is the caller's (none: every row passes).
//
// The invariant failures name the format whose filter failed (OrdinalFilterErrors); the
// segments' own decoders have already refused an ordinal at or past the rows.

// The texts of an ordinal filter's Invariant failures.
struct OrdinalFilterErrors {
  std::string_view ordinal_leaves_rows;    // an ordinal set into a bitmap is not below the rows
  std::string_view ordinal_leaves_bitmap;  // ... or its byte lies past the bitmap
  std::string_view lengths_diverged;       // two bitmaps of different lengths meet
  // A dense intersection that turns sparse holds a bit at or past the rows; empty: such a bit
  // is dropped.
  std::string_view bits_past_rows;
};

// The Search-LSM core's texts, which the vector v6 search uses.
inline constexpr OrdinalFilterErrors kOrdinalFilterErrors{
    "vector v6 filter ordinal leaves vector rows",
    "vector v6 filter ordinal leaves bitmap",
    "vector v6 dense query filter lengths diverged",
    {}};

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

  // Dense: false past the bitmap, else the bit; Sparse: a bisection.
  bool contains(uint64_t ordinal) const;
  // The modeled size: 8 bytes a listed ordinal (saturating), or the bitmap's length.
  uint64_t bytes() const;
  // The ordinals held, ascending.
  std::vector<uint64_t> to_list() const;

  // Strictly increasing `ordinals` in the smaller form: Sparse while fewer than ceil(rows / 64),
  // else a bitmap of ceil(rows / 64) x 8 bytes with each ordinal set (errors.ordinal_leaves_*).
  static OrdinalFilter smaller_form(std::vector<uint64_t> ordinals, uint64_t rows,
                                    const OrdinalFilterErrors& errors = kOrdinalFilterErrors);

  // Both consume their inputs and reuse a dense input's bitmap (or, in the sparse-and-dense
  // intersection, the list).
  //
  // Union: two lists merge (an ordinal in both once) into the smaller form; a list is set into
  // a bitmap; two bitmaps are OR-ed.
  static OrdinalFilter unite(OrdinalFilter a, OrdinalFilter b, uint64_t rows,
                             const OrdinalFilterErrors& errors = kOrdinalFilterErrors);
  // Intersection: two lists keep their common ordinals; a list keeps the ordinals whose bit is
  // set (one past the bitmap is dropped); two bitmaps are AND-ed and become the list of their
  // set bits when 8 x that count is below the bitmap's length.
  static OrdinalFilter intersect(OrdinalFilter a, OrdinalFilter b, uint64_t rows,
                                 const OrdinalFilterErrors& errors = kOrdinalFilterErrors);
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
