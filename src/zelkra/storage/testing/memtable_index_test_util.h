// Test helpers for the memtable index: node identifiers, stored records and a committed
// memtable made of plain rows.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/memtable/claimant_map.h"

namespace zelkra::storage::index_test {

inline core::NodeId node(uint8_t n) {
  core::NodeId id;
  id.bytes[15] = n;
  return id;
}

// The label dictionary of the index tests: "A" is label id 0, "B" is 1.
inline const std::vector<std::string> kLabelNames = {"A", "B"};
// The index keys of the integers 1, 2 and 5.
inline const IndexKey k1 = *core::Value::i64(1).index_key();
inline const IndexKey k2 = *core::Value::i64(2).index_key();
inline const IndexKey k5 = *core::Value::i64(5).index_key();

inline std::string record(std::vector<uint32_t> labels, core::PropertyMap properties) {
  return core::NodeWriteRecord::to_json({std::move(properties), 0, std::move(labels)});
}

struct Row {
  core::NodeId id;
  std::vector<std::string> labels;
  core::PropertyMap properties;
};

class FakeCommittedNodes : public CommittedNodeSource {
 public:
  explicit FakeCommittedNodes(std::vector<Row> rows) : rows_(std::move(rows)) {}
  void for_each_node(const Visit& visit) const override {
    ++scans;
    for (const Row& row : rows_) visit(row.id, row.labels, row.properties);
  }
  mutable int scans = 0;

 private:
  std::vector<Row> rows_;
};

// The nodes of one key, in identifier order.
inline std::vector<core::NodeId> claimants_of(const ValueClaims& claims, const IndexKey& key) {
  std::vector<core::NodeId> out;
  if (const NodeIdSet* set = claims.candidates(key)) out.assign(set->begin(), set->end());
  return out;
}

}  // namespace zelkra::storage::index_test
