// WriterSession's bulk road for edges: stage_edge_run and fold_edge_run.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/record/storable_record.h"
#include "zelkra/storage/writer/sorted_run/sorted_run_merge.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {

namespace {

// Rows a worker encodes at least; smaller calls are encoded on the calling thread.
constexpr size_t kEdgeRowsPerShare = 1024;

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

}  // namespace

uint64_t WriterSession::stage_edge_run(std::string_view edge_type, std::vector<EdgeUpsertRow>& rows,
                                       uint64_t schema_version) {
  if (rows.empty()) return 0;
  // The first row takes its LSN before the name check, as merge_edges does.
  const uint64_t first_lsn = take_lsn();
  check_storable_name("edge type", edge_type);
  const EdgeTypeName name = EdgeTypeName::intern(edge_type);
  EncodedEdges encoded = encode_edge_records(rows, schema_version);
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint64_t lsn = i == 0 ? first_lsn : take_lsn();
    if (i == encoded.good) std::rethrow_exception(encoded.error);
    SharedBytes json = payload_pool_.get(encoded.json[i]);
    std::string().swap(encoded.json[i]);
    encode_run_op(MemKey(MemKey::Edge{name, rows[i].src, rows[i].dst}), std::move(json), lsn);
  }
  return rows.size();
}

void WriterSession::fold_edge_run() {
  if (edge_run_.empty()) return;
  std::vector<RunEntry> run = std::move(edge_run_);
  edge_run_ = {};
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
