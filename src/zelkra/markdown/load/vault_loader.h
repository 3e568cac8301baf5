// A vault of Markdown notes loaded into the namespace through the writer session: one node per
// note (its identifier derived from the note key), an edge per link and embed, one node per tag
// with edges from the notes that carry it and from nested tags to their parents, optional
// placeholder nodes for targets no note answers, and with `prune` the tombstones that make the
// loader's labels and edge types mirror the vault (vault_reconcile.h). A node or edge that the
// namespace already holds exactly as the load would write it is not written again
// (vault_stored.h): a reload of an unchanged vault stages and commits nothing.
//
// The caller holds the writer mutex. The whole vault is walked and parsed before the first
// write; writes commit every `commit_every` staged writes and once more at the end (counted in
// `commit_batches` when it wrote anything). A failure
// withdraws what the load staged since its last batch commit and throws VaultLoadError
// ("vault load failed: ..."); a failure of the final commit passes as the storage error.
#pragma once

#include <string>
#include <vector>

#include "zelkra/markdown/load/vault_graph.h"
#include "zelkra/markdown/parse/note_parser.h"

namespace zelkra::markdown {

struct VaultLoadResult {
  VaultLoadReport report;
  // Notes and links left out without failing the load, each "{path}: {why}"; a note whose
  // front matter breaks a safety limit is one of them.
  std::vector<std::string> skipped;
  // Notes with front-matter values kept as their source text, each "{path}: {keys}".
  std::vector<std::string> kept_as_text;
};

VaultLoadResult run_vault_load(storage::WriterSession& session, const std::string& path,
                               const VaultLoadOptions& options);

// Resolution, reconciliation and staging of parsed notes (path order); leaves the last partial
// batch staged.
VaultLoadReport load_vault_graph(const std::vector<ParsedNote>& notes,
                                 storage::WriterSession& session, const VaultLoadOptions& options);

}  // namespace zelkra::markdown
