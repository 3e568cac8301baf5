#include "zelkra/storage/read/labels/gather_columns.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/read/labels/label_property_columns.h"
#include "zelkra/storage/read/labels/label_scan_reader.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/state/snapshot_state.h"

namespace zelkra::storage {

namespace {

// Label sets by content, each stored once in the gathered columns.
class GatherLabelSets {
 public:
  explicit GatherLabelSets(GatheredNodeColumns& out) : out_(out) {}

  // Nodes mostly share a few label sets, neighbours mostly one: the last set answers first.
  template <class Names>
  uint32_t index_of(const Names& names) {
    if (!out_.label_sets.empty()) {
      const std::vector<std::string>& last = out_.label_sets[last_];
      if (std::is_sorted(names.begin(), names.end()) &&
          std::equal(names.begin(), names.end(), last.begin(), last.end())) {
        return last_;
      }
    }
    std::vector<std::string> key(names.begin(), names.end());
    std::sort(key.begin(), key.end());
    const auto [it, added] = known_.try_emplace(key, static_cast<uint32_t>(out_.label_sets.size()));
    if (added) out_.label_sets.push_back(std::move(key));
    last_ = it->second;
    return last_;
  }

 private:
  GatheredNodeColumns& out_;
  uint32_t last_ = 0;
  std::map<std::vector<std::string>, uint32_t> known_;
};

bool gather_bit_at(const void* bits, int64_t i) {
  return (static_cast<const uint8_t*>(bits)[i >> 3] >> (i & 7)) & 1;
}

// The stored value of one cell, as the record road decodes the property (Null where absent).
core::Value gathered_value(const core::ColumnCells& column, int64_t row) {
  using K = core::ColumnCells::Kind;
  switch (column.kind) {
    case K::Absent:
      return core::Value::null();
    case K::Values:
      return (*column.decoded)[static_cast<size_t>(row)];
    case K::Tagged: {
      const core::TaggedCell& t = column.tagged[row];
      using Tag = core::TaggedCell::Tag;
      switch (t.tag) {
        case Tag::Null:
          return core::Value::null();
        case Tag::Bool:
          return core::Value::boolean(t.b);
        case Tag::Int:
          return core::Value::i64(t.i);
        case Tag::Float:
          return core::Value::f64(t.f);
        case Tag::Text:
          return core::Value::str(std::string(t.text, t.length));
        case Tag::Other:
          return *t.other;
      }
      return core::Value::null();
    }
    default:
      break;
  }
  const int64_t at = column.offset + row;
  if (column.validity != nullptr && !gather_bit_at(column.validity, at)) {
    return core::Value::null();
  }
  switch (column.kind) {
    case K::Bool:
      return core::Value::boolean(gather_bit_at(column.values, at));
    case K::Int32:
      return core::Value::i64(static_cast<const int32_t*>(column.values)[at]);
    case K::Int64:
      return core::Value::i64(static_cast<const int64_t*>(column.values)[at]);
    case K::Float32:
      return core::Value::f64(static_cast<double>(static_cast<const float*>(column.values)[at]));
    case K::Float64:
      return core::Value::f64(static_cast<const double*>(column.values)[at]);
    case K::Utf8: {
      const auto* offsets = static_cast<const int32_t*>(column.offsets);
      return core::Value::str(std::string(column.text + offsets[at],
                                          static_cast<size_t>(offsets[at + 1] - offsets[at])));
    }
    case K::LargeUtf8: {
      const auto* offsets = static_cast<const int64_t*>(column.offsets);
      return core::Value::str(std::string(column.text + offsets[at],
                                          static_cast<size_t>(offsets[at + 1] - offsets[at])));
    }
    default:
      return core::Value::null();
  }
}

void reset_gathered(GatheredNodeColumns& out, size_t ids, size_t properties) {
  out.found.assign(ids, 0);
  out.label_set.assign(ids, 0);
  out.label_sets.clear();
  out.columns.assign(properties, std::vector<core::Value>(ids));
  out.scanned = false;
}

// One column scan of `label`: each batch's ids ascend, so each is placed by a merge from the
// first asked id not below the batch's first. Batches of different parts may come at once;
// they hold distinct ids, so they fill distinct slots, and only the label sets are shared.
// Slots found already (by the scan of another of the node's labels) are left as they are.
bool gather_by_scan(const SnapshotState& snapshot, const std::string& label,
                    std::span<const core::NodeId> ids, const std::vector<std::string>& properties,
                    GatherLabelSets& sets, GatheredNodeColumns& out) {
  std::mutex sets_mutex;
  return scan_label_property_columns(
      snapshot, label, properties, true, [&](size_t, const LabelColumnBatch& batch) {
        if (batch.ids.empty()) return true;
        size_t i = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), batch.ids.front()) -
                                       ids.begin());
        std::vector<std::pair<size_t, size_t>> hits;  // (slot, batch row)
        for (size_t k = 0; k < batch.ids.size() && i < ids.size(); ++k) {
          while (i < ids.size() && ids[i] < batch.ids[k]) ++i;
          if (i < ids.size() && ids[i] == batch.ids[k]) {
            if (out.found[i] == 0) hits.emplace_back(i, k);
            ++i;
          }
        }
        if (hits.empty()) return true;
        {
          const std::lock_guard lock(sets_mutex);
          std::unordered_map<const std::vector<std::string>*, uint32_t> seen;
          for (const auto& [slot, k] : hits) {
            const std::vector<std::string>* names = batch.labels[k];
            auto it = seen.find(names);
            if (it == seen.end()) {
              const uint32_t index =
                  names != nullptr ? sets.index_of(*names) : sets.index_of(std::vector{label});
              it = seen.emplace(names, index).first;
            }
            out.label_set[slot] = it->second;
          }
        }
        for (const auto& [slot, k] : hits) {
          out.found[slot] = 1;
          for (size_t p = 0; p < properties.size(); ++p) {
            out.columns[p][slot] = gathered_value(batch.columns[p], batch.rows[k]);
          }
        }
        return true;
      });
}

// The lookups: one batch lookup through the node caches (NodeReader::batch_lookup), its
// answers' properties moved into the columns. The caches stay in this road: without them a
// warm gather of 38,000 far nodes took 240 ms against 88 ms through them, every table row
// being decoded into a record again.
// Only the slots not found yet are read (all of them on a fresh gather).
void gather_by_lookup(const SnapshotState& snapshot, const std::optional<std::string>& label,
                      std::span<const core::NodeId> ids, const std::vector<std::string>& properties,
                      GatherLabelSets& sets, GatheredNodeColumns& out) {
  // The batch lookup's projection takes names ascending, each once.
  const bool projects = std::adjacent_find(properties.begin(), properties.end(),
                                           std::greater_equal<>()) == properties.end();
  std::vector<size_t> slots;
  std::vector<core::NodeId> asked;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (out.found[i] != 0) continue;
    slots.push_back(i);
    asked.push_back(ids[i]);
  }
  if (asked.empty()) return;
  std::vector<std::optional<NodeRecord>> records = NodeReader(snapshot).batch_lookup(
      label.value_or(""), asked, projects ? &properties : nullptr);
  for (size_t k = 0; k < slots.size() && k < records.size(); ++k) {
    if (!records[k]) continue;
    const size_t i = slots[k];
    NodeRecord& record = *records[k];
    out.found[i] = 1;
    out.label_set[i] = sets.index_of(record.labels);
    for (size_t p = 0; p < properties.size(); ++p) {
      if (auto value = record.properties.find(properties[p]); value != record.properties.end()) {
        out.columns[p][i] = std::move(value->second);
      }
    }
  }
}

// The every-label road below is on unless ZELKRA_GATHER_EVERY_LABEL is exactly "0".
bool every_label_road() {
  const char* text = std::getenv("ZELKRA_GATHER_EVERY_LABEL");
  return text == nullptr || std::string_view(text) != "0";
}

// Without a label: the column scan of every label in turn, each placing the asked ids it holds
// (a node of several labels is placed by the first), then lookups of the ids no scan placed:
// nodes without a label and ids of no live node. False when a scan declines.
bool gather_by_every_label(const SnapshotState& snapshot, std::span<const core::NodeId> ids,
                           const std::vector<std::string>& properties, GatherLabelSets& sets,
                           GatheredNodeColumns& out) {
  for (const std::string& label : LabelScanReader(snapshot).names()) {
    if (std::find(out.found.begin(), out.found.end(), 0) == out.found.end()) break;
    if (!gather_by_scan(snapshot, label, ids, properties, sets, out)) return false;
  }
  gather_by_lookup(snapshot, std::nullopt, ids, properties, sets, out);
  core::profile::record("Gather.every_label_scan", 0);
  return true;
}

}  // namespace

bool gather_node_columns(const SnapshotState& snapshot, const std::optional<std::string>& label,
                         std::span<const core::NodeId> ids,
                         const std::vector<std::string>& properties, uint64_t scan_minimum,
                         GatheredNodeColumns& out) {
  for (size_t i = 1; i < ids.size(); ++i) {
    if (!(ids[i - 1] < ids[i])) return false;
  }
  reset_gathered(out, ids.size(), properties.size());
  if (ids.empty()) return true;
  std::optional<GatherLabelSets> sets(std::in_place, out);
  if ((label || every_label_road()) && ids.size() >= scan_minimum &&
      ids.size() * 8 >= LabelScanReader(snapshot).count(label)) {
    const bool scanned = label ? gather_by_scan(snapshot, *label, ids, properties, *sets, out)
                               : gather_by_every_label(snapshot, ids, properties, *sets, out);
    if (scanned) {
      out.scanned = true;
      return true;
    }
    core::profile::record("Gather.scan_declined", 0);
    reset_gathered(out, ids.size(), properties.size());
    sets.emplace(out);
  }
  gather_by_lookup(snapshot, label, ids, properties, *sets, out);
  return true;
}

}  // namespace zelkra::storage
