// The edges a writer session's namespace holds, read the plain way: every forward edge table
// the manifest lists, decoded whole, then the memtable; the newest LSN of an edge wins and a
// tombstone hides it. The oracle of the flush tests (no snapshot read is involved).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {

using VisibleEdgeKey = std::tuple<std::string, core::NodeId, core::NodeId>;  // type, src, dst

// Edge -> LSN of its live version.
inline std::map<VisibleEdgeKey, uint64_t> visible_edges(WriterSession& session) {
  std::map<VisibleEdgeKey, std::pair<uint64_t, bool>> newest;  // lsn, tombstone
  const auto offer = [&](VisibleEdgeKey key, uint64_t lsn, bool tombstone) {
    auto [it, inserted] = newest.try_emplace(std::move(key), lsn, tombstone);
    if (!inserted && lsn > it->second.first) it->second = {lsn, tombstone};
  };
  const StoreHandle& store = session.store();
  for (const catalog::SstDescriptor& sst : session.manifest().manifest.ssts) {
    if (sst.kind != catalog::SstKind::EdgesFwd) continue;
    const sst::edges::EdgeSstReader reader = sst::edges::EdgeSstReader::open(
        get_object_bytes(*store.store, store.paths.join({sst.path})));
    for (const sst::edges::EdgeSstEdge& e : reader.decode_edges()) {
      offer({sst.scope, e.key, e.partner}, e.lsn, e.tombstone);
    }
  }
  for (const auto& [key, entry] : test_peer(session).memtable()) {
    if (const MemKey::Edge* e = key.as_edge()) {
      offer({e->edge_type, e->src, e->dst}, entry.lsn, entry.is_tombstone());
    }
  }
  std::map<VisibleEdgeKey, uint64_t> live;
  for (const auto& [key, version] : newest) {
    if (!version.second) live.emplace(key, version.first);
  }
  return live;
}

}  // namespace zelkra::storage
