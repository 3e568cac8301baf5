// Node SSTs written by the node SST writer for the read tests, and a store that counts what
// range reads fetch.
#pragma once

#include <arrow/buffer.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/schema.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/sst/nodes/node_sst_writer.h"
#include "zelkra/storage/testing/counting_object_store.h"

namespace zelkra::storage::sst::nodes::testing {

inline NodeSstSummary write_table(const catalog::LabelDef& label, std::vector<NodeSstRow> rows,
                                  uint64_t row_group_rows) {
  NodeSstWriterOptions options;
  options.max_row_group_rows = row_group_rows;
  options.expected_keys = rows.size();
  NodeSstWriter writer(label, options, 4096);
  for (auto& row : rows) writer.push_row(std::move(row));
  return std::move(writer).finish();
}

// A memory store holding one object, counting GETs and the bytes they return.
struct CountedObject {
  std::shared_ptr<CountingObjectStore> store;
  std::shared_ptr<std::atomic<uint64_t>> bytes_fetched = std::make_shared<std::atomic<uint64_t>>(0);
  ObjectPath path;
  uint64_t size = 0;

  CountedObject(const std::shared_ptr<arrow::Buffer>& object, std::string key)
      : store(std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>())),
        path(ObjectPath::from_text(std::move(key))),
        size(static_cast<uint64_t>(object->size())) {
    store->put(path, object->ToString());
    auto counter = bytes_fetched;
    store->damage = [counter](GetResult& r) { counter->fetch_add(r.bytes.size()); };
  }
};

}  // namespace zelkra::storage::sst::nodes::testing
