// NodeMergeCursor: the reader of one node table taking part in a node merge. It reads the
// table's rows in record batches of at most 64 rows over the mapped object, holds one batch at a
// time, exposes the (NodeId, Lsn) of the row under it and materialises that row into a node
// version only when the merge decides it wins.
//
// Columns are matched to the declared properties by name, as every read of a node table does
// (check_node_sst_columns): a table written before a property was declared has no column for it
// and its rows read the property from the overflow JSON only. A table's rows must hold strictly
// ascending ids; a row whose id does not rise above the previous row's is damage of that table
// (StorageError::Corrupted at its path), never a version for the merge to choose from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/cache/byte_buffer.h"
#include "zelkra/storage/record/shared_bytes.h"

namespace zelkra::storage::compaction {

// The path that names an input without an object of its own.
inline constexpr std::string_view kCompactionInputPath = "<compaction-input>";
inline constexpr int64_t kNodeMergeBatchRows = 64;

// One input of a node merge: the whole table object (a mapped spool file or any buffer) and the
// min_key its manifest descriptor records.
struct NodeMergeSource {
  Bytes bytes;
  core::NodeId min_key;
  std::string path = std::string(kCompactionInputPath);  // names the object in damage errors
};

struct NodeMergeKey {
  core::NodeId id;
  uint64_t lsn = 0;
  bool operator==(const NodeMergeKey&) const = default;
};

// A winning node version as the merge hands it on: the record and its JSON form, both absent
// for a tombstone.
struct MaterializedNodeRow {
  core::NodeId node_id;
  uint64_t lsn = 0;
  SharedBytes payload;
  std::optional<core::NodeWriteRecord> record;
};

class NodeMergeCursor {
 public:
  // Opens the table: "parquet open: {}" (Invariant) for what is no Parquet file, the column
  // check's Corrupted errors at the source's path for a schema the declaration cannot read,
  // "parquet build: {}" (Invariant) when the batch reader cannot be made. The cursor is not
  // activated and has no current row.
  static NodeMergeCursor open(std::span<const catalog::PropertyDef> declared,
                              NodeMergeSource source);
  ~NodeMergeCursor();
  NodeMergeCursor(NodeMergeCursor&&) noexcept;
  NodeMergeCursor& operator=(NodeMergeCursor&&) noexcept;

  // Loads the first row, once; later calls do nothing.
  void activate();
  bool activated() const noexcept { return activated_; }
  // The row under the cursor; none before activation and once the table is used up.
  const std::optional<NodeMergeKey>& current() const noexcept { return current_; }
  // Moves one row on ("node merge cursor advanced before activation" before activate()).
  void advance();
  // The row under the cursor ("node merge cursor materialised past its end" without one).
  MaterializedNodeRow materialize() const;

  uint64_t rows() const noexcept { return rows_; }  // the row count the footer states
  const core::NodeId& min_key() const noexcept { return min_key_; }
  const std::string& path() const noexcept { return path_; }

 private:
  struct State;
  NodeMergeCursor() = default;
  void next_row();

  std::unique_ptr<State> state_;
  std::optional<NodeMergeKey> current_;
  std::optional<core::NodeId> previous_id_;
  core::NodeId min_key_;
  std::string path_;
  uint64_t rows_ = 0;
  bool activated_ = false;
};

}  // namespace zelkra::storage::compaction
