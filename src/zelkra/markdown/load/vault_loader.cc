#include "zelkra/markdown/load/vault_loader.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zelkra/core/json/write_records.h"
#include "zelkra/markdown/load/vault_graph.h"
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
void stage_edges(VaultBatches& batches, const VaultStoredGraph& stored, std::string_view type,
                 const std::vector<IdPair>& pairs) {
  const core::EdgeWriteRecord record;
  for (const IdPair& pair : pairs) {
    if (stored.holds_edge(type, pair)) continue;
    batches.session.upsert_edge(type, pair.first, pair.second, record);
    batches.staged();
  }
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
  return load_vault_graph(notes, batches, options);
}

VaultLoadReport& load_vault_graph(const std::vector<ParsedNote>& notes, VaultBatches& batches,
                                  const VaultLoadOptions& options) {
  VaultLoadReport& report = batches.report;
  VaultGraph g;
  // Keys, then aliases (the first note in path order keeps an alias).
  std::unordered_set<std::string> keys;
  for (const ParsedNote& n : notes) {
    if (!keys.insert(n.key).second) ++report.name_collisions;
  }
  std::unordered_map<std::string, NodeId> aliases;
  for (const ParsedNote& n : notes) {
    for (const std::string& a : n.aliases) {
      if (keys.contains(a) || aliases.contains(a)) continue;
      aliases.emplace(a, n.node_id);
      ++report.aliases_registered;
    }
  }
  auto resolve = [&](const ParsedNote& n, const std::string& target, std::vector<IdPair>& pairs,
                     uint64_t& dangling) {
    if (keys.contains(target)) {
      pairs.emplace_back(n.node_id, digest_id(target));
    } else if (const auto it = aliases.find(target); it != aliases.end()) {
      pairs.emplace_back(n.node_id, it->second);
    } else {
      ++dangling;
      if (options.placeholders) {
        const NodeId id = digest_id(target);
        g.placeholders.emplace(id, target);
        pairs.emplace_back(n.node_id, id);
      }
    }
  };
  for (const ParsedNote& n : notes) {
    for (const std::string& t : n.links) resolve(n, t, g.links, report.links_dangling);
    for (const std::string& t : n.embeds) resolve(n, t, g.embeds, report.embeds_dangling);
  }
  for (const ParsedNote& n : notes) {
    for (const std::string& tag : n.tags) {
      const NodeId id = tag_identity(tag);
      g.tags.emplace(id, tag);
      g.tagged.emplace_back(n.node_id, id);
      std::string_view current = tag;
      for (size_t slash = current.rfind('/'); slash != std::string_view::npos && slash != 0;
           slash = current.rfind('/')) {
        const std::string_view parent = current.substr(0, slash);
        const NodeId parent_id = tag_identity(parent);
        g.tags.emplace(parent_id, std::string(parent));
        g.subtags.emplace(tag_identity(current), parent_id);
        current = parent;
      }
    }
  }
  for (const ParsedNote& n : notes) g.notes.push_back(n.node_id);
  if (options.prune) reconcile_vault(g, batches, options);

  // Read after the prune's tombstones, so that what the writes leave out is what a commit now
  // would leave in place.
  const VaultStoredGraph stored(batches.session, options);
  // Notes sharing a key end as the last of them in path order: all are written, or none when
  // the node already holds that last one.
  std::unordered_map<NodeId, const ParsedNote*, IdHash> last_of_key;
  for (const ParsedNote& n : notes) last_of_key[n.node_id] = &n;
  for (const ParsedNote& n : notes) {
    if (stored.holds_node(n.node_id, options.label, last_of_key[n.node_id]->properties)) {
      ++report.notes_unchanged;
      continue;
    }
    stage_node(batches, options.label, n.node_id, n.properties);
    ++report.notes_loaded;
  }
  for (const auto& [id, key] : g.placeholders) {
    core::PropertyMap props{{"key", Value::str(key)},
                            {"title", Value::str(key)},
                            {"placeholder", Value::boolean(true)}};
    if (stored.holds_node(id, options.label, props)) continue;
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
    if (stored.holds_node(id, "Tag", props)) continue;
    stage_node(batches, "Tag", id, std::move(props));
    ++report.tags_loaded;
  }
  stage_edges(batches, stored, "TAGGED", g.tagged);
  report.tag_links = g.tagged.size();
  const std::vector<IdPair> subtags(g.subtags.begin(), g.subtags.end());
  stage_edges(batches, stored, "SUBTAG_OF", subtags);
  report.subtag_edges = subtags.size();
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
  std::vector<ParsedNote> notes;
  notes.reserve(walk.files.size());
  for (VaultFile& f : walk.files) {
    ParsedNote note = parse_note(f.path, f.text);
    std::string().swap(f.text);
    // Hostile front matter fails its own note only.
    if (note.front_matter_error) {
      result.skipped.push_back(note.path + ": " + *note.front_matter_error);
      continue;
    }
    // A name with no key would merge every such note into one node: each is left out.
    if (note.key.empty()) {
      result.skipped.push_back(note.path + ": the note name gives an empty key");
      continue;
    }
    if (!note.text_kept.empty()) {
      result.report.values_as_text += note.text_kept.size();
      std::set<std::string> keys(note.text_kept.begin(), note.text_kept.end());
      std::string listed;
      for (const std::string& k : keys) listed += (listed.empty() ? "" : ", ") + k;
      result.kept_as_text.push_back(note.path + ": " + listed);
    }
    notes.push_back(std::move(note));
  }
  result.report.notes_skipped = result.skipped.size();
  VaultBatches batches{session, options.commit_every, result.report};
  try {
    load_vault_graph(notes, batches, options);
  } catch (const VaultLoadError&) {
    batches.withdraw();
    throw;
  } catch (const std::exception& e) {
    batches.withdraw();
    throw VaultLoadError(e.what());
  }
  if (session.commit_batch()) ++result.report.commit_batches;
  return result;
}

}  // namespace zelkra::markdown
