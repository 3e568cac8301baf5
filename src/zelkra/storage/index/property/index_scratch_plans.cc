/*
 * Decides which side-car indexes a node table gets and feeds them one node at a time. Three
 * functions build the unique, equality and composite plans, each with its own sorter; the matching
 * push function adds at most one (ordinal, key, NodeId) record per plan entry and node. The
 * ordinal is the entry's position in its plan, so a plan must not be reordered once pushing has
 * begun. An entry that meets an overlong key goes into left_out and is passed over for later
 * nodes.
 */
#include "zelkra/storage/index/property/index_scratch_plans.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/property/sidecar_scratch.h"
#include "zelkra/storage/record/composite_key.h"

namespace zelkra::storage {

namespace {

// Binary search, so the list must be sorted by name. The result points into the list and lives no
// longer than it does; null means the property is absent.
const core::Value* find_property(const core::PropertyList& properties, std::string_view name) {
  const auto it =
      std::lower_bound(properties.begin(), properties.end(), name,
                       [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it != properties.end() && it->first == name ? &it->second : nullptr;
}

// Ordinals are 32 bits wide, and the push functions cast positions to them without a further
// check.
void check_count(size_t count, const char* message) {
  if (count >= (uint64_t{1} << 32)) throw core::StorageError::invariant(message);
}

// Pushes one record of entry `ordinal`, or leaves the entry out at a key too long for any
// paged index.
void push_or_leave_out(ExternalPairSorter& sorter, LeftOutEntries& left_out, uint32_t ordinal,
                       std::string_view key, const core::NodeId& id) {
  if (key.size() > kMaxScratchKeyBytes) {
    // Records already pushed for this ordinal stay in the sorter; the mark in left_out is what
    // fails the entry as a whole.
    left_out.emplace(ordinal, fmt::format("a key of {} bytes exceeds the {}-byte paged-index limit",
                                          key.size(), kMaxScratchKeyBytes));
    return;
  }
  secondary_index_scratch_push(sorter, ordinal, key, id);
}

}  // namespace

std::vector<catalog::PropertyDef> index_property_list(const catalog::Schema& schema) {
  std::map<std::string, catalog::PropertyDef> by_name;
  for (const auto& [label, def] : schema.labels) {  // label-name order
    for (const catalog::PropertyDef& p : def.properties) {
      // The first label in order that indexes a name supplies its definition: if A and B both
      // index "name", A's is kept. A label where the property is neither indexed nor unique does
      // not claim the name.
      if (p.indexed || p.unique) by_name.try_emplace(p.name, p);
    }
  }
  std::vector<catalog::PropertyDef> list;
  list.reserve(by_name.size());
  for (auto& [name, def] : by_name) list.push_back(std::move(def));
  return list;
}

UniqueSidecarPlan unique_index_entries(const catalog::Schema& schema,
                                       const catalog::LabelDict& label_dict,
                                       const core::EnvLookup& env) {
  std::vector<UniqueSidecarEntry> entries;
  for (const auto& [label, def] : schema.labels) {
    for (const catalog::PropertyDef& p : def.properties) {
      if (!p.unique) continue;
      const bool repeated = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
        return e.label == label && e.property == p.name;
      });
      if (!repeated) entries.push_back({label, label_dict.id_of(label), p.name});
    }
  }
  // Runs before any push, since it fixes the ordinals. Stability keeps label order within a
  // property: (A, name), (B, email), (C, name) becomes (B, email), (A, name), (C, name).
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.property < b.property; });
  check_count(entries.size(), "unique property count exceeds u32");
  return UniqueSidecarPlan{std::move(entries), sidecar_sorter(env)};
}

EqualitySidecarPlan equality_index_properties(std::span<const catalog::PropertyDef> properties,
                                              const core::EnvLookup& env) {
  std::vector<EqualityIndexProperty> entries;
  for (const catalog::PropertyDef& p : properties) {
    if (!p.indexed && !p.unique) continue;
    entries.push_back(EqualityIndexProperty{p.name, true, true});
  }
  check_count(entries.size(), "equality property count exceeds u32");
  return EqualitySidecarPlan{std::move(entries), sidecar_sorter(env)};
}

CompositeSidecarPlan composite_index_definitions(std::span<const catalog::IndexDef> definitions,
                                                 const core::EnvLookup& env) {
  std::vector<std::vector<std::string>> lists;
  for (const catalog::IndexDef& def : definitions) {
    // Lists are equal only in the same order, so (a, b) and (b, a) remain two indexes. The first
    // occurrence sets the ordinal.
    if (std::find(lists.begin(), lists.end(), def.properties) == lists.end()) {
      lists.push_back(def.properties);
    }
  }
  check_count(lists.size(), "composite index count exceeds u32");
  return CompositeSidecarPlan{std::move(lists), sidecar_sorter(env)};
}

void secondary_index_scratch_push(ExternalPairSorter& sorter, uint32_t ordinal,
                                  std::string_view key, const core::NodeId& id) {
  // Direct callers get an error here, while push_or_leave_out filters such keys beforehand and
  // gives up only the one entry.
  if (key.size() > kMaxScratchKeyBytes) {
    throw core::StorageError::invariant("secondary-index key exceeds paged wire limit");
  }
  sorter.push(ordinal, key, id);
}

void push_unique_scratch_records(UniqueSidecarPlan& plan, const core::NodeId& id,
                                 std::span<const uint32_t> label_ids,
                                 const core::PropertyList& properties) {
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const UniqueSidecarEntry& entry = plan.entries[i];
    // The test for a missing label id must come first, because the last condition dereferences it.
    if (!entry.label_id || plan.left_out.contains(static_cast<uint32_t>(i)) ||
        std::find(label_ids.begin(), label_ids.end(), *entry.label_id) == label_ids.end()) {
      continue;
    }
    const core::Value* value = find_property(properties, entry.property);
    if (value == nullptr) continue;
    // Only strings get a unique record, keyed by their raw text and not by index_key as in the
    // equality plan.
    if (const std::string* text = value->get_if<std::string>()) {
      push_or_leave_out(plan.sorter, plan.left_out, static_cast<uint32_t>(i), *text, id);
    }
  }
}

void push_equality_scratch_records(EqualitySidecarPlan& plan, const core::NodeId& id,
                                   const core::PropertyList& properties) {
  for (size_t i = 0; i < plan.properties.size(); ++i) {
    const EqualityIndexProperty& entry = plan.properties[i];
    if (plan.left_out.contains(static_cast<uint32_t>(i))) continue;
    const core::Value* value = find_property(properties, entry.name);
    if (value == nullptr) continue;
    using VK = core::Value::Kind;
    const VK kind = value->kind();
    // Booleans and strings are always eligible, numbers and dates only under the entry's flags; a
    // value of another kind gets no record.
    const bool keyed = kind == VK::Bool || kind == VK::Str ||
                       (entry.numeric && (kind == VK::I64 || kind == VK::F64)) ||
                       (entry.temporal && (kind == VK::Date || kind == VK::DateTime));
    if (!keyed) continue;
    if (const std::optional<std::string> key = value->index_key()) {
      push_or_leave_out(plan.sorter, plan.left_out, static_cast<uint32_t>(i), *key, id);
    }
  }
}

void push_composite_scratch_records(CompositeSidecarPlan& plan, const core::NodeId& id,
                                    const core::PropertyList& properties) {
  std::vector<const core::Value*> values;
  for (size_t i = 0; i < plan.definitions.size(); ++i) {
    if (plan.left_out.contains(static_cast<uint32_t>(i))) continue;
    values.clear();
    for (const std::string& name : plan.definitions[i]) {
      const core::Value* value = find_property(properties, name);
      if (value == nullptr) break;
      values.push_back(value);
    }
    // A missing property ends the inner loop early and leaves the list short, so a node is
    // recorded only when it has every property of the definition.
    if (values.size() != plan.definitions[i].size()) continue;
    if (const std::optional<std::string> key = composite_key(values)) {
      push_or_leave_out(plan.sorter, plan.left_out, static_cast<uint32_t>(i), *key, id);
    }
  }
}

}  // namespace zelkra::storage
