// WriterSession::batch_lookup_nodes_by_property: the committed answer of the plain snapshot
// (memtable property map, side-cars or the memtable index's cache: no label scan), then one
// walk over the staged node entries that corrects it.
//
// A committed winner that the statement has staged again stops answering (its staged version
// is judged like any other staged node). When that leaves a text without an answer, another
// committed node may still hold it (the property need not be unique), so those texts are asked
// again for every committed holder, and the holders the statement has not staged compete.
#include "zelkra/storage/writer/staged_property_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/read/properties/property_text_lookup.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using Answer = std::optional<NodeRecord>;

bool wins_over(const NodeRecord& challenger, const Answer& held) {
  return !held || challenger.lsn > held->lsn ||
         (challenger.lsn == held->lsn && challenger.id < held->id);
}

}  // namespace

bool declares_unique_key(const catalog::Schema& schema, std::string_view label,
                         std::string_view property) {
  if (label.empty()) return false;
  const auto def = schema.labels.find(std::string(label));
  if (def != schema.labels.end()) {
    for (const catalog::PropertyDef& p : def->second.properties) {
      if (p.name == property && p.unique) return true;
    }
  }
  return std::any_of(
      schema.constraints.begin(), schema.constraints.end(), [&](const catalog::Constraint& c) {
        return c.label == label && c.properties.size() == 1 && c.properties[0] == property;
      });
}

std::vector<std::optional<NodeRecord>> WriterSession::batch_lookup_nodes_by_property(
    const std::string& label, const std::string& property, std::span<const std::string> values) {
  if (values.empty()) return {};
  std::vector<Answer> results;
  {
    const std::unique_ptr<Snapshot> plain = snapshot();
    results = plain->properties().batch_lookup_nodes_by_property(label, property, values);
  }
  const bool staged_nodes = has_staged_nodes_;
  if (staged_nodes) {
    std::map<std::string, Answer, std::less<>> answers;
    std::unordered_map<core::NodeId, std::string, core::KeyedHash> values_by_node;
    for (size_t i = 0; i < values.size(); ++i) {
      if (results[i]) values_by_node.insert_or_assign(results[i]->id, values[i]);
      answers.insert_or_assign(values[i], results[i]);
    }
    // An unknown label: no staged node can carry it.
    const bool any_label = label.empty();
    const std::optional<uint32_t> known = any_label ? std::nullopt : label_dict_.id_of(label);
    const bool label_known = known.has_value();
    const uint32_t label_id = known.value_or(0);
    std::set<std::string> reopened;  // texts whose committed winner the statement restaged
    for (const auto& [key, entry] : staged_) {
      const MemKey::Node* node = key.as_node();
      if (node == nullptr) break;  // node keys sort before every edge key
      staged_entries_visited_.fetch_add(1, std::memory_order_relaxed);
      const core::NodeId& id = node->id;
      if (const auto held = values_by_node.find(id); held != values_by_node.end()) {
        Answer& answer = answers[held->second];
        if (answer && answer->id == id) {
          answer.reset();
          reopened.insert(held->second);
        }
      }
      if (entry.is_tombstone() || (!any_label && !label_known)) continue;
      core::NodeWriteRecord record = core::NodeWriteRecord::from_json(*entry.payload);
      if (!any_label && !std::binary_search(record.labels.begin(), record.labels.end(), label_id)) {
        continue;
      }
      const auto value = record.properties.find(property);
      if (value == record.properties.end()) continue;
      const std::string* text = value->second.get_if<std::string>();
      if (text == nullptr) continue;
      const auto answer = answers.find(*text);
      if (answer == answers.end()) continue;
      NodeRecord candidate{id, {}, std::move(record.properties), entry.lsn, record.schema_version};
      for (uint32_t label_number : record.labels) {
        const std::string* name = label_dict_.name_of(label_number);
        if (name == nullptr) {
          throw core::StorageError::invariant(fmt::format(
              "staged node {} references unknown label id {}", id.to_string(), label_number));
        }
        candidate.labels.insert(*name);
      }
      if (wins_over(candidate, answer->second)) answer->second = std::move(candidate);
    }
    // Committed holders other than the restaged winner, for the texts it stopped answering.
    std::vector<std::string> again;
    for (const std::string& text : reopened) {
      if (!answers[text]) again.push_back(text);
    }
    if (!again.empty()) {
      const std::unique_ptr<Snapshot> plain = snapshot();
      std::vector<std::vector<NodeRecord>> holders =
          plain->properties().batch_lookup_nodes_by_property_multi(label, property, again);
      for (size_t i = 0; i < again.size(); ++i) {
        Answer& answer = answers[again[i]];
        for (NodeRecord& holder : holders[i]) {
          if (staged_.get(MemKey::node(holder.id)) != nullptr) continue;
          if (wins_over(holder, answer)) answer = std::move(holder);
        }
      }
    }
    for (size_t i = 0; i < values.size(); ++i) results[i] = answers[values[i]];
  }
  if (declares_unique_key(manifest_.manifest.schema, label, property)) {
    unique_index_->seed_lookup_results(staged_nodes, label, property, values, results);
  }
  return results;
}

void WriterSession::seed_unique_lookup_results(const std::string& label,
                                               const std::string& property,
                                               std::span<const std::string> values,
                                               std::span<const std::optional<NodeRecord>> results) {
  unique_index_->seed_lookup_results(has_staged_nodes_, label, property, values, results);
}

}  // namespace zelkra::storage
