#include "zelkra/storage/read/properties/ordered_string_scan.h"

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/index/paged_index_format.h"
#include "zelkra/storage/index/property/equality_prefix_reader.h"
#include "zelkra/storage/index/property/property_sidecar_selection.h"
#include "zelkra/storage/object_store/shortcut_fallback.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/properties/property_sidecar_reads.h"
#include "zelkra/storage/read/state/snapshot_state.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::StorageError;
using KeyListMap = LegacyEqualityMap;

constexpr size_t kVerifyBatch = 256;

// A (key, NodeId) candidate; the key views into a map its cursor keeps alive.
struct Pair {
  std::string_view key;
  NodeId id;

  // Keys byte by byte as unsigned bytes (a prefix first), then the NodeId.
  auto operator<=>(const Pair& other) const {
    if (const int c = key.compare(other.key); c != 0) return c <=> 0;
    return id <=> other.id;
  }
  bool operator==(const Pair& other) const { return key == other.key && id == other.id; }
};

// One sorted source of pairs: a unique map (one id per key) or a key list map (ascending ids
// per key). Keys with no id deliver nothing.
class OrderedSourceCursor {
 public:
  static std::optional<OrderedSourceCursor> open_unique(
      std::shared_ptr<const LegacyUniqueMap> map) {
    OrderedSourceCursor c;
    c.unique_ = std::move(map);
    c.unique_at_ = c.unique_->begin();
    if (c.unique_at_ == c.unique_->end()) return std::nullopt;
    return c;
  }
  static std::optional<OrderedSourceCursor> open_list(std::shared_ptr<const KeyListMap> map,
                                                      bool truncated) {
    OrderedSourceCursor c;
    c.list_ = std::move(map);
    c.list_at_ = c.list_->begin();
    c.truncated_ = truncated;
    c.skip_empty_lists();
    if (c.list_at_ == c.list_->end()) return std::nullopt;
    return c;
  }

  std::optional<Pair> peek() const {
    if (unique_) {
      if (unique_at_ == unique_->end()) return std::nullopt;
      return Pair{unique_at_->first, unique_at_->second};
    }
    if (list_at_ == list_->end()) return std::nullopt;
    return Pair{list_at_->first, list_at_->second[position_]};
  }

  void advance() {
    last_ = peek();
    if (unique_) {
      ++unique_at_;
      return;
    }
    if (++position_ < list_at_->second.size()) return;
    ++list_at_;
    position_ = 0;
    skip_empty_lists();
  }

  bool truncated() const { return truncated_; }
  // The pair the cutoff is tested against: the current one, else the last delivered.
  std::optional<Pair> frontier() const {
    std::optional<Pair> current = peek();
    return current ? current : last_;
  }

 private:
  void skip_empty_lists() {
    while (list_at_ != list_->end() && list_at_->second.empty()) ++list_at_;
  }

  std::shared_ptr<const LegacyUniqueMap> unique_;
  LegacyUniqueMap::const_iterator unique_at_;
  std::shared_ptr<const KeyListMap> list_;
  KeyListMap::const_iterator list_at_;
  size_t position_ = 0;
  std::optional<Pair> last_;
  bool truncated_ = false;
};

bool is_text_type(const catalog::DataType& type) {
  return type.kind == catalog::DataType::Kind::Utf8 ||
         type.kind == catalog::DataType::Kind::LargeUtf8;
}

bool declared_indexed_text(const catalog::Schema& schema, std::string_view label,
                           std::string_view property) {
  const auto def = schema.labels.find(std::string(label));
  if (def == schema.labels.end()) return false;
  return std::any_of(def->second.properties.begin(), def->second.properties.end(),
                     [&](const catalog::PropertyDef& p) {
                       return p.name == property && is_text_type(p.data_type) &&
                              (p.unique || p.indexed);
                     });
}

// A map whose every id list is ascending, without repeats; the shared map itself when it is.
std::shared_ptr<const KeyListMap> ascending_lists(std::shared_ptr<const KeyListMap> map) {
  const bool sorted = std::all_of(map->begin(), map->end(), [](const auto& entry) {
    return std::adjacent_find(entry.second.begin(), entry.second.end(),
                              std::greater_equal<NodeId>()) == entry.second.end();
  });
  if (sorted) return map;
  auto copy = std::make_shared<KeyListMap>(*map);
  for (auto& [key, ids] : *copy) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return copy;
}

// The five counters of the scan in the captured memtable index, when there is one.
class ScanCounters {
 public:
  explicit ScanCounters(const SnapshotState& snapshot)
      : stats_(snapshot.memtable_index() ? &snapshot.memtable_index()->stats() : nullptr) {}
  void add(size_t counter, uint64_t n) const {
    if (stats_ != nullptr) stats_->add(counter, n);
  }

 private:
  MemtableIndexStats* stats_;
};

// A paged read of one index that the scan can use, or none (an unusable object, or an entry
// count that disagrees with the manifest).
std::optional<EqualityPrefix> read_paged_prefix(const SnapshotState& snapshot, PagedIndexKind kind,
                                                const std::string& path, uint64_t size_bytes,
                                                uint64_t entry_count, uint64_t budget) {
  try {
    const auto source = snapshot.fetch_object_range(path, size_bytes);
    const QueryLimits* limits = installed_query_limits();
    EqualityPrefix prefix = kind == PagedIndexKind::Unique
                                ? paged_index::read_unique_prefix(*source, budget, limits)
                                : paged_index::read_equality_prefix(*source, budget, limits);
    if (prefix.entry_count != entry_count) return std::nullopt;
    return prefix;
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return std::nullopt;  // the object is unusable: the caller tries the next form
  }
}

// The cursor source of one side-car under the attempt's budget.
struct LoadedSource {
  std::shared_ptr<const LegacyUniqueMap> unique;  // a legacy unique side-car, read whole
  std::shared_ptr<const KeyListMap> lists;
  bool truncated = false;
};

LoadedSource source_from_prefix(EqualityPrefix prefix, const ScanCounters& counters) {
  counters.add(MemtableIndexStats::kOrderedPagedBytes, prefix.bytes_read);
  // Only the last entry read can hold a cut posting. Its unread ids follow the read ones only
  // when the posting is stored ascending; otherwise nothing read can prove a cutoff.
  bool provable = true;
  if (prefix.truncated && !prefix.postings.empty()) {
    const auto& tail = prefix.postings.rbegin()->second;
    provable = std::is_sorted(tail.begin(), tail.end());
  }
  LoadedSource out;
  out.truncated = prefix.truncated;
  out.lists = provable ? ascending_lists(std::make_shared<KeyListMap>(std::move(prefix.postings)))
                       : std::make_shared<KeyListMap>();  // a truncated source with no cursor
  return out;
}

// The side-car of one node table of the label, as the scan reads it.
struct TableSidecar {
  const catalog::UniquePropertyIndexDescriptor* unique = nullptr;
  const catalog::EqualityIndexDescriptor* equality = nullptr;
  std::shared_ptr<const LegacyUniqueMap> whole_unique;  // loaded once per call
};

// Its separate paged object, else its main object by format; a legacy unique side-car is
// already loaded. None when the main object is unusable too: the scan declines.
template <class Descriptor>
std::optional<LoadedSource> load_sidecar(const SnapshotState& snapshot, const Descriptor& d,
                                         PagedIndexKind kind, uint64_t entry_count, uint64_t budget,
                                         const ScanCounters& counters) {
  if (d.paged) {
    if (auto prefix = read_paged_prefix(snapshot, kind, snapshot.object_key(d.paged->path),
                                        d.paged->size_bytes, entry_count, budget)) {
      return source_from_prefix(std::move(*prefix), counters);
    }
  }
  const std::string path = snapshot.object_key(d.path);
  if (d.format == catalog::SidecarFormat::PagedV1) {
    auto prefix = read_paged_prefix(snapshot, kind, path, d.size_bytes, entry_count, budget);
    if (!prefix) return std::nullopt;
    return source_from_prefix(std::move(*prefix), counters);
  }
  try {
    LoadedSource out;
    if constexpr (std::is_same_v<Descriptor, catalog::UniquePropertyIndexDescriptor>) {
      out.unique = fetch_unique_sidecar(snapshot, path);
    } else {
      out.lists = ascending_lists(fetch_paged_index_pages(snapshot, path));
    }
    return out;
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return std::nullopt;
  }
}

std::optional<LoadedSource> load_table_sidecar(const SnapshotState& snapshot, const TableSidecar& t,
                                               uint64_t budget, const ScanCounters& counters) {
  if (t.whole_unique) return LoadedSource{t.whole_unique, nullptr, false};
  if (t.unique != nullptr) {
    return load_sidecar(snapshot, *t.unique, PagedIndexKind::Unique, t.unique->entry_count, budget,
                        counters);
  }
  return load_sidecar(snapshot, *t.equality, PagedIndexKind::Equality, t.equality->distinct_values,
                      budget, counters);
}

// Whether a key may be another kind's (Value::index_key: "b:", "n:", "x:", "d:" or "t:" and
// hex digits); a text may have such a key too.
bool may_be_other_kind_key(std::string_view key) {
  return key.size() >= 2 && key[1] == ':' &&
         std::string_view("bndtx").find(key[0]) != std::string_view::npos;
}

// The memtable's values of the property as key to ascending ids (null when there are none),
// and the ids under keys that another kind may have.
struct MemtableSource {
  std::shared_ptr<const KeyListMap> map;
  std::vector<NodeId> suspects;
};

MemtableSource memtable_source(const SnapshotState& snapshot, std::string_view label,
                               std::string_view property) {
  const std::shared_ptr<const ValueClaims> claims =
      memtable_property_map(snapshot, label, property);
  MemtableSource out;
  if (claims->key_count() == 0) return out;
  auto map = std::make_shared<KeyListMap>();
  claims->for_each([&](const IndexKey& key, const NodeIdSet& nodes) {
    std::vector<NodeId>& ids = (*map)[key];
    ids.assign(nodes.begin(), nodes.end());
    std::sort(ids.begin(), ids.end());
    if (may_be_other_kind_key(key)) out.suspects.insert(out.suspects.end(), ids.begin(), ids.end());
  });
  out.map = std::move(map);
  return out;
}

// Whether a node of the label holds a value of another kind than text there, given the ids
// that the side-cars and the memtable hold under keys another kind may have: each is read.
// Values without a key (lists, maps, vectors, NaN) are in no index and are not seen here.
bool label_holds_other_kinds(const SnapshotState& snapshot, std::string_view label,
                             std::string_view property, std::vector<NodeId> suspects) {
  if (suspects.empty()) return false;
  std::sort(suspects.begin(), suspects.end());
  suspects.erase(std::unique(suspects.begin(), suspects.end()), suspects.end());
  for (const std::optional<NodeRecord>& node : NodeReader(snapshot).batch_lookup(label, suspects)) {
    if (!node) continue;
    const auto value = node->properties.find(std::string(property));
    if (value != node->properties.end() && value->second.kind() != core::Value::Kind::Null &&
        value->second.kind() != core::Value::Kind::Str) {
      return true;
    }
  }
  return false;
}

// The key ranges of the other kinds' keys (Value::index_key): a letter, ':' and hex digits.
constexpr std::pair<std::string_view, std::string_view> kOtherKindKeyRanges[] = {
    {"b:", "b;"}, {"d:", "d;"}, {"n:", "n;"}, {"t:", "t;"}, {"x:", "x;"}};
// Ids read per range; a side-car holding more there makes the scan decline.
constexpr uint64_t kSuspectBudget = 4096;

enum class SuspectRead { Done, Unusable, TooMany };

SuspectRead paged_suspects(const SnapshotState& snapshot, PagedIndexKind kind,
                           const std::string& path, uint64_t size_bytes, uint64_t entry_count,
                           std::vector<NodeId>& suspects) {
  std::vector<NodeId> found;
  try {
    const auto source = snapshot.fetch_object_range(path, size_bytes);
    for (const auto& [lo, hi] : kOtherKindKeyRanges) {
      EqualityPrefix range = paged_index::read_key_range(*source, kind, lo, hi, kSuspectBudget,
                                                         installed_query_limits());
      if (range.entry_count != entry_count) return SuspectRead::Unusable;
      if (range.truncated) return SuspectRead::TooMany;
      for (const auto& [key, ids] : range.postings)
        found.insert(found.end(), ids.begin(), ids.end());
    }
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return SuspectRead::Unusable;
  }
  suspects.insert(suspects.end(), found.begin(), found.end());
  return SuspectRead::Done;
}

void add_ids(const NodeId& id, std::vector<NodeId>& out) { out.push_back(id); }
void add_ids(const std::vector<NodeId>& ids, std::vector<NodeId>& out) {
  out.insert(out.end(), ids.begin(), ids.end());
}

template <class Map>
void whole_map_suspects(const Map& map, std::vector<NodeId>& suspects) {
  for (const auto& [lo, hi] : kOtherKindKeyRanges) {
    for (auto it = map.lower_bound(std::string(lo)); it != map.end() && it->first < hi; ++it) {
      add_ids(it->second, suspects);
    }
  }
}

// Adds the ids a side-car holds under other kinds' keys, from the form the scan reads (the
// paged companion, else the main object); false when that cannot be told (the scan declines).
template <class Descriptor>
bool sidecar_suspects(const SnapshotState& snapshot, const Descriptor& d, PagedIndexKind kind,
                      uint64_t entry_count, std::vector<NodeId>& suspects) {
  if (d.paged) {
    const SuspectRead read = paged_suspects(snapshot, kind, snapshot.object_key(d.paged->path),
                                            d.paged->size_bytes, entry_count, suspects);
    if (read != SuspectRead::Unusable) return read == SuspectRead::Done;
  }
  const std::string path = snapshot.object_key(d.path);
  if (d.format == catalog::SidecarFormat::PagedV1) {
    return paged_suspects(snapshot, kind, path, d.size_bytes, entry_count, suspects) ==
           SuspectRead::Done;
  }
  try {
    if constexpr (std::is_same_v<Descriptor, catalog::UniquePropertyIndexDescriptor>) {
      whole_map_suspects(*fetch_unique_sidecar(snapshot, path), suspects);
    } else {
      whole_map_suspects(*fetch_paged_index_pages(snapshot, path), suspects);
    }
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return false;
  }
  return true;
}

bool table_suspects(const SnapshotState& snapshot, const TableSidecar& t,
                    std::vector<NodeId>& suspects) {
  if (t.whole_unique) {
    whole_map_suspects(*t.whole_unique, suspects);
    return true;
  }
  if (t.unique != nullptr) {
    return sidecar_suspects(snapshot, *t.unique, PagedIndexKind::Unique, t.unique->entry_count,
                            suspects);
  }
  // A text-only encoding complete for mixed types: the table held texts alone there.
  if (t.equality->key_encoding == catalog::EqualityKeyEncoding::StringV0) return true;
  return sidecar_suspects(snapshot, *t.equality, PagedIndexKind::Equality,
                          t.equality->distinct_values, suspects);
}

// The sources chosen once per call.
struct ScanSources {
  std::vector<TableSidecar> tables;
  std::shared_ptr<const KeyListMap> memtable;
};

std::optional<ScanSources> collect_sources(const SnapshotState& snapshot, std::string_view label,
                                           std::string_view property) {
  ScanSources sources;
  for (const size_t position : label_node_tables(snapshot, label)) {
    const TextLookupSidecar sidecar =
        find_equality_index(snapshot.manifest().ssts[position], label, property);
    if (!sidecar.found()) return std::nullopt;
    sources.tables.push_back({sidecar.unique, sidecar.equality, nullptr});
  }
  for (TableSidecar& t : sources.tables) {
    // A legacy unique side-car without a paged companion is read whole, once.
    if (t.unique == nullptr || t.unique->paged ||
        t.unique->format != catalog::SidecarFormat::BincodeV0) {
      continue;
    }
    try {
      t.whole_unique = fetch_unique_sidecar(snapshot, snapshot.object_key(t.unique->path));
    } catch (const StorageError& e) {
      if (!is_shortcut_fallback(e)) throw;
      return std::nullopt;
    }
  }
  MemtableSource memtable = memtable_source(snapshot, label, property);
  std::vector<NodeId> suspects = std::move(memtable.suspects);
  for (const TableSidecar& t : sources.tables) {
    if (!table_suspects(snapshot, t, suspects)) return std::nullopt;
  }
  if (label_holds_other_kinds(snapshot, label, property, std::move(suspects))) {
    return std::nullopt;
  }
  sources.memtable = std::move(memtable.map);
  return sources;
}

enum class AttemptOutcome { Answer, Decline, Grow };

struct Attempt {
  std::vector<OrderedSourceCursor> cursors;
  bool unbounded = false;  // a truncated paged source gave no cursor
  std::vector<NodeId> result;
  std::optional<Pair> cutoff;
};

// The next batch of at most `room` new pairs, smallest first (ties: the earlier cursor).
std::vector<Pair> next_pair_batch(Attempt& attempt, size_t room, std::optional<Pair>& last_taken,
                                  const ScanCounters& counters) {
  std::vector<Pair> batch;
  while (batch.size() < room) {
    OrderedSourceCursor* best = nullptr;
    std::optional<Pair> best_pair;
    for (OrderedSourceCursor& c : attempt.cursors) {
      const std::optional<Pair> p = c.peek();
      if (p && (!best_pair || *p < *best_pair)) {
        best = &c;
        best_pair = p;
      }
    }
    if (best == nullptr) break;
    best->advance();
    // Every cursor is sorted, so a pair seen twice comes twice in a row.
    if (last_taken && *last_taken == *best_pair) continue;
    last_taken = best_pair;
    batch.push_back(*best_pair);
    counters.add(MemtableIndexStats::kOrderedPairsAdmitted, 1);
  }
  return batch;
}

bool ordered_cutoff_confirmed(const Attempt& attempt) {
  if (attempt.unbounded || !attempt.cutoff) return false;
  for (const OrderedSourceCursor& c : attempt.cursors) {
    if (!c.truncated()) continue;
    const std::optional<Pair> frontier = c.frontier();
    if (!frontier || *frontier < *attempt.cutoff) return false;
  }
  return true;
}

// One attempt under `budget`: merge, verify in batches, decide.
AttemptOutcome run_attempt(const SnapshotState& snapshot, std::string_view label,
                           std::string_view property, uint64_t limit, uint64_t budget,
                           const ScanSources& sources, const ScanCounters& counters,
                           std::vector<NodeId>& answer) {
  Attempt attempt;
  for (const TableSidecar& table : sources.tables) {
    std::optional<LoadedSource> loaded = load_table_sidecar(snapshot, table, budget, counters);
    if (!loaded) return AttemptOutcome::Decline;
    std::optional<OrderedSourceCursor> cursor =
        loaded->unique ? OrderedSourceCursor::open_unique(loaded->unique)
                       : OrderedSourceCursor::open_list(loaded->lists, loaded->truncated);
    if (cursor) {
      attempt.cursors.push_back(std::move(*cursor));
    } else if (loaded->truncated) {
      attempt.unbounded = true;
    }
  }
  if (sources.memtable) {
    if (auto c = OrderedSourceCursor::open_list(sources.memtable, false)) {
      attempt.cursors.push_back(std::move(*c));
    }
  }

  attempt.result.reserve(static_cast<size_t>(std::min<uint64_t>(limit, kVerifyBatch)));
  std::optional<Pair> last_taken;
  while (attempt.result.size() < limit) {
    if (const QueryLimits* limits = installed_query_limits()) limits->check_cancel_and_deadline();
    const uint64_t room = std::min<uint64_t>(limit - attempt.result.size(), kVerifyBatch);
    const std::vector<Pair> batch =
        next_pair_batch(attempt, static_cast<size_t>(room), last_taken, counters);
    if (batch.empty()) break;
    counters.add(MemtableIndexStats::kOrderedPairsVerified, batch.size());
    std::vector<NodeId> ids;
    ids.reserve(batch.size());
    for (const Pair& p : batch) ids.push_back(p.id);
    const std::vector<std::optional<NodeRecord>> nodes =
        NodeReader(snapshot).batch_lookup(label, ids);
    for (size_t i = 0; i < batch.size() && attempt.result.size() < limit; ++i) {
      if (!nodes[i]) continue;  // deleted, or no longer of the label
      const auto value = nodes[i]->properties.find(std::string(property));
      if (value == nodes[i]->properties.end() || value->second.kind() == core::Value::Kind::Null) {
        continue;  // removed since the index was written
      }
      const std::string* text = value->second.get_if<std::string>();
      if (text == nullptr) return AttemptOutcome::Decline;  // another kind: no text order
      if (*text != batch[i].key) continue;                  // changed since: a stale entry
      attempt.cutoff = batch[i];
      attempt.result.push_back(batch[i].id);
    }
  }

  const bool any_truncated =
      attempt.unbounded || std::any_of(attempt.cursors.begin(), attempt.cursors.end(),
                                       [](const auto& c) { return c.truncated(); });
  if (attempt.result.size() == limit) {
    if (ordered_cutoff_confirmed(attempt)) {
      answer = std::move(attempt.result);
      return AttemptOutcome::Answer;
    }
    return AttemptOutcome::Grow;
  }
  return any_truncated ? AttemptOutcome::Grow : AttemptOutcome::Decline;
}

uint64_t grown_budget(uint64_t budget) {
  return budget >= (uint64_t{1} << 62) ? UINT64_MAX : budget * 4;
}

}  // namespace

std::optional<std::vector<NodeId>> ordered_node_ids_by_string_property(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    uint64_t limit) {
  const std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::ordered_node_ids_by_string_property");
  const ScanCounters counters(snapshot);
  counters.add(MemtableIndexStats::kOrderedScans, 1);
  if (limit == 0) return std::vector<NodeId>{};
  if (!declared_indexed_text(snapshot.manifest().schema, label, property)) return std::nullopt;
  const std::optional<ScanSources> sources = collect_sources(snapshot, label, property);
  if (!sources) return std::nullopt;

  uint64_t budget = limit;
  for (bool first = true;; first = false) {
    if (!first) counters.add(MemtableIndexStats::kOrderedEscalations, 1);
    std::vector<NodeId> answer;
    switch (run_attempt(snapshot, label, property, limit, budget, *sources, counters, answer)) {
      case AttemptOutcome::Answer:
        return answer;
      case AttemptOutcome::Decline:
        return std::nullopt;
      case AttemptOutcome::Grow:
        break;
    }
    const uint64_t grown = grown_budget(budget);
    if (grown == budget) return std::nullopt;
    budget = grown;
  }
}

}  // namespace zelkra::storage
