// The Parquet bulk import: a local Parquet file read record batch by record batch, each row
// staged through the writer session as one node upsert under `label` (key column "node_id") or
// one edge upsert of `edge_type` (key columns "src" and "dst"), every other column a property
// (parquet_columns.h). Rows are staged per batch through the session's batch calls, so every
// check of a write runs inside the writer. The import commits whenever `commit_every` > 0 rows
// were staged since its last commit, after the batch that reaches it, and leaves the rows after
// the last such boundary pending for the caller's next commit.
//
// Batches hold `commit_every` rows when 1 <= commit_every <= 8191, else 8192.
//
// Edge and node rows are staged as one run of the session (WriterSession::stage_edge_run,
// stage_node_run), sorted once at the next commit or at the end of the file, rather than
// entering the staged tree one by one; ZELKRA_PARQUET_SORTED_RUN=0 keeps the row-by-row road
// (merge_edges, merge_nodes_in_place). Both stage the same WAL records, so what is durable and
// when does not depend on the road.
//
// The caller holds the writer mutex for the whole import. A failure withdraws what the import
// staged since its last commit (what the caller had staged before stays), so no later commit
// makes part of a failed file durable; the file's mistakes (ParquetInputError), the reader's
// errors (StorageError::Invariant) and the storable-value refusals then say how many rows of
// the file are durable. Other errors (a failed commit, a unique-constraint refusal) pass
// unchanged.
//
// Edge endpoints are not looked up: an edge whose nodes were never loaded is staged all the
// same, so load the node files first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelkra::storage {
class WriterSession;
}  // namespace zelkra::storage

namespace zelkra::storage::parquet_loader {

inline constexpr int64_t kMaxImportBatchRows = 8192;

// The number of rows read and staged.
uint64_t load_parquet_nodes(WriterSession& session, std::string_view label, const std::string& path,
                            uint64_t commit_every);
uint64_t load_parquet_edges(WriterSession& session, std::string_view edge_type,
                            const std::string& path, uint64_t commit_every);

}  // namespace zelkra::storage::parquet_loader
