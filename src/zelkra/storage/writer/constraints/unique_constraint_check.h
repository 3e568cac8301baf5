// The unique checks that the writer session runs on a node write before staging it.
//
// Checks, in order, and answers the first violation as its message:
//   1. for each of the node's labels that the schema defines, each property definition marked
//      unique whose property the node has:
//        {label}.{property} = {debug value} already exists (unique constraint)
//   2. for each constraint on two or more properties whose label the node carries and all of
//      whose properties it has:
//        ({p} = {debug value}, ...) already exists (composite unique constraint on {label})
// The node being written never counts as a holder, so writing a node again with the values it
// already holds passes. Null is never a key (a constraint with a Null value is not tested);
// values that form no index key (lists, maps, vectors, NaN) are compared by structure with the
// label's nodes, staged writes included (a NaN equals nothing). Nothing is staged; a constraint
// whose state the unique index lacks is built from a scan of the label that includes the
// staged writes. A storage failure of a scan is answered as "storage: " followed by its text.
//
// The in-batch check of one merge_nodes call (BatchUniqueValues) refuses a value of a unique
// property of the label that an earlier row of the call carried with another id:
//   {label}.{property} = {debug value} appears on two ids in the same merge_nodes batch
//   (unique constraint)
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/memtable/unique_index.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage {

// What the check reads of the writer session: its committed and staged state, and the unique
// index whose constraint state a check may build.
struct UniqueCheckScope {
  const LoadedManifest& manifest;
  const StoreHandle& store;
  const MemtableView& memtable;
  const MemtableMap& staged;
  const catalog::LabelDict& label_dict;
  bool has_staged_nodes = false;
  UniqueIndex& index;
};

// Call with the writer mutex held. None when the write passes.
std::optional<std::string> enforce_unique_constraints(const UniqueCheckScope& scope,
                                                      std::span<const std::string> labels,
                                                      const core::PropertyMap& properties,
                                                      const core::NodeId& writing);

// The values of the label's unique properties (schema definition order) that the rows of one
// batch call carried so far, each with the id of the row that last carried it.
class BatchUniqueValues {
 public:
  BatchUniqueValues(const catalog::Schema& schema, std::string label);

  // Records the row's unique values; the message when one of them was last carried by another
  // id (the values before it are recorded, those after it are not).
  std::optional<std::string> claim(const core::NodeId& id, const core::PropertyMap& properties);

 private:
  std::string label_;
  std::vector<std::string> unique_;
  // (property, debug text of the value) -> the id of the row that last carried it.
  std::map<std::pair<std::string, std::string>, core::NodeId> carried_;
};

}  // namespace zelkra::storage
