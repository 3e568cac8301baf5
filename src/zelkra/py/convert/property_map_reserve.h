// Property maps of staged merge_nodes rows, kept by a client for the conversion of its later
// rows. A converted row refills a kept map, its nodes and the room of its text values, instead
// of allocating a map of its own, and the staging leaves the maps it took in their rows instead
// of freeing them one node at a time: for batches of like rows, the conversion and the staging
// then allocate and free no map memory at all.
//
// What is kept stays within a byte budget. Only maps that a conversion filled straight from the
// row's dict are kept (their values are scalars and texts), and only while their texts are short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "zelkra/core/value/value.h"
#include "zelkra/storage/writer/commit/write_batch.h"

namespace zelkra::py {

class PropertyMapReserve {
 public:
  // The most bytes the kept maps may hold (their nodes and the room of their texts).
  static constexpr size_t kBudgetBytes = size_t{16} << 20;
  // The most room a text (a name or a value) of a kept map may hold.
  static constexpr size_t kMaxTextBytes = 256;
  // A map node: the entry and the tree's links and colour.
  static constexpr size_t kNodeBytes = sizeof(core::PropertyMap::value_type) + 4 * sizeof(void*);

  // Every kept map, handed over to one conversion. Needs no lock of the caller.
  std::vector<core::PropertyMap> take_all();
  // Keeps the rows' maps, moved out of the rows, while the budget allows: row i's map when
  // kept_bytes[i] (the bytes the conversion counted in it) is not 0. The maps not kept stay in
  // their rows. Staging may have dropped entries since, which only lowers the true count. Needs
  // no lock of the caller.
  void keep(std::span<storage::NodeUpsertRow> rows, std::span<const uint32_t> kept_bytes);

 private:
  std::mutex mutex_;
  std::vector<core::PropertyMap> maps_;
  size_t bytes_ = 0;
};

}  // namespace zelkra::py
