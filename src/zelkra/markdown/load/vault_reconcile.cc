/*
 * Finds what the namespace has committed beyond the graph a load is about to write, and stages its
 * removal. The graph's ids and pairs become hash sets, the scans all finish, and only then is a
 * stored element missing from its set tombstoned. Each tombstone raises a counter in the report
 * that `batches` shares with the rest of the load, then calls `staged()`, so a large prune can be
 * committed in several batches.
 */
#include "zelkra/markdown/load/vault_reconcile.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "zelkra/storage/read/snapshot.h"

namespace zelkra::markdown {

namespace {

using core::NodeId;

using IdSet = std::unordered_set<NodeId, IdHash>;
using PairSet = std::unordered_set<IdPair, PairHash>;

// Runs one read and rethrows a std::exception as VaultLoadError with the cause appended: a failed
// tag scan gives "scan Tag nodes: " and the cause.
template <class Read>
auto scan(const std::string& what, const char* kind, Read&& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    throw VaultLoadError("scan " + what + kind + e.what());
  }
}

}  // namespace

void reconcile_vault(const VaultGraph& graph, VaultBatches& batches,
                     const VaultLoadOptions& options) {
  // Only notes count here; placeholders or tags alone do not lift the refusal. Throwing before the
  // first scan leaves nothing staged by the prune.
  if (graph.notes.empty()) {
    throw VaultLoadError(
        "prune refused: the vault holds no notes, so it would remove every node of the label, "
        "every Tag and every loader edge");
  }
  IdSet nodes(graph.notes.begin(), graph.notes.end());
  // Placeholders join the notes' set because the label scan is checked against this one set;
  // without them, placeholders stored under that label would be pruned.
  for (const auto& [id, key] : graph.placeholders) nodes.insert(id);
  IdSet tags;
  for (const auto& [id, text] : graph.tags) tags.insert(id);
  const PairSet links(graph.links.begin(), graph.links.end());
  const PairSet embeds(graph.embeds.begin(), graph.embeds.end());
  const PairSet tagged(graph.tagged.begin(), graph.tagged.end());
  const PairSet subtags(graph.subtags.begin(), graph.subtags.end());

  storage::WriterSession& session = batches.session;
  const std::unique_ptr<storage::Snapshot> snapshot = session.snapshot();
  const std::vector<std::string> key_only{"key"};
  const auto label_nodes = scan(
      options.label, " nodes: ", [&] { return snapshot->labels().scan(options.label, key_only); });
  const auto link_edges = scan(
      options.edge_type, " edges: ", [&] { return snapshot->edges().scan(options.edge_type); });
  const auto embed_edges =
      scan("EMBEDS", " edges: ", [&] { return snapshot->edges().scan("EMBEDS"); });
  const auto tag_nodes = scan("Tag", " nodes: ", [&] {
    return snapshot->labels().scan(std::optional<std::string>("Tag"));
  });
  const auto tagged_edges =
      scan("TAGGED", " edges: ", [&] { return snapshot->edges().scan("TAGGED"); });
  const auto subtag_edges =
      scan("SUBTAG_OF", " edges: ", [&] { return snapshot->edges().scan("SUBTAG_OF"); });

  VaultLoadReport& report = batches.report;
  for (const auto& n : label_nodes) {
    if (nodes.contains(n.id)) continue;
    session.tombstone_node(n.id);
    ++report.notes_pruned;
    batches.staged();
  }
  // Pairs are directed: with A to B in `keep`, a stored B to A is still tombstoned and adds one to
  // `counter`.
  auto prune_edges = [&](const auto& edges, const PairSet& keep, std::string_view type,
                         uint64_t& counter) {
    for (const auto& e : edges) {
      if (keep.contains({e.src, e.dst})) continue;
      session.tombstone_edge(type, e.src, e.dst);
      ++counter;
      batches.staged();
    }
  };
  prune_edges(link_edges, links, options.edge_type, report.links_pruned);
  prune_edges(embed_edges, embeds, "EMBEDS", report.embeds_pruned);
  for (const auto& n : tag_nodes) {
    if (tags.contains(n.id)) continue;
    session.tombstone_node(n.id);
    ++report.tags_pruned;
    batches.staged();
  }
  prune_edges(tagged_edges, tagged, "TAGGED", report.tag_links_pruned);
  prune_edges(subtag_edges, subtags, "SUBTAG_OF", report.subtag_edges_pruned);
}

}  // namespace zelkra::markdown
