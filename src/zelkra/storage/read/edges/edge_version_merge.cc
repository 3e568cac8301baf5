/*
 * Merges the versions of one type's edges from the memtable, the staged overlay and the forward
 * tables into a single stream by (src, dst), with one winning version per edge. Each source sits
 * behind a cursor standing on its current version; the merge takes the lowest key among them,
 * drains that key from every cursor and hands the winner to the visitor, tombstones included. The
 * number variant runs the same merge with at most one property. Every cursor must yield ascending
 * keys, or the versions of one edge would not meet in one round.
 */
#include "zelkra/storage/read/edges/edge_version_merge.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/memtable/memtable_views.h"
#include "zelkra/storage/read/edges/edge_table_rows.h"
#include "zelkra/storage/read/edges/overflow_property.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::StorageError;

// Integers are widened to double, which is exact only up to 2^53: 9007199254740993 becomes
// 9007199254740992. A value of another type gives none.
std::optional<double> number_of(const core::Value& value) {
  if (const double* f = value.get_if<double>()) return *f;
  if (const int64_t* i = value.get_if<int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

// One sorted source of edge versions; `head` is valid while not exhausted.
class VersionCursor {
 public:
  struct Head {
    NodeId src;
    NodeId dst;
    uint64_t lsn = 0;
    bool live = false;
  };

  virtual ~VersionCursor() = default;
  bool exhausted() const { return exhausted_; }
  const Head& head() const { return head_; }
  // The properties `names` of the head version (a live one), none where it lacks one.
  virtual void head_values(const std::vector<std::string>& names,
                           std::vector<std::optional<core::Value>>& out) const = 0;
  virtual void advance() = 0;

 protected:
  Head head_;
  // Stays true until the first advance finds a version, so a cursor over an empty source starts
  // out exhausted.
  bool exhausted_ = true;
};

// Reads the memtable in place: it holds a view of the type's name and a pointer to the current
// entry, so the name and the map must outlive the cursor.
class MemtableVersionCursor final : public VersionCursor {
 public:
  MemtableVersionCursor(const MemtableMap& part, std::string_view edge_type)
      : range_(memtable_range_for_name(part, edge_type)), edge_type_(edge_type) {
    advance();
  }

  void head_values(const std::vector<std::string>& names,
                   std::vector<std::optional<core::Value>>& out) const override {
    for (size_t i = 0; i < names.size(); ++i) {
      // Dereferences the payload without a test, so it may be called only while the head is live.
      out[i] = core::EdgeWriteRecord::property_from_json(*entry_->payload, names[i]);
    }
  }

  void advance() override {
    while (std::optional<MemtableItem> item = range_.next()) {
      const MemKey::Edge* key = item->first->as_edge();
      if (!key || key->edge_type != edge_type_) continue;
      entry_ = item->second;
      head_ = Head{key->src, key->dst, entry_->lsn, !entry_->is_tombstone()};
      exhausted_ = false;
      return;
    }
    exhausted_ = true;
  }

 private:
  MemtableRange range_;
  std::string_view edge_type_;
  const MemtableEntry* entry_ = nullptr;
};

class TableVersionCursor final : public VersionCursor {
 public:
  // `declared`: per property read, the table's stream of it when the schema declares it.
  TableVersionCursor(std::vector<sst::edges::EdgeSstEdge> edges,
                     std::optional<sst::edges::PropertyColumnView> overflow,
                     std::vector<std::optional<sst::edges::PropertyColumnView>> declared)
      : edges_(std::move(edges)), overflow_(std::move(overflow)), declared_(std::move(declared)) {
    // The advance below adds one, which wraps SIZE_MAX to row 0; starting at 0 would skip the
    // first edge.
    row_ = SIZE_MAX;
    advance();
  }

  // As the table's property map gives them: a declared cell replaces the overflow entry.
  void head_values(const std::vector<std::string>& names,
                   std::vector<std::optional<core::Value>>& out) const override {
    for (size_t i = 0; i < names.size(); ++i) out[i] = head_value(i, names[i]);
  }

  std::optional<core::Value> head_value(size_t i, std::string_view name) const {
    // Slot i belongs to names[i], so the names must come in the order in which the cursor's
    // columns were opened.
    const std::optional<sst::edges::PropertyColumnView>& declared = declared_[i];
    if (declared && row_ < declared->row_count()) {
      if (const std::optional<std::string_view> cell = declared->cell(row_)) {
        try {
          return core::value_json::value_from_json(*cell);
        } catch (const core::JsonError& e) {
          throw StorageError::invariant(fmt::format(
              "edge declared property '{}' decode at idx {}: {}", name, row_, e.what()));
        }
      }
    }
    // Reached when the property has no declared stream, the stream ends before this row or its
    // cell is empty.
    if (overflow_ && row_ < overflow_->row_count()) {
      if (const std::optional<std::string_view> text = overflow_->cell(row_)) {
        try {
          return overflow_property(*text, name);
        } catch (const core::JsonError& e) {
          throw StorageError::json(e);
        }
      }
    }
    return std::nullopt;
  }

  void advance() override {
    ++row_;
    exhausted_ = row_ >= edges_.size();
    // The head keeps the previous row's values here, which is why exhausted must be tested before
    // head.
    if (exhausted_) return;
    const sst::edges::EdgeSstEdge& edge = edges_[row_];
    head_ = Head{edge.key, edge.partner, edge.lsn, !edge.tombstone};
  }

 private:
  std::vector<sst::edges::EdgeSstEdge> edges_;
  std::optional<sst::edges::PropertyColumnView> overflow_;
  std::vector<std::optional<sst::edges::PropertyColumnView>> declared_;
  size_t row_ = 0;
};

bool key_less(const VersionCursor::Head& a, const VersionCursor::Head& b) {
  if (a.src != b.src) return a.src < b.src;
  return a.dst < b.dst;
}

std::unique_ptr<VersionCursor> open_table_cursor(const SnapshotState& state, size_t position,
                                                 std::string_view edge_type,
                                                 const std::vector<std::string>& properties) {
  const Bytes bytes = state.fetch_object_checked(state.sst_at(position));
  // Read in place: the cursor keeps the decoded edges and checked pages, not the image.
  const sst::edges::EdgeSstReader reader = sst::edges::EdgeSstReader::open_view(
      bytes, std::string_view(reinterpret_cast<const char*>(bytes->data()),
                              static_cast<size_t>(bytes->size())));
  // With no properties asked, both stay empty and the table's property streams are not touched,
  // which keeps counting to the edge columns.
  std::optional<sst::edges::PropertyColumnView> overflow;
  std::vector<std::optional<sst::edges::PropertyColumnView>> declared(properties.size());
  if (!properties.empty()) {
    overflow = reader.property_column_view(sst::edges::kOverflowStreamName);
    // Only requested names that the schema declares get a stream. For {"w", "note"} with just "w"
    // declared, slot 0 is looked up and slot 1 stays empty, so "note" can come only from the
    // overflow.
    for (const std::string& name :
         declared_edge_property_names(state.manifest().schema, edge_type)) {
      for (size_t i = 0; i < properties.size(); ++i) {
        if (name == properties[i]) declared[i] = reader.property_column_view(name);
      }
    }
  }
  return std::make_unique<TableVersionCursor>(reader.decode_edges(), std::move(overflow),
                                              std::move(declared));
}

}  // namespace

void merge_edge_property_versions(const SnapshotState& state, std::string_view edge_type,
                                  const std::vector<std::string>& properties,
                                  const std::function<void(const MergedEdgeProperties&)>& visit) {
  // The order of the cursors decides ties: the memtable comes before the staged overlay, and both
  // before the tables in group order.
  std::vector<std::unique_ptr<VersionCursor>> cursors;
  for (const MemtableMap* part : {&state.memtable(), state.staged()}) {
    if (part != nullptr)
      cursors.push_back(std::make_unique<MemtableVersionCursor>(*part, edge_type));
  }
  const SstGroup* group =
      state.manifest_state().sst_index->lookup(catalog::SstKind::EdgesFwd, edge_type);
  if (group != nullptr) {
    for (const size_t position : group->positions) {
      // Opening a table fetches and decodes it whole, so the limits are tested before each one and
      // not just during the merge.
      if (const QueryLimits* limits = installed_query_limits()) limits->check_cancel_and_deadline();
      cursors.push_back(open_table_cursor(state, position, edge_type, properties));
    }
  }
  // The loop reads the head of every cursor left in the list, so exhausted ones have to go before
  // it starts.
  std::erase_if(cursors, [](const auto& cursor) { return cursor->exhausted(); });

  MergedEdgeProperties out;
  // Sized once, as head_values writes by index and never resizes.
  out.values.resize(properties.size());
  for (uint64_t emitted = 0; !cursors.empty(); ++emitted) {
    if (emitted % 1024 == 0) {
      if (const QueryLimits* limits = installed_query_limits()) limits->check_cancel_and_deadline();
    }
    const VersionCursor* lowest = cursors.front().get();
    for (const auto& cursor : cursors) {
      if (key_less(cursor->head(), lowest->head())) lowest = cursor.get();
    }
    // A copy, not a reference: draining the key below moves the lowest cursor's own head on.
    const VersionCursor::Head key = lowest->head();
    // Each source in order gives up its versions of the key; a later one wins only with a
    // strictly greater LSN.
    const VersionCursor* best = nullptr;
    VersionCursor::Head best_head;
    for (const auto& cursor : cursors) {
      while (!cursor->exhausted() && cursor->head().src == key.src &&
             cursor->head().dst == key.dst) {
        // With LSNs 5, 8 and 8 in cursor order, the second version wins and the third does not
        // replace it.
        if (best == nullptr || cursor->head().lsn > best_head.lsn) {
          best = cursor.get();
          best_head = cursor->head();
          // Read now: advancing moves the head on.
          if (best_head.live) cursor->head_values(properties, out.values);
        }
        cursor->advance();
      }
    }
    out.src = key.src;
    out.dst = key.dst;
    out.live = best_head.live;
    // The values may be left over from an older live version that this tombstone beat, or from the
    // edge before; a deleted edge must show none of them.
    if (!out.live) std::fill(out.values.begin(), out.values.end(), std::nullopt);
    visit(out);
    // Restores the rule that each remaining cursor has a valid head. The others keep their
    // relative order, and with it their rank on ties.
    std::erase_if(cursors, [](const auto& cursor) { return cursor->exhausted(); });
  }
}

void merge_edge_versions(const SnapshotState& state, std::string_view edge_type,
                         std::optional<std::string_view> number_property,
                         const std::function<void(const MergedEdgeVersion&)>& visit) {
  // Left empty when no number is wanted, which spares the merge the property streams.
  std::vector<std::string> properties;
  if (number_property) properties.emplace_back(*number_property);
  MergedEdgeVersion out;
  merge_edge_property_versions(state, edge_type, properties, [&](const MergedEdgeProperties& v) {
    out.src = v.src;
    out.dst = v.dst;
    out.live = v.live;
    // `out` is shared by all visits, so without the reset an edge lacking the property would show
    // the number of an earlier one.
    out.number.reset();
    if (v.live && !v.values.empty() && v.values.front()) out.number = number_of(*v.values.front());
    visit(out);
  });
}

}  // namespace zelkra::storage
