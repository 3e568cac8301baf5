// The properties the group kernel reads of one fed node (a far node of a hop, most often),
// copied side by side the first time a match meets the node.
//
// A hop through millions of matches meets each far node many times; each meeting used to find
// the node's value by id, then each read property in the node's property map: on
// `MATCH (a:User) OPTIONAL MATCH (a)-->(b) RETURN max(b.lang), avg(b.age)` over 1M matches
// those map walks took half the query. Here a match finds the node's read properties with one
// lookup by id, next to each other.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/query/exec/node_id_table.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec::columnar {

class FarSourceMemo {
 public:
  // The properties one memo holds per node; a node read for more of them is left to the map.
  static constexpr size_t kKeys = 3;
  using Values = std::array<RuntimeValue, kKeys>;

  // The place of property `key` among the memo's, added when new; kKeys when the memo is full.
  size_t place(const std::string& key) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return i;
    }
    if (keys_.size() == kKeys) return kKeys;
    keys_.push_back(key);
    return keys_.size() - 1;
  }

  const Values* find(const core::NodeId& id) const {
    const auto* entry = values_.find(id);
    return entry != nullptr ? &entry->second : nullptr;
  }

  // Copies the memo's properties of `node` (Null where it holds none) under `id`. The returned
  // values stay where they are until forget().
  const Values& keep(const core::NodeId& id, const NodeValue& node) {
    Values values;
    for (size_t i = 0; i < keys_.size(); ++i) {
      const auto it = node.properties.find(keys_[i]);
      if (it != node.properties.end()) values[i] = it->second;
    }
    return values_.insert_or_assign(id, std::move(values)).first->second;
  }

  // keep() with each property's value from `value_of(key)` (Null where the node holds none).
  template <typename ValueOf>
  const Values& keep_from(const core::NodeId& id, ValueOf&& value_of) {
    Values values;
    for (size_t i = 0; i < keys_.size(); ++i) values[i] = value_of(keys_[i]);
    return values_.insert_or_assign(id, std::move(values)).first->second;
  }

  size_t size() const { return values_.size(); }
  void forget() { values_.clear(); }

 private:
  std::vector<std::string> keys_;
  NodeIdTable<Values> values_;
};

}  // namespace zelkra::query::exec::columnar
