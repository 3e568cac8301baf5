// The reads of write plans: the snapshot reads with the writes staged so far, with one road of
// their own. A lookup of one property value of a label that declares the property unique,
// while node writes are staged, asks the session's unique index (which follows every staged
// write) instead of scanning the label, as the snapshot's indexes decline numbers then.
//
// The unique index keys values exactly (Int 1 and Float 1.0 apart), while the lookup compares
// under Cypher equality (1 = 1.0), so an integral number is probed under both kinds. A value the
// index cannot key (Null, NaN, a list), an integral Float of magnitude 2^53 or more (several
// Integers equal it), a property unique only through a constraint of the schema's list, or an
// index that cannot answer leaves the lookup to the snapshot reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"
#include "zelkra/query/exec/write/write_target.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::storage {
class Snapshot;
}  // namespace zelkra::storage

namespace zelkra::query::exec::write {

// The nodes of `label` whose `property` equals `value` (Cypher equality) among the holders the
// unique index names, newest version (highest LSN) first, then ascending identifier; none when
// the index road does not apply (the caller then reads the snapshot). Throws StorageError.
std::optional<std::vector<storage::NodeRecord>> unique_property_holders(
    WriteTarget writer, const storage::Snapshot& snapshot, const std::string& label,
    const std::string& property, const RuntimeValue& value);

class WritePlanGraphReads : public SnapshotGraphReads {
 public:
  // `snapshot` must be one of `session`'s snapshots with the staged writes.
  WritePlanGraphReads(const storage::Snapshot& snapshot, WriteTarget writer)
      : SnapshotGraphReads(snapshot), snapshot_(snapshot), writer_(writer) {}

  // One property of a label, with node writes staged: unique_property_holders when it applies.
  std::vector<NodeValue> nodes_by_properties(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values) const override;
  std::vector<NodeValue> nodes_by_properties_projected(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values,
      const std::optional<std::vector<std::string>>& projection) const override;

 private:
  const storage::Snapshot& snapshot_;
  WriteTarget writer_;
};

}  // namespace zelkra::query::exec::write
