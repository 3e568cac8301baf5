/*
 * Runs a MERGE over an unwound list parameter chunk by chunk instead of row by row. The entry
 * point first checks the statement's shape and computes every key, all before the first write, so
 * it can still decline. Then each slice of the list gets one lookup against committed data, and
 * its rows are merged strictly in list order. A map from key to merged node is carried across
 * chunks: it hides keys already handled from the lookup and sends later rows of a key to the
 * staged node. That map knows only nodes of this run, so no node may be staged beforehand.
 */
#include "zelkra/query/exec/write/merge/batch_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "zelkra/query/exec/write/correlated_batch_shape.h"
#include "zelkra/query/exec/write/create_pattern.h"
#include "zelkra/query/exec/write/merge/merge_node_lookup.h"
#include "zelkra/query/exec/write/set_items.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/properties/property_text_lookup.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::write {
namespace {

using plan::ExecError;
using plan::SetItem;
using LP = plan::LogicalPlan;
using Overlay = std::unordered_map<std::string, core::NodeId>;
using Candidate = std::optional<storage::NodeRecord>;

// What the per-row MERGE matches: every pattern label is the node's and the pattern's one
// property holds the key.
bool matches(const NodeValue& node, const MergeTarget& target, const std::string& key) {
  // A node that holds the key but lacks one pattern label is no match, for example a stored
  // :Person node against (n:Person:Extra {email: row.k}).
  for (const std::string& label : target.labels) {
    if (!node.labels.contains(label)) return false;
  }
  return properties_match({{target.key, RuntimeValue::string(key)}}, node.properties);
}

// Items run left to right, each on the row the one before it returned, so their order matters.
Row apply_items(const std::vector<SetItem>& items, Row row, const WriteContext& context) {
  for (const SetItem& item : items) row = execute_set_item(item, std::move(row), context);
  return row;
}

// Keeps references to everything it is given, so it must not outlive the call that builds it. Only
// the overlay is its own state.
class MergeChunks {
 public:
  MergeChunks(const MergeTarget& target, const std::vector<plan::CreatePatternPart>& parts,
              const std::vector<SetItem>& on_match, const std::vector<SetItem>& on_create,
              const std::vector<SetItem>& trailing, const std::string& alias,
              const WriteContext& context)
      : target_(target),
        parts_(parts),
        on_match_(on_match),
        on_create_(on_create),
        trailing_(trailing),
        alias_(alias),
        context_(context) {}

  // Needs elements and keys to be parallel, one key per element. Five keys with a chunk size of 2
  // give the slices [0,2), [2,4) and [4,5). The chunk size must not be zero, or start would never
  // advance.
  void run(const RuntimeValue::List& elements, const std::vector<std::string>& keys) {
    const uint64_t chunk_rows = correlated_write_chunk_rows();
    // This records the configured chunk size, not the rows of a slice, so a list shorter than one
    // chunk still reports the full setting.
    context_.stats.max_chunk_rows = std::max(context_.stats.max_chunk_rows, chunk_rows);
    for (size_t start = 0; start < keys.size(); start += chunk_rows) {
      const size_t end = std::min<size_t>(keys.size(), start + chunk_rows);
      chunk(std::span(elements.data() + start, end - start),
            std::span(keys.data() + start, end - start));
    }
  }

 private:
  void chunk(std::span<const RuntimeValue> elements, std::span<const std::string> keys) {
    check_query_limits();
    std::vector<bool> looked_up(keys.size(), true);
    std::vector<std::string> values;
    // Only keys the overlay does not know go to the lookup. A key repeated inside the chunk is not
    // in the overlay yet, so it is sent once per row, which keeps one result for each flagged row.
    for (size_t i = 0; i < keys.size(); ++i) {
      looked_up[i] = overlay_.empty() || !overlay_.contains(keys[i]);
      if (looked_up[i]) values.push_back(keys[i]);
    }
    std::vector<Candidate> results;
    if (!values.empty()) {
      ++context_.stats.batch_lookups;
      {
        // The snapshot lives only for this block and is gone before any row of the chunk stages a
        // write.
        const std::unique_ptr<storage::Snapshot> snapshot = context_.writer.snapshot();
        results = snapshot->properties().batch_lookup_nodes_by_property(target_.label, target_.key,
                                                                        values);
      }
      // Has to run before the loop below, which moves the records out of results and whose writes
      // rely on the seeded answers.
      context_.writer.seed_unique_lookup_results(target_.label, target_.key, values, results);
      if (results.size() != values.size()) {
        throw ExecError::runtime(
            fmt::format("batch MERGE property lookup returned {} results for {} values",
                        results.size(), values.size()));
      }
      // Counts rows with a stored match, not distinct nodes: two rows with the same stored key
      // count as 2.
      const auto found = static_cast<uint64_t>(std::count_if(
          results.begin(), results.end(), [](const Candidate& c) { return c.has_value(); }));
      context_.stats.max_chunk_matches = std::max(context_.stats.max_chunk_matches, found);
    }
    // Results are packed without the overlay's rows, so next moves only for flagged rows. With
    // keys b, a and b already in the overlay, results[0] belongs to row 1.
    size_t next = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      check_query_limits();
      Candidate candidate;
      if (looked_up[i]) {
        if (next == results.size()) {
          throw ExecError::runtime("batch MERGE property lookup result alignment was lost");
        }
        candidate = std::move(results[next++]);
      }
      merge_row(elements[i], keys[i], std::move(candidate));
    }
    if (next != results.size()) {
      throw ExecError::runtime("batch MERGE property lookup returned extra results");
    }
  }

  // Picks the node for one row, runs the match or the create branch, then the trailing items, and
  // finally records which staged node now holds the key.
  void merge_row(const RuntimeValue& element, const std::string& key, Candidate candidate) {
    WriteTarget writer = context_.writer;
    // The overlay is asked again even for keys that were looked up, and it wins over the lookup.
    // For rows b, b in one chunk the lookup finds nothing twice, but the first row has created b
    // by the time the second runs; without this step the second would try to create it again.
    if (!overlay_.empty()) {
      if (const auto merged = overlay_.find(key); merged != overlay_.end()) {
        ++context_.stats.overlay_hits;
        candidate = overlay_version(writer, merged->second,
                                    "correlated MERGE local overlay lost its staged node");
      }
    }
    Row row = element_row(alias_, element);
    std::optional<NodeValue> node;
    if (candidate) node = NodeValue::from_node_record(std::move(*candidate));
    if (node && matches(*node, target_, key)) {
      row.insert_or_assign(target_.variable, RuntimeValue::node(std::move(*node)));
      row = apply_items(on_match_, std::move(row), context_);
    } else {
      // Also reached when a node holds the key but lacks a pattern label; CREATE then meets the
      // unique constraint and refuses.
      row = execute_create(parts_, std::move(row), context_);
      row = apply_items(on_create_, std::move(row), context_);
    }
    row = apply_items(trailing_, std::move(row), context_);
    // Both branches leave the node bound in the row, so its id is read from there, after all SET
    // items have run.
    const auto bound = row.find(target_.variable);
    const NodeValue* merged = bound == row.end() ? nullptr : bound->second.as_node();
    if (merged == nullptr) {
      throw ExecError::runtime(
          fmt::format("correlated MERGE did not bind node `{}`", target_.variable));
    }
    // A matched node that no item changed is not staged and stays out of the overlay; a later
    // chunk finds it in the committed snapshot again.
    if (writer.staged_node(merged->id)) overlay_.insert_or_assign(key, merged->id);
  }

  const MergeTarget& target_;
  const std::vector<plan::CreatePatternPart>& parts_;
  const std::vector<SetItem>& on_match_;
  const std::vector<SetItem>& on_create_;
  const std::vector<SetItem>& trailing_;
  const std::string& alias_;
  const WriteContext& context_;
  // Holds ids rather than records, so each later row reads the newest staged version of the node.
  Overlay overlay_;
};

}  // namespace

std::optional<MergeTarget> correlated_merge_target(
    const std::vector<plan::CreatePatternPart>& parts, WriteTarget writer) {
  if (parts.size() != 1) return std::nullopt;
  const auto* node = std::get_if<plan::CreatePatternPart::Node>(&parts[0].part);
  if (node == nullptr || node->properties.spread || node->properties.entries.size() != 1) {
    return std::nullopt;
  }
  const plan::PropertyEntry& entry = node->properties.entries[0];
  if (entry.key == "_id" || node->labels.empty()) return std::nullopt;
  for (const std::string& label : node->labels) {
    if (writer.declares_unique_key(label, entry.key)) {
      // The value pointer points into parts, so parts must outlive the returned target.
      return MergeTarget{label, node->variable, node->labels, entry.key, &entry.value};
    }
  }
  return std::nullopt;
}

// Keys are computed before any write and the overlay is indexed by them, so an item that changed
// the key would leave both out of date.
bool merge_items_batchable(const std::vector<SetItem>& items, const std::string& variable,
                           const std::string& key) {
  return std::all_of(items.begin(), items.end(), [&](const SetItem& item) {
    const auto* property = std::get_if<SetItem::Property>(&item.item);
    return property != nullptr && property->variable == variable && property->property != key;
  });
}

bool batch_merge_lookup(const std::vector<plan::CreatePatternPart>& parts,
                        const std::vector<SetItem>& on_match, const std::vector<SetItem>& on_create,
                        const std::vector<SetItem>& trailing_set, const LP& input,
                        const WriteContext& context) {
  const auto* unwind = input.as<LP::Unwind>();
  if (unwind == nullptr || unwind->input->as<LP::Empty>() == nullptr) return false;
  // The lookup reads committed data only, so a node staged earlier would be missed and its key
  // taken for free.
  if (context.writer.has_staged_nodes()) return false;
  const RuntimeValue::List* elements = unwound_parameter_list(*unwind, context.params);
  if (elements == nullptr) return false;
  const std::optional<MergeTarget> target = correlated_merge_target(parts, context.writer);
  if (!target || !is_variable_property(*target->value, unwind->alias)) return false;
  for (const auto* items : {&on_match, &on_create, &trailing_set}) {
    if (!merge_items_batchable(*items, target->variable, target->key)) return false;
  }
  // A null key declines here, so each key that is left holds text and can be dereferenced below.
  const auto keys =
      element_keys(*elements, unwind->alias, *target->value, context.params, false, context.stats);
  if (!keys) return false;
  std::vector<std::string> texts;
  texts.reserve(keys->size());
  for (const auto& key : *keys) texts.push_back(*key);
  // Writing starts here: from now on a failure throws, because the per-row MERGE can no longer
  // take over.
  MergeChunks(*target, parts, on_match, on_create, trailing_set, unwind->alias, context)
      .run(*elements, texts);
  return true;
}

}  // namespace zelkra::query::exec::write
