/*
 * Decides whether a node write would give a unique value, or a unique combination of values, to a
 * second node. The check walks the schema's rules for the node's labels, pairs each rule's
 * property names with the written values and asks the unique index who holds them. When the index
 * needs a label's nodes, it gets them through a scanner over committed and staged data.
 * Separately, BatchUniqueValues remembers the values claimed by the rows of one batch, without
 * asking the index.
 */
#include "zelkra/storage/writer/unique_constraint_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "zelkra/core/storage_error.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::storage {

namespace {

// The warm-up scan: the label's live nodes with the session's staged writes included.
class StagedLabelScanner : public LabelScanner {
 public:
  // Keeps only a reference, so the scope must outlive the scanner; check() creates one per call,
  // on its stack.
  explicit StagedLabelScanner(const UniqueCheckScope& scope) : scope_(scope) {}

  std::vector<NodeRecord> scan_label(const std::string& label) override {
    // The snapshot is built here and not in the constructor, so a check for which the index asks
    // no scan pays for none.
    auto snapshot =
        Snapshot::with_staged(scope_.manifest, scope_.store, scope_.memtable, nullptr,
                              scope_.staged, scope_.label_dict, scope_.has_staged_nodes);
    return snapshot->scan_label(label);
  }

 private:
  const UniqueCheckScope& scope_;
};

using Pairs = std::vector<std::pair<std::string, const core::Value*>>;

bool held_by_another(const UniqueCheckScope& scope, LabelScanner& scanner, const std::string& label,
                     const Pairs& pairs, const core::NodeId& writing) {
  // Passing `writing` lets the index leave that node out of the holders. Any probe result other
  // than Held lets the write pass.
  const UniqueProbe probe =
      scope.index.check_with_warmup(scanner, scope.has_staged_nodes, label, pairs, writing);
  return probe.kind == UniqueProbe::Kind::Held;
}

std::optional<std::string> check(const UniqueCheckScope& scope, std::span<const std::string> labels,
                                 const core::PropertyMap& properties, const core::NodeId& writing) {
  const catalog::Schema& schema = scope.manifest.manifest.schema;
  StagedLabelScanner scanner(scope);
  for (const std::string& label : labels) {
    const auto def = schema.labels.find(label);
    if (def == schema.labels.end()) continue;
    for (const catalog::PropertyDef& property : def->second.properties) {
      if (!property.unique) continue;
      const auto value = properties.find(property.name);
      if (value == properties.end()) continue;
      if (held_by_another(scope, scanner, label, {{property.name, &value->second}}, writing)) {
        return fmt::format("{}.{} = {} already exists (unique constraint)", label, property.name,
                           value->second.debug());
      }
    }
  }
  // Runs after the single-property rules, so a write that breaks both kinds is answered with the
  // single-property message.
  for (const catalog::Constraint& constraint : schema.constraints) {
    if (constraint.properties.size() < 2) continue;
    if (std::find(labels.begin(), labels.end(), constraint.label) == labels.end()) continue;
    Pairs pairs;
    // Pairs follow the constraint's property order, which is also the order in the message. The
    // loop stops at the first property the node lacks, and the size comparison below then skips
    // the constraint: for (last, first) and a node with only `first`, no pair is collected, and 0
    // is not 2.
    for (const std::string& name : constraint.properties) {
      const auto value = properties.find(name);
      if (value == properties.end()) break;
      pairs.emplace_back(name, &value->second);
    }
    if (pairs.size() != constraint.properties.size()) continue;
    if (held_by_another(scope, scanner, constraint.label, pairs, writing)) {
      std::string listed;
      for (const auto& [name, value] : pairs) {
        if (!listed.empty()) listed += ", ";
        listed += fmt::format("{} = {}", name, value->debug());
      }
      return fmt::format("({}) already exists (composite unique constraint on {})", listed,
                         constraint.label);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> enforce_unique_constraints(const UniqueCheckScope& scope,
                                                      std::span<const std::string> labels,
                                                      const core::PropertyMap& properties,
                                                      const core::NodeId& writing) {
  try {
    return check(scope, labels, properties, writing);
  } catch (const core::StorageError& e) {
    // The warm-up scan failed: the check answers it as its message, like any failure to decide.
    return fmt::format("storage: {}", e.what());
  }
}

BatchUniqueValues::BatchUniqueValues(const catalog::Schema& schema, std::string label)
    : label_(std::move(label)) {
  // A label without a definition leaves `unique_` empty, so claim() then accepts every row.
  const auto def = schema.labels.find(label_);
  if (def == schema.labels.end()) return;
  for (const catalog::PropertyDef& property : def->second.properties) {
    if (property.unique) unique_.push_back(property.name);
  }
}

std::optional<std::string> BatchUniqueValues::claim(const core::NodeId& id,
                                                    const core::PropertyMap& properties) {
  for (const std::string& name : unique_) {
    const auto value = properties.find(name);
    if (value == properties.end()) continue;
    std::string debug = value->second.debug();
    // Values count as equal when their debug texts are. An entry stays after its id moves to
    // another value: with rows (1, a@x), (1, z@x), (2, a@x) the third is refused, because a@x
    // still maps to 1. The same id may repeat a value.
    const auto [seen, inserted] = carried_.try_emplace({name, debug}, id);
    if (!inserted && seen->second != id) {
      return fmt::format(
          "{}.{} = {} appears on two ids in the same merge_nodes batch (unique constraint)", label_,
          name, debug);
    }
    seen->second = id;
  }
  return std::nullopt;
}

}  // namespace zelkra::storage
