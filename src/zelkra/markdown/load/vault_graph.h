// What one vault load works with: the caller's options, the report's counters, the resolved
// graph of the vault, and the batch rule that commits every `commit_every` staged writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/markdown/parse/note_parser.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::markdown {

struct VaultLoadOptions {
  std::string label = "Note";
  std::string edge_type = "LINKS_TO";
  uint64_t commit_every = 1000;
  bool prune = false;
  bool placeholders = false;
};

// notes_loaded, placeholders_created and tags_loaded count the nodes staged; a node that
// already holds what the load would write is left as stored (vault_stored.h), a note so left
// counted in notes_unchanged. The pair counts (links_resolved, tag_links, subtag_edges) count
// what the vault holds, written or not.
struct VaultLoadReport {
  uint64_t notes_loaded = 0;
  uint64_t links_resolved = 0;
  uint64_t links_dangling = 0;
  uint64_t embeds_resolved = 0;
  uint64_t embeds_dangling = 0;
  uint64_t name_collisions = 0;
  uint64_t aliases_registered = 0;
  uint64_t notes_pruned = 0;
  uint64_t links_pruned = 0;
  uint64_t embeds_pruned = 0;
  uint64_t tags_loaded = 0;
  uint64_t tag_links = 0;
  uint64_t tags_pruned = 0;
  uint64_t tag_links_pruned = 0;
  uint64_t subtag_edges = 0;
  uint64_t subtag_edges_pruned = 0;
  uint64_t placeholders_created = 0;
  // Every commit the load made, the final one included when it wrote anything.
  uint64_t commit_batches = 0;
  // Notes left out with a warning (and folders or links left out, which may hold notes).
  uint64_t notes_skipped = 0;
  // Front-matter values of loaded notes kept as their source text (ParsedNote::text_kept).
  uint64_t values_as_text = 0;
  // Notes whose node already held exactly what the load would write, so it was not rewritten.
  uint64_t notes_unchanged = 0;

  // The counters by name in the order callers show them (placeholders_created right after
  // embeds_pruned).
  std::vector<std::pair<std::string_view, uint64_t>> named() const;
};

class VaultLoadError : public std::runtime_error {
 public:
  explicit VaultLoadError(const std::string& cause)
      : std::runtime_error("vault load failed: " + cause) {}
};

using IdPair = std::pair<core::NodeId, core::NodeId>;

struct IdHash {
  size_t operator()(const core::NodeId& id) const {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};
struct PairHash {
  size_t operator()(const IdPair& p) const { return IdHash{}(p.first) * 31 + IdHash{}(p.second); }
};

// The vault resolved against itself; ordered containers keep the write order a function of the
// vault alone.
struct VaultGraph {
  std::vector<core::NodeId> notes;                   // path order, repeats for collisions
  std::map<core::NodeId, std::string> placeholders;  // identifier -> target key
  std::map<core::NodeId, std::string> tags;          // identity -> tag text
  std::vector<IdPair> links, embeds, tagged;
  std::set<IdPair> subtags;
};

// Counts staged writes and commits a batch when `commit_every` (> 0) of them are pending.
// `withdraw` takes back what was staged since the last batch commit (or since the load began).
struct VaultBatches {
  VaultBatches(storage::WriterSession& s, uint64_t every, VaultLoadReport& r)
      : session(s), commit_every(every), report(r), mark(s.staged_mark()) {}

  void staged() {
    ++pending;
    if (commit_every == 0 || pending < commit_every) return;
    session.commit_batch();
    ++report.commit_batches;
    pending = 0;
    mark = session.staged_mark();
  }
  void withdraw() { session.withdraw_staged_since(mark); }

  storage::WriterSession& session;
  uint64_t commit_every;
  VaultLoadReport& report;
  uint64_t pending = 0;
  storage::WriterSession::StagedMark mark;
};

// The notes of one load in path order, each with its source (vault_memo.h). A note taken from
// the memo of an earlier load has no properties until `properties` parses the text kept for it.
struct VaultNotes {
  std::vector<std::shared_ptr<const ParsedNote>> parsed;
  std::vector<std::string> sources;
  std::vector<std::string> unparsed_texts;  // empty for a note parsed already

  const core::PropertyMap& properties(size_t i) {
    if (parsed[i]->properties.empty()) {
      parsed[i] =
          std::make_shared<const ParsedNote>(parse_note(parsed[i]->path, unparsed_texts[i]));
      std::string().swap(unparsed_texts[i]);
    }
    return parsed[i]->properties;
  }
};

struct VaultReloadMemo;

// Resolution, reconciliation and staging over `batches`, leaving out the nodes and edges the
// namespace holds already: as `in_place` records them when given (the caller found that graph
// still in place), else as read after the reconciliation. Then records in `left` the graph the
// load leaves, taking from `in_place` what it keeps.
VaultLoadReport& load_vault_graph(VaultNotes& notes, VaultBatches& batches,
                                  const VaultLoadOptions& options, VaultReloadMemo* in_place,
                                  VaultReloadMemo& left);

}  // namespace zelkra::markdown
