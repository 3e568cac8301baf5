// The text lookups of property_text_lookup.h. Each call folds its texts into a candidate map
// (distinct text -> ascending set of ids), lets the roads add ids to it, reads every named id
// once (one batched read) and confirms it against the text.
#include "zelkra/storage/read/properties/property_text_lookup.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <memory>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/index/property/property_sidecar_selection.h"
#include "zelkra/storage/object_store/shortcut_fallback.h"
#include "zelkra/storage/read/labels/label_scan_reader.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/properties/property_sidecar_reads.h"
#include "zelkra/storage/read/state/snapshot_state.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using CandidateMap = std::map<std::string, std::set<NodeId>, std::less<>>;

CandidateMap candidate_map(std::span<const std::string> texts) {
  CandidateMap map;
  for (const std::string& text : texts) map.try_emplace(text);
  return map;
}

bool holds_text(const NodeRecord& record, std::string_view property, std::string_view text) {
  const auto it = record.properties.find(std::string(property));
  if (it == record.properties.end()) return false;
  const std::string* held = it->second.get_if<std::string>();
  return held != nullptr && *held == text;
}

bool wins_over(const NodeRecord& challenger, const NodeRecord& held) {
  return challenger.lsn > held.lsn || (challenger.lsn == held.lsn && challenger.id < held.id);
}

// The writer's transactional state: true when it answered every text (final), else nothing it
// named is lost: further roads only add candidates.
bool add_transactional(const SnapshotState& snapshot, std::string_view label,
                       std::string_view property, CandidateMap& map) {
  if (!snapshot.unique_index()) return false;
  bool answered = true;
  for (auto& [text, ids] : map) {
    auto held = transactional_property_lookup(snapshot, label, property, core::Value::str(text));
    if (!held) {
      answered = false;
      continue;
    }
    ids.insert(held->begin(), held->end());
  }
  return answered;
}

// The memtable index's lookup cache of the snapshot's generation; never for a snapshot with a
// staged overlay (the cache describes the committed state).
bool add_cached(const SnapshotState& snapshot, std::string_view label, std::string_view property,
                CandidateMap& map) {
  const std::shared_ptr<MemtableIndex>& index = snapshot.memtable_index();
  if (!index || snapshot.staged() != nullptr) return false;
  const uint64_t generation = snapshot.memtable_generation().value_or(index->generation());
  const LookupResult cached =
      index->cached_lookup(std::string(label), std::string(property), generation);
  if (!cached) return false;
  for (auto& [text, ids] : map) {
    const auto it = cached->find(text);
    if (it != cached->end()) ids.insert(it->second.begin(), it->second.end());
  }
  return true;
}

// The memtable's property map and one side-car per node table of the label. False when a table
// has no usable side-car or a probe meets an unusable object: the caller scans.
bool add_sidecars(const SnapshotState& snapshot, std::string_view label, std::string_view property,
                  CandidateMap& map) {
  const std::vector<size_t> tables = label_node_tables(snapshot, label);
  const auto& ssts = snapshot.manifest().ssts;
  std::vector<TextLookupSidecar> coverage;
  coverage.reserve(tables.size());
  for (size_t table : tables) {
    // A unique side-car covers one label; across labels only equality side-cars answer.
    TextLookupSidecar sidecar = find_equality_index(ssts[table], label, property, !label.empty());
    if (!sidecar.found()) return false;
    coverage.push_back(sidecar);
  }
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::batch_lookup_nodes_by_property.sidecar");
  const std::shared_ptr<const ValueClaims> claims =
      memtable_property_map(snapshot, label, property);
  std::vector<std::string> texts;
  texts.reserve(map.size());
  for (auto& [text, ids] : map) {
    texts.push_back(text);
    const std::optional<std::string> key = core::Value::str(text).index_key();
    assert(key && "String values have an equality key");
    if (const NodeIdSet* set = claims->candidates(*key)) ids.insert(set->begin(), set->end());
  }
  try {
    for (const TextLookupSidecar& sidecar : coverage) {
      if (sidecar.unique != nullptr) {
        const auto answer = unique_property_sidecar(
            snapshot, *sidecar.unique, snapshot.object_key(sidecar.unique->path), texts);
        for (auto& [text, ids] : map) {
          const auto it = answer->find(text);
          if (it != answer->end()) ids.insert(it->second);
        }
        continue;
      }
      // Each probe with the id set of its text, in probe order: the postings come in key order,
      // so one walk pairs each found key with its probe.
      std::vector<std::pair<std::string, std::set<NodeId>*>> probes;
      probes.reserve(texts.size());
      for (auto& [text, ids] : map) {
        std::optional<std::string> probe =
            sidecar_probe_key(*sidecar.equality, core::Value::str(text));
        assert(probe && "String sidecar compatibility checked during coverage");
        probes.emplace_back(std::move(*probe), &ids);
      }
      std::sort(probes.begin(), probes.end());
      std::vector<std::string> keys;
      keys.reserve(probes.size());
      for (const auto& [probe, ids] : probes) keys.push_back(probe);
      size_t k = 0;
      visit_property_sidecar(snapshot, *sidecar.equality,
                             snapshot.object_key(sidecar.equality->path), keys,
                             [&](std::string_view key, std::span<const NodeId> found) {
                               while (k < keys.size() && keys[k] < key) ++k;
                               if (k == keys.size() || keys[k] != key) return;
                               probes[k].second->insert(found.begin(), found.end());
                             });
    }
  } catch (const core::StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return false;
  }
  return true;
}

// Fills `map` through the roads; false when the label must be scanned instead.
bool collect_candidates(const SnapshotState& snapshot, std::string_view label,
                        std::string_view property, bool use_cache, CandidateMap& map) {
  if (add_transactional(snapshot, label, property, map)) return true;
  if (use_cache && add_cached(snapshot, label, property, map)) return true;
  return add_sidecars(snapshot, label, property, map);
}

// Every id of the map read once, filed by id.
std::map<NodeId, NodeRecord> read_candidates(const SnapshotState& snapshot, std::string_view label,
                                             const CandidateMap& map,
                                             const std::vector<std::string>* only = nullptr) {
  std::set<NodeId> all;
  for (const auto& [text, ids] : map) all.insert(ids.begin(), ids.end());
  const std::vector<NodeId> ids(all.begin(), all.end());
  std::vector<std::optional<NodeRecord>> records =
      NodeReader(snapshot).batch_lookup(label, ids, only);
  std::map<NodeId, NodeRecord> by_id;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (records[i]) by_id.emplace(ids[i], std::move(*records[i]));
  }
  return by_id;
}

std::vector<std::optional<NodeRecord>> resolve_candidate_winners(const SnapshotState& snapshot,
                                                                 std::string_view label,
                                                                 std::string_view property,
                                                                 std::span<const std::string> texts,
                                                                 const CandidateMap& map) {
  const auto by_id = read_candidates(snapshot, label, map);
  std::map<std::string_view, const NodeRecord*> winners;
  for (const auto& [text, ids] : map) {
    const NodeRecord* winner = nullptr;
    for (const NodeId& id : ids) {
      const auto it = by_id.find(id);
      if (it == by_id.end() || !holds_text(it->second, property, text)) continue;
      if (winner == nullptr || wins_over(it->second, *winner)) winner = &it->second;
    }
    if (winner != nullptr) winners.emplace(text, winner);
  }
  std::vector<std::optional<NodeRecord>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    const auto it = winners.find(text);
    out.push_back(it == winners.end() ? std::nullopt : std::optional<NodeRecord>(*it->second));
  }
  return out;
}

std::vector<std::vector<NodeRecord>> resolve_candidate_lists(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    std::span<const std::string> texts, const CandidateMap& map,
    const std::vector<std::string>* only = nullptr) {
  auto by_id = read_candidates(snapshot, label, map, only);
  // A record holds one text, so it is on one list; a list goes by move to the last of the texts
  // asking for it, as copies to the ones before.
  struct List {
    std::vector<NodeRecord*> records;
    size_t asked = 0;
  };
  std::map<std::string_view, List> lists;
  for (const auto& [text, ids] : map) {
    List& list = lists[text];
    for (const NodeId& id : ids) {  // ascending
      const auto it = by_id.find(id);
      if (it != by_id.end() && holds_text(it->second, property, text)) {
        list.records.push_back(&it->second);
      }
    }
  }
  for (const std::string& text : texts) ++lists[text].asked;
  std::vector<std::vector<NodeRecord>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    std::vector<NodeRecord>& slot = out.emplace_back();
    List& list = lists[text];
    const bool last = --list.asked == 0;
    slot.reserve(list.records.size());
    for (NodeRecord* record : list.records) {
      if (last) {
        slot.push_back(std::move(*record));
      } else {
        slot.push_back(*record);
      }
    }
  }
  return out;
}

// The any-label lookup cache of the snapshot's generation: every text of `property` among all
// nodes to the ids holding it, left by an earlier scan. Never for a snapshot with a staged
// overlay (the cache describes the committed state).
bool add_any_label_cached(const SnapshotState& snapshot, std::string_view property,
                          CandidateMap& map) {
  const std::shared_ptr<MemtableIndex>& index = snapshot.memtable_index();
  if (!index || snapshot.staged() != nullptr) return false;
  const uint64_t generation = snapshot.memtable_generation().value_or(index->generation());
  const LookupResult cached = index->any_label_lookup(std::string(property), generation);
  if (!cached) return false;
  for (auto& [text, ids] : map) {
    const auto it = cached->find(text);  // a text's index key is its bytes
    if (it != cached->end()) ids.insert(it->second.begin(), it->second.end());
  }
  return true;
}

// Every node of the snapshot, read once: the records of the texts asked for, and the map of
// every text value of `property` to its ids offered to the any-label cache.
std::vector<std::vector<NodeRecord>> scan_any_label(const SnapshotState& snapshot,
                                                    std::string_view property,
                                                    std::span<const std::string> texts) {
  std::vector<NodeRecord> records = LabelScanReader(snapshot).scan(std::nullopt);
  const std::shared_ptr<MemtableIndex>& index = snapshot.memtable_index();
  if (index && snapshot.staged() == nullptr) {
    auto by_text = std::make_shared<LookupCandidates>();
    by_text->reserve(records.size());
    const std::string name(property);
    for (const NodeRecord& record : records) {  // ascending ids: each list stays sorted
      const auto it = record.properties.find(name);
      if (it == record.properties.end()) continue;
      if (const std::string* text = it->second.get_if<std::string>()) {
        std::vector<NodeId>& ids = (*by_text)[*text];
        if (ids.empty() || ids.back() != record.id) ids.push_back(record.id);
      }
    }
    const uint64_t generation = snapshot.memtable_generation().value_or(index->generation());
    index->cached_any_label_lookup(name, std::move(by_text), generation);
  }
  return group_records_by_string_values(property, texts, std::move(records));
}

std::optional<std::string> scanned_label(std::string_view label) {
  return label.empty() ? std::nullopt : std::optional<std::string>(label);
}

}  // namespace

std::vector<std::optional<NodeRecord>> batch_lookup_nodes_by_property(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    std::span<const std::string> texts) {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::batch_lookup_nodes_by_property");
  if (texts.empty()) return {};
  CandidateMap map = candidate_map(texts);
  if (collect_candidates(snapshot, label, property, true, map)) {
    return resolve_candidate_winners(snapshot, label, property, texts, map);
  }
  // The whole label, unfiltered: its winners of every text are left in the lookup cache.
  return resolve_string_values_from_scan(snapshot, label, property, texts,
                                         LabelScanReader(snapshot).scan(scanned_label(label)));
}

std::vector<std::vector<NodeRecord>> batch_lookup_nodes_by_property_multi(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    std::span<const std::string> texts, const std::vector<std::string>* only) {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::batch_lookup_nodes_by_property_multi");
  if (texts.empty()) return {};
  if (label.empty()) return batch_lookup_nodes_by_property_any_label(snapshot, property, texts);
  CandidateMap map = candidate_map(texts);
  if (collect_candidates(snapshot, label, property, false, map)) {
    core::profile::record("Snapshot::batch_lookup_nodes_by_property_multi.index", 0);
    return resolve_candidate_lists(snapshot, label, property, texts, map, only);
  }
  core::profile::record("Snapshot::batch_lookup_nodes_by_property_multi.scan", 0);
  using T = catalog::StatScalar::Type;
  std::vector<catalog::StatScalar> literals;
  literals.reserve(map.size());
  for (const auto& [text, ids] : map) literals.push_back(catalog::StatScalar::of<T::Utf8>(text));
  const sst::predicates::PropertyPredicate pushed[] = {
      sst::predicates::PropertyPredicate::in(std::string(property), std::move(literals))};
  // With `only` the scan decodes those properties alone (from the tables' node property pages
  // where they have them), as the plan without an index would.
  const std::optional<std::vector<std::string>> projection =
      only != nullptr ? std::optional<std::vector<std::string>>(*only) : std::nullopt;
  return group_records_by_string_values(
      property, texts, LabelScanReader(snapshot).scan(scanned_label(label), projection, pushed));
}

std::vector<std::vector<NodeRecord>> batch_lookup_nodes_by_property_any_label(
    const SnapshotState& snapshot, std::string_view property, std::span<const std::string> texts) {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::batch_lookup_nodes_by_property_any_label");
  if (texts.empty()) return {};
  CandidateMap map = candidate_map(texts);
  if (add_any_label_cached(snapshot, property, map)) {
    core::profile::record("Snapshot::batch_lookup_nodes_by_property_any_label.cache", 0);
    return resolve_candidate_lists(snapshot, "", property, texts, map);
  }
  if (add_transactional(snapshot, "", property, map) || add_sidecars(snapshot, "", property, map)) {
    core::profile::record("Snapshot::batch_lookup_nodes_by_property_any_label.index", 0);
    return resolve_candidate_lists(snapshot, "", property, texts, map);
  }
  core::profile::record("Snapshot::batch_lookup_nodes_by_property_any_label.scan", 0);
  return scan_any_label(snapshot, property, texts);
}

std::vector<NodeRecord> lookup_nodes_by_property_any_label(const SnapshotState& snapshot,
                                                           std::string_view property,
                                                           const std::string& text) {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::lookup_nodes_by_property_any_label");
  return std::move(batch_lookup_nodes_by_property_any_label(snapshot, property, {&text, 1})[0]);
}

std::optional<NodeRecord> lookup_node_by_property(const SnapshotState& snapshot,
                                                  std::string_view label, std::string_view property,
                                                  const std::string& text) {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::lookup_node_by_property");
  return std::move(batch_lookup_nodes_by_property(snapshot, label, property, {&text, 1})[0]);
}

std::vector<NodeRecord> lookup_nodes_by_property(const SnapshotState& snapshot,
                                                 std::string_view label, std::string_view property,
                                                 const std::string& text) {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::lookup_nodes_by_property");
  return std::move(batch_lookup_nodes_by_property_multi(snapshot, label, property, {&text, 1})[0]);
}

}  // namespace zelkra::storage
