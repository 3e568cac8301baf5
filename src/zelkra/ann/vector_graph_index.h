// The vector graph table body: a whole vector index in one object (node identifiers, their
// vectors, a navigation graph with one entry point and, in version 4, native-filter postings).
// The system only reads this body. Encoding: the compact binary codec (integers and f32
// little-endian; text = u64 length + UTF-8; list = u64 count + elements; variant = u32 index +
// fields; map = u64 count + key/value pairs), no padding, no checksum, no end marker:
//
//   magic     8 bytes  "ZELKVG04" (version 4) or "ZELKVG03" (version 3)
//   dim       u32
//   metric    text     "cosine", "dot", "dot-mips" or "euclidean"
//   node_ids  list of 16 raw bytes
//   storage   variant  0 F32  { list of (list of f32) }
//                      1 Int8 { codes: list of (list of i8), scales: list of f32 }
//   graph     list of (list of u32 ordinal) adjacency, then u32 entry
//   filters   (version 4 only) map text property -> map text value key -> posting
//             posting variant 0 Sparse { list of u32, strictly ascending }
//                             1 Dense  { list of u64; bit b of word w is ordinal 64 w + b }
//
// Value keys: "b:0" / "b:1" for booleans, "s:" + the text for texts. These bytes are stored:
// never change their meaning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/ann/distance_kernels.h"
#include "zelkra/ann/vector_hits.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"

namespace zelkra::ann {

inline constexpr std::string_view kVectorGraphMagicV3 = "ZELKVG03";
inline constexpr std::string_view kVectorGraphMagicV4 = "ZELKVG04";

struct FilterPosting {
  enum class Kind : uint32_t { Sparse = 0, Dense = 1 };
  Kind kind = Kind::Sparse;
  std::vector<uint32_t> ordinals;  // Sparse
  std::vector<uint64_t> words;     // Dense
};
// Property name -> value key -> posting; keys compare byte by byte.
using FilterPostings = std::map<std::string, std::map<std::string, FilterPosting>>;

// The vectors prepared for navigation, one row per ordinal.
struct NavigationStorage {
  enum class Kind { F32Cosine, F32Euclidean, Int8 };
  Kind kind = Kind::F32Cosine;
  size_t width = 0;           // components per row: dim, or dim + 1 for "dot-mips"
  std::vector<float> values;  // F32*: row-major, n x width
  std::vector<int8_t> codes;  // Int8: row-major, n x width
  std::vector<float> scales;  // Int8: one per row
  F32RowsView f32_rows() const { return {values.data(), width}; }
  Int8RowsView int8_rows() const { return {codes.data(), scales.data(), width}; }
};

// An equality term of a filtered search: the node's property equals one of `values`.
struct NativeFilterTerm {
  std::string property;
  std::vector<core::Value> values;
};

struct FilteredVectorHits {
  std::vector<VectorHit> hits;
  uint64_t allowed_count = 0;  // nodes of the table that satisfy the evaluated terms
};

class VectorGraphIndex {
 public:
  // Decodes and validates a whole object; every failure is StorageError::Invariant with the
  // message of the first failing check (see the .cc for the order).
  static VectorGraphIndex decode(std::string_view bytes);

  const std::string& metric_name() const { return metric_name_; }
  const std::vector<core::NodeId>& node_ids() const { return node_ids_; }
  const std::vector<std::vector<uint32_t>>& adjacency() const { return adjacency_; }
  uint32_t entry() const { return entry_; }
  const NavigationStorage& storage() const { return storage_; }
  const FilterPostings& filters() const { return filters_; }
  uint32_t dim() const { return dim_; }
  bool mips() const { return mips_; }
  uint8_t metric() const { return metric_; }  // 0 cosine, 1 dot (also "dot-mips"), 2 euclidean

  // The at most min(k, n) best hits, best first: navigation by the storage's space with a beam
  // of ef' = min(n, max(k', ef)), then rescoring of the ef' candidates (1 - distance for int8
  // rows, else the exact score of the metric against the caller's query). No hits for k = 0,
  // an empty table or a query whose length is not `dim`.
  std::vector<VectorHit> search(std::span<const float> query, uint64_t k, uint64_t ef) const;
  // The same, keeping only candidates allowed by the equality terms evaluated against the
  // filter postings; nothing when no term can be evaluated (no postings, unknown properties,
  // values that are neither booleans nor texts).
  std::optional<FilteredVectorHits> filtered_search(std::span<const float> query, uint64_t k,
                                                    uint64_t ef,
                                                    std::span<const NativeFilterTerm> terms) const;
  // The same, keeping only candidates whose node is in `allowed` (applied after navigation).
  std::vector<VectorHit> filtered_search(std::span<const float> query, uint64_t k, uint64_t ef,
                                         const std::set<core::NodeId>& allowed) const;

 private:
  // Candidates whose ordinal fails `allowed` are dropped before rescoring (null: all kept).
  template <class Allowed>
  std::vector<VectorHit> search_where(std::span<const float> query, uint64_t k, uint64_t ef,
                                      const Allowed& allowed) const;

  std::string metric_name_;
  std::vector<core::NodeId> node_ids_;
  std::vector<std::vector<uint32_t>> adjacency_;
  uint32_t entry_ = 0;
  NavigationStorage storage_;
  FilterPostings filters_;
  uint32_t dim_ = 0;
  bool mips_ = false;
  uint8_t metric_ = 0;
};

}  // namespace zelkra::ann
