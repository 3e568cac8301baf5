#include "zelkra/storage/parquet_loader/parquet_import.h"

#include <arrow/array.h>
#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/errors/core_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/parquet_loader/parquet_columns.h"
#include "zelkra/storage/record/storable_record.h"
#include "zelkra/storage/writer/instrumented_commit.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::parquet_loader {

namespace {

using core::StorageError;

// The schema version of every record the import stages.
constexpr uint64_t kImportSchemaVersion = 1;
// Rows a worker converts at least; smaller batches are converted on the calling thread.
constexpr int64_t kRowsPerShare = 1024;

void check_arrow(const arrow::Status& status, std::string_view prefix) {
  if (!status.ok()) throw StorageError::invariant(fmt::format("{}{}", prefix, status.ToString()));
}

int64_t batch_rows_for(uint64_t commit_every) {
  return commit_every >= 1 && commit_every < static_cast<uint64_t>(kMaxImportBatchRows)
             ? static_cast<int64_t>(commit_every)
             : kMaxImportBatchRows;
}

// Whether the next record batch is read while the one before is staged: on unless
// ZELKRA_PARQUET_READ_AHEAD is exactly "0".
bool read_ahead_road() {
  const std::optional<std::string> value = core::process_env()("ZELKRA_PARQUET_READ_AHEAD");
  return !(value && *value == "0");
}

// The record batches of one file, in file order. The file reader outlives the batch reader,
// which reads through it. With read-ahead, handing out a batch starts the read of the next on a
// second thread, so the decoding of a batch overlaps the staging of the one before; a read's
// failure is thrown by the next() that would have returned its batch, as without read-ahead.
class BatchSource {
 public:
  BatchSource(const std::string& path, uint64_t commit_every) : read_ahead_(read_ahead_road()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      throw StorageError::invariant(
          fmt::format("open parquet file {}: {}", path, std::strerror(errno)));
    }
    auto file = arrow::io::ReadableFile::Open(fd);  // owns the descriptor once open
    if (!file.ok()) {
      ::close(fd);
      throw StorageError::invariant(
          fmt::format("open parquet file {}: {}", path, file.status().message()));
    }
    parquet::arrow::FileReaderBuilder builder;
    check_arrow(builder.Open(*file), "open parquet reader: ");
    parquet::ArrowReaderProperties properties;
    properties.set_batch_size(batch_rows_for(commit_every));
    properties.set_use_threads(true);  // columns decoded side by side
    check_arrow(builder.properties(properties)->Build(&reader_), "open parquet reader: ");
    auto batches = reader_->GetRecordBatchReader();
    check_arrow(batches.status(), "build parquet reader: ");
    batches_ = std::move(batches).ValueUnsafe();
  }

  // The row count the file's footer states (untrusted until the rows are read).
  int64_t stated_rows() const { return reader_->parquet_reader()->metadata()->num_rows(); }

  // The next batch, or null at the end of the file.
  std::shared_ptr<arrow::RecordBatch> next() {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (ahead_.valid()) {
      arrow::Result<std::shared_ptr<arrow::RecordBatch>> read = ahead_.get();
      check_arrow(read.status(), "read parquet batch: ");
      batch = std::move(read).ValueUnsafe();
    } else {
      check_arrow(batches_->ReadNext(&batch), "read parquet batch: ");
    }
    if (batch && read_ahead_) {
      ahead_ = std::async(std::launch::async,
                          [this]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
                            std::shared_ptr<arrow::RecordBatch> following;
                            ARROW_RETURN_NOT_OK(batches_->ReadNext(&following));
                            return following;
                          });
      core::profile::record("ParquetImport.read_ahead", 0);
    }
    return batch;
  }

 private:
  bool read_ahead_;
  std::unique_ptr<parquet::arrow::FileReader> reader_;
  std::unique_ptr<arrow::RecordBatchReader> batches_;
  // The read of the batch after the one last handed out; declared last, so that its
  // destructor waits for the read before the readers go.
  std::future<arrow::Result<std::shared_ptr<arrow::RecordBatch>>> ahead_;
};

// Converts rows [0, n) with `convert(row)`, side by side on the CPU pool when the batch is
// large. Returns the first row (in row order) whose conversion failed, with its failure.
struct RowFailure {
  int64_t row = 0;
  std::exception_ptr error;
};
template <class Convert>
std::optional<RowFailure> convert_rows(int64_t n, const Convert& convert) {
  core::ThreadPool& pool = core::cpu_pool();
  const int64_t shares = std::max<int64_t>(
      1, std::min<int64_t>(static_cast<int64_t>(pool.worker_count()), n / kRowsPerShare));
  const int64_t per_share = (n + shares - 1) / shares;
  std::vector<std::optional<RowFailure>> failures(static_cast<size_t>(shares));
  auto run = [&](size_t share) {
    const int64_t begin = std::min(n, static_cast<int64_t>(share) * per_share);
    const int64_t end = std::min(n, begin + per_share);
    for (int64_t row = begin; row < end; ++row) {
      try {
        convert(row);
      } catch (...) {
        failures[share] = RowFailure{row, std::current_exception()};
        return;
      }
    }
  };
  if (shares == 1) {
    run(0);
  } else {
    core::run_side_by_side(pool, static_cast<size_t>(shares), 0, run);
  }
  for (auto& failure : failures) {
    if (failure) return failure;
  }
  return std::nullopt;
}

core::NodeId key_cell(const arrow::FixedSizeBinaryArray& cells, int64_t row) {
  core::NodeId id;
  std::memcpy(id.bytes.data(), cells.GetValue(row), id.bytes.size());
  return id;
}

// Stages one batch of node rows; rows before a failing row are staged, then the failure thrown.
void stage_node_batch(WriterSession& session, std::string_view label,
                      const arrow::RecordBatch& batch, std::vector<NodeUpsertRow>& rows,
                      bool sorted_run) {
  const KeyColumn key = parquet_key_column(batch, "node_id");
  const int keys[] = {key.position};
  const std::vector<PropertyColumn> columns = parquet_property_columns(batch, keys);
  const int64_t n = batch.num_rows();
  rows.resize(static_cast<size_t>(n));
  const std::optional<RowFailure> failure = convert_rows(n, [&](int64_t row) {
    if (key.cells->IsNull(row)) {
      throw ParquetInputError(
          fmt::format("row {}: 'node_id' is null; null ids are not allowed", row));
    }
    NodeUpsertRow& out = rows[static_cast<size_t>(row)];
    out.id = key_cell(*key.cells, row);
    parquet_row_properties(columns, row, out.properties);
  });
  const size_t good = failure ? static_cast<size_t>(failure->row) : rows.size();
  if (sorted_run) {
    session.stage_node_run(label, std::span(rows).first(good), kImportSchemaVersion);
  } else {
    session.merge_nodes_in_place(label, std::span(rows).first(good), kImportSchemaVersion);
  }
  if (failure) std::rethrow_exception(failure->error);
}

// Whether rows take the sorted-run road (WriterSession::stage_edge_run, stage_node_run): on
// unless ZELKRA_PARQUET_SORTED_RUN is exactly "0", which keeps the row-by-row road of
// merge_edges and merge_nodes_in_place.
bool sorted_run_road() {
  const std::optional<std::string> value = core::process_env()("ZELKRA_PARQUET_SORTED_RUN");
  return !(value && *value == "0");
}

void stage_edge_batch(WriterSession& session, std::string_view edge_type,
                      const arrow::RecordBatch& batch, bool sorted_run) {
  const KeyColumn src = parquet_key_column(batch, "src");
  const KeyColumn dst = parquet_key_column(batch, "dst");
  const int keys[] = {src.position, dst.position};
  const std::vector<PropertyColumn> columns = parquet_property_columns(batch, keys);
  const int64_t n = batch.num_rows();
  std::vector<EdgeUpsertRow> rows(static_cast<size_t>(n));
  const std::optional<RowFailure> failure = convert_rows(n, [&](int64_t row) {
    if (src.cells->IsNull(row) || dst.cells->IsNull(row)) {
      throw ParquetInputError(
          fmt::format("row {}: edge 'src'/'dst' endpoints must be non-null", row));
    }
    EdgeUpsertRow& out = rows[static_cast<size_t>(row)];
    out.src = key_cell(*src.cells, row);
    out.dst = key_cell(*dst.cells, row);
    parquet_row_properties(columns, row, out.properties);
  });
  if (failure) rows.resize(static_cast<size_t>(failure->row));
  if (sorted_run) {
    session.stage_edge_run(edge_type, rows, kImportSchemaVersion);
  } else {
    session.merge_edges(edge_type, std::move(rows), kImportSchemaVersion);
  }
  if (failure) std::rethrow_exception(failure->error);
}

// Called inside a handler of `e`: the reader's errors and the storable-value refusals get the
// count of the file's durable rows; anything else is rethrown as it is.
std::string durable_rows_note(uint64_t durable) {
  return fmt::format(
      " ({} rows of the file are durable; the rows staged since the last commit were withdrawn)",
      durable);
}

[[noreturn]] void rethrow_with_durable_rows(const StorageError& e, uint64_t durable) {
  const std::string note = durable_rows_note(durable);
  if (e.kind() == StorageError::Kind::Invariant) throw StorageError::invariant(e.message() + note);
  if (e.kind() == StorageError::Kind::Core) {
    if (const auto* cause = e.cause_as<core::CoreError>()) {
      throw StorageError::core(core::CoreError(cause->kind(), cause->message() + note));
    }
  }
  throw;
}

// The most rows, and WAL bytes, of a file the staging buffers are sized for ahead (the footer's
// count is untrusted; past these the buffers grow as they fill).
constexpr uint64_t kMostRowsSizedAhead = uint64_t{1} << 23;
constexpr uint64_t kMostBytesSizedAhead = uint64_t{1} << 30;

// After the first batch of a commit window: sizes the session's staging buffers for the rest
// of the window, at the first batch's writes and WAL bytes per row.
void size_staging_ahead(WriterSession& session, const WriterSession::StagedFootprint& before,
                        uint64_t batch_rows, uint64_t rows_left) {
  const WriterSession::StagedFootprint after = session.staged_footprint();
  if (batch_rows == 0 || after.ops < before.ops || after.wal_bytes < before.wal_bytes) return;
  const uint64_t ops_per_row = (after.ops - before.ops + batch_rows - 1) / batch_rows;
  const uint64_t bytes_per_row = (after.wal_bytes - before.wal_bytes + batch_rows - 1) / batch_rows;
  const uint64_t rows = std::min({rows_left, kMostRowsSizedAhead,
                                  kMostBytesSizedAhead / std::max<uint64_t>(1, bytes_per_row)});
  session.reserve_staging(static_cast<size_t>(rows * ops_per_row),
                          static_cast<size_t>(rows * bytes_per_row));
}

// Reads the file batch by batch, staging each with `stage_batch(batch)` and committing at the
// caller's row boundaries.
template <class StageBatch>
uint64_t run_import(WriterSession& session, const std::string& path, uint64_t commit_every,
                    const StageBatch& stage_batch) {
  uint64_t staged = 0;
  uint64_t durable = 0;
  uint64_t since_commit = 0;
  WriterSession::StagedMark mark = session.staged_mark();
  try {
    BatchSource source(path, commit_every);
    const auto stated_rows = static_cast<uint64_t>(std::max<int64_t>(0, source.stated_rows()));
    while (std::shared_ptr<arrow::RecordBatch> batch = source.next()) {
      const WriterSession::StagedFootprint before = session.staged_footprint();
      stage_batch(*batch);
      const auto rows = static_cast<uint64_t>(batch->num_rows());
      staged += rows;
      since_commit += rows;
      if (since_commit == rows && staged < stated_rows) {
        const uint64_t in_window = commit_every > since_commit ? commit_every - since_commit : 0;
        const uint64_t window_left =
            commit_every == 0 ? stated_rows - staged : std::min(stated_rows - staged, in_window);
        size_staging_ahead(session, before, rows, window_left);
      }
      // Unsigned: commit_every 0 never commits.
      if (commit_every - 1 < since_commit) {
        instrumented_commit_batch(session);
        since_commit = 0;
        durable = staged;
        mark = session.staged_mark();
      }
    }
    session.fold_staged_run();
    return staged;
  } catch (const StorageError& e) {
    session.withdraw_staged_since(mark);
    rethrow_with_durable_rows(e, durable);
  } catch (const ParquetInputError& e) {
    session.withdraw_staged_since(mark);
    throw ParquetInputError(e.text() + durable_rows_note(durable));
  } catch (...) {
    session.withdraw_staged_since(mark);
    throw;
  }
}

}  // namespace

uint64_t load_parquet_nodes(WriterSession& session, std::string_view label, const std::string& path,
                            uint64_t commit_every) {
  check_storable_name("label", label);  // before the file, so that an empty file is refused too
  std::vector<NodeUpsertRow> rows;      // reused from batch to batch
  const bool sorted_run = sorted_run_road();
  return run_import(session, path, commit_every, [&](const arrow::RecordBatch& batch) {
    stage_node_batch(session, label, batch, rows, sorted_run);
  });
}

uint64_t load_parquet_edges(WriterSession& session, std::string_view edge_type,
                            const std::string& path, uint64_t commit_every) {
  check_storable_name("edge type", edge_type);
  const bool sorted_run = sorted_run_road();
  return run_import(session, path, commit_every, [&](const arrow::RecordBatch& batch) {
    stage_edge_batch(session, edge_type, batch, sorted_run);
  });
}

}  // namespace zelkra::storage::parquet_loader
