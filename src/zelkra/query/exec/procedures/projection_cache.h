// ProjectionCache: the graph projections of recent algorithm calls, kept so that a call over the
// same data with the same projection shape reuses one instead of reading it again from storage.
//
// An entry belongs to one committed state: it holds the snapshot's manifest and memtable view by
// weak reference and is served only to a snapshot that holds those very objects. Every commit,
// flush, compaction and catalog change publishes a new manifest object (a commit a new memtable
// view too), and reopening a namespace loads new ones, so a changed graph never meets an old
// entry; an entry whose objects no snapshot holds any more is dropped at the next access. A
// snapshot carrying staged writes (read-your-writes inside a transaction) is never served nor
// kept.
//
// The shape is the projection options, whether weights were read and the memory budget of the
// call; a call that ignores weights is also served the same shape with weights. Beside the
// projection an entry keeps the stored nodes that result rows carried, read once per node by
// the first call that binds it (read_result_nodes). Entries weigh their projection's held bytes
// and an estimate of those nodes; past the budget the least recently used go first, and a
// projection heavier than the whole budget is not kept. Thread-safe: two calls that miss at once
// both build, and the first one stored stays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zelkra/graph/graph_projection.h"
#include "zelkra/query/exec/procedures/procedure_options.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::procedures {

// Whether a projection reads the edges' "weight" property. Skip gives every entry the weight
// 1.0 and decodes no property: for the algorithms that ignore weights.
enum class ProjectionWeights { Read, Skip };

struct ProjectionShape {
  ProjectionOptions options;
  ProjectionWeights weights = ProjectionWeights::Read;
  uint64_t memory_budget = 0;
  bool operator==(const ProjectionShape&) const = default;
};

// A sealed projection with the result nodes read for it so far.
struct KeptProjection {
  explicit KeptProjection(graph::GraphProjection built);

  graph::GraphProjection projection;
  // By dense index, the node's position among the projection's nodes in id order: result rows
  // break ties by id through it.
  std::vector<uint64_t> id_rank;
  // The inverse of id_rank: by position in id order, the dense index.
  std::vector<uint64_t> by_rank;
  mutable std::mutex nodes_mutex;
  // By dense index, once a call binds nodes: the node as the state holds it (id alone for an
  // edge end without a live version); Null where not read yet.
  mutable std::vector<RuntimeValue> nodes;
};

class ProjectionCache {
 public:
  using Build = std::function<graph::GraphProjection()>;

  explicit ProjectionCache(uint64_t budget_bytes) : budget_(budget_bytes) {}

  // The process-wide cache. Its budget is ZELKRA_ALGO_PROJECTION_CACHE_BUDGET_MIB (default
  // 512), at most ZELKRA_CACHE_MAX_BYTES, read once per process; 0 keeps nothing.
  static ProjectionCache& global();

  // The projection of `shape` over `snapshot`: a kept one when the snapshot's state has it,
  // else what `build` returns (sealed and kept when it fits). Exceptions of `build` pass.
  std::shared_ptr<const KeptProjection> get_or_build(const storage::Snapshot& snapshot,
                                                     const ProjectionShape& shape,
                                                     const Build& build);
  // Adds `bytes` to the weight of the entry keeping `kept` (none: nothing), making room by
  // dropping others; an entry that no longer fits the budget alone is dropped.
  void add_weight(const KeptProjection& kept, uint64_t bytes);

  // Projections built by get_or_build, and calls served a kept one; only growing.
  uint64_t builds() const;
  uint64_t hits() const;
  uint64_t budget() const { return budget_; }
  uint64_t held_bytes() const;
  size_t entry_count() const;

 private:
  struct Entry {
    std::weak_ptr<const storage::LoadedManifest> manifest;
    std::weak_ptr<const storage::MemtableMap> memtable;
    ProjectionShape shape;
    std::shared_ptr<const KeptProjection> projection;
    uint64_t bytes = 0;
    uint64_t last_use = 0;
  };

  // Under the lock: drops the entries of states that no snapshot holds any more.
  void drop_unreachable();
  // Under the lock: drops those, then the least recently used until `incoming` more bytes fit,
  // sparing `spared` (none: none).
  void make_room(uint64_t incoming, const KeptProjection* spared = nullptr);

  const uint64_t budget_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t held_ = 0;
  uint64_t clock_ = 0;
  uint64_t builds_ = 0;
  uint64_t hits_ = 0;
};

}  // namespace zelkra::query::exec::procedures
