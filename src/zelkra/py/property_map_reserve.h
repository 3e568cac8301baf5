// Property maps of staged merge_nodes rows, kept by a client for the conversion of its later
// rows. A converted row refills a kept map, its nodes and the room of its text values, instead
// of allocating a map of its own, and the staging leaves the maps it took in their rows instead
// of freeing them one node at a time: for batches of like rows, the conversion and the staging
// then allocate and free no map memory at all.
//
// What is kept stays within a byte budget; a map holding a value that is not a scalar or a short
// text is not kept.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "zelkra/core/value.h"
#include "zelkra/storage/writer/write_batch.h"

namespace zelkra::py {

class PropertyMapReserve {
 public:
  // The most bytes the kept maps may hold (their nodes and text values, estimated).
  static constexpr size_t kBudgetBytes = size_t{16} << 20;
  // The longest text value whose room a kept map may hold.
  static constexpr size_t kMaxTextBytes = 256;

  // Every kept map, handed over to one conversion. Needs no lock of the caller.
  std::vector<core::PropertyMap> take_all();
  // Keeps the rows' maps, moved out of the rows, while the budget allows; the maps not kept stay
  // in their rows. Needs no lock of the caller.
  void keep(std::span<storage::NodeUpsertRow> rows);

 private:
  std::mutex mutex_;
  std::vector<core::PropertyMap> maps_;
  size_t bytes_ = 0;
};

}  // namespace zelkra::py
