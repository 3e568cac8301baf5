/*
 * Answers the query executors' graph reads from one storage snapshot, turning storage records,
 * edges and values into runtime ones. Reads with a choice of roads try the cheap one first, an
 * index, a column scan or a gather, and go on to a scan or record lookup when it declines. A
 * declined road is an empty optional or false, which differs from an answer that holds no rows.
 * Nodes built from storage records pass through one counting helper, and partner lists are shared
 * through a cache owned by the view, so const methods still change state.
 */
#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/exec/procedures/procedure_call.h"
#include "zelkra/query/exec/procedures/vector_search_execution.h"
#include "zelkra/query/exec/read/column_filtered_scan.h"
#include "zelkra/query/exec/snapshot_reads/page_screen_predicates.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/storage/read/labels/gather_columns.h"
#include "zelkra/storage/read/labels/label_membership_scan.h"
#include "zelkra/storage/read/labels/label_memtable_entries.h"
#include "zelkra/storage/read/labels/label_property_columns.h"
#include "zelkra/storage/read/properties/ordered_string_scan.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/properties/property_text_lookup.h"
#include "zelkra/storage/read/tables/node_table_scan.h"
#include "zelkra/storage/record/version_merge.h"

namespace zelkra::query::exec {
namespace {

// False for every kind but Float. Callers ask before an equality lookup, because a NaN has to end
// as no match and must not reach an index as an ordinary value.
bool is_nan(const RuntimeValue& value) {
  const double* d = value.get_if<double>();
  return d != nullptr && std::isnan(*d);
}

// Takes the record by value and empties it, so callers move their record in. Type, ends and
// properties are carried over; the record's lsn is not part of the result.
RelValue rel_from_record(storage::EdgeRecord record) {
  RelValue rel;
  rel.edge_type = std::move(record.edge_type);
  rel.src = record.src;
  rel.dst = record.dst;
  for (auto& [name, value] : record.properties) {
    rel.properties.emplace(name, runtime_value_from_value(std::move(value)));
  }
  return rel;
}

// Repacks a point lookup's record in the shape of an edge record, so that both kinds of read share
// one property conversion.
RelValue rel_from_point(storage::EdgePointRecord record) {
  return rel_from_record(storage::EdgeRecord{std::move(record.edge_type), record.src, record.dst,
                                             std::move(record.properties), record.lsn});
}

// Any direction other than Right or Left expands both ways.
storage::ExpandDirection expand_direction(parser::Direction d) {
  switch (d) {
    case parser::Direction::Right:
      return storage::ExpandDirection::Outgoing;
    case parser::Direction::Left:
      return storage::ExpandDirection::Incoming;
    default:
      return storage::ExpandDirection::Both;
  }
}

// The literal of a pushed equality for the kinds whose storage comparison finds every value
// Cypher equality finds: Strings, Booleans, Integers and Floats (not NaN, which equals nothing).
std::optional<catalog::StatScalar> equality_literal(const RuntimeValue& value) {
  using T = catalog::StatScalar::Type;
  if (const std::string* s = value.get_if<std::string>())
    return catalog::StatScalar::of<T::Utf8>(*s);
  if (const bool* b = value.get_if<bool>()) return catalog::StatScalar::of<T::Bool>(*b);
  if (const int64_t* i = value.get_if<int64_t>()) return catalog::StatScalar::of<T::Int64>(*i);
  if (const double* d = value.get_if<double>(); d != nullptr && !std::isnan(*d)) {
    return catalog::StatScalar::of<T::Float64>(*d);
  }
  // No literal means only that storage cannot test this value. The caller still compares it on the
  // converted nodes, so the row set does not depend on what was pushed.
  return std::nullopt;
}

// The properties a projected scan must read: the projection's and those the predicates test
// (absent: every property).
std::optional<std::vector<std::string>> needed_properties(
    const std::optional<std::vector<std::string>>& projection,
    const std::vector<plan::PropertyPredicate>& predicates) {
  // A projection of name with a predicate on age reads age and name. Without the added age the
  // predicate would see a missing property and reject rows that should pass. Sorting brings
  // repeated names together, as unique removes only neighbours.
  if (!projection) return std::nullopt;
  std::vector<std::string> names = *projection;
  for (const plan::PropertyPredicate& p : predicates) p.add_properties(names);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Without a label every record passes. The lookups go by id and may find a node that lacks the
// requested label, so they check here before they count or return it.
bool carries(const storage::NodeRecord& record, const std::optional<std::string>& label) {
  return !label || record.labels.count(*label) != 0;
}

// The page screen of a filtered column scan's predicates; null without them or where they bound
// no property.
std::unique_ptr<storage::PageValueScreen> storage_screen(const ScanScreen* screen) {
  // Both pointers are optional: a caller may pass no screen, or a screen without predicates, and
  // either case scans without skipping pages.
  if (screen == nullptr || screen->predicates == nullptr) return nullptr;
  return page_value_screen(*screen->predicates);
}

}  // namespace

// Counts records converted, not rows returned: a scan that tests its predicates on the converted
// node has already counted the ones it then rejects.
NodeValue SnapshotGraphReads::counted(storage::NodeRecord record) const {
  ++node_records_read_;
  return NodeValue::from_node_record(std::move(record));
}

std::vector<NodeValue> SnapshotGraphReads::scan_nodes(
    const std::optional<std::string>& label,
    const std::vector<plan::PropertyPredicate>& predicates) const {
  return scan_nodes_projected(label, predicates, std::nullopt);
}

// Column filtering is tried first when there are predicates, and an engaged result is final even
// when it is empty. The projection is not given to that road; it narrows only the record scan
// below, where it is widened by the properties the predicates test.
std::vector<NodeValue> SnapshotGraphReads::scan_nodes_projected(
    const std::optional<std::string>& label, const std::vector<plan::PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>& projection) const {
  if (!predicates.empty()) {
    if (std::optional<std::vector<NodeValue>> nodes =
            label ? column_filtered_scan(*this, *label, predicates)
                  : column_filtered_scan_every_label(*this, predicates)) {
      return std::move(*nodes);
    }
  }
  std::vector<NodeValue> out;
  for (storage::NodeRecord& record :
       snapshot_.labels().scan_in_order(label, needed_properties(projection, predicates))) {
    NodeValue node = counted(std::move(record));
    // The predicates are tested on runtime values after conversion, so this fallback applies the
    // query's comparison rules and not those of storage.
    if (scan_predicates_hold(predicates, node)) out.push_back(std::move(node));
  }
  return out;
}

// Adapts the storage column scan to the executor's visitor. False from storage is handed back
// unchanged, so the caller can tell a scan that was not answered from one that met no rows.
bool SnapshotGraphReads::scan_label_columns(const std::string& label,
                                            const std::vector<std::string>& properties,
                                            bool with_identity, const LabelColumnsVisitor& visit,
                                            const LabelColumnsFilter& filter,
                                            std::span<const size_t> filter_reads,
                                            ScanScreen* screen) const {
  // Stays empty when the caller gave no filter, so storage receives an empty function and not a
  // wrapper that would call an empty one.
  storage::LabelColumnFilter cells_filter;
  if (filter) {
    // The filter sees rows, columns and the part number but empty ids and labels, so it must
    // decide on cells alone. The wrapper captures the caller's filter by reference and is meant
    // for use only during this call.
    cells_filter = [&](const storage::LabelColumnBatch& batch, std::vector<uint32_t>& selected) {
      filter(LabelColumns{batch.rows, batch.columns, {}, {}, batch.part}, selected);
    };
  }
  const std::unique_ptr<storage::PageValueScreen> pages = storage_screen(screen);
  const bool answered = storage::scan_label_property_columns(
      snapshot_.state(), label, properties, with_identity,
      [&](size_t part, const storage::LabelColumnBatch& batch) {
        return visit(part, LabelColumns{batch.rows, batch.columns, batch.ids, batch.labels});
      },
      cells_filter, filter_reads, pages.get());
  // A page screen exists only when the caller passed its own screen, so testing one pointer covers
  // both. Skipped rows are added, not assigned, which lets one screen total several scans.
  if (pages) screen->skipped += pages->skipped_rows;
  return answered;
}

bool SnapshotGraphReads::scan_owned_label_columns(const std::string& label,
                                                  const std::vector<std::string>& properties,
                                                  bool with_identity,
                                                  const LabelColumnsVisitor& visit) const {
  return storage::scan_owned_label_property_columns(
      snapshot_.state(), label, properties, with_identity,
      [&](size_t part, const storage::LabelColumnBatch& batch) {
        // Unlike the other column scans, this one passes on the batch's id bounds and leaves the
        // part field unset; the part number reaches the visitor as its first argument.
        return visit(part, LabelColumns{batch.rows, batch.columns, batch.ids, batch.labels,
                                        std::nullopt, batch.id_bounds});
      });
}

// The same adaptation as for one label, over all nodes: the filter again gets no ids or labels,
// and skipped rows are added to the caller's screen. A change to how batches are wrapped has to be
// made in both methods.
bool SnapshotGraphReads::scan_every_node_columns(const std::vector<std::string>& properties,
                                                 bool with_identity,
                                                 const LabelColumnsVisitor& visit,
                                                 const LabelColumnsFilter& filter,
                                                 std::span<const size_t> filter_reads,
                                                 ScanScreen* screen) const {
  storage::LabelColumnFilter cells_filter;
  if (filter) {
    cells_filter = [&](const storage::LabelColumnBatch& batch, std::vector<uint32_t>& selected) {
      filter(LabelColumns{batch.rows, batch.columns, {}, {}, batch.part}, selected);
    };
  }
  const std::unique_ptr<storage::PageValueScreen> pages = storage_screen(screen);
  const bool answered = storage::scan_every_node_property_columns(
      snapshot_.state(), properties, with_identity,
      [&](size_t part, const storage::LabelColumnBatch& batch) {
        return visit(part, LabelColumns{batch.rows, batch.columns, batch.ids, batch.labels});
      },
      cells_filter, filter_reads, pages.get());
  if (pages) screen->skipped += pages->skipped_rows;
  return answered;
}

// A node that exists without the requested label is answered like one that does not exist, and it
// is not counted as read.
std::optional<NodeValue> SnapshotGraphReads::lookup_node(const std::optional<std::string>& label,
                                                         core::NodeId id) const {
  std::optional<storage::NodeRecord> record = snapshot_.nodes().lookup(label.value_or(""), id);
  if (!record || !carries(*record, label)) return std::nullopt;
  return counted(std::move(*record));
}

// Gives no answer when the snapshot cannot supply the table set that the chosen road needs; the
// caller then has to check the ends in another way. The setting picks the road before either set
// is asked for, so a missing run does not fall over to the second road.
std::optional<std::vector<bool>> SnapshotGraphReads::endpoint_flags(
    const std::vector<std::string>& labels, std::span<const core::NodeId> ids) const {
  if (storage::label_members_enabled()) {
    const std::optional<std::vector<size_t>> run = snapshot_.labels().disjoint_table_run();
    if (!run) return std::nullopt;
    return storage::endpoint_membership_over_memtable(snapshot_.state(), *run, labels, ids);
  }
  const std::optional<std::vector<size_t>> disjoint = snapshot_.labels().disjoint_tables();
  if (!disjoint) return std::nullopt;
  // With no labels the question is only whether each node exists; otherwise it is whether the node
  // carries the labels. The road above takes the label list as it is and makes no such split here.
  return labels.empty()
             ? storage::batch_endpoint_existence(snapshot_.state(), *disjoint, ids)
             : storage::batch_endpoint_membership(snapshot_.state(), *disjoint, labels, ids);
}

// Every looked-up entry yields one slot, empty for a missing node or one without the label.
// Dropping such entries instead would shift all later nodes away from the ids they answer.
std::vector<std::optional<NodeValue>> SnapshotGraphReads::batch_lookup_nodes(
    const std::optional<std::string>& label, std::span<const core::NodeId> ids) const {
  std::vector<std::optional<NodeValue>> out;
  out.reserve(ids.size());
  for (std::optional<storage::NodeRecord>& record :
       snapshot_.nodes().batch_lookup(label.value_or(""), ids)) {
    if (record && carries(*record, label)) {
      out.emplace_back(counted(std::move(*record)));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

namespace {

// Whether projected lookups of many ascending ids go through the far-node gather: unless
// ZELKRA_GATHER_PAGES is exactly "0".
bool gathered_lookups() {
  const char* text = core::env_value("ZELKRA_GATHER_PAGES");
  // Only that exact text turns the gather off: a value such as false or 00 leaves it on, as does
  // an unset variable.
  return text == nullptr || std::string_view(text) != "0";
}

}  // namespace

// The gather needs enough ids in strictly ascending order. The search with greater_equal stops at
// the first neighbour that is not larger, so ids 1, 2, 2 and ids 3, 1 both take the ordinary
// lookup. Either road returns one slot per id, in the order asked.
std::vector<std::optional<NodeValue>> SnapshotGraphReads::batch_lookup_nodes_projected(
    const std::optional<std::string>& label, std::span<const core::NodeId> ids,
    const std::vector<std::string>& projection) const {
  std::vector<std::optional<NodeValue>> out;
  out.reserve(ids.size());
  // Many ascending ids (the nodes a filtered column scan found, say) are gathered as columns: the
  // row groups the scan kept place them, and only the property pages holding them are decoded,
  // where a lookup reads each node's record through the node-record index (3,000 start nodes of
  // a million-node table took 55 ms so on a first query).
  if (ids.size() >= storage::kRowGroupGatherMinimum && gathered_lookups() &&
      std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end()) {
    storage::GatheredNodeColumns gathered;
    if (storage::gather_node_columns(snapshot_.state(), label, ids, projection, UINT64_MAX,
                                     gathered)) {
      for (size_t i = 0; i < ids.size(); ++i) {
        // An id the gather did not find still takes its slot, which keeps later answers at the
        // index of their id.
        if (gathered.found[i] == 0) {
          out.emplace_back();
          continue;
        }
        // Nodes share label sets: each row holds an index into a list of sets. With label_set[i]
        // equal to 2, the third set is copied into the record.
        const std::vector<std::string>& names = gathered.label_sets[gathered.label_set[i]];
        storage::NodeRecord record{ids[i], {names.begin(), names.end()}, {}, 0, 0};
        for (size_t p = 0; p < projection.size(); ++p) {
          core::Value& value = gathered.columns[p][i];
          // A Null cell becomes an absent property, since a column has a cell for every row
          // whether or not the node has the value. Each cell is moved out once, so the gathered
          // columns must not be read again afterwards.
          if (value.kind() != core::Value::Kind::Null) {
            record.properties.emplace(projection[p], std::move(value));
          }
        }
        out.emplace_back(counted(std::move(record)));
      }
      core::profile::record("Snapshot.gathered_lookups", 0);
      return out;
    }
  }
  // Reached when the gather was not tried or declined. It adds to the output only after it has
  // succeeded, so the output is still empty here and the slots start at the first id.
  for (std::optional<storage::NodeRecord>& record :
       snapshot_.nodes().batch_lookup(label.value_or(""), ids, &projection)) {
    if (record && carries(*record, label)) {
      out.emplace_back(counted(std::move(*record)));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// Fills the caller's columns only on success; on false they are untouched and the caller must read
// the nodes in another way. The demand is the exception, as it is updated in both cases.
bool SnapshotGraphReads::gather_node_columns(const std::optional<std::string>& label,
                                             std::span<const core::NodeId> ids,
                                             const std::vector<std::string>& properties,
                                             uint64_t scan_minimum, NodeColumns& out,
                                             GatherDemand* demand) const {
  storage::GatheredNodeColumns gathered;
  std::optional<storage::GatherDemand> asked;
  if (demand != nullptr) {
    // The map moves across and back: a query's gathers pass it on every batch.
    asked.emplace(
        storage::GatherDemand{demand->foretold, demand->asked, std::move(demand->asked_of)});
  }
  const bool answered = storage::gather_node_columns(
      snapshot_.state(), label, ids, properties, scan_minimum, gathered, asked ? &*asked : nullptr);
  // Must come before the early return: the map was moved out of the caller's demand, and leaving
  // on a decline without moving it back would lose what earlier batches recorded. The foretold
  // value is input only and is not copied back.
  if (demand != nullptr) {
    demand->asked = asked->asked;
    demand->asked_of = std::move(asked->asked_of);
  }
  if (!answered) return false;
  out.found = std::move(gathered.found);
  out.label_set = std::move(gathered.label_set);
  out.label_sets = std::move(gathered.label_sets);
  out.columns = std::move(gathered.columns);
  out.scanned = gathered.scanned;
  return true;
}

std::vector<NodeValue> SnapshotGraphReads::scan_nodes_limited(
    const std::optional<std::string>& label, const std::vector<plan::PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>& projection, uint64_t budget) const {
  std::vector<NodeValue> out;
  // Returning here keeps a zero budget from starting any scan.
  if (budget == 0) return out;
  if (!predicates.empty()) {
    // The budget goes along to the column road, so its result needs no cut here.
    if (std::optional<std::vector<NodeValue>> nodes =
            label ? column_filtered_scan(*this, *label, predicates, budget)
                  : column_filtered_scan_every_label(*this, predicates, budget)) {
      return std::move(*nodes);
    }
  }
  if (snapshot_.labels().node_tables().empty()) {
    // The memtable view alone (staged writes merged in), in id order: newest version of each
    // node, stop at the budget. A label's walk holds only the entries that may be of it.
    storage::MemtableCursor cursor = snapshot_.state().memtable_cursor();
    std::optional<storage::LabelMemtableEntries> walk;
    // The label walk replaces the plain cursor, and only one of the two is advanced. An entry of
    // the walk only may carry the label, so the record is still checked after the lookup.
    if (label) walk.emplace(snapshot_.state(), *label);
    while (out.size() < budget) {
      std::optional<storage::MemtableItem> item = walk ? walk->next() : cursor.next();
      if (!item) return out;
      const core::NodeId id = item->first->as_node()->id;
      if (item->second->is_tombstone()) continue;
      // The entry supplies just the id; the record itself is looked up, so that labels and
      // properties come from the node as the snapshot resolves it and not from this one entry.
      std::optional<storage::NodeRecord> record = snapshot_.nodes().lookup_by_id(id);
      if (!record || !carries(*record, label)) continue;
      NodeValue node = counted(std::move(*record));
      // Only passing nodes use up the budget: with a budget of 2, a node that fails the predicates
      // is counted as read but the walk goes on until two have passed or the entries end.
      if (scan_predicates_hold(predicates, node)) out.push_back(std::move(node));
    }
    return out;
  }
  // The tables (and the memtable view) read in id order until the budget is met; the
  // predicates are tested on the converted values, as scan_nodes tests them.
  const auto accept = [&](const storage::NodeRecord& record) {
    // All predicates must hold, so the first failure rejects the record. It runs on the storage
    // record and converts just the values it tests, which avoids building a whole node for a
    // rejected row.
    for (const plan::PropertyPredicate& predicate : predicates) {
      if (predicate.is_tree()) {
        // Each leaf reads its value before the next read replaces it.
        RuntimeValue scratch;
        const std::optional<bool> v =
            scan_predicate_value(predicate, [&](const std::string& name) -> const RuntimeValue& {
              const auto it = record.properties.find(name);
              scratch = it == record.properties.end() ? RuntimeValue::null()
                                                      : runtime_value_from_value(it->second);
              return scratch;
            });
        // The result has three states, and both false and unknown reject the row. Testing only for
        // false would let through rows whose predicate met a Null.
        if (v != true) return false;
        continue;
      }
      // A missing property is tested as Null and not rejected outright, because a predicate such
      // as IS NULL can hold for it.
      const auto it = record.properties.find(predicate.property);
      const RuntimeValue value = it == record.properties.end()
                                     ? RuntimeValue::null()
                                     : runtime_value_from_value(it->second);
      if (!scan_predicate_holds(predicate, value)) return false;
    }
    return true;
  };
  // The property list includes those the predicates test, since the check above reads them from
  // the record. Rejected records never reach the loop, so here only accepted ones are counted as
  // read.
  for (storage::NodeRecord& record : snapshot_.labels().scan_filtered(
           label, needed_properties(projection, predicates), {}, budget, accept)) {
    out.push_back(counted(std::move(record)));
  }
  return out;
}

namespace {

// The stored values of a tuple that an index may look up; none when a value has no stored
// scalar form (a list, a map, a graph value, a vector), which only the scan compares.
std::optional<std::vector<core::Value>> indexable_values(const std::vector<RuntimeValue>& values) {
  // One value without a stored form refuses the whole tuple. An index asked with the remaining
  // values would answer a different, wider question.
  std::vector<core::Value> stored;
  for (const RuntimeValue& value : values) {
    switch (value.kind()) {
      case RuntimeValue::Kind::Bool:
      case RuntimeValue::Kind::Integer:
      case RuntimeValue::Kind::Float:
      case RuntimeValue::Kind::String:
      case RuntimeValue::Kind::Date:
      case RuntimeValue::Kind::DateTime:
      case RuntimeValue::Kind::Bytes:
        break;
      default:
        return std::nullopt;
    }
    std::optional<core::Value> converted = runtime_scalar_to_value(value);
    if (!converted) return std::nullopt;
    stored.push_back(std::move(*converted));
  }
  return stored;
}

}  // namespace

// No result means that the index could not serve this tuple and the caller should scan; an empty
// list means it did and no node matched. Unlike the single-value road, the nodes found are
// returned without comparing their properties again.
std::optional<std::vector<NodeValue>> SnapshotGraphReads::nodes_by_tuple_index(
    const std::string& label, const std::vector<std::string>& properties,
    const std::vector<RuntimeValue>& values) const {
  const std::optional<std::vector<core::Value>> stored = indexable_values(values);
  if (!stored) return std::nullopt;
  const std::optional<std::vector<core::NodeId>> ids =
      snapshot_.properties().indexed_node_ids_by_property_tuple(label, properties, *stored);
  if (!ids) return std::nullopt;
  core::profile::record("SnapshotGraphReads::nodes_by_properties.tuple_index", 0);
  std::vector<NodeValue> out;
  if (!label.empty()) {
    for (std::optional<storage::NodeRecord>& record : snapshot_.nodes().batch_lookup(label, *ids)) {
      // An id that no longer resolves to a record is dropped, so the answer may be shorter than
      // the id list.
      if (record) out.push_back(counted(std::move(*record)));
    }
    return out;
  }
  for (const core::NodeId& id : *ids) {
    if (std::optional<storage::NodeRecord> record = snapshot_.nodes().lookup_by_id(id)) {
      out.push_back(counted(std::move(*record)));
    }
  }
  return out;
}

std::optional<std::vector<NodeValue>> SnapshotGraphReads::nodes_by_value_index(
    const std::string& label, const std::string& property, const RuntimeValue& value) const {
  const std::optional<core::Value> stored = runtime_scalar_to_value(value);
  if (!stored) return std::nullopt;
  storage::IndexedIds found =
      snapshot_.properties().indexed_node_ids_by_property_value({}, label, property, *stored);
  // Anything short of a full answer, an incomplete one included, is refused, because a partial id
  // list returned as the result would silently lose rows.
  if (found.kind != storage::IndexedIds::Kind::Answer) return std::nullopt;
  core::profile::record("SnapshotGraphReads::nodes_by_properties.value_index", 0);
  const std::optional<std::string> wanted = label.empty() ? std::nullopt : std::optional(label);
  std::vector<NodeValue> out;
  // The index confirmed each id against its node; the test below keeps the rows exactly those of
  // `=` as the scan applies it.
  for (std::optional<NodeValue>& node : batch_lookup_nodes(wanted, found.ids)) {
    if (!node) continue;
    const auto it = node->properties.find(property);
    // An absent property must fail here too, so the iterator is tested before the comparison reads
    // through it.
    if (it != node->properties.end() && RuntimeValue::equals(it->second, value)) {
      out.push_back(std::move(*node));
    }
  }
  return out;
}

std::vector<NodeValue> SnapshotGraphReads::nodes_by_properties(
    const std::string& label, const std::vector<std::string>& properties,
    const std::vector<RuntimeValue>& values) const {
  // The qualified call stays on this class's version even when a subclass overrides the projected
  // method.
  return SnapshotGraphReads::nodes_by_properties_projected(label, properties, values, std::nullopt);
}

// Tries the roads from narrow to wide: the any-label text lookup, then an index, then a column
// scan, then a record scan. All properties must equal their values, paired by position, so the two
// lists need the same length. The projection reaches only the final record scan; the earlier roads
// return nodes without using it.
std::vector<NodeValue> SnapshotGraphReads::nodes_by_properties_projected(
    const std::string& label, const std::vector<std::string>& properties,
    const std::vector<RuntimeValue>& values,
    const std::optional<std::vector<std::string>>& projection) const {
  // One such value empties the whole result, since the equalities are joined by AND. Leaving here
  // also means no index or scan is asked about a value that cannot match.
  for (const RuntimeValue& value : values) {
    if (value.is_null() || is_nan(value)) return {};  // Null and NaN equal nothing
  }
  if (properties.size() == 1 && values.size() == 1 && label.empty() &&
      values[0].kind() == RuntimeValue::Kind::String) {
    // A text of any label: the any-label lookup (its cache, the side-cars, else one scan that
    // fills the cache).
    std::vector<NodeValue> out;
    for (storage::NodeRecord& record : snapshot_.properties().lookup_nodes_by_property_any_label(
             properties[0], *values[0].get_if<std::string>())) {
      out.push_back(counted(std::move(record)));
    }
    return out;
  }
  if (properties.size() == 1 && values.size() == 1) {
    if (auto indexed = nodes_by_value_index(label, properties[0], values[0])) {
      return std::move(*indexed);
    }
  } else if (auto indexed = nodes_by_tuple_index(label, properties, values)) {
    return std::move(*indexed);
  }
  // Equalities the scan can test while it decodes. The storage comparison is wider than
  // Cypher's (an Integer literal also meets a stored Date of that day number) but never
  // narrower, so every node the scan gives is checked again below.
  std::vector<storage::sst::predicates::PropertyPredicate> pushed;
  std::vector<plan::PropertyPredicate> compared;
  for (size_t i = 0; i < properties.size(); ++i) {
    // Every property enters this list, even one whose value has no literal. The IS NULL predicate
    // is never evaluated; it only carries the name, so that the scan reads each property the final
    // comparison needs. A Date value, for example, is not pushed but its property is still read.
    compared.push_back(plan::PropertyPredicate::is_null(properties[i], false));
    if (std::optional<catalog::StatScalar> literal = equality_literal(values[i])) {
      pushed.push_back(storage::sst::predicates::PropertyPredicate::compare(
          storage::sst::predicates::PropertyPredicate::Op::Eq, properties[i], std::move(*literal)));
    }
  }
  // Counted before the column road is tried, so a lookup adds one whichever of the two scans
  // answers it.
  ++lookup_scans_;
  core::profile::record("SnapshotGraphReads::nodes_by_properties.scan", 0);
  if (!label.empty() && pushed.size() == properties.size()) {
    // Every value has a scan predicate's literal: the column road compares them in place.
    std::vector<plan::PropertyPredicate> equal;
    // The same equalities are rebuilt as plan predicates, because the column scan does not take
    // the storage kind. Each was made from one literal, so the front one is the whole operand.
    for (const auto& p : pushed) {
      equal.push_back(plan::PropertyPredicate::compare(plan::PropertyPredicate::Op::Eq, p.property,
                                                       p.literals.front()));
    }
    if (std::optional<std::vector<NodeValue>> nodes = column_filtered_scan(*this, label, equal)) {
      return std::move(*nodes);
    }
  }
  const std::optional<std::string> scanned = label.empty() ? std::nullopt : std::optional(label);
  std::vector<NodeValue> out;
  for (storage::NodeRecord& record :
       snapshot_.labels().scan(scanned, needed_properties(projection, compared), pushed)) {
    NodeValue node = counted(std::move(record));
    bool all = true;
    for (size_t i = 0; i < properties.size() && all; ++i) {
      const auto it = node.properties.find(properties[i]);
      // Rows are compared again under the query's equality, since a value may not have been pushed
      // at all. An absent property fails, and the loop ends at the first mismatch.
      all = it != node.properties.end() && RuntimeValue::equals(it->second, values[i]);
    }
    if (all) out.push_back(std::move(node));
  }
  return out;
}

std::optional<std::vector<std::vector<NodeValue>>> SnapshotGraphReads::batch_nodes_by_property(
    const std::string& label, const std::string& property,
    const std::vector<std::string>& values) const {
  return batch_nodes_by_property_projected(label, property, values, std::nullopt);
}

// Gives one list per group the lookup returns, in the same order, with empty groups kept so that
// positions still match. The searched property is added to the projection by way of a predicate
// that serves only to name it.
std::optional<std::vector<std::vector<NodeValue>>>
SnapshotGraphReads::batch_nodes_by_property_projected(
    const std::string& label, const std::string& property, const std::vector<std::string>& values,
    const std::optional<std::vector<std::string>>& projection) const {
  if (projection) core::profile::record("SnapshotGraphReads::batch_nodes_by_property.projected", 0);
  // The lookup confirms each node's `property`, so it is read whatever the projection.
  const std::optional<std::vector<std::string>> only =
      needed_properties(projection, {plan::PropertyPredicate::is_null(property, false)});
  // A null pointer asks for every property, which is the case when the caller gave no projection.
  std::vector<std::vector<storage::NodeRecord>> found =
      snapshot_.properties().batch_lookup_nodes_by_property_multi(label, property, values,
                                                                  only ? &*only : nullptr);
  std::vector<std::vector<NodeValue>> out;
  out.reserve(found.size());
  for (std::vector<storage::NodeRecord>& records : found) {
    std::vector<NodeValue>& slot = out.emplace_back();
    slot.reserve(records.size());
    for (storage::NodeRecord& record : records) slot.push_back(counted(std::move(record)));
  }
  return out;
}

// Answers slot i with the nodes equal to values[i]. An index lookup is tried first; if it
// declines, two or more values share one scan, while a single value is left to the caller.
std::optional<std::vector<std::vector<NodeValue>>> SnapshotGraphReads::batch_nodes_by_values(
    const std::string& label, const std::string& property,
    const std::vector<RuntimeValue>& values) const {
  std::vector<core::Value> stored;
  stored.reserve(values.size());
  for (const RuntimeValue& value : values) {
    // A NaN equals nothing, as a Null; the lookups answer both with no node.
    std::optional<core::Value> converted =
        is_nan(value) ? core::Value::null() : runtime_scalar_to_value(value);
    // A value with no stored form refuses the whole batch, since leaving its slot empty would
    // claim that nothing equals it.
    if (!converted) return std::nullopt;
    stored.push_back(std::move(*converted));
  }
  std::vector<std::vector<NodeValue>> out(values.size());
  // Both roads confirm under `=` as the scan applies it.
  const auto keep = [&](size_t i, NodeValue node) {
    // The node is taken by value, so a caller with a single use can move it in and one that offers
    // it to several slots passes a copy each time.
    const auto it = node.properties.find(property);
    if (it != node.properties.end() && RuntimeValue::equals(it->second, values[i])) {
      out[i].push_back(std::move(node));
    }
  };
  if (auto found =
          snapshot_.properties().batch_lookup_nodes_by_property_values(label, property, stored)) {
    for (size_t i = 0; i < found->size(); ++i) {
      for (storage::NodeRecord& record : (*found)[i]) keep(i, counted(std::move(record)));
    }
    return out;
  }
  // One scan pays off only when several values share it, so a lone value, or none, gets no answer
  // here.
  if (values.size() < 2) return std::nullopt;
  // One scan for the batch: the values by equality key (an integer and the float it equals
  // share one), each node offered to every value of its key.
  std::unordered_map<std::string, std::vector<size_t>> by_key;
  for (size_t i = 0; i < stored.size(); ++i) {
    // Repeated values list several positions under one key: for the values 3, 3.0 and 3 the key
    // holds 0, 1 and 2, and a node storing 3 is offered to all of them. A value without a key is
    // in no list and its slot stays empty.
    if (std::optional<std::string> key = stored[i].index_key()) by_key[*key].push_back(i);
  }
  const std::optional<std::string> scanned = label.empty() ? std::nullopt : std::optional(label);
  ++lookup_scans_;
  core::profile::record("SnapshotGraphReads::batch_nodes_by_values.scan", 0);
  // Every property is read, because the nodes are returned whole and no projection is given.
  for (storage::NodeRecord& record : snapshot_.labels().scan(scanned)) {
    const auto held = record.properties.find(property);
    if (held == record.properties.end()) continue;
    const std::optional<std::string> key = held->second.index_key();
    if (!key) continue;
    const auto slots = by_key.find(*key);
    if (slots == by_key.end()) continue;
    // The iterator into the record's properties is unusable after this move, so the key was taken
    // first. Conversion happens once per matching node, however many slots it fills, and nodes
    // whose key was not asked for are never converted.
    const NodeValue node = counted(std::move(record));
    for (const size_t i : slots->second) keep(i, node);
  }
  return out;
}

// Keeps three outcomes apart: an id list, a search cut short, and no index that could answer.
// Folding the last two together would hide from the caller that an index exists but had too many
// candidates.
GraphReads::IndexSeek SnapshotGraphReads::indexed_node_ids_by_property_value(
    const std::string& label, const std::string& property, const core::Value& value, uint64_t want,
    uint64_t candidate_budget) const {
  const storage::IndexedIdsOptions options{want, std::nullopt, candidate_budget};
  storage::IndexedIds found =
      snapshot_.properties().indexed_node_ids_by_property_value(options, label, property, value);
  switch (found.kind) {
    case storage::IndexedIds::Kind::Answer:
      return IndexedIds{std::move(found.ids)};
    case storage::IndexedIds::Kind::Incomplete:
      return CandidatesOverBudget{};
    case storage::IndexedIds::Kind::NoAnswer:
      break;
  }
  return NoUsableIndex{};
}

// A profile event is recorded only for a real answer, so the event count shows how often the
// ordered index was used and not how often it was asked.
std::optional<std::vector<core::NodeId>> SnapshotGraphReads::ordered_node_ids_by_string_property(
    const std::string& label, const std::string& property, uint64_t n) const {
  std::optional<std::vector<core::NodeId>> ids =
      snapshot_.properties().ordered_node_ids_by_string_property(label, property, n);
  if (ids) core::profile::record("SnapshotGraphReads::ordered_node_ids_by_string_property", 0);
  return ids;
}

// An absent type list means every type in the snapshot, while a present but empty one gives no
// edges. Results come type by type, with outgoing edges before incoming ones.
std::vector<RelValue> SnapshotGraphReads::node_edges(
    core::NodeId node, const std::optional<std::vector<std::string>>& edge_types,
    parser::Direction direction) const {
  const std::vector<std::string> types = edge_types ? *edge_types : snapshot_.edges().type_names();
  const bool outgoing = direction != parser::Direction::Left;
  const bool incoming = direction != parser::Direction::Right;
  std::vector<RelValue> out;
  for (const std::string& type : types) {
    if (outgoing) {
      for (storage::EdgeRecord& r :
           snapshot_.edges().lookup(type, node, storage::EdgeDirection::Outgoing)) {
        out.push_back(rel_from_record(std::move(r)));
      }
    }
    if (incoming) {
      for (storage::EdgeRecord& r :
           snapshot_.edges().lookup(type, node, storage::EdgeDirection::Incoming)) {
        // Both directions meet a self-loop; it is one edge.
        if (outgoing && r.src == node) continue;
        out.push_back(rel_from_record(std::move(r)));
      }
    }
  }
  return out;
}

std::vector<std::string> SnapshotGraphReads::edge_type_names() const {
  return snapshot_.edges().type_names();
}

// A fetch of 1 asks for properties, 2 for the topology read from the SSTs, and any other value for
// plain topology.
std::vector<RelValue> SnapshotGraphReads::expand_edges(core::NodeId node,
                                                       const std::string& edge_type,
                                                       parser::Direction direction,
                                                       uint8_t rel_fetch) const {
  const auto mode = rel_fetch == 1   ? storage::EdgeFetchMode::WithProperties
                    : rel_fetch == 2 ? storage::EdgeFetchMode::TopologyFromSsts
                                     : storage::EdgeFetchMode::Topology;
  std::vector<RelValue> out;
  for (storage::EdgeRecord& r :
       snapshot_.adjacency().expand(node, edge_type, expand_direction(direction), mode)) {
    out.push_back(rel_from_record(std::move(r)));
  }
  return out;
}

// Looks up exact pairs and does not walk the node's edges. Right asks for node to target, Left for
// target to node, and an undirected probe for both, except when the ends are equal: the two keys
// would then be the same and return one loop twice.
std::vector<RelValue> SnapshotGraphReads::probe_edges(core::NodeId node, core::NodeId target,
                                                      const std::string& edge_type,
                                                      parser::Direction direction,
                                                      uint8_t rel_fetch) const {
  std::vector<storage::EdgePointKey> keys;
  if (direction != parser::Direction::Left) keys.push_back({node, target});
  if (direction != parser::Direction::Right &&
      !(direction == parser::Direction::Undirected && node == target)) {
    keys.push_back({target, node});
  }
  std::vector<RelValue> out;
  for (std::optional<storage::EdgePointRecord>& r :
       snapshot_.edges().batch_point_lookup(edge_type, keys, rel_fetch == 1)) {
    // Keys without an edge are dropped, so the result says which edges exist but not by position
    // which key each one answered.
    if (r) out.push_back(rel_from_point(std::move(*r)));
  }
  return out;
}

uint64_t SnapshotGraphReads::count_edges(const std::string& edge_type) const {
  return snapshot_.edges().count(edge_type);
}

uint64_t SnapshotGraphReads::estimated_edges(const std::string& edge_type) const {
  return snapshot_.edges().estimated_count(edge_type);
}

// The storage read runs only when the list is not cached. The list is returned as a shared
// pointer, so it stays valid for the caller even if a later insertion empties the cache.
PartnerList SnapshotGraphReads::sorted_partners(core::NodeId node, const std::string& edge_type,
                                                bool incoming) const {
  return partners_.get_or_build(edge_type, node, incoming, [&] {
    return snapshot_.adjacency().sorted_partners(
        edge_type, node,
        incoming ? storage::EdgeDirection::Incoming : storage::EdgeDirection::Outgoing, false);
  });
}

// Fills the cache with one storage read per group of nodes, so that later single requests find
// their lists there. It only saves time: skipping it, or losing a list again, leaves the answers
// unchanged.
void SnapshotGraphReads::read_partners_ahead(std::span<const core::NodeId> nodes,
                                             const std::string& edge_type, bool incoming) const {
  // At most this many nodes a read, so that one read's lists stay a small part of the cache.
  constexpr size_t kAheadNodes = 4096;
  std::vector<core::NodeId> missing;
  missing.reserve(nodes.size());
  for (const core::NodeId& node : nodes) {
    if (!partners_.contains(edge_type, node, incoming)) missing.push_back(node);
  }
  // Input nodes may repeat. After sorting and removing repeats each node is read once, and the
  // list for each position is moved out at most once below.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  // A single missing node gains nothing from a grouped read and is left to the ordinary request.
  if (missing.size() < 2) return;
  const storage::EdgeDirection direction =
      incoming ? storage::EdgeDirection::Incoming : storage::EdgeDirection::Outgoing;
  // With 10,000 missing nodes the parts hold 4,096, 4,096 and 1,808; the minimum keeps the last
  // span inside the vector.
  for (size_t from = 0; from < missing.size(); from += kAheadNodes) {
    const std::span<const core::NodeId> part = std::span<const core::NodeId>(missing).subspan(
        from, std::min(kAheadNodes, missing.size() - from));
    std::vector<std::vector<core::NodeId>> lists =
        snapshot_.adjacency().sorted_partners_many(edge_type, part, direction, false);
    core::profile::record("Snapshot.partners_ahead", part.size());
    size_t cost = 0;
    // The sizes are summed before the loop below moves the lists out, since a moved-from list no
    // longer shows its cost.
    for (const std::vector<core::NodeId>& list : lists)
      cost += PartnerListCache::cost_of(list.size());
    partners_.make_room(cost);
    for (size_t i = 0; i < part.size(); ++i) {
      // The builder hands over the list already read, and the cache calls it only if the node is
      // not kept. The position in the part selects the list, so both must stay in the same order.
      partners_.get_or_build(edge_type, part[i], incoming, [&] { return std::move(lists[i]); });
    }
  }
}

std::shared_ptr<const PartnerTable> SnapshotGraphReads::partner_table(const std::string& edge_type,
                                                                      bool incoming,
                                                                      bool with_distinct) const {
  std::shared_ptr<const storage::PartnerTable> read = snapshot_.adjacency().partner_table(
      edge_type, incoming ? storage::EdgeDirection::Incoming : storage::EdgeDirection::Outgoing,
      with_distinct);
  if (!read) return nullptr;
  auto table = std::make_shared<PartnerTable>();
  table->nodes = read->nodes;
  table->offsets = read->offsets;
  table->partners = read->partners;
  table->distinct = read->distinct;
  table->has_distinct = read->has_distinct;
  // Moved last because the lines above still read through the pointer. The owner keeps the storage
  // table alive for as long as the returned table is.
  table->owner = std::move(read);
  return table;
}

std::vector<std::optional<RuntimeValue::Map>> SnapshotGraphReads::batch_edge_properties(
    const std::string& edge_type, std::span<const EdgeEnds> ends,
    const std::vector<std::string>& properties) const {
  using End = storage::EdgeReader::EdgeEnd;
  std::vector<storage::EdgePointKey> keys;
  std::vector<End> from;
  keys.reserve(ends.size());
  from.reserve(ends.size());
  for (const EdgeEnds& e : ends) {
    keys.push_back({e.src, e.dst});
    from.push_back(e.from == FoundFrom::Source   ? End::Source
                   : e.from == FoundFrom::Target ? End::Target
                                                 : End::None);
  }
  // A single edge with a known end sends the whole batch down the by-end road; the others travel
  // along marked None.
  const bool by_end =
      std::any_of(from.begin(), from.end(), [](End end) { return end != End::None; });
  std::vector<std::optional<core::PropertyMap>> read =
      by_end ? snapshot_.edges().batch_end_properties(edge_type, keys, from, properties)
             : snapshot_.edges().batch_point_properties(edge_type, keys, properties);
  std::vector<std::optional<RuntimeValue::Map>> out;
  out.reserve(ends.size());
  for (std::optional<core::PropertyMap>& found : read) {
    // An edge that was not found gives an empty optional, while an edge that has none of the
    // properties gives an empty map. Each case takes one slot, so answers line up with the ends.
    if (!found) {
      out.emplace_back();
      continue;
    }
    // The outer call appends an empty optional and the inner one puts a map in it, so the
    // reference points at the stored map and nothing is copied.
    RuntimeValue::Map& map = out.emplace_back().emplace();
    for (auto& [name, value] : *found) {
      map.emplace(name, runtime_value_from_value(std::move(value)));
    }
  }
  return out;
}

// Row k of every column belongs to ends[k]. A missing value is therefore pushed as Null; leaving
// it out would shift the rest of that column. Earlier contents are cleared, so the caller can
// reuse one object.
bool SnapshotGraphReads::scan_edge_properties(const std::string& edge_type,
                                              const std::vector<std::string>& properties,
                                              EdgePropertyColumns& out) const {
  out.ends.clear();
  out.columns.assign(properties.size(), {});
  snapshot_.edges().scan_properties(
      edge_type, properties, [&](const storage::MergedEdgeProperties& edge) {
        out.ends.push_back({edge.src, edge.dst});
        for (size_t i = 0; i < properties.size(); ++i) {
          out.columns[i].push_back(edge.values[i] ? runtime_value_from_value(*edge.values[i])
                                                  : RuntimeValue::null());
        }
      });
  return true;
}

std::shared_ptr<const GraphReads::KeptEdgeProperties> SnapshotGraphReads::kept_edge_properties(
    const std::string& edge_type, const std::vector<std::string>& properties, bool keep) const {
  const storage::EdgeReader edges = snapshot_.edges();
  std::optional<std::string> key;
  // Without a key, because the caller did not ask to keep or storage offered none, the columns are
  // built for this call alone and neither looked up nor stored.
  if (keep) key = edges.stored_edges_key(edge_type);
  if (key) {
    key->insert(0, "edge-properties:");
    // Each name is preceded by its length, so different lists cannot run together: ab and c add
    // 2:ab1:c, while a and bc add 1:a2:bc. The order counts as well, since the columns are stored
    // in the order requested.
    for (const std::string& name : properties) {
      *key += std::to_string(name.size());
      *key += ':';
      *key += name;
    }
    if (std::shared_ptr<const void> kept = edges.kept_stream(*key)) {
      core::profile::record(kKeptEdgePropertiesEvent, 0);
      // Kept streams have no type, so this cast relies on the prefix: whatever is stored under it
      // must be a KeptEdgeProperties.
      return std::static_pointer_cast<const KeptEdgeProperties>(kept);
    }
  }
  auto out = std::make_shared<KeptEdgeProperties>();
  out->columns.resize(properties.size());
  // Sized once from the upper estimate (no edge read): growing by doubling copies and touches a
  // type of millions of edges several times over.
  const uint64_t estimated = edges.estimated_count(edge_type);
  out->targets.reserve(estimated);
  for (KeptEdgeProperties::Column& column : out->columns) column.reserve(estimated);
  edges.scan_properties(edge_type, properties, [&](const storage::MergedEdgeProperties& edge) {
    // One add and one push per column for every edge keep the columns in step with the targets; a
    // missing value is pushed as Null for the same reason.
    out->add(edge.src, edge.dst);
    for (size_t i = 0; i < properties.size(); ++i) {
      out->columns[i].push(edge.values[i] ? runtime_value_from_value(*edge.values[i])
                                          : RuntimeValue::null());
    }
  });
  // Finishing comes before the object is shared, because once kept it can be handed to other
  // readers as const, and its size is measured from the finished state.
  out->finish();
  if (key) edges.keep_stream(*key, out, out->memory_bytes());
  return out;
}

std::optional<std::vector<RuntimeValue>> SnapshotGraphReads::edge_property_values(
    const std::string& edge_type, const std::string& property, size_t limit, bool kept_only,
    const std::function<bool(const RuntimeValue&)>& stop) const {
  // Left empty when the caller gave no stop test, as wrapping an empty function would throw when
  // called.
  storage::EdgeValueStop stored_stop;
  if (stop) {
    stored_stop = [&](const core::Value* value) {
      return stop(value != nullptr ? runtime_value_from_value(core::Value(*value))
                                   : RuntimeValue::null());
    };
  }
  std::optional<storage::EdgePropertyValues> found =
      snapshot_.edges().property_values(edge_type, property, limit, kept_only, stored_stop);
  // No result means storage gave no answer, which is not the same as a type whose edges hold no
  // values.
  if (!found) return std::nullopt;
  std::vector<RuntimeValue> out;
  out.reserve(found->values.size() + 1);
  for (core::Value& value : found->values)
    out.push_back(runtime_value_from_value(std::move(value)));
  // Edges lacking the property are reported as one Null after the stored values, however many
  // there are; the extra place reserved above is for it.
  if (found->missing) out.push_back(RuntimeValue::null());
  return out;
}

bool SnapshotGraphReads::edge_exists(const std::string& edge_type, core::NodeId src,
                                     core::NodeId dst) const {
  return snapshot_.edges().point_exists(edge_type, storage::EdgePointKey{src, dst});
}

uint64_t SnapshotGraphReads::count_nodes(const std::optional<std::string>& label) const {
  // The view points into the caller's label and copies nothing, which is fine for the length of
  // this call.
  return snapshot_.labels().count(label ? std::optional<std::string_view>(*label) : std::nullopt);
}

std::vector<std::string> SnapshotGraphReads::label_names() const {
  return snapshot_.labels().names();
}

// The procedure gets the snapshot and not this view, so its reads do not pass through the node
// counter or the partner cache here. The column form and the vector search below work the same
// way.
std::vector<Row> SnapshotGraphReads::call_procedure(const plan::LogicalPlan::CallProcedure& call,
                                                    const Params& params) const {
  return procedures::execute_call_procedure(call, snapshot_, params);
}

std::optional<CallColumns> SnapshotGraphReads::call_procedure_columns(
    const plan::LogicalPlan::CallProcedure& call, const Params& params, CallNodes nodes) const {
  return procedures::execute_call_columns(call, snapshot_, params, nodes);
}

std::vector<Row> SnapshotGraphReads::vector_search(const plan::LogicalPlan::VectorSearch& search,
                                                   const Params& params) const {
  return procedures::execute_vector_search_operator(search, snapshot_, params);
}

}  // namespace zelkra::query::exec
