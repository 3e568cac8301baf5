#include "zelkra/storage/writer/unique_constraint_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "zelkra/core/storage_error.h"
#include "zelkra/storage/memtable/unique_index.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {

namespace {

// The warm-up scan: the label's live nodes with the session's staged writes included.
class StagedLabelScanner : public LabelScanner {
 public:
  explicit StagedLabelScanner(const WriterSession& session) : session_(session) {}

  std::vector<NodeRecord> scan_label(const std::string& label) override {
    auto snapshot = Snapshot::with_staged(session_.manifest(), session_.store(),
                                          session_.memtable_view(), nullptr, session_.staged(),
                                          session_.label_dict(), session_.has_staged_nodes());
    return snapshot->scan_label(label);
  }

 private:
  const WriterSession& session_;
};

using Pairs = std::vector<std::pair<std::string, const core::Value*>>;

bool held_by_another(WriterSession& session, LabelScanner& scanner, const std::string& label,
                     const Pairs& pairs, const core::NodeId& writing) {
  const UniqueProbe probe = session.unique_index()->check_with_warmup(
      scanner, session.has_staged_nodes(), label, pairs, writing);
  return probe.kind == UniqueProbe::Kind::Held;
}

std::optional<std::string> check(WriterSession& session, std::span<const std::string> labels,
                                 const core::PropertyMap& properties, const core::NodeId& writing) {
  const catalog::Schema& schema = session.manifest().manifest.schema;
  StagedLabelScanner scanner(session);
  for (const std::string& label : labels) {
    const auto def = schema.labels.find(label);
    if (def == schema.labels.end()) continue;
    for (const catalog::PropertyDef& property : def->second.properties) {
      if (!property.unique) continue;
      const auto value = properties.find(property.name);
      if (value == properties.end()) continue;
      if (held_by_another(session, scanner, label, {{property.name, &value->second}}, writing)) {
        return fmt::format("{}.{} = {} already exists (unique constraint)", label, property.name,
                           value->second.debug());
      }
    }
  }
  for (const catalog::Constraint& constraint : schema.constraints) {
    if (constraint.properties.size() < 2) continue;
    if (std::find(labels.begin(), labels.end(), constraint.label) == labels.end()) continue;
    Pairs pairs;
    for (const std::string& name : constraint.properties) {
      const auto value = properties.find(name);
      if (value == properties.end()) break;
      pairs.emplace_back(name, &value->second);
    }
    if (pairs.size() != constraint.properties.size()) continue;
    if (held_by_another(session, scanner, constraint.label, pairs, writing)) {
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

std::optional<std::string> enforce_unique_constraints(WriterSession& session,
                                                      std::span<const std::string> labels,
                                                      const core::PropertyMap& properties,
                                                      const core::NodeId& writing) {
  try {
    return check(session, labels, properties, writing);
  } catch (const core::StorageError& e) {
    // The warm-up scan failed: the check answers it as its message, like any failure to decide.
    return fmt::format("storage: {}", e.what());
  }
}

}  // namespace zelkra::storage
