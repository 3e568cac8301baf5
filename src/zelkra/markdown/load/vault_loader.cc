#include "zelkra/markdown/load/vault_loader.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zelkra/core/hash/blake3.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/markdown/load/vault_graph.h"
#include "zelkra/markdown/load/vault_memo.h"
#include "zelkra/markdown/load/vault_reconcile.h"
#include "zelkra/markdown/load/vault_stored.h"
#include "zelkra/markdown/load/vault_walk.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::markdown {

namespace {

using core::NodeId;
using core::Value;

core::NodeId tag_identity(std::string_view text) {
  std::string bytes("\0tag\0", 5);
  bytes += text;
  return digest_id(bytes);
}

void stage_node(VaultBatches& batches, std::string_view label, NodeId id,
                core::PropertyMap properties) {
  core::NodeWriteRecord record;
  record.properties = std::move(properties);
  record.schema_version = 1;
  batches.session.upsert_node(label, id, record);
  batches.staged();
}

// Stages the pairs the namespace does not already hold as bare edges of `type`.
void stage_edges(VaultBatches& batches, const VaultStoredGraph& stored, const std::string& type,
                 const std::vector<IdPair>& pairs) {
  const core::EdgeWriteRecord record;
  const VaultStoredGraph::BareEdges held = stored.bare_edges(type);
  for (const IdPair& pair : pairs) {
    if (held.holds(pair)) continue;
    batches.session.upsert_edge(type, pair.first, pair.second, record);
    batches.staged();
  }
}

std::shared_ptr<const ParsedNote> without_properties(const ParsedNote& note) {
  auto refs = std::make_shared<ParsedNote>();
  refs->key = note.key;
  refs->name = note.name;
  refs->path = note.path;
  refs->links = note.links;
  refs->embeds = note.embeds;
  refs->tags = note.tags;
  refs->aliases = note.aliases;
  refs->node_id = note.node_id;
  refs->text_kept = note.text_kept;
  return refs;
}

// The graph a successful load leaves: every node and edge it wrote or found in place, and
// without a prune what `in_place` recorded besides.
void record_graph(VaultNotes& vault, const VaultGraph& g, const VaultLoadOptions& options,
                  VaultReloadMemo* in_place, VaultReloadMemo& memo) {
  if (in_place && !options.prune) {
    memo.node_sources = std::move(in_place->node_sources);
    memo.edges = std::move(in_place->edges);
  }
  for (size_t i = 0; i < vault.parsed.size(); ++i) {
    memo.node_sources.insert_or_assign(vault.parsed[i]->node_id, std::move(vault.sources[i]));
  }
  for (const auto& [id, key] : g.placeholders) memo.node_sources[id] = placeholder_source(key);
  for (const auto& [id, text] : g.tags) memo.node_sources[id] = tag_source(text);
  auto add = [&](const std::string& type, std::vector<IdPair> pairs) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::vector<IdPair>& kept = memo.edges[type];
    std::vector<IdPair> both;
    both.reserve(kept.size() + pairs.size());
    std::set_union(kept.begin(), kept.end(), pairs.begin(), pairs.end(), std::back_inserter(both));
    kept = std::move(both);
  };
  add(options.edge_type, g.links);
  add("EMBEDS", g.embeds);
  add("TAGGED", g.tagged);
  add("SUBTAG_OF", {g.subtags.begin(), g.subtags.end()});
}

}  // namespace

std::vector<std::pair<std::string_view, uint64_t>> VaultLoadReport::named() const {
  return {{"notes_loaded", notes_loaded},
          {"links_resolved", links_resolved},
          {"links_dangling", links_dangling},
          {"embeds_resolved", embeds_resolved},
          {"embeds_dangling", embeds_dangling},
          {"name_collisions", name_collisions},
          {"aliases_registered", aliases_registered},
          {"notes_pruned", notes_pruned},
          {"links_pruned", links_pruned},
          {"embeds_pruned", embeds_pruned},
          {"placeholders_created", placeholders_created},
          {"tags_loaded", tags_loaded},
          {"tag_links", tag_links},
          {"tags_pruned", tags_pruned},
          {"tag_links_pruned", tag_links_pruned},
          {"subtag_edges", subtag_edges},
          {"subtag_edges_pruned", subtag_edges_pruned},
          {"commit_batches", commit_batches},
          {"notes_skipped", notes_skipped},
          {"values_as_text", values_as_text},
          {"notes_unchanged", notes_unchanged}};
}

VaultLoadReport load_vault_graph(const std::vector<ParsedNote>& notes,
                                 storage::WriterSession& session, const VaultLoadOptions& options) {
  VaultLoadReport report;
  VaultBatches batches{session, options.commit_every, report};
  // Compared with the stored graph by properties, so the sources are not read.
  VaultNotes vault{
      {}, std::vector<std::string>(notes.size()), std::vector<std::string>(notes.size())};
  for (const ParsedNote& n : notes) vault.parsed.push_back(std::make_shared<const ParsedNote>(n));
  VaultReloadMemo left;
  return load_vault_graph(vault, batches, options, nullptr, left);
}

VaultLoadReport& load_vault_graph(VaultNotes& vault, VaultBatches& batches,
                                  const VaultLoadOptions& options, VaultReloadMemo* in_place,
                                  VaultReloadMemo& left) {
  const std::vector<std::shared_ptr<const ParsedNote>>& notes = vault.parsed;
  VaultLoadReport& report = batches.report;
  VaultGraph g;
  // Keys (with their identifiers, the digests the parse computed), then aliases (the first
  // note in path order keeps an alias).
  std::unordered_map<std::string_view, NodeId> keys;
  for (const auto& n : notes) {
    if (!keys.emplace(n->key, n->node_id).second) ++report.name_collisions;
  }
  std::unordered_map<std::string_view, NodeId> aliases;
  for (const auto& n : notes) {
    for (const std::string& a : n->aliases) {
      if (keys.contains(a) || aliases.contains(a)) continue;
      aliases.emplace(a, n->node_id);
      ++report.aliases_registered;
    }
  }
  auto resolve = [&](const ParsedNote& n, const std::string& target, std::vector<IdPair>& pairs,
                     uint64_t& dangling) {
    if (const auto it = keys.find(target); it != keys.end()) {
      pairs.emplace_back(n.node_id, it->second);
    } else if (const auto it = aliases.find(target); it != aliases.end()) {
      pairs.emplace_back(n.node_id, it->second);
    } else {
      ++dangling;
      if (options.placeholders) {
        const NodeId id = digest_id(target);
        g.placeholders.try_emplace(id, target);
        pairs.emplace_back(n.node_id, id);
      }
    }
  };
  for (const auto& n : notes) {
    for (const std::string& t : n->links) resolve(*n, t, g.links, report.links_dangling);
    for (const std::string& t : n->embeds) resolve(*n, t, g.embeds, report.embeds_dangling);
  }
  // Tag identities, each computed once per load.
  std::unordered_map<std::string_view, NodeId> tag_ids;
  auto tag_id = [&](std::string_view text) {
    const auto [it, added] = tag_ids.emplace(text, NodeId{});
    if (added) it->second = tag_identity(text);
    return it->second;
  };
  for (const auto& n : notes) {
    for (const std::string& tag : n->tags) {
      const NodeId id = tag_id(tag);
      g.tags.try_emplace(id, tag);
      g.tagged.emplace_back(n->node_id, id);
      std::string_view current = tag;
      for (size_t slash = current.rfind('/'); slash != std::string_view::npos && slash != 0;
           slash = current.rfind('/')) {
        const std::string_view parent = current.substr(0, slash);
        const NodeId parent_id = tag_id(parent);
        g.tags.try_emplace(parent_id, parent);
        g.subtags.insert({tag_id(current), parent_id});
        current = parent;
      }
    }
  }
  for (const auto& n : notes) g.notes.push_back(n->node_id);
  if (options.prune) reconcile_vault(g, batches, options);

  // Read after the prune's tombstones, so that what the writes leave out is what a commit now
  // would leave in place.
  const VaultStoredGraph stored =
      in_place ? VaultStoredGraph(*in_place) : VaultStoredGraph(batches.session, options);
  // Notes sharing a key end as the last of them in path order: all are written, or none when
  // the node already holds that last one.
  std::unordered_map<NodeId, size_t, IdHash> last_of_key;
  for (size_t i = 0; i < notes.size(); ++i) last_of_key[notes[i]->node_id] = i;
  static const core::PropertyMap kUnread;
  for (size_t i = 0; i < notes.size(); ++i) {
    const NodeId id = notes[i]->node_id;
    const size_t last = last_of_key[id];
    const core::PropertyMap& last_properties =
        stored.compares_properties() ? vault.properties(last) : kUnread;
    if (stored.holds_node(id, options.label, last_properties, vault.sources[last])) {
      ++report.notes_unchanged;
      continue;
    }
    stage_node(batches, options.label, id, vault.properties(i));
    ++report.notes_loaded;
  }
  for (const auto& [id, key] : g.placeholders) {
    core::PropertyMap props{{"key", Value::str(key)},
                            {"title", Value::str(key)},
                            {"placeholder", Value::boolean(true)}};
    if (stored.holds_node(id, options.label, props, placeholder_source(key))) continue;
    stage_node(batches, options.label, id, std::move(props));
    ++report.placeholders_created;
  }
  stage_edges(batches, stored, options.edge_type, g.links);
  report.links_resolved =
      g.links.size() - (options.placeholders ? report.links_dangling : uint64_t{0});
  stage_edges(batches, stored, "EMBEDS", g.embeds);
  report.embeds_resolved =
      g.embeds.size() - (options.placeholders ? report.embeds_dangling : uint64_t{0});
  for (const auto& [id, text] : g.tags) {
    core::PropertyMap props{{"name", Value::str(text)}};
    if (stored.holds_node(id, "Tag", props, tag_source(text))) continue;
    stage_node(batches, "Tag", id, std::move(props));
    ++report.tags_loaded;
  }
  stage_edges(batches, stored, "TAGGED", g.tagged);
  report.tag_links = g.tagged.size();
  const std::vector<IdPair> subtags(g.subtags.begin(), g.subtags.end());
  stage_edges(batches, stored, "SUBTAG_OF", subtags);
  report.subtag_edges = subtags.size();
  record_graph(vault, g, options, in_place, left);
  return report;
}

VaultLoadResult run_vault_load(storage::WriterSession& session, const std::string& path,
                               const VaultLoadOptions& options) {
  // Checked before anything is read: a prune of the empty label would scan every node.
  try {
    storage::WriterSession::check_load_names(options.label, options.edge_type);
  } catch (const core::StorageError& e) {
    throw VaultLoadError(e.what());
  }
  VaultLoadResult result;
  VaultWalk walk;
  try {
    walk = walk_vault(path);
  } catch (const VaultWalkError& e) {
    throw VaultLoadError("walking vault at " + path + ": " + e.what());
  }
  result.skipped = std::move(walk.skipped);
  std::sort(walk.files.begin(), walk.files.end(),
            [](const VaultFile& a, const VaultFile& b) { return a.path < b.path; });
  // Taken for this load: whatever happens below, the namespace may no longer hold its graph.
  const std::unique_ptr<VaultReloadMemo> memo = take_vault_memo(session);
  // The memo's graph is still in place when nothing was committed or staged since its load.
  // A prune where the loader's kinds overlap (the label "Tag", or the link type one of the
  // other three) removes nodes or edges that the load then writes again, so that load compares
  // with the graph as read after the prune.
  const bool kinds_overlap = options.label == "Tag" || options.edge_type == "EMBEDS" ||
                             options.edge_type == "TAGGED" || options.edge_type == "SUBTAG_OF";
  const bool graph_in_place = memo && memo->label == options.label &&
                              memo->manifest_version == session.manifest().manifest.version &&
                              session.staged_mark().op_count == 0 &&
                              !(options.prune && kinds_overlap);
  auto next = std::make_unique<VaultReloadMemo>();
  VaultNotes vault;
  vault.parsed.reserve(walk.files.size());
  size_t known_notes = 0;
  for (VaultFile& f : walk.files) {
    const core::Blake3Digest& digest = f.digest;
    // A note known by its path and digest moves on to the next memo as it is.
    decltype(next->notes)::node_type known_entry;
    if (memo) {
      const auto it = memo->notes.find(f.path);
      if (it != memo->notes.end() && it->second.digest == digest) {
        known_entry = memo->notes.extract(it);
      }
    }
    const bool known = !known_entry.empty();
    known_notes += known ? 1 : 0;
    std::shared_ptr<const ParsedNote> note =
        known ? known_entry.mapped().parsed
              : std::make_shared<const ParsedNote>(parse_note(f.path, f.text));
    // Hostile front matter fails its own note only.
    if (note->front_matter_error) {
      result.skipped.push_back(note->path + ": " + *note->front_matter_error);
      continue;
    }
    // A name with no key would merge every such note into one node: each is left out.
    if (note->key.empty()) {
      result.skipped.push_back(note->path + ": the note name gives an empty key");
      continue;
    }
    if (!note->text_kept.empty()) {
      result.report.values_as_text += note->text_kept.size();
      std::set<std::string> keys(note->text_kept.begin(), note->text_kept.end());
      std::string listed;
      for (const std::string& k : keys) listed += (listed.empty() ? "" : ", ") + k;
      result.kept_as_text.push_back(note->path + ": " + listed);
    }
    if (known) {
      next->notes.insert(std::move(known_entry));
    } else {
      next->notes[note->path] = {digest, without_properties(*note)};
    }
    vault.sources.push_back(note_source(note->path, digest));
    vault.unparsed_texts.push_back(known ? std::move(f.text) : std::string());
    std::string().swap(f.text);
    vault.parsed.push_back(std::move(note));
  }
  result.report.notes_skipped = result.skipped.size();
  // The very notes of the last load, loaded the same way onto the graph it left: resolution
  // would give that graph again and find all of it in place (and with a prune nothing else).
  const bool same_load = graph_in_place && known_notes == vault.parsed.size() &&
                         memo->notes.empty() && memo->edge_type == options.edge_type &&
                         memo->placeholders == options.placeholders &&
                         (!options.prune || memo->pruned);
  if (same_load) {
    VaultLoadReport& report = result.report;
    const VaultLoadReport& last = memo->report;
    report.links_resolved = last.links_resolved;
    report.links_dangling = last.links_dangling;
    report.embeds_resolved = last.embeds_resolved;
    report.embeds_dangling = last.embeds_dangling;
    report.name_collisions = last.name_collisions;
    report.aliases_registered = last.aliases_registered;
    report.tag_links = last.tag_links;
    report.subtag_edges = last.subtag_edges;
    report.notes_unchanged = vault.parsed.size();
    next->node_sources = std::move(memo->node_sources);
    next->edges = std::move(memo->edges);
    next->pruned = memo->pruned;
  } else {
    VaultBatches batches{session, options.commit_every, result.report};
    try {
      load_vault_graph(vault, batches, options, graph_in_place ? memo.get() : nullptr, *next);
    } catch (const VaultLoadError&) {
      batches.withdraw();
      throw;
    } catch (const std::exception& e) {
      batches.withdraw();
      throw VaultLoadError(e.what());
    }
    next->pruned = options.prune;
  }
  if (session.commit_batch()) ++result.report.commit_batches;
  next->label = options.label;
  next->edge_type = options.edge_type;
  next->placeholders = options.placeholders;
  next->report = result.report;
  next->manifest_version = session.manifest().manifest.version;
  keep_vault_memo(session, std::move(next));
  return result;
}

}  // namespace zelkra::markdown
