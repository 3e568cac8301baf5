/*
 * Converts a memtable key to and from its binary form; the size, the writer and the reader must
 * change together, field for field.
 */
#include "zelkra/storage/record/mem_key.h"

namespace zelkra::storage {

namespace {
constexpr uint32_t kNodeVariant = 0;
constexpr uint32_t kEdgeVariant = 1;
constexpr size_t kIdBytes = 8 + 16;
}  // namespace

size_t MemKey::encoded_size() const noexcept {
  // The type "KNOWS" gives 4 + 8 + 5 + 48 = 65 bytes.
  if (const Edge* e = as_edge()) return 4 + 8 + e->edge_type.size() + 2 * kIdBytes;
  return 4 + kIdBytes;
}

void MemKey::encode(core::BinaryWriter& out) const {
  if (const Edge* e = as_edge()) {
    out.variant(kEdgeVariant);
    out.string(e->edge_type);
    out.uuid(e->src.bytes);
    out.uuid(e->dst.bytes);
    return;
  }
  out.variant(kNodeVariant);
  out.uuid(as_node()->id.bytes);
}

MemKey MemKey::decode(core::BinaryReader& in) {
  if (in.variant(2) == kNodeVariant) return MemKey::node(core::NodeId{in.uuid()});
  // Interned, so the key never depends on the reader's input staying alive.
  const EdgeTypeName edge_type = EdgeTypeName::intern(in.string());
  const core::NodeId src{in.uuid()};
  const core::NodeId dst{in.uuid()};
  return MemKey(Edge{edge_type, src, dst});
}

}  // namespace zelkra::storage
