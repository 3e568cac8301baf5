// The far nodes a hop's column gather read (gather_far_columns), kept as one row of values per
// node in the order of the properties the gather asked for.
//
// A hop's matches meet each far node many times; a group kernel, a target mask or a projection
// reads a property of it by the property's place in that row. A NodeValue (a map from property
// names and a set of label names) is built only when a match needs the node itself. Building
// one per gathered node, then finding each read property in its map by name, took a fifth of
// `MATCH (a:Post)<-[:LIKES]-(b) WHERE ... AND b.age > 24 RETURN max(b.id), ...`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/query/exec/node_id_table.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec::columnar {

class GatheredFarNodes {
 public:
  // The place of a label set (names ascending) among the kept ones, added when new.
  uint32_t label_set(const std::vector<std::string>& names) {
    for (size_t i = 0; i < label_sets_.size(); ++i) {
      if (label_sets_[i] == names) return static_cast<uint32_t>(i);
    }
    label_sets_.push_back(names);
    return static_cast<uint32_t>(label_sets_.size() - 1);
  }

  // Keeps node `id` (not kept yet) of label set `set` with one value per asked property (Null
  // where it holds none), moved from `values`.
  void add(const core::NodeId& id, uint32_t set, std::span<RuntimeValue> values) {
    if (width_ == 0 && rows_.size() == 0) width_ = values.size();
    rows_.try_emplace(id, static_cast<uint32_t>(label_set_.size()));
    label_set_.push_back(set);
    for (RuntimeValue& value : values) values_.push_back(std::move(value));
  }

  // The row of node `id`; none when it is not kept.
  const uint32_t* row_of(const core::NodeId& id) const {
    const auto* entry = rows_.find(id);
    return entry != nullptr ? &entry->second : nullptr;
  }

  // Property `p` (its place among the asked properties) of the node in `row`.
  const RuntimeValue& value(uint32_t row, size_t p) const { return values_[row * width_ + p]; }

  // The node in `row` as the gather's NodeValue: its labels and the asked properties it holds.
  NodeValue node(const core::NodeId& id, uint32_t row,
                 const std::vector<std::string>& properties) const {
    NodeValue node;
    node.id = id;
    const std::vector<std::string>& names = label_sets_[label_set_[row]];
    node.labels.insert(names.begin(), names.end());
    for (size_t p = 0; p < properties.size() && p < width_; ++p) {
      const RuntimeValue& v = value(row, p);
      if (!v.is_null()) node.properties.emplace(properties[p], v);
    }
    return node;
  }

  size_t size() const { return rows_.size(); }

  void clear() {
    rows_.clear();
    values_.clear();
    label_set_.clear();
    width_ = 0;
  }

 private:
  NodeIdTable<uint32_t> rows_;
  size_t width_ = 0;
  std::vector<RuntimeValue> values_;  // row * width_ + property
  std::vector<uint32_t> label_set_;   // per row
  std::vector<std::vector<std::string>> label_sets_;
};

}  // namespace zelkra::query::exec::columnar
