// LabelScanReader: the flat records and the Arrow columns of a label scan, and the node tables
// of the snapshot.

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <set>

#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/read/labels/label_memtable_entries.h"
#include "zelkra/storage/read/labels/label_scan_direct.h"
#include "zelkra/storage/read/labels/label_scan_reader.h"
#include "zelkra/storage/read/labels/label_scan_table_columns.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/record/version_merge.h"

namespace zelkra::storage {

std::vector<size_t> LabelScanReader::node_tables() const {
  return node_table_positions(state_.manifest());
}

namespace {

// The label names of stored label id lists, remembered for the few distinct lists a scan
// meets (rows of one label share theirs), so that a row costs a copy, not a dictionary walk.
class LabelNameMemo {
 public:
  explicit LabelNameMemo(const catalog::LabelDict& dict) : dict_(dict) {}
  std::set<std::string> of(const std::vector<uint32_t>& ids) {
    for (const auto& [known, names] : memo_) {
      if (known == ids) return names;
    }
    std::set<std::string> names = label_names_from_ids(ids, dict_);
    if (memo_.size() < kMaxLists) memo_.emplace_back(ids, names);
    return names;
  }

 private:
  static constexpr size_t kMaxLists = 16;
  const catalog::LabelDict& dict_;
  std::vector<std::pair<std::vector<uint32_t>, std::set<std::string>>> memo_;
};

// The live records of `count` committed node entries from `it` on that carry `label_id` (none:
// no record carries the label, but every payload is still read, so damage is reported).
// Committed keys are unique, so each entry is its node's only version.
std::vector<FlatNodeRecord> committed_flat_records(MemtableMap::const_iterator it, size_t count,
                                                   std::optional<uint32_t> label_id,
                                                   const catalog::LabelDict& dict) {
  std::vector<FlatNodeRecord> records;
  records.reserve(count);
  LabelNameMemo names(dict);
  core::PropertyList scratch;
  for (size_t i = 0; i < count; ++i, ++it) {
    const MemtableEntry& entry = it->second;
    if (entry.is_tombstone()) continue;
    core::FlatNodeWriteRecord record =
        core::FlatNodeWriteRecord::from_json(*entry.payload, scratch);
    if (!label_id ||
        std::find(record.labels.begin(), record.labels.end(), *label_id) == record.labels.end()) {
      continue;
    }
    records.push_back(FlatNodeRecord{it->first.as_node()->id, names.of(record.labels),
                                     std::move(record.properties), entry.lsn,
                                     record.schema_version});
  }
  return records;
}

}  // namespace

std::vector<FlatNodeRecord> LabelScanReader::scan_flat(const std::string& label) const {
  if (!node_tables().empty()) return scan_tables_flat(label);
  if (!state_.staged()) return scan_committed_flat(label);

  VersionMap<core::NodeId, FlatNodeRecord> versions;
  core::PropertyList scratch;
  // Without tables, an entry outside the label's walk is of a node not of the label.
  LabelMemtableEntries walk(state_, label);
  while (std::optional<MemtableItem> item = walk.next()) {
    const core::NodeId id = item->first->as_node()->id;
    const MemtableEntry& entry = *item->second;
    if (entry.is_tombstone()) {
      versions.offer(id, entry.lsn, std::nullopt);
      continue;
    }
    core::FlatNodeWriteRecord record =
        core::FlatNodeWriteRecord::from_json(*entry.payload, scratch);
    versions.offer(id, entry.lsn,
                   FlatNodeRecord{id, label_names_from_ids(record.labels, state_.label_dict()),
                                  std::move(record.properties), entry.lsn, record.schema_version});
  }
  std::vector<FlatNodeRecord> records;
  versions.for_each_live([&](const core::NodeId&, FlatNodeRecord& record) {
    if (record.labels.contains(label)) records.push_back(std::move(record));
  });
  return records;
}

std::optional<std::vector<LabelScanColumn>> LabelScanReader::scan_columns(
    const std::string& label) const {
  // Node tables keep their Arrow columns when each of their rows is its node's only version;
  // the direct decoding covers the committed memtable alone. Anything else goes through records.
  if (!node_tables().empty()) return tables_and_memtable_columns(label);
  if (state_.staged()) return std::nullopt;
  return direct_label_scan_columns(state_.memtable(), state_.label_dict().id_of(label),
                                   state_.label_dict());
}

std::optional<std::vector<LabelScanColumn>> LabelScanReader::tables_and_memtable_columns(
    const std::string& label) const {
  const catalog::Manifest& m = state_.manifest();
  std::vector<size_t> run;
  for (const size_t position : node_tables()) {
    if (m.ssts[position].row_count != 0) run.push_back(position);
  }
  for (const size_t position : run) {
    if (m.ssts[position].min_key > m.ssts[position].max_key) return std::nullopt;
  }
  sort_sst_indices_by_id_range(m, run);
  for (size_t i = 1; i < run.size(); ++i) {
    if (m.ssts[run[i - 1]].max_key >= m.ssts[run[i]].min_key) return std::nullopt;
  }
  // Whether the last table starting at or below `id` reaches it.
  const auto inside_a_table = [&](const core::NodeId& id) {
    const auto after = std::upper_bound(run.begin(), run.end(), id.bytes,
                                        [&](const catalog::SstKey& key, size_t position) {
                                          return key < m.ssts[position].min_key;
                                        });
    return after != run.begin() && id.bytes <= m.ssts[*std::prev(after)].max_key;
  };
  // An entry outside the label's walk inside a table's range may stand over a table row.
  LabelMemtableEntries walk(state_, label);
  for (const size_t position : run) {
    core::NodeId first;
    core::NodeId last;
    std::memcpy(first.bytes.data(), m.ssts[position].min_key.data(), first.bytes.size());
    std::memcpy(last.bytes.data(), m.ssts[position].max_key.data(), last.bytes.size());
    if (walk.committed_within(first, last)) return std::nullopt;
  }
  VersionMap<core::NodeId, NodeRecord> versions;
  while (std::optional<MemtableItem> item = walk.next()) {
    const core::NodeId id = item->first->as_node()->id;
    if (inside_a_table(id)) return std::nullopt;  // it may override a table row
    const MemtableEntry& entry = *item->second;
    if (entry.is_tombstone()) {
      versions.offer(id, entry.lsn, std::nullopt);
    } else {
      versions.offer(id, entry.lsn, state_.decode_memtable_node(id, entry));
    }
  }
  std::vector<NodeRecord> records;
  versions.for_each_live([&](const core::NodeId&, NodeRecord& record) {
    if (record.labels.contains(label)) records.push_back(std::move(record));
  });
  return table_label_scan_columns(state_, label, run, std::move(records));
}

// The committed memtable alone: parts of at least kScanPartRows entries are decoded on the CPU
// pool, and their results joined in key order.
std::vector<FlatNodeRecord> LabelScanReader::scan_committed_flat(const std::string& label) const {
  const MemtableRange range = memtable_node_range(state_.memtable());
  const size_t total = range.remaining();
  const std::optional<uint32_t> label_id = state_.label_dict().id_of(label);
  core::ThreadPool& pool = core::cpu_pool();
  const size_t parts = std::clamp<size_t>(total / kScanPartRows, 1, pool.worker_count());
  if (parts == 1) return committed_flat_records(range.it, total, label_id, state_.label_dict());

  const size_t first = range.it.index();
  std::vector<core::TaskFuture<std::vector<FlatNodeRecord>>> futures;
  futures.reserve(parts);
  for (size_t p = 0; p < parts; ++p) {
    const size_t begin = total * p / parts, end = total * (p + 1) / parts;
    futures.push_back(pool.submit([this, first, begin, end, label_id] {
      return committed_flat_records(state_.memtable().map().nth(first + begin), end - begin,
                                    label_id, state_.label_dict());
    }));
  }
  // Every part is awaited before a failure leaves, since the parts read this snapshot.
  std::vector<std::vector<FlatNodeRecord>> results = core::get_all(futures);
  // Each part moves into its own slice of the result, in parallel, and frees its vector.
  std::vector<size_t> offsets(parts + 1, 0);
  for (size_t p = 0; p < parts; ++p) offsets[p + 1] = offsets[p] + results[p].size();
  std::vector<FlatNodeRecord> records(offsets[parts]);
  auto move_part = [&](size_t p) {
    std::move(results[p].begin(), results[p].end(), records.begin() + offsets[p]);
    std::vector<FlatNodeRecord>().swap(results[p]);
  };
  std::vector<core::TaskFuture<void>> moves;
  moves.reserve(parts - 1);
  for (size_t p = 1; p < parts; ++p)
    moves.push_back(pool.submit([&move_part, p] { move_part(p); }));
  move_part(0);
  for (core::TaskFuture<void>& move : moves) move.get();  // moves do not throw
  return records;
}

}  // namespace zelkra::storage
