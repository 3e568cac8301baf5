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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/errors/storage_error.h"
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

// The order in which a node merge decides its winners, shared by the merges of a pass (the
// Nodes group merge and the search base rebuild). Inputs join when the merge reaches their
// manifest min_key (smallest first, then the lower input number), so inputs over disjoint key
// ranges are read one after another. Among the current rows the smallest NodeId comes first,
// then the greater Lsn, then the lower input number: the first row of a NodeId is its winner and
// the others are skipped on their key alone.

// The errors of a merge whose inputs disagree with their manifest descriptors.
struct NodeMergeTexts {
  std::string_view empty_input;       // Invariant: an input without rows
  std::string_view first_key_path;    // Corrupted at this path ...
  std::string_view first_key_detail;  // ... when the first key is not the min_key
};

namespace node_merge_order {

struct Pending {
  core::NodeId min_key;
  size_t input = 0;
  bool operator>(const Pending& o) const {
    return min_key != o.min_key ? min_key > o.min_key : input > o.input;
  }
};

struct Active {
  core::NodeId id;
  uint64_t lsn = 0;
  size_t input = 0;
  bool operator>(const Active& o) const {
    if (id != o.id) return id > o.id;
    if (lsn != o.lsn) return lsn < o.lsn;
    return input > o.input;
  }
};

template <class T>
using MinHeap = std::priority_queue<T, std::vector<T>, std::greater<T>>;

}  // namespace node_merge_order

// Merges the inputs whose min_keys are given by input number. `reach(input)` is called once per
// input, when the merge reaches it, and returns its cursor activated (it stays valid until
// `exhausted(input)`); `winner(input, cursor)` is called for the winning version of every NodeId,
// in ascending order, with the cursor on that version; `exhausted(input)` when an input has no row
// left. Returns the number of inputs reached.
template <class Reach, class Winner, class Exhausted>
uint64_t run_node_merge(std::span<const core::NodeId> min_keys, const NodeMergeTexts& texts,
                        Reach&& reach, Winner&& winner, Exhausted&& exhausted) {
  using namespace node_merge_order;
  MinHeap<Pending> pending;
  for (size_t i = 0; i < min_keys.size(); ++i) pending.push(Pending{min_keys[i], i});
  std::vector<NodeMergeCursor*> cursors(min_keys.size(), nullptr);
  MinHeap<Active> active;
  std::optional<core::NodeId> previous;
  uint64_t reached = 0;
  for (;;) {
    // An input whose min_key is not above the smallest active key joins before that key is
    // decided, so every version of the key competes.
    while (!pending.empty() && (active.empty() || !(pending.top().min_key > active.top().id))) {
      const Pending entry = pending.top();
      pending.pop();
      NodeMergeCursor& input = reach(entry.input);
      cursors[entry.input] = &input;
      ++reached;
      if (!input.current()) throw core::StorageError::invariant(std::string(texts.empty_input));
      if (input.current()->id != entry.min_key) {
        throw core::StorageError::corrupted(std::string(texts.first_key_path),
                                            std::string(texts.first_key_detail));
      }
      active.push(Active{input.current()->id, input.current()->lsn, entry.input});
    }
    if (active.empty()) break;
    const Active top = active.top();
    active.pop();
    NodeMergeCursor& input = *cursors[top.input];
    if (!previous || *previous != top.id) winner(top.input, input);
    previous = top.id;
    input.advance();
    if (input.current()) {
      active.push(Active{input.current()->id, input.current()->lsn, top.input});
    } else {
      cursors[top.input] = nullptr;
      exhausted(top.input);
    }
  }
  return reached;
}

}  // namespace zelkra::storage::compaction
