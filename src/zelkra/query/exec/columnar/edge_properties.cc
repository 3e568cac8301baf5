#include "zelkra/query/exec/columnar/edge_properties.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/columnar/switches.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec::columnar {
namespace {

// Relationships kept across batches before the memo starts over.
constexpr size_t kRelationshipMemoEntries = size_t{1} << 20;
// A batched read of one edge's properties costs about as much as this many edges of a pass: on
// 1M nodes / 5M edges (2M of the type) batched reads took about 20 us an edge with the keys
// spread over the table (45 edges of a pass, about 0.45 us each) and 7 us with the keys in table
// order (15). The pass is chosen when the edges foretold, times this, reach the type's edges; a
// pass kept from an earlier query costs next to nothing.
constexpr double kPointReadsPerPass = 32;

}  // namespace

bool rel_end_reads_on(const core::EnvLookup& env) { return switch_on(env, "ZELKRA_REL_END_READS"); }

HopRelationships::HopRelationships(std::string name, size_t hop, size_t source,
                                   const std::vector<std::string>& types,
                                   std::vector<std::string> properties, uint64_t scan_minimum,
                                   bool keep, bool by_end)
    : name_(std::move(name)),
      hop_(hop),
      source_(source),
      types_(types),
      properties_(std::move(properties)),
      scan_minimum_(scan_minimum),
      keep_(keep),
      by_end_(by_end) {}

size_t HopRelationships::KeyHash::operator()(const Key& k) const noexcept {
  const NodeIdHash h;
  return (h(k.src) * 0x9E3779B97F4A7C15ull) ^ h(k.dst) ^ (size_t{k.type} << 1);
}

HopRelationships::Key HopRelationships::key_of(const ColumnBatch& b, size_t row) const {
  const uint16_t code = b.edges[hop_][row];
  const core::NodeId& source = b.ids[source_][row];
  const core::NodeId& target = b.ids[hop_ + 1][row];
  // An arriving edge is stored from the hop's target to its source.
  if ((code & 1) != 0) return Key{static_cast<uint16_t>(code >> 1), target, source};
  return Key{static_cast<uint16_t>(code >> 1), source, target};
}

size_t HopRelationships::property_index(const std::string& name) const {
  return static_cast<size_t>(std::find(properties_.begin(), properties_.end(), name) -
                             properties_.begin());
}

size_t HopRelationships::whole_row(const GraphReads::KeptEdgeProperties& whole,
                                   const Key& key) const {
  const std::optional<size_t> row = whole.row_of(key.src, key.dst);
  if (!row) throw plan::ExecError::runtime("expanded relationship was not found again");
  return *row;
}

void HopRelationships::whole_rows_in_order(const GraphReads::KeptEdgeProperties& whole,
                                           const std::vector<Key>& keys,
                                           std::vector<size_t>& rows) {
  rows.resize(keys.size());
  order_.resize(keys.size());
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  const auto less = [&](size_t x, size_t y) {
    return keys[x].src != keys[y].src ? keys[x].src < keys[y].src : keys[x].dst < keys[y].dst;
  };
  // A leaving hop's matches come in key order already; an arriving or undirected hop's change
  // source at every match.
  if (!std::is_sorted(order_.begin(), order_.end(), less)) {
    std::sort(order_.begin(), order_.end(), less);
  }
  GraphReads::KeptEdgeProperties::Cursor cursor;
  for (const size_t i : order_) {
    const std::optional<size_t> row = whole.row_of_ascending(cursor, keys[i].src, keys[i].dst);
    if (!row) throw plan::ExecError::runtime("expanded relationship was not found again");
    rows[i] = *row;
  }
}

void HopRelationships::read(const GraphReads& reads, const ColumnBatch& b, double share) {
  if (memo_.size() > kRelationshipMemoEntries) {
    memo_.clear();
    cells_.clear();
    values_.clear();
    null_row_ = ~uint32_t{0};
  }
  // Per edge type: the unseen edges, each once, with the rows they are given.
  struct Unseen {
    std::vector<Key> keys;
    std::vector<uint32_t> at;
    std::vector<uint8_t> arriving;
  };
  std::unordered_map<uint16_t, Unseen> wanted;
  rows_.resize(b.rows);
  const size_t width = properties_.size();
  whole_cells_.resize(b.rows * width);
  for (size_t r = 0; r < b.rows; ++r) {
    if (b.is_null(hop_ + 1, r)) {
      if (null_row_ == ~uint32_t{0}) {
        null_row_ = static_cast<uint32_t>(values_.size());
        values_.emplace_back();
      }
      rows_[r] = Place{nullptr, null_row_};
      continue;
    }
    const Key k = key_of(b, r);
    if (const auto whole = scanned_.find(k.type); whole != scanned_.end()) {
      WholeMatches* matches = nullptr;
      for (WholeMatches& m : whole_matches_) {
        if (m.edges == whole->second.get()) matches = &m;
      }
      if (matches == nullptr) matches = &whole_matches_.emplace_back(whole->second.get());
      matches->keys.push_back(k);
      matches->rows.push_back(static_cast<uint32_t>(r));
      continue;
    }
    const auto [it, fresh] = memo_.try_emplace(k, static_cast<uint32_t>(values_.size()));
    if (fresh) {
      Unseen& unseen = wanted[k.type];
      unseen.keys.push_back(k);
      unseen.at.push_back(it->second);
      unseen.arriving.push_back(static_cast<uint8_t>(b.edges[hop_][r] & 1));
      values_.emplace_back();
    }
    rows_[r] = Place{nullptr, it->second};
  }
  // The matches of types read whole, found in key order: each source is sought forward from the
  // one before instead of over every source of the type.
  for (WholeMatches& m : whole_matches_) {
    whole_rows_in_order(*m.edges, m.keys, found_);
    for (size_t i = 0; i < m.rows.size(); ++i) {
      const size_t r = m.rows[i];
      rows_[r] = Place{m.edges, found_[i]};
      for (size_t p = 0; p < width; ++p) {
        whole_cells_[r * width + p] = m.edges->columns[p].at(found_[i]);
      }
    }
    m.keys.clear();
    m.rows.clear();
  }
  cells_.resize(values_.size() * width);
  for (const auto& [type, edges] : wanted) {
    read_type(reads, type, edges.keys, edges.at, edges.arriving, share);
  }
}

void HopRelationships::read_type(const GraphReads& reads, uint16_t type,
                                 const std::vector<Key>& keys, const std::vector<uint32_t>& at,
                                 const std::vector<uint8_t>& arriving, double share) {
  const std::string& type_name = types_[type];
  const size_t width = properties_.size();
  auto scanned = scanned_.find(type);
  uint64_t& wanted = wanted_[type];
  wanted += keys.size();
  double foretold =
      share > 0 ? static_cast<double>(wanted) / std::min(share, 1.0) : static_cast<double>(wanted);
  if (const auto expected = expected_.find(type); expected != expected_.end()) {
    foretold = std::max(foretold, expected->second);
  }
  if (scanned == scanned_.end() && foretold >= static_cast<double>(scan_minimum_) &&
      foretold * kPointReadsPerPass >= static_cast<double>(reads.estimated_edges(type_name))) {
    if (std::shared_ptr<const GraphReads::KeptEdgeProperties> whole =
            reads.kept_edge_properties(type_name, properties_, keep_)) {
      scanned = scanned_.emplace(type, std::move(whole)).first;
    }
  }
  if (scanned != scanned_.end()) {
    const GraphReads::KeptEdgeProperties& whole = *scanned->second;
    whole_rows_in_order(whole, keys, found_);
    for (size_t i = 0; i < keys.size(); ++i) {
      for (size_t p = 0; p < width; ++p) {
        cells_[static_cast<size_t>(at[i]) * width + p] = whole.columns[p].at(found_[i]);
      }
    }
    return;
  }
  std::vector<GraphReads::EdgeEnds> ends;
  ends.reserve(keys.size());
  using From = GraphReads::FoundFrom;
  for (size_t i = 0; i < keys.size(); ++i) {
    const From from = !by_end_ ? From::Anywhere : arriving[i] != 0 ? From::Target : From::Source;
    ends.push_back({keys[i].src, keys[i].dst, from});
  }
  if (by_end_) core::profile::record(kRelEndReadsEvent, 0);
  std::vector<std::optional<RuntimeValue::Map>> found =
      reads.batch_edge_properties(type_name, ends, properties_);
  if (found.size() != keys.size()) {
    throw plan::ExecError::runtime("batched edge property read returned a misaligned result");
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!found[i]) throw plan::ExecError::runtime("expanded relationship was not found again");
    for (auto& [name, value] : *found[i]) {
      const size_t p = property_index(name);
      if (p != width) cells_[static_cast<size_t>(at[i]) * width + p] = std::move(value);
    }
  }
}

const RuntimeValue& HopRelationships::at(const ColumnBatch& b, size_t row) {
  static const RuntimeValue kNull;
  if (b.is_null(hop_ + 1, row)) return kNull;
  const Key key = key_of(b, row);
  const auto whole = scanned_.find(key.type);
  // A type read whole after the edge was read keeps the edge's row of cells too.
  const auto memo = memo_.find(key);
  const bool from_whole = memo == memo_.end() && whole != scanned_.end();
  size_t at = 0;
  RuntimeValue* value = nullptr;
  if (from_whole) {
    at = whole_row(*whole->second, key);
    value = &whole_values_[key.type][at];
  } else {
    if (memo == memo_.end()) throw plan::ExecError::runtime("relationship read before its edge");
    at = memo->second;
    value = &values_[at];
  }
  if (value->is_null()) {
    RelValue rel;
    rel.edge_type = types_[key.type];
    rel.src = key.src;
    rel.dst = key.dst;
    for (size_t p = 0; p < properties_.size(); ++p) {
      RuntimeValue cell =
          from_whole ? whole->second->columns[p].at(at) : cells_[at * properties_.size() + p];
      if (!cell.is_null()) rel.properties.emplace(properties_[p], std::move(cell));
    }
    *value = RuntimeValue::rel(std::move(rel));
  }
  return *value;
}

bool HopRelationships::same(const ColumnBatch& b, size_t r1, size_t r2) const {
  const bool null1 = b.is_null(hop_ + 1, r1);
  if (null1 || b.is_null(hop_ + 1, r2)) return null1 == b.is_null(hop_ + 1, r2);
  return key_of(b, r1) == key_of(b, r2);
}

}  // namespace zelkra::query::exec::columnar
