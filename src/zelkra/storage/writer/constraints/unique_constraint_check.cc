/*
 * Decides whether a node write would repeat a value that a unique constraint reserves, and answers
 * the finding as text. The schema walk turns each candidate into name and value pairs, which go
 * first to the unique index and, when that cannot decide, to a node by node comparison over a scan
 * of the label. BatchUniqueValues works apart from this path: it reads no stored node and only
 * remembers what the rows of one batch carried.
 */
#include "zelkra/storage/writer/constraints/unique_constraint_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::storage {

namespace {

// The warm-up scan: the label's live nodes with the session's staged writes included.
class StagedLabelScanner : public LabelScanner {
 public:
  explicit StagedLabelScanner(const UniqueCheckScope& scope) : scope_(scope) {}

  // Each call opens its own snapshot and keeps nothing for the next, so a write with several
  // constraints the index cannot decide scans the label once for each of them.
  std::vector<NodeRecord> scan_label(const std::string& label) override {
    auto snapshot =
        Snapshot::with_staged(scope_.manifest, scope_.store, scope_.memtable, nullptr,
                              scope_.staged, scope_.label_dict, scope_.has_staged_nodes);
    return snapshot->labels().scan(label);
  }

 private:
  // Borrowed, so the scope must outlive the scanner; check() keeps to this by making the scanner a
  // local that ends before its caller's scope does.
  const UniqueCheckScope& scope_;
};

using Pairs = std::vector<std::pair<std::string, const core::Value*>>;

// Structural equality: the same kind and equal contents. Floats compare as IEEE numbers (NaN
// never equal, -0.0 equal to 0.0); an integer never equals a float.
bool structurally_equal(const core::Value& a, const core::Value& b) {
  // Equal kinds are what allow the branches below to dereference b's get_if result without testing
  // it.
  if (a.kind() != b.kind()) return false;
  if (const auto* x = a.get_if<core::Value::List>()) {
    const auto& y = *b.get_if<core::Value::List>();
    // Passing both ends makes the length count too: [1, 2] and [1, 2, 3] differ, and nothing is
    // read past the shorter list.
    return std::equal(x->begin(), x->end(), y.begin(), y.end(), structurally_equal);
  }
  if (const auto* x = a.get_if<core::Value::Map>()) {
    const auto& y = *b.get_if<core::Value::Map>();
    return std::equal(x->begin(), x->end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
      return p.first == q.first && structurally_equal(p.second, q.second);
    });
  }
  if (const auto* x = a.get_if<core::VecI8>()) {
    const auto* y = b.get_if<core::VecI8>();
    // Codes alone do not settle it: the same codes under another scale are a different vector.
    return x->scale == y->scale && x->codes == y->codes;
  }
  if (const auto* x = a.get_if<core::Date>()) return x->days == b.get_if<core::Date>()->days;
  if (const auto* x = a.get_if<core::DateTime>()) {
    return x->micros == b.get_if<core::DateTime>()->micros;
  }
  if (const auto* x = a.get_if<bool>()) return *x == *b.get_if<bool>();
  if (const auto* x = a.get_if<int64_t>()) return *x == *b.get_if<int64_t>();
  if (const auto* x = a.get_if<double>()) return *x == *b.get_if<double>();
  if (const auto* x = a.get_if<std::string>()) return *x == *b.get_if<std::string>();
  if (const auto* x = a.get_if<std::vector<uint8_t>>()) {
    return *x == *b.get_if<std::vector<uint8_t>>();
  }
  if (const auto* x = a.get_if<std::vector<float>>()) {
    return *x == *b.get_if<std::vector<float>>();  // element-wise IEEE comparison
  }
  return true;  // Null
}

// The values form no key (a list, a map, a vector, a NaN): the label's nodes, staged writes
// included, are compared one by one.
bool held_by_scan(LabelScanner& scanner, const std::string& label, const Pairs& pairs,
                  const core::NodeId& writing) {
  for (const NodeRecord& node : scanner.scan_label(label)) {
    if (node.id == writing) continue;
    // One node has to match on every pair. A node that holds the first value of two but lacks the
    // second property, or has another value there, is no holder.
    const bool all_equal = std::all_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
      const auto found = node.properties.find(pair.first);
      return found != node.properties.end() && structurally_equal(found->second, *pair.second);
    });
    if (all_equal) return true;
  }
  return false;
}

bool held_by_another(const UniqueCheckScope& scope, LabelScanner& scanner, const std::string& label,
                     const Pairs& pairs, const core::NodeId& writing) {
  // Null is never a key: a stored Null collides with nothing. A NaN equals nothing either, so
  // it needs no scan.
  for (const auto& pair : pairs) {
    // A single Null or NaN frees the whole combination, so a composite key of "a" and Null passes
    // without touching the index. Only a NaN that is itself the property value ends here; one
    // inside a list is left to structurally_equal, which never matches it.
    if (pair.second->kind() == core::Value::Kind::Null) return false;
    const double* number = pair.second->get_if<double>();
    if (number != nullptr && std::isnan(*number)) return false;
  }
  const UniqueProbe probe =
      scope.index.check_with_warmup(scanner, scope.has_staged_nodes, label, pairs, writing);
  // Unknown is not a pass: reading it as one would let a duplicate list or map through, so the
  // stored nodes are compared instead.
  if (probe.kind == UniqueProbe::Kind::Unknown) return held_by_scan(scanner, label, pairs, writing);
  return probe.kind == UniqueProbe::Kind::Held;
}

// Single properties are tested before composite constraints, and the first violation ends the
// check, so a write that breaks both kinds reports the single property. The pairs point into the
// caller's properties, which must stay unchanged during the call.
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
  for (const catalog::Constraint& constraint : schema.constraints) {
    // Constraints on fewer than two properties are passed over here; the loop above goes by the
    // unique flag of each property definition instead.
    if (constraint.properties.size() < 2) continue;
    if (std::find(labels.begin(), labels.end(), constraint.label) == labels.end()) continue;
    Pairs pairs;
    for (const std::string& name : constraint.properties) {
      const auto value = properties.find(name);
      if (value == properties.end()) break;
      pairs.emplace_back(name, &value->second);
    }
    // A missing property ended the loop early. For a constraint on two properties of which the
    // node has only the first, one pair stands against two names and the constraint is not tested.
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

// A violation and a check that could not be decided come back as the same type, told apart by the
// "storage: " prefix, and the write may be staged only on none. Exceptions other than StorageError
// pass through to the caller.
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

// The unique property names are copied out, so the schema is not needed after construction. A
// label the schema does not define leaves the list empty, and claim() then accepts every row.
BatchUniqueValues::BatchUniqueValues(const catalog::Schema& schema, std::string label)
    : label_(std::move(label)) {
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
    // The debug text stands in for the value as map key, which gives lists and maps an order for
    // the lookup as well.
    std::string debug = value->second.debug();
    // An existing entry is left as it is, so on a repeat this yields the earlier row's id. If rows
    // A and B carry the same value, B is refused and the entry stays with A; a second row for A
    // passes.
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
