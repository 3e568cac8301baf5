/*
 * Answers whether a node or edge is already stored just as a load would write it, from one of two
 * sources picked by the constructor. Built from a session, the object scans up front and holds its
 * own copy of the nodes and property-free edges; built from a memo, it keeps only a pointer. Both
 * lookups branch on `memo_`, and the equality functions, which call each other for nested lists
 * and maps, decide node matches in the session form.
 */
#include "zelkra/markdown/load/vault_stored.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/storage/read/snapshot.h"

namespace zelkra::markdown {

namespace {

using core::Value;

// The sizes must match before memcmp reads `b`, and empty vectors skip it because their data() may
// be null.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Order counts: [1, 2] against [2, 1] already fails at index 0.
bool same_list(const Value::List& a, const Value::List& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_value(a[i], b[i])) return false;
  }
  return true;
}

// Visited with both values at once: the one-type overload wins when they hold the same
// alternative, and the two-type overload makes differing kinds unequal without conversion.
struct SameAlternative {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    if constexpr (std::is_same_v<T, double>) {
      return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    } else if constexpr (std::is_same_v<T, std::vector<float>>) {
      return same_floats(a, b);
    } else if constexpr (std::is_same_v<T, core::VecI8>) {
      return a.codes == b.codes &&
             std::bit_cast<uint32_t>(a.scale) == std::bit_cast<uint32_t>(b.scale);
    } else if constexpr (std::is_same_v<T, core::Date> || std::is_same_v<T, core::DateTime>) {
      // Compares the whole object representation, so a field added to either type takes part
      // without a change here, as would padding bytes.
      return std::memcmp(&a, &b, sizeof(T)) == 0;
    } else if constexpr (std::is_same_v<T, Value::List>) {
      return same_list(a, b);
    } else if constexpr (std::is_same_v<T, Value::Map>) {
      return same_properties(a, b);
    } else {
      return a == b;
    }
  }
  template <class T, class U>
  bool operator()(const T&, const U&) const {
    return false;
  }
};

template <class Read>
auto read_stored(const std::string& what, const char* kind, Read&& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    throw VaultLoadError("scan " + what + kind + e.what());
  }
}

}  // namespace

bool same_value(const Value& a, const Value& b) {
  return std::visit(SameAlternative{}, a.data(), b.data());
}

// Walks both maps in step, so it relies on equal maps iterating in the same order; the size check
// keeps `j` from passing the end of `b`.
bool same_properties(const core::PropertyMap& a, const core::PropertyMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same_value(i->second, j->second)) return false;
  }
  return true;
}

VaultStoredGraph::VaultStoredGraph(storage::WriterSession& session,
                                   const VaultLoadOptions& options) {
  const std::unique_ptr<storage::Snapshot> snapshot = session.snapshot_with_staged();
  std::vector<std::string> labels{options.label};
  if (options.label != "Tag") labels.emplace_back("Tag");
  for (const std::string& label : labels) {
    auto records = read_stored(label, " nodes: ", [&] {
      return snapshot->labels().scan(std::optional<std::string>(label));
    });
    for (storage::NodeRecord& r : records) {
      StoredNode node;
      // Otherwise the label stays empty, so a lookup under a non-empty label misses and the node
      // is written again.
      if (r.labels.size() == 1) node.label = *r.labels.begin();
      node.schema_version = r.schema_version;
      node.properties = std::move(r.properties);
      // A node found under both labels arrives twice; the second record replaces the first, and
      // both come from the same snapshot.
      nodes_.insert_or_assign(r.id, std::move(node));
    }
  }
  for (const std::string& type : {options.edge_type, std::string("EMBEDS"), std::string("TAGGED"),
                                  std::string("SUBTAG_OF")}) {
    if (bare_edges_.contains(type)) continue;  // the load's edge type is one of the others
    auto& pairs = bare_edges_[type];
    const auto edges = read_stored(type, " edges: ", [&] { return snapshot->edges().scan(type); });
    for (const storage::EdgeRecord& e : edges) {
      if (e.properties.empty()) pairs.emplace(e.src, e.dst);
    }
  }
}

VaultStoredGraph::VaultStoredGraph(const VaultReloadMemo& memo) : memo_(&memo) {}

bool VaultStoredGraph::holds_node(core::NodeId id, std::string_view label,
                                  const core::PropertyMap& properties,
                                  std::string_view source) const {
  // Label and properties are ignored here, so `source` must change whenever either of them would.
  if (memo_) {
    const auto it = memo_->node_sources.find(id);
    return it != memo_->node_sources.end() && it->second == source;
  }
  const auto it = nodes_.find(id);
  return it != nodes_.end() && it->second.label == label && it->second.schema_version == 1 &&
         same_properties(it->second.properties, properties);
}

// The result only points into the memo or this object's map and must not outlive them. For an
// unknown type both pointers stay null and holds() is false.
VaultStoredGraph::BareEdges VaultStoredGraph::bare_edges(const std::string& type) const {
  BareEdges edges;
  if (memo_) {
    if (const auto it = memo_->edges.find(type); it != memo_->edges.end()) {
      edges.sorted_ = &it->second;
    }
  } else if (const auto it = bare_edges_.find(type); it != bare_edges_.end()) {
    edges.set_ = &it->second;
  }
  return edges;
}

}  // namespace zelkra::markdown
