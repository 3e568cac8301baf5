// indexed_node_ids_by_property_value: the ids of the nodes whose property equals a value, from
// the transactional state, the memtable's property map and the tables' equality side-cars, each
// candidate confirmed against the node's current version.
//
// Candidate sources are ascending id lists, merged smallest head first so that each id is read
// back once; a side-car read under a budget may stop early (truncated). With a limit, the answer
// stands only when no truncated source could still hold an id below the last one returned;
// otherwise the caller is told the answer is incomplete and may retry with a larger budget.
#include <algorithm>
#include <cassert>
#include <map>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/index/property/equality_index_reader.h"
#include "zelkra/storage/index/property/property_sidecar_selection.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/properties/property_sidecar_reads.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_lookup_tables.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::StorageError;

constexpr size_t kConfirmBatch = 256;

using core::saturating_add;

struct CandidateSource {
  std::vector<NodeId> ids;  // ascending
  size_t next = 0;
  bool truncated = false;

  bool exhausted() const { return next >= ids.size(); }
};

// Whether a label of the schema (`label`, or any when empty) declares `property` unique or
// indexed.
bool property_declared_indexed(const catalog::Schema& schema, std::string_view label,
                               std::string_view property) {
  const auto declares = [&](const catalog::LabelDef& def) {
    return std::any_of(def.properties.begin(), def.properties.end(), [&](const auto& p) {
      return p.name == property && (p.unique || p.indexed);
    });
  };
  if (!label.empty()) {
    const auto it = schema.labels.find(std::string(label));
    return it != schema.labels.end() && declares(it->second);
  }
  return std::any_of(schema.labels.begin(), schema.labels.end(),
                     [&](const auto& entry) { return declares(entry.second); });
}

void sort_unique(std::vector<NodeId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The postings one covered table's side-car holds for the probe key.
struct SidecarPostings {
  std::vector<NodeId> ids;
  bool truncated = false;
  uint64_t read = 0;  // postings counted towards the candidate cap
  uint64_t paged_bytes = 0;
};

// Reads the side-car's postings; none when the main object is unusable (the lookup declines).
std::optional<SidecarPostings> read_sidecar(const SnapshotState& snapshot,
                                            const catalog::EqualityIndexDescriptor& sidecar,
                                            const std::string& probe,
                                            std::optional<uint64_t> budget) {
  core::profile::record("Snapshot::indexed_node_ids_by_property_value.sidecar", 0);
  SidecarPostings out;
  const std::string keys[] = {probe};
  if (sidecar.paged) {
    const std::string path = snapshot.object_key(sidecar.paged->path);
    try {
      const auto source = snapshot.fetch_object_range(path, sidecar.paged->size_bytes);
      const auto cache = paged_index_page_cache(snapshot, *source);
      EqualityPostings found = EqualityIndexReader::lookup(*source, path, keys, budget, nullptr,
                                                           cache ? &*cache : nullptr);
      out.paged_bytes = found.stats.bytes_read;
      if (found.entry_count == sidecar.distinct_values) {
        auto it = found.postings.find(probe);
        if (it != found.postings.end()) out.ids = std::move(it->second);
        out.truncated = found.stats.value_truncated;
        out.read = out.ids.size();
        return out;
      }
    } catch (const StorageError& e) {
      if (!is_shortcut_fallback(e)) throw;
      // The separate paged object is unusable: the main object answers.
    }
  }
  std::shared_ptr<const LegacyEqualityMap> answer;
  try {
    answer = property_sidecar(snapshot, sidecar, snapshot.object_key(sidecar.path), keys);
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return std::nullopt;
  }
  for (const auto& [key, ids] : *answer) out.read = saturating_add(out.read, ids.size());
  const auto it = answer->find(probe);
  if (it != answer->end()) out.ids = it->second;
  return out;
}

// The next at most `room` distinct ids, smallest head first.
std::vector<NodeId> next_batch(std::vector<CandidateSource>& sources, size_t room) {
  std::vector<NodeId> batch;
  while (batch.size() < room) {
    const NodeId* smallest = nullptr;
    for (const CandidateSource& s : sources) {
      if (!s.exhausted() && (smallest == nullptr || s.ids[s.next] < *smallest)) {
        smallest = &s.ids[s.next];
      }
    }
    if (smallest == nullptr) break;
    const NodeId taken = *smallest;
    for (CandidateSource& s : sources) {
      while (!s.exhausted() && s.ids[s.next] == taken) ++s.next;
    }
    batch.push_back(taken);
  }
  return batch;
}

// Whether an answer of exactly `limit` ids ending at `cutoff` is complete: no truncated source
// may still hold an unread id below it.
bool cutoff_confirmed(const std::vector<CandidateSource>& sources, const NodeId& cutoff) {
  for (const CandidateSource& s : sources) {
    if (!s.truncated) continue;
    const NodeId& frontier = s.exhausted() ? s.ids.back() : s.ids[s.next];
    if (frontier < cutoff) return false;
  }
  return true;
}

constexpr uint32_t kNoSlot = UINT32_MAX;

// A node a side-car or the memtable names for one probe key.
struct Candidate {
  NodeId id;
  uint32_t probe;  // position in the ascending probe keys

  friend bool operator==(const Candidate&, const Candidate&) = default;
  friend bool operator<(const Candidate& a, const Candidate& b) {
    return a.probe != b.probe ? a.probe < b.probe : a.id < b.id;
  }
};

// Whether a table's key range holds any of the ascending `ids`.
bool table_keys_hold_any(const catalog::SstDescriptor& sst, std::span<const NodeId> ids) {
  const auto it =
      std::lower_bound(ids.begin(), ids.end(), sst.min_key,
                       [](const NodeId& id, const catalog::SstKey& key) { return id.bytes < key; });
  return it != ids.end() && !(sst.max_key < it->bytes);
}

// A batch is cut into at most one part per CPU worker, of at least this many probes or ids:
// parts cover contiguous key or id ranges, so that they read disjoint index pages.
constexpr size_t kMinPartSize = 128;

size_t part_count(size_t items) {
  return std::clamp<size_t>(items / kMinPartSize, 1, core::cpu_pool().worker_count());
}

// Runs task(part, begin, end) over `parts` contiguous slices of [0, items): on the CPU pool when
// there are several, under the query limits of the calling thread. Every task is awaited before
// the first failure is rethrown, since the tasks write into the caller's state.
template <class Task>
void run_in_parts(size_t items, size_t parts, const Task& task) {
  if (parts <= 1) {
    task(size_t{0}, size_t{0}, items);
    return;
  }
  const QueryLimits* limits = installed_query_limits();
  std::vector<core::TaskFuture<void>> futures;
  futures.reserve(parts);
  for (size_t p = 0; p < parts; ++p) {
    futures.push_back(core::cpu_pool().submit([&task, limits, items, parts, p] {
      std::optional<QueryLimitsScope> scope;
      if (limits != nullptr) scope.emplace(*limits);
      task(p, items * p / parts, items * (p + 1) / parts);
    }));
  }
  core::wait_all(futures);
}

// The current version of each of the ascending, distinct `ids` when it carries `label` (any when
// empty) into `out`, as NodeReader::batch_lookup settles it, but past the node caches: the
// memtable view, then every node table whose key range holds one of them, each table asked
// once for all of them, so that each page of its node-record index or row groups is read once.
// A batch of many keys would otherwise pay a cache probe per id and fill the caches with
// records read once.
void read_back_uncached(const SnapshotState& snapshot, std::string_view label,
                        std::span<const NodeId> ids, std::span<std::optional<NodeRecord>> out) {
  if (ids.empty()) return;
  sst::nodes::NodeVersions versions;
  versions.reserve(ids.size());
  for (const NodeId& id : ids) {
    std::optional<MemtableEntry> entry = snapshot.memtable_node_entry(id);
    if (!entry) continue;
    sst::nodes::NodeVersion version{entry->lsn, std::nullopt};
    if (!entry->is_tombstone()) version.record = snapshot.decode_memtable_node(id, *entry);
    versions.insert_or_assign(id, std::move(version));
  }
  const sst::nodes::NodeIdSet pending(ids.begin(), ids.end());
  const auto& ssts = snapshot.manifest().ssts;
  for (const size_t position : node_table_positions(snapshot.manifest())) {
    if (!table_keys_hold_any(ssts[position], ids)) continue;
    batch_lookup_in_table(snapshot, ssts[position], pending, ids, versions);
  }
  const std::string wanted_label(label);
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto it = versions.find(ids[i]);
    if (it == versions.end() || !it->second.record) continue;
    if (label.empty() || it->second.record->labels.contains(wanted_label)) {
      out[i] = std::move(it->second.record);
    }
  }
}

// The nodes the side-cars of `coverage` name for each of the ascending `probes`, appended to
// `candidates`. Throws the side-car reads' StorageError.
void sidecar_candidates(const SnapshotState& snapshot,
                        std::span<const catalog::EqualityIndexDescriptor* const> coverage,
                        std::span<const std::string> probes, uint32_t first_probe,
                        std::vector<Candidate>& candidates) {
  // A text's equality key is its bytes, so one probe list serves both key encodings (a
  // text-keyed side-car was chosen only when every value is a text).
  for (const catalog::EqualityIndexDescriptor* d : coverage) {
    // Both are ascending: one walk pairs every found key with its probe.
    size_t k = 0;
    visit_property_sidecar(snapshot, *d, snapshot.object_key(d->path), probes,
                           [&](std::string_view key, std::span<const NodeId> ids) {
                             while (k < probes.size() && probes[k] < key) ++k;
                             if (k == probes.size() || probes[k] != key) return;
                             const auto probe = static_cast<uint32_t>(first_probe + k);
                             for (const NodeId& id : ids) candidates.push_back({id, probe});
                           });
  }
}

}  // namespace

IndexedIds indexed_node_ids_by_property_value(const SnapshotState& snapshot,
                                              const IndexedIdsOptions& options,
                                              std::string_view label, std::string_view property,
                                              const core::Value& value) {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::indexed_node_ids_by_property_value");
  if (!property_declared_indexed(snapshot.manifest().schema, label, property)) {
    return IndexedIds::no_answer();
  }
  if (options.limit == 0 || value.kind() == core::Value::Kind::Null) return IndexedIds::answer({});
  const std::optional<std::string> key = value.index_key();
  if (!key) return IndexedIds::no_answer();
  const bool numeric =
      value.kind() == core::Value::Kind::I64 || value.kind() == core::Value::Kind::F64;
  // The unique index keys integers and floats apart; its answer would miss 5.0 for 5.
  if (numeric && snapshot.unique_index()) return IndexedIds::no_answer();

  std::vector<CandidateSource> sources;
  uint64_t candidates = 0;
  uint64_t paged_bytes = 0;
  bool truncated_elsewhere = false;
  if (auto held = transactional_property_lookup(snapshot, label, property, value)) {
    sort_unique(*held);
    candidates = held->size();
    if (!held->empty()) sources.push_back({std::move(*held)});
  } else {
    const std::vector<size_t> tables = label_node_tables(snapshot, label);
    const auto& ssts = snapshot.manifest().ssts;
    const auto sidecars = collect_equality_sidecars(ssts, tables, property, value);
    if (!sidecars) return IndexedIds::no_answer();

    const std::shared_ptr<const ValueClaims> claims =
        memtable_property_map(snapshot, label, property);
    if (const NodeIdSet* set = claims->candidates(*key)) {
      candidates = set->size();
      if (set->size() != 0) sources.push_back({std::vector<NodeId>(set->begin(), set->end())});
    }
    const std::optional<uint64_t> budget = options.prefix_budget   ? options.prefix_budget
                                           : options.limit         ? options.limit
                                           : options.candidate_cap ? options.candidate_cap
                                                                   : std::nullopt;
    for (const EqualitySidecarChoice& choice : *sidecars) {
      const std::optional<std::string> probe = sidecar_probe_key(*choice.descriptor, value);
      assert(probe && "sidecar compatibility checked above");
      std::optional<SidecarPostings> postings =
          read_sidecar(snapshot, *choice.descriptor, *probe, budget);
      if (!postings) return IndexedIds::no_answer();
      candidates = saturating_add(candidates, postings->read);
      paged_bytes = saturating_add(paged_bytes, postings->paged_bytes);
      if (postings->ids.empty()) {
        truncated_elsewhere = truncated_elsewhere || postings->truncated;
        continue;
      }
      // A whole list is sorted here; a budgeted prefix keeps the order it was written in.
      if (!postings->truncated) sort_unique(postings->ids);
      sources.push_back({std::move(postings->ids), 0, postings->truncated});
    }
  }
  if (options.candidate_cap && candidates > *options.candidate_cap) return IndexedIds::no_answer();

  const uint64_t limit = options.limit.value_or(UINT64_MAX);
  std::vector<NodeId> found;
  uint64_t merged = 0;
  uint64_t read_back = 0;
  while (found.size() < limit) {
    const uint64_t room = std::min<uint64_t>(kConfirmBatch, limit - found.size());
    const std::vector<NodeId> batch = next_batch(sources, static_cast<size_t>(room));
    if (batch.empty()) break;
    merged += batch.size();
    const std::vector<std::optional<NodeRecord>> records =
        NodeReader(snapshot).batch_lookup(label, batch);
    for (size_t i = 0; i < batch.size() && found.size() < limit; ++i) {
      if (!records[i]) continue;
      ++read_back;
      const auto it = records[i]->properties.find(std::string(property));
      if (it != records[i]->properties.end() && lookup_value_matches(it->second, value)) {
        found.push_back(batch[i]);
      }
    }
  }
  if (const std::shared_ptr<MemtableIndex>& index = snapshot.memtable_index()) {
    MemtableIndexStats& stats = index->stats();
    stats.add(MemtableIndexStats::kIndexedLookups, 1);
    stats.add(MemtableIndexStats::kIndexedCandidatesMerged, merged);
    stats.add(MemtableIndexStats::kIndexedCandidatesReadBack, read_back);
    stats.add(MemtableIndexStats::kIndexedPagedBytes, paged_bytes);
  }

  if (truncated_elsewhere) return IndexedIds::incomplete();
  if (found.size() < limit) {
    const bool truncated = std::any_of(sources.begin(), sources.end(),
                                       [](const CandidateSource& s) { return s.truncated; });
    return truncated ? IndexedIds::incomplete() : IndexedIds::answer(std::move(found));
  }
  assert(!found.empty() && "a full equality prefix has a confirmed cutoff");
  if (!cutoff_confirmed(sources, found.back())) return IndexedIds::incomplete();
  return IndexedIds::answer(std::move(found));
}

std::optional<std::vector<std::vector<NodeRecord>>> batch_lookup_nodes_by_property_values(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    std::span<const core::Value> values) {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::batch_lookup_nodes_by_property_values");
  if (!property_declared_indexed(snapshot.manifest().schema, label, property)) return std::nullopt;
  // The transactional state answers one value at a time; a snapshot carrying it declines.
  if (snapshot.unique_index()) return std::nullopt;

  // The distinct keys in key order, each value's position among them, and one representative
  // value per kind, which decides the side-car of a table that may answer it.
  std::vector<std::pair<std::string, size_t>> keyed;  // (key, value position)
  keyed.reserve(values.size());
  std::map<core::Value::Kind, const core::Value*> kinds;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].kind() == core::Value::Kind::Null) continue;
    if (std::optional<std::string> key = values[i].index_key()) {
      keyed.emplace_back(std::move(*key), i);
      kinds.try_emplace(values[i].kind(), &values[i]);
    }
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> probes;  // distinct, ascending
  std::vector<uint32_t> slot_of(values.size(), kNoSlot);
  for (auto& [key, position] : keyed) {
    if (probes.empty() || probes.back() != key) probes.push_back(std::move(key));
    slot_of[position] = static_cast<uint32_t>(probes.size() - 1);
  }
  keyed = {};

  const std::vector<size_t> tables = label_node_tables(snapshot, label);
  const auto& ssts = snapshot.manifest().ssts;
  std::vector<const catalog::EqualityIndexDescriptor*> coverage;
  coverage.reserve(tables.size());
  for (const size_t position : tables) {
    const catalog::EqualityIndexDescriptor* chosen = nullptr;
    for (const auto& [kind, value] : kinds) {
      const catalog::EqualityIndexDescriptor* d =
          equality_sidecar_for_value(ssts[position], property, *value);
      if (d == nullptr || (chosen != nullptr && d != chosen)) return std::nullopt;
      chosen = d;
    }
    if (chosen != nullptr) coverage.push_back(chosen);
  }

  std::vector<Candidate> candidates;
  const std::shared_ptr<const ValueClaims> claims =
      memtable_property_map(snapshot, label, property);
  for (size_t k = 0; k < probes.size(); ++k) {
    if (const NodeIdSet* set = claims->candidates(probes[k])) {
      for (const NodeId& id : *set) candidates.push_back({id, static_cast<uint32_t>(k)});
    }
  }
  // The side-cars probed in parts of contiguous key ranges, each part's candidates kept apart.
  std::vector<std::vector<Candidate>> found(part_count(probes.size()));
  try {
    run_in_parts(probes.size(), found.size(), [&](size_t part, size_t begin, size_t end) {
      sidecar_candidates(snapshot, coverage, std::span(probes).subspan(begin, end - begin),
                         static_cast<uint32_t>(begin), found[part]);
    });
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return std::nullopt;
  }
  for (std::vector<Candidate>& part : found) {
    candidates.insert(candidates.end(), part.begin(), part.end());
  }
  found = {};

  // Event counters of the batched road: the tests read them to see which road ran.
  core::profile::record("Snapshot::batch_lookup_nodes_by_property_values.index", 0);
  if (!coverage.empty()) {
    core::profile::record("Snapshot::batch_lookup_nodes_by_property_values.sidecar", 0);
  }
  // By probe, then id: each probe's candidates are one ascending run.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<NodeId> ids;
  ids.reserve(candidates.size());
  for (const Candidate& c : candidates) ids.push_back(c.id);
  sort_unique(ids);
  std::vector<std::optional<NodeRecord>> records(ids.size());
  run_in_parts(ids.size(), part_count(ids.size()), [&](size_t, size_t begin, size_t end) {
    read_back_uncached(snapshot, label, std::span(ids).subspan(begin, end - begin),
                       std::span(records).subspan(begin, end - begin));
  });
  if (const std::shared_ptr<MemtableIndex>& index = snapshot.memtable_index()) {
    MemtableIndexStats& stats = index->stats();
    stats.add(MemtableIndexStats::kIndexedLookups, 1);
    stats.add(MemtableIndexStats::kIndexedCandidatesMerged, ids.size());
    stats.add(MemtableIndexStats::kIndexedCandidatesReadBack,
              static_cast<uint64_t>(std::count_if(records.begin(), records.end(),
                                                  [](const auto& r) { return r.has_value(); })));
  }

  // The run of each probe's candidates, each with its record's position in `ids`.
  std::vector<size_t> run_start(probes.size() + 1, candidates.size());
  std::vector<uint32_t> record_at(candidates.size());
  for (size_t c = candidates.size(); c-- > 0;) {
    run_start[candidates[c].probe] = c;
    record_at[c] = static_cast<uint32_t>(
        std::lower_bound(ids.begin(), ids.end(), candidates[c].id) - ids.begin());
  }
  for (size_t k = probes.size(); k-- > 0;) {
    run_start[k] = std::min(run_start[k], run_start[k + 1]);
  }
  const std::string wanted(property);
  const auto matches = [&](size_t c, const core::Value& value) {
    const std::optional<NodeRecord>& record = records[record_at[c]];
    if (!record) return false;
    const auto held = record->properties.find(wanted);
    return held != record->properties.end() && lookup_value_matches(held->second, value);
  };
  // A record goes to the last value that keeps it by move, to the others as a copy.
  std::vector<uint32_t> uses(ids.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (slot_of[i] == kNoSlot) continue;  // Null and NaN equal nothing
    for (size_t c = run_start[slot_of[i]]; c < run_start[slot_of[i] + 1]; ++c) {
      if (matches(c, values[i])) ++uses[record_at[c]];
    }
  }
  std::vector<std::vector<NodeRecord>> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (slot_of[i] == kNoSlot) continue;
    for (size_t c = run_start[slot_of[i]]; c < run_start[slot_of[i] + 1]; ++c) {
      if (!matches(c, values[i])) continue;
      std::optional<NodeRecord>& record = records[record_at[c]];
      if (--uses[record_at[c]] == 0) {
        out[i].push_back(std::move(*record));
      } else {
        out[i].push_back(*record);
      }
    }
  }
  return out;
}

}  // namespace zelkra::storage
