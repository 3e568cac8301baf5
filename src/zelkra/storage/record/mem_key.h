// MemKey: the key of every staged write, memtable entry, WAL entry and memtable snapshot entry.
// A node is keyed by its identifier; an edge has no identifier of its own, so the triple
// (edge type, source, target) is its identity.
//
// Order (of the memtable, the staged overlay and the snapshot file): every node key before
// every edge key; node keys by identifier bytes (big-endian unsigned); edge keys by edge type
// name byte-wise (a prefix first), then source, then target.
//
// Binary form (inside WalEntry and the memtable snapshot; never change its meaning):
//
//   u32 variant   0 Node | 1 Edge
//   Node          u64 16 | 16 identifier bytes
//   Edge          u64 n | n bytes UTF-8 edge type | u64 16 | source | u64 16 | target
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/record/edge_type_name.h"

namespace zelkra::storage {

// 40 bytes, the size of an edge key: a node key keeps EdgeTypeName::none() in the edge type
// slot, which tells it apart by address.
class MemKey {
 public:
  struct Node {
    core::NodeId id;
    auto operator<=>(const Node&) const = default;
  };
  struct Edge {
    EdgeTypeName edge_type;  // compares by bytes, unsigned
    core::NodeId src;
    core::NodeId dst;
    auto operator<=>(const Edge&) const = default;
  };

  // The node key of the all-zero identifier.
  MemKey() noexcept : MemKey(Node{}) {}
  explicit MemKey(Node node) noexcept : node_{EdgeTypeName::none(), node} {}
  explicit MemKey(Edge edge) noexcept : edge_(edge) {}

  static MemKey node(core::NodeId id) { return MemKey(Node{id}); }
  // A key to store: the edge type is interned.
  static MemKey edge(std::string_view edge_type, core::NodeId src, core::NodeId dst) {
    return MemKey(Edge{EdgeTypeName::intern(edge_type), src, dst});
  }
  // A key to search with: it borrows `edge_type`, which must outlive it (see EdgeTypeName).
  static MemKey edge_probe(const std::string& edge_type, core::NodeId src, core::NodeId dst) {
    return MemKey(Edge{EdgeTypeName::borrow(edge_type), src, dst});
  }

  // Both union members begin with the edge type slot (a common initial sequence), so it may
  // be read through `edge_` whichever member is active.
  bool is_node() const noexcept { return edge_.edge_type.is_none(); }
  const Node* as_node() const noexcept { return is_node() ? &node_.node : nullptr; }
  const Edge* as_edge() const noexcept { return is_node() ? nullptr : &edge_; }

  // Bytes of the binary form: 28 for a node key, 76 + name length for an edge key.
  size_t encoded_size() const noexcept;
  void encode(core::BinaryWriter& out) const;
  // Throws core::BinaryDecodeError on a variant other than 0/1, an identifier length other
  // than 16, an edge type that is not UTF-8, or too few bytes.
  static MemKey decode(core::BinaryReader& in);

  // Every node key before every edge key, then the fields: exactly the order described above.
  friend std::strong_ordering operator<=>(const MemKey& a, const MemKey& b) noexcept {
    const bool a_node = a.is_node();
    if (a_node != b.is_node()) {
      return a_node ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (a_node) return a.node_.node <=> b.node_.node;
    return a.edge_ <=> b.edge_;
  }
  friend bool operator==(const MemKey& a, const MemKey& b) noexcept {
    const bool a_node = a.is_node();
    if (a_node != b.is_node()) return false;
    return a_node ? a.node_.node == b.node_.node : a.edge_ == b.edge_;
  }

 private:
  struct NodeSlot {
    EdgeTypeName marker;  // EdgeTypeName::none()
    Node node;
  };
  union {
    NodeSlot node_;
    Edge edge_;
  };
};
static_assert(sizeof(MemKey) == 40, "a memtable key is an interned edge type and two ids");
static_assert(std::is_trivially_copyable_v<MemKey>, "keys are copied as bytes");

}  // namespace zelkra::storage
