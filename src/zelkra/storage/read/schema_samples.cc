/*
 * Takes cheap samples from one snapshot: a label name for nodes in the memtable, and the endpoints
 * of one edge of a given type. The label pass walks the memtable's node range and resolves ids
 * through the state's label dictionary. The edge sample tries the memtable first and goes to the
 * forward tables when that yields nothing, so an object is fetched only on the second path.
 */
#include "zelkra/storage/read/schema_samples.h"

#include <arrow/buffer.h>

#include <vector>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/memtable/memtable_views.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

namespace zelkra::storage {

namespace {

using Endpoints = std::pair<core::NodeId, core::NodeId>;

std::optional<Endpoints> memtable_sample(const SnapshotState& state, const std::string& edge_type) {
  MemtableRange range = memtable_range_for_name(state.memtable(), edge_type);
  while (std::optional<MemtableItem> item = range.next()) {
    if (item->second->is_tombstone()) continue;
    const MemKey::Edge* key = item->first->as_edge();
    return Endpoints{key->src, key->dst};
  }
  return std::nullopt;
}

std::optional<Endpoints> table_sample(const SnapshotState& state, const std::string& edge_type) {
  const SstGroup* group =
      state.manifest_state().sst_index->lookup(catalog::SstKind::EdgesFwd, edge_type);
  if (group == nullptr) return std::nullopt;
  for (const size_t position : group->positions) {
    // Fetching and decoding happen inside the loop, so returning at the first match leaves the
    // later tables of the group unread.
    const Bytes bytes = state.fetch_object_checked(state.sst_at(position));
    const sst::edges::EdgeSstReader reader = sst::edges::EdgeSstReader::open(std::string(
        reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size())));
    for (const sst::edges::EdgeSstEdge& edge : reader.decode_edges()) {
      // In a forward table the key is the source and the partner is the target.
      if (!edge.tombstone) return Endpoints{edge.key, edge.partner};
    }
  }
  return std::nullopt;
}

}  // namespace

std::map<core::NodeId, std::string> memtable_node_labels(const Snapshot& snapshot) {
  const SnapshotState& state = snapshot.state();
  std::map<core::NodeId, std::string> labels;
  MemtableRange range = memtable_node_range(state.memtable());
  while (std::optional<MemtableItem> item = range.next()) {
    if (item->second->is_tombstone()) continue;
    // The payload is dereferenced here, so the tombstone test above has to come first.
    const std::vector<uint32_t> ids =
        core::NodeWriteRecord::labels_from_json(*item->second->payload);
    if (ids.empty()) continue;
    // An id that the dictionary cannot name leaves the node out of the map.
    const std::string* name = state.label_dict().name_of(ids.front());
    if (name == nullptr) continue;
    labels.insert_or_assign(item->first->as_node()->id, *name);
  }
  return labels;
}

std::optional<Endpoints> sample_edge_endpoints(const Snapshot& snapshot,
                                               const std::string& edge_type) {
  std::optional<Endpoints> sample = memtable_sample(snapshot.state(), edge_type);
  if (!sample) sample = table_sample(snapshot.state(), edge_type);
  return sample;
}

}  // namespace zelkra::storage
