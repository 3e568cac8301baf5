// What a successful vault load leaves for the next load through the same writer session, kept
// in this process only (nothing of it is stored in the namespace):
//
// - each loaded note's source digest with what parsing it gave but its properties, so that a
//   note whose text is unchanged is not parsed again unless its node must be written;
// - the graph the load left, as the source of every node it wrote or found in place (a note's
//   path and text digest, which decide all of its properties since they include "path" and
//   "content_hash"; a placeholder's key; a tag's text) and the pairs of every edge, with the
//   session's manifest version after the load.
//
// While the manifest version is unchanged and nothing is staged, nothing has written to the
// namespace since, so it still holds exactly that graph and the next load compares against it
// without reading the namespace. Any commit, flush, compaction or schema change publishes a new
// version, and the next load reads the stored graph instead (vault_stored.h). When the notes
// (paths and digests) and the options are also those of the memo's load, resolution would
// give that same graph, so the load takes the memo's resolution counters and writes nothing.
//
// Memos are kept per session, for the few sessions that loaded last; the memo of a session
// that is gone is dropped at the next load of any session. A memo's size grows with the vault
// (the notes' references and the pairs of every edge, not their texts or properties).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelkra/core/hash/blake3.h"
#include "zelkra/markdown/load/vault_graph.h"
#include "zelkra/markdown/parse/note_parser.h"

namespace zelkra::markdown {

struct VaultMemoNote {
  core::Blake3Digest digest;                 // of the note's text
  std::shared_ptr<const ParsedNote> parsed;  // without properties
};

struct VaultReloadMemo {
  std::unordered_map<std::string, VaultMemoNote> notes;  // by vault-relative path
  // The options of the load that left the graph; with `pruned` the loader's kinds held that
  // graph alone after it.
  std::string label;
  std::string edge_type;
  bool placeholders = false;
  bool pruned = false;
  // That load's report, whose resolution counters the same notes would give again.
  VaultLoadReport report;
  uint64_t manifest_version = 0;
  std::unordered_map<core::NodeId, std::string, IdHash> node_sources;
  std::map<std::string, std::vector<IdPair>> edges;  // by type, pairs ascending
};

// The source key of a note: its path, a NUL, and its text's digest.
std::string note_source(std::string_view path, const core::Blake3Digest& digest);
std::string placeholder_source(std::string_view key);
std::string tag_source(std::string_view text);

// Takes the memo the session's last successful load kept (null when none): the session has no
// memo until keep_vault_memo gives it one.
std::unique_ptr<VaultReloadMemo> take_vault_memo(const storage::WriterSession& session);
// Keeps `memo` for the session's next load.
void keep_vault_memo(const storage::WriterSession& session, std::unique_ptr<VaultReloadMemo> memo);

}  // namespace zelkra::markdown
