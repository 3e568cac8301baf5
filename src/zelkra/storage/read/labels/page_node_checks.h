// The nodes a filtered column scan met on one property page, kept for checking them against the
// table's ids once a row of the batch passes. The filtered scan decodes a batch's cells before it
// reads the table's ids (a batch where no row passes never reads them), so it cannot check the
// pages' nodes during that walk. It used to walk each page again for the check, which for a page
// decompressed into the thread's buffer (shared_page_buffer.h) meant decompressing it a second
// time: on the first scan after opening every page of a batch where a row passes. Keeping the
// (row, node id) of each cell the window holds costs 20 bytes a cell in memory the window reuses,
// against a page's decompression and walk. ZELKRA_PAGE_NODE_CHECKS=0 walks the pages again.
// Counted by the profile event "NodeTableScan.page_node_checks" (one per page checked from its
// kept nodes).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/sst/pages/node_property_format.h"

namespace zelkra::storage {

inline constexpr std::string_view kPageNodeChecksEvent = "NodeTableScan.page_node_checks";

// Whether a filtered scan keeps the nodes of the pages it decodes for the later check: unless
// ZELKRA_PAGE_NODE_CHECKS is exactly "0". Read at each page.
inline bool page_node_checks_road() {
  const char* text = core::env_value("ZELKRA_PAGE_NODE_CHECKS");
  return text == nullptr || std::string_view(text) != "0";
}

// The cells of one page within a scan window, by row of the window, in the page's order.
class PageNodeChecks {
 public:
  // Forgets the cells, keeping the memory; `held` says whether the next page keeps its cells.
  void start(bool held) {
    cells_.clear();
    held_ = held;
  }
  bool held() const { return held_; }

  // Room for `cells` cells, taken at once: grown by doubling from empty, a page's list was
  // copied on every growth and touched about twice its size in fresh memory on a scan's first
  // run after opening (the lists hold about a fifth of what such a scan faults in).
  void reserve(uint64_t cells) {
    if (held_) cells_.reserve(static_cast<size_t>(cells));
  }

  void add(uint64_t row, const sst::pages::NodeIdBytes& id) {
    cells_.push_back(Cell{static_cast<uint32_t>(row), id});
  }

  // Whether every kept cell of the first `rows` rows holds the node of the table's row at its
  // position (cells past them are not the table batch's): `ids` holds `rows` ids of `width`
  // bytes one after another.
  bool match(const uint8_t* ids, uint64_t rows, size_t width) const {
    for (const Cell& cell : cells_) {
      if (cell.row >= rows) continue;
      if (std::memcmp(ids + static_cast<size_t>(cell.row) * width, cell.id.data(),
                      cell.id.size()) != 0) {
        return false;
      }
    }
    return true;
  }

  uint64_t kept_bytes() const { return cells_.capacity() * sizeof(Cell); }

 private:
  struct Cell {
    uint32_t row;
    sst::pages::NodeIdBytes id;
  };
  std::vector<Cell> cells_;
  bool held_ = false;
};

}  // namespace zelkra::storage
