// The writes a writer session has staged since its last commit, in the two forms a commit
// needs: the encoded WAL records of the batch's segment and the operations for the memtable;
// and the rows of the batch calls that stage many nodes or edges at once.
#pragma once

#include <cstdint>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/record/mem_key.h"
#include "zelkra/storage/wal/wal_segment_builder.h"

namespace zelkra::storage {

// One staged write as it will be applied to the memtable; `payload` is the buffer the overlay
// holds too (null for a tombstone).
struct StagedOp {
  MemKey key;
  uint64_t lsn = 0;
  SharedBytes payload;
};

// The writes staged since the last successful commit or discard, in staging order: the batch's
// WAL segment, one record (an encoded WalEntry) per operation, and the operations. The two
// always grow together; staging a key twice keeps both operations.
struct WriteBatch {
  wal::WalSegmentBuilder pending;
  std::vector<StagedOp> staged_ops;
};

// One row of a batch call of node upserts (WriterSession::merge_nodes): the node and its
// properties.
struct NodeUpsertRow {
  core::NodeId id;
  core::PropertyMap properties;
};

// One row of a batch call of edge upserts (WriterSession::merge_edges): the edge's ends and its
// properties.
struct EdgeUpsertRow {
  core::NodeId src;
  core::NodeId dst;
  core::PropertyMap properties;
};

// Counters advance by one and stay at the largest value instead of wrapping.
inline uint64_t saturating_next(uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

}  // namespace zelkra::storage
