// Test helpers of the edge table writer: a side-car sink that keeps its entries in memory and
// the object image read back from a summary's parts.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"

namespace zelkra::storage::sst::edges::testing {

class RecordingEdgePointSink : public EdgePointSink {
 public:
  void push(std::string_view key, std::string_view value) override {
    if (!entries.empty() && !(entries.back().first < key)) {
      throw core::StorageError::invariant("paged-index input keys must be strictly ascending");
    }
    entries.emplace_back(std::string(key), std::string(value));
    bytes += key.size() + value.size();
  }
  Finished finish() override { return {bytes, entries.size()}; }

  std::vector<std::pair<std::string, std::string>> entries;
  uint64_t bytes = 0;
};

inline std::string read_object(EdgeSstSummary& summary) {
  std::string image = summary.header;
  image.reserve(summary.length);
  std::string chunk(1 << 16, '\0');
  for (UniqueFd& part : summary.parts) {
    for (;;) {
      const ssize_t n = ::read(part.get(), chunk.data(), chunk.size());
      if (n <= 0) break;
      image.append(chunk.data(), static_cast<size_t>(n));
    }
  }
  return image;
}

}  // namespace zelkra::storage::sst::edges::testing
