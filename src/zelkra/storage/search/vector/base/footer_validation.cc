/*
 * Refuses a footer whose fields contradict each other by throwing at the first failed check, and
 * turns a query's filter terms into lookup keys. validate_footer goes from the scalar fields to
 * the pages and then the centroids, so that later steps can rely on the ranges checked before
 * them. It ends in check_centroid_tree, which proves that the centroids form one tree over the
 * pages. filter_keys is a separate step that relies on the sorted property list the footer check
 * establishes.
 */
#include "zelkra/storage/search/vector/base/footer_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/vector/base/invariant_error.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

constexpr uint64_t kMaxPointCount = 4'294'967'295;

// Checks one block against the bounds and returns its end.
uint64_t check_block(const VectorV5BlockRef& block, uint64_t previous_end, uint64_t footer_start) {
  // Both lengths need at least one byte, so an empty block is refused as well as an oversized one.
  if (block.length < 1 || block.length > kMaxStoredBlockBytes || block.raw_length < 1 ||
      block.raw_length > kMaxRawBlockBytes) {
    invariant("vector v5 page block size is invalid");
  }
  uint64_t end;
  if (__builtin_add_overflow(block.offset, uint64_t{block.length}, &end)) {
    invariant("vector v5 block range overflows u64");
  }
  // Gaps between blocks are allowed, overlaps are not. With previous_end 8, a block at offset 8 of
  // length 100 ends at 108, and the next one must start at 108 or later.
  if (block.offset < previous_end || end > footer_start) {
    invariant("vector v5 page blocks overlap or leave object bounds");
  }
  return end;
}

bool valid_scale(const VectorV5Centroid& c) {
  if (!std::isfinite(c.scale) || c.scale < 0) return false;
  // A zero scale turns every component into zero whatever its code, so the only accepted form is
  // all codes zero.
  if (c.scale == 0) {
    return std::all_of(c.codes.begin(), c.codes.end(), [](int8_t code) { return code == 0; });
  }
  return true;
}

}  // namespace

core::StorageError decode_failed_error(std::string_view label, std::string_view error) {
  return StorageError::invariant(fmt::format("vector v5 {} decode failed: {}", label, error));
}
core::StorageError err_vector_v5_eligible_row_count_overflow() {
  return StorageError::invariant("vector v5 eligible row count overflows usize");
}
core::StorageError err_vector_v5_nav_row_offset_overflow() {
  return StorageError::invariant("vector v5 nav row offset overflows");
}
core::StorageError err_vector_v5_visit_order_overflow() {
  return StorageError::invariant("vector v5 visit order overflows u64");
}

// The numbers are cast straight to ann::Metric by the navigation page code, so they must stay in
// step with that enum.
uint8_t parse_metric(std::string_view name) {
  if (name == "cosine") return 0;
  if (name == "dot") return 1;
  if (name == "euclidean") return 2;
  invariant(fmt::format("vector v5 unknown metric `{}`", name));
}

void validate_footer(const Footer& f, uint64_t footer_start) {
  if (f.version != kFormatVersion) {
    invariant(fmt::format("vector v5 unsupported format version {}", f.version));
  }
  if (f.dimension < 1 || f.dimension > kMaxDimension) {
    invariant("vector v5 footer has invalid dimension");
  }
  if (f.point_count < 1 || f.point_count > kMaxPointCount) {
    invariant("vector v5 footer has invalid point count");
  }
  if (f.centroids.empty() || f.pages.empty())
    invariant("vector v5 footer has no centroid tree/pages");
  if (f.root >= f.centroids.size()) invariant("vector v5 footer root out of range");
  if (f.rows_per_page < 1 || f.branch_factor < 2) {
    invariant("vector v5 footer has invalid build parameters");
  }
  // Strict order also rules out duplicates; filter_keys runs a binary search on this list and
  // would miss entries if it were unsorted.
  for (size_t i = 1; i < f.filter_properties.size(); ++i) {
    if (!(f.filter_properties[i - 1] < f.filter_properties[i])) {
      invariant("vector v5 filter properties are not strictly sorted");
    }
  }
  // No block may start before byte 8. From here previous_end moves forward through nav, then
  // exact, of each page, so the pages must be listed in file order.
  uint64_t previous_end = 8;
  uint64_t total_rows = 0;
  for (const VectorV5PageRef& page : f.pages) {
    if (page.rows < 1 || page.rows > f.rows_per_page)
      invariant("vector v5 page has invalid row count");
    if (__builtin_add_overflow(total_rows, uint64_t{page.rows}, &total_rows)) {
      invariant("vector v5 page row sum overflows");
    }
    const uint64_t nav_end = check_block(page.nav, previous_end, footer_start);
    previous_end = check_block(page.exact, nav_end, footer_start);
    const uint64_t values = uint64_t{page.rows} * f.dimension;
    // Keeping the count below 2^62 makes the multiplication by 4 below fit in 64 bits.
    if (values >= (uint64_t{1} << 62)) invariant("vector v5 exact page size overflows");
    // An exact block holds 4 bytes per component: 100 rows of dimension 768 must declare 307,200
    // raw bytes.
    if (values * 4 != page.exact.raw_length) {
      invariant("vector v5 exact page declared length mismatch");
    }
  }
  if (total_rows != f.point_count) invariant("vector v5 page rows do not equal point count");
  for (const VectorV5Centroid& c : f.centroids) {
    if (c.codes.size() != f.dimension || !valid_scale(c)) {
      invariant("vector v5 centroid has invalid coordinates");
    }
    // With a leaf page the children must be empty, without one they must not be, so a centroid
    // having both or neither is refused.
    if (c.leaf_page ? !c.children.empty() : c.children.empty()) {
      invariant("vector v5 centroid must be either branch or leaf");
    }
    if (c.leaf_page) {
      if (*c.leaf_page >= f.pages.size()) invariant("vector v5 leaf page out of range");
    } else if (c.children.size() > f.branch_factor ||
               std::any_of(c.children.begin(), c.children.end(),
                           [&](uint32_t child) { return child >= f.centroids.size(); })) {
      invariant("vector v5 centroid children are invalid");
    }
  }
  check_centroid_tree(f);
}

// Depth-first walk with its own stack, so a deep or cyclic tree cannot exhaust the call stack. A
// centroid is kOnPath while its returning entry is still on the stack, which holds exactly for the
// ancestors of the current one: meeting such a centroid again means a cycle, meeting a finished
// one means two parents or a repeated child.
void check_centroid_tree(const Footer& f) {
  enum : uint8_t { kUnvisited, kOnPath, kFinished };
  std::vector<uint8_t> state(f.centroids.size(), kUnvisited);
  std::vector<bool> page_used(f.pages.size(), false);
  // An entry enters a centroid, or (returning) marks it finished.
  struct Entry {
    uint64_t index;
    bool returning;
  };
  std::vector<Entry> stack{{f.root, false}};
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    if (entry.index >= f.centroids.size()) invariant("vector v5 tree node out of range");
    if (entry.returning) {
      state[entry.index] = kFinished;
      continue;
    }
    if (state[entry.index] == kOnPath) invariant("vector v5 centroid tree contains a cycle");
    if (state[entry.index] == kFinished) invariant("vector v5 centroid tree shares a child");
    state[entry.index] = kOnPath;
    // Pushed before the children, so it is popped after their whole subtrees are done.
    stack.push_back({entry.index, true});
    const VectorV5Centroid& c = f.centroids[entry.index];
    if (c.leaf_page) {
      if (*c.leaf_page >= page_used.size()) invariant("vector v5 leaf page out of range");
      if (page_used[*c.leaf_page]) invariant("vector v5 page is referenced by multiple leaves");
      page_used[*c.leaf_page] = true;
    } else {
      // Reverse order puts the first child on top: for children {1, 2}, centroid 1 and its subtree
      // are walked before 2.
      for (auto it = c.children.rbegin(); it != c.children.rend(); ++it) {
        stack.push_back({*it, false});
      }
    }
  }
  // A centroid the walk never reached is still kUnvisited here, and a page no leaf named is still
  // unused.
  const bool all_finished =
      std::all_of(state.begin(), state.end(), [](uint8_t s) { return s == kFinished; });
  const bool all_used = std::all_of(page_used.begin(), page_used.end(), [](bool u) { return u; });
  if (!all_finished || !all_used) invariant("vector v5 centroid tree has unreachable nodes/pages");
}

// Terms that cannot be expressed as keys are left out, so the result may admit more rows than the
// query's full filter. A term without values is kept with no keys, and row_eligible then passes no
// row.
std::vector<AppliedFilterTerm> filter_keys(std::span<const NativeFilterTerm> terms,
                                           const std::vector<std::string>& filter_properties) {
  std::vector<AppliedFilterTerm> out;
  if (filter_properties.empty()) return out;
  for (const NativeFilterTerm& term : terms) {
    if (!std::binary_search(filter_properties.begin(), filter_properties.end(), term.property)) {
      continue;
    }
    AppliedFilterTerm applied{term.property, {}};
    bool usable = true;
    for (const core::Value& value : term.values) {
      if (const bool* b = value.get_if<bool>()) {
        // The prefixes keep the types apart: the string "b:1" becomes "s:b:1" and cannot match the
        // boolean true.
        applied.keys.emplace_back(*b ? "b:1" : "b:0");
      } else if (const std::string* s = value.get_if<std::string>()) {
        applied.keys.push_back("s:" + *s);
      } else {
        // One value of another type drops the whole term. Keys of a term are alternatives, so
        // dropping just that value would wrongly exclude the rows that hold it.
        usable = false;
        break;
      }
    }
    if (usable) out.push_back(std::move(applied));
  }
  return out;
}

}  // namespace zelkra::storage::vector_v5
