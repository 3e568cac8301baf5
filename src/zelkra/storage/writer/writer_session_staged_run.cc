// WriterSession's bulk roads: stage_edge_run, stage_node_run and fold_staged_run.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/runtime/prefault.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/record/storable_record.h"
#include "zelkra/storage/writer/constraints/unique_constraint_check.h"
#include "zelkra/storage/writer/node_payload_encoding.h"
#include "zelkra/storage/writer/sorted_run/sorted_run_merge.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {

namespace {

// Rows a worker encodes at least; smaller calls are encoded on the calling thread.
constexpr size_t kEdgeRowsPerShare = 1024;

// Whether a write under `label` meets a unique check: a unique property of the label or a
// constraint naming it.
bool label_has_unique_checks(const catalog::Schema& schema, std::string_view label) {
  const auto def = schema.labels.find(std::string(label));
  if (def != schema.labels.end()) {
    for (const catalog::PropertyDef& property : def->second.properties) {
      if (property.unique) return true;
    }
  }
  return std::any_of(schema.constraints.begin(), schema.constraints.end(),
                     [&](const catalog::Constraint& c) { return c.label == label; });
}

// The storable JSON of each row's record, made side by side. Encoding stops at the first row
// (in row order) that cannot be stored; its index and error are returned, and the rows from it
// on are left unencoded.
struct EncodedEdges {
  std::vector<std::string> json;
  size_t good = 0;
  std::exception_ptr error;
};

EncodedEdges encode_edge_records(std::vector<EdgeUpsertRow>& rows, uint64_t schema_version) {
  EncodedEdges out;
  out.json.resize(rows.size());
  core::ThreadPool& pool = core::cpu_pool();
  const size_t shares =
      std::max<size_t>(1, std::min(pool.worker_count(), rows.size() / kEdgeRowsPerShare));
  const size_t per_share = (rows.size() + shares - 1) / shares;
  std::vector<std::optional<std::pair<size_t, std::exception_ptr>>> failures(shares);
  auto run = [&](size_t share) {
    const size_t begin = std::min(rows.size(), share * per_share);
    const size_t end = std::min(rows.size(), begin + per_share);
    for (size_t i = begin; i < end; ++i) {
      try {
        out.json[i] = storable_edge_json({std::move(rows[i].properties), schema_version});
      } catch (...) {
        failures[share].emplace(i, std::current_exception());
        return;
      }
    }
  };
  if (shares == 1) {
    run(0);
  } else {
    core::run_side_by_side(pool, shares, 0, run);
  }
  out.good = rows.size();
  for (auto& failure : failures) {
    if (failure) {
      out.good = failure->first;
      out.error = failure->second;
      break;
    }
  }
  return out;
}

// Faults in the room `v` has reserved past its elements.
template <class T>
void prefault_spare(std::vector<T>& v) {
  T* const end = v.data() + v.size();
  core::prefault_for_writing(core::cpu_pool(), static_cast<void*>(end),
                             (v.capacity() - v.size()) * sizeof(T));
}

}  // namespace

uint64_t WriterSession::stage_edge_run(std::string_view edge_type, std::vector<EdgeUpsertRow>& rows,
                                       uint64_t schema_version) {
  if (rows.empty()) return 0;
  // The first row takes its LSN before the name check, as merge_edges does.
  const uint64_t first_lsn = take_lsn();
  check_storable_name("edge type", edge_type);
  const EdgeTypeName name = EdgeTypeName::intern(edge_type);
  EncodedEdges encoded = encode_edge_records(rows, schema_version);
  // The pool and the LSNs are taken in row order; the rows before a refused one are staged,
  // and the refused row has taken its LSN, before its error is thrown.
  const size_t good = encoded.good;
  std::vector<MemKey> keys;
  std::vector<SharedBytes> payloads;
  std::vector<uint64_t> lsns;
  keys.reserve(good);
  payloads.reserve(good);
  lsns.reserve(good);
  for (size_t i = 0; i < good; ++i) {
    lsns.push_back(i == 0 ? first_lsn : take_lsn());
    payloads.push_back(payload_pool_.get(encoded.json[i]));
    std::string().swap(encoded.json[i]);
    keys.emplace_back(MemKey::Edge{name, rows[i].src, rows[i].dst});
  }
  encode_run_ops(keys, payloads, lsns);
  if (good < rows.size()) {
    if (good > 0) take_lsn();
    std::rethrow_exception(encoded.error);
  }
  return rows.size();
}

uint64_t WriterSession::stage_node_run(std::string_view label, std::span<NodeUpsertRow> rows,
                                       uint64_t schema_version) {
  if (label_has_unique_checks(manifest_.manifest.schema, label)) {
    fold_staged_run();
    return merge_nodes_in_place(label, rows, schema_version);
  }
  // As merge_nodes_in_place, whose unique checks find nothing to check for this label.
  std::vector<EncodedNodePayload> encoded = encode_rows(label, rows, schema_version);
  core::NodeWriteRecord record;
  record.schema_version = schema_version;
  for (size_t i = 0; i < rows.size(); ++i) {
    NodeUpsertRow& row = rows[i];
    record.properties.swap(row.properties);
    stage_node_upsert(label, row.id, record, i < encoded.size() ? &encoded[i] : nullptr,
                      /*into_run=*/true);
    record.properties.swap(row.properties);
  }
  return rows.size();
}

void WriterSession::reserve_staging(size_t ops, size_t wal_bytes) {
  batch_.pending.reserve(wal_bytes);
  batch_.staged_ops.reserve(batch_.staged_ops.size() + ops);
  // The run holds the bulk roads' entries only; a row-by-row load leaves it empty.
  if (!staged_run_.empty()) staged_run_.reserve(staged_run_.size() + ops);
  // This thread fills the reserved room record by record: its pages are faulted in ahead, in
  // parts side by side on the CPU pool, instead of one fault per page as the records arrive.
  const std::span<char> wal_room = batch_.pending.spare_capacity();
  core::prefault_for_writing(core::cpu_pool(), wal_room.data(), wal_room.size());
  prefault_spare(batch_.staged_ops);
  prefault_spare(staged_run_);
}

void WriterSession::fold_staged_run() {
  if (staged_run_.empty()) return;
  std::vector<RunEntry> run = std::move(staged_run_);
  staged_run_ = {};
  sort_run_keep_last(run);
  if (staged_.empty() || run.size() >= staged_.entry_count() / kMergeRebuildRatio) {
    staged_ = merge_sorted_entries(staged_, run.begin(), run.end());
  } else {
    MemtableMap::Batch overlay(staged_);
    for (RunEntry& entry : run) overlay.insert(entry.first, std::move(entry.second));
    overlay.finish();
  }
}

}  // namespace zelkra::storage
