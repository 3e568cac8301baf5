/*
 * Decides from table descriptors alone which tables of a group are merged and at which level the
 * result lands. The descriptors are first bucketed into groups; a Nodes group is then tried
 * against the size rule, and only without a size-based plan do its side-cars get compared with the
 * declared properties and indexes. Groups and plans hold raw pointers into the manifest's table
 * list, so the manifest must outlive them and that list must not change meanwhile. No state is
 * kept between calls.
 */
#include "zelkra/storage/compaction/leveled_selection.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

namespace zelkra::storage::compaction {
namespace {

using catalog::DataType;
using catalog::SidecarFormat;

constexpr uint64_t kMinPropertyPagesBytes = 272;

// The test runs before the addition, so nothing wraps: 2^63 + 2^63 gives UINT64_MAX, where plain
// arithmetic would give 0 and make a huge group look empty.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The check for zero guards the division.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// An indexed property of another kind is passed over by the side-car check and never makes a table
// stale.
bool is_indexed_scalar(DataType::Kind kind) {
  switch (kind) {
    case DataType::Kind::Bool:
    case DataType::Kind::Int32:
    case DataType::Kind::Int64:
    case DataType::Kind::Float32:
    case DataType::Kind::Float64:
    case DataType::Kind::Utf8:
    case DataType::Kind::LargeUtf8:
      return true;
    default:
      return false;
  }
}

bool is_numeric(DataType::Kind kind) {
  return kind == DataType::Kind::Int32 || kind == DataType::Kind::Int64 ||
         kind == DataType::Kind::Float32 || kind == DataType::Kind::Float64;
}

// An entry flagged paged_build_unsupported is not legacy; otherwise its table would count as stale
// on each call.
template <class Entry>
bool legacy_without_paged(const Entry& e) {
  return e.format != SidecarFormat::PagedV1 && !e.paged && !e.paged_build_unsupported;
}

// Merges the whole group into its deepest level, but at least level 1: levels 0 and 3 give 3,
// level 0 alone gives 1. Unlike the size rule it never goes one level deeper.
CompactionPlan full_rewrite(const CompactionGroup& group) {
  CompactionPlan plan;
  plan.inputs = group.tables;
  for (const catalog::SstDescriptor* t : group.tables) {
    plan.output_level = std::max(plan.output_level, t->level);
  }
  plan.output_level = std::max<uint32_t>(plan.output_level, 1);
  plan.reaches_deepest_level = true;
  return plan;
}

}  // namespace

bool node_access_sidecars_stale(const catalog::SstDescriptor& table) {
  if (table.kind != catalog::SstKind::Nodes) return true;
  if (!table.node_locator) return true;
  const std::string& path = table.node_locator->path;
  // The length test must come first: for a five-character path size() - 6 would wrap and substr
  // would throw.
  if (path.size() < 6 || std::string_view(path).substr(path.size() - 6) != ".nloc2") return true;
  const auto& pages = table.node_locator->property_pages;
  if (!pages) return true;
  if (pages->format_version != 1) return true;
  if (pages->id != table.id || pages->parent_sst_id != table.id) return true;
  if (pages->node_count != table.row_count) return true;
  return pages->size_bytes < kMinPropertyPagesBytes;
}

std::vector<CompactionGroup> compaction_groups(const catalog::Manifest& manifest) {
  std::vector<CompactionGroup> groups;
  // The keys view the scope strings inside the manifest, which outlives this map.
  std::map<std::pair<catalog::SstKind, std::string_view>, size_t> index;
  for (const catalog::SstDescriptor& d : manifest.ssts) {
    if (d.kind != catalog::SstKind::Nodes && d.kind != catalog::SstKind::EdgesFwd &&
        d.kind != catalog::SstKind::EdgesInv) {
      continue;
    }
    // The stored value is the position the new group is about to take. A position stays valid when
    // the vector grows, which a pointer to a group would not.
    const auto [it, added] = index.try_emplace({d.kind, d.scope}, groups.size());
    if (added) groups.push_back(CompactionGroup{d.kind, d.scope, {}});
    groups[it->second].tables.push_back(&d);
  }
  return groups;
}

std::optional<CompactionPlan> select_leveled_inputs(const CompactionGroup& group,
                                                    uint64_t base_bytes, uint64_t level_ratio) {
  std::map<uint32_t, std::vector<const catalog::SstDescriptor*>> levels;
  for (const catalog::SstDescriptor* t : group.tables) levels[t->level].push_back(t);
  const uint32_t deepest = levels.empty() ? 0 : levels.rbegin()->first;
  // At least 1, so a group with only level-0 tables is still measured against level 1's target.
  const uint32_t last = std::max<uint32_t>(deepest, 1);

  CompactionPlan plan;
  uint64_t total = 0;
  const auto gather = [&](uint32_t level) {
    const auto it = levels.find(level);
    if (it == levels.end()) return;
    for (const catalog::SstDescriptor* t : it->second) {
      plan.inputs.push_back(t);
      total = saturating_add(total, t->size_bytes);
    }
  };
  gather(0);
  uint64_t target = base_bytes;
  // With a base of 8 MiB, 5 MiB on level 0 and 4 MiB on level 1 gather 9 MiB at l = 1. That
  // exceeds the target and level 1 is the last, so the output goes to level 2. A level without
  // tables adds nothing, but its target is still tried.
  for (uint32_t l = 1;; ++l) {
    gather(l);
    if (l > 1) target = saturating_mul(target, level_ratio);
    if (total <= target) {
      plan.output_level = l;
      break;
    }
    if (l == last) {
      plan.output_level = deepest >= 1 ? deepest + 1 : 1;
      break;
    }
  }
  // A single table has nothing to merge with, even when it exceeds its level's target.
  if (plan.inputs.size() < 2) return std::nullopt;
  // Levels 0 up to the stopping level were gathered, so an output at or below the deepest one
  // means that no table was left out.
  plan.reaches_deepest_level = plan.output_level >= deepest;
  return plan;
}

// Returns true at the first side-car that needs rebuilding. Legacy entries count whatever is
// declared; after them, each indexed scalar and each composite index needs a complete entry of its
// own.
bool input_matches_declared_properties(const catalog::SstDescriptor& table,
                                       std::span<const catalog::PropertyDef> properties,
                                       std::span<const catalog::IndexDef> indexes) {
  for (const auto& e : table.unique_property_indices) {
    if (legacy_without_paged(e)) return true;
  }
  for (const auto& e : table.equality_property_indices) {
    if (legacy_without_paged(e)) return true;
  }
  for (const catalog::PropertyDef& p : properties) {
    if (!p.indexed || !is_indexed_scalar(p.data_type.kind)) continue;
    if (table.equality_property_indices.empty()) return true;
    const bool numeric = is_numeric(p.data_type.kind);
    const bool covered = std::any_of(
        table.equality_property_indices.begin(), table.equality_property_indices.end(),
        [&](const catalog::EqualityIndexDescriptor& e) {
          // A numeric property needs both completeness flags, a text or Bool one only
          // mixed_type_complete.
          return e.property == p.name && e.mixed_type_complete &&
                 (!numeric || e.numeric_complete) &&
                 (e.format == SidecarFormat::PagedV1 || e.paged || e.paged_build_unsupported);
        });
    if (!covered) return true;
  }
  if (!indexes.empty()) {
    if (table.composite_equality_indices.empty()) return true;
    for (const catalog::IndexDef& index : indexes) {
      const bool covered = std::any_of(
          table.composite_equality_indices.begin(), table.composite_equality_indices.end(),
          [&](const catalog::CompositeEqualityIndexDescriptor& e) {
            return e.properties == index.properties && e.mixed_type_complete &&
                   (!e.path.empty() || e.paged_build_unsupported);
          });
      if (!covered) return true;
    }
  }
  return false;
}

std::optional<CompactionPlan> plan_nodes_group(const CompactionGroup& group, uint64_t base_bytes,
                                               uint64_t level_ratio,
                                               std::span<const catalog::PropertyDef> properties,
                                               std::span<const catalog::IndexDef> indexes,
                                               bool force) {
  // A size-based plan wins even when force is set, so a forced call may merge only part of the
  // group.
  if (auto plan = select_leveled_inputs(group, base_bytes, level_ratio)) return plan;
  if (force) {
    if (group.tables.empty()) return std::nullopt;
    return full_rewrite(group);
  }
  // One stale table is enough to rewrite the whole group; an empty group falls through to no plan.
  for (const catalog::SstDescriptor* t : group.tables) {
    if (node_access_sidecars_stale(*t) ||
        input_matches_declared_properties(*t, properties, indexes)) {
      return full_rewrite(group);
    }
  }
  return std::nullopt;
}

catalog::LabelDef merged_index_property_definitions(const catalog::Manifest& manifest) {
  // std::map orders labels and properties by byte order of their names.
  std::map<std::string, catalog::PropertyDef> merged;
  for (const auto& [name, label] : manifest.schema.labels) {
    for (const catalog::PropertyDef& p : label.properties) {
      // Skipped before the assignment below, so a later label that declares the name without index
      // or uniqueness does not override an earlier one.
      if (!p.indexed && !p.unique) continue;
      merged[p.name] = catalog::PropertyDef{p.name, p.data_type, p.nullable, false, true};
    }
  }
  catalog::LabelDef out;
  for (auto& [name, p] : merged) out.properties.push_back(std::move(p));
  return out;
}

NodesGroupDeclaration nodes_group_declaration(const catalog::Manifest& manifest,
                                              const std::string& scope) {
  NodesGroupDeclaration out;
  if (scope.empty()) {
    out.properties = merged_index_property_definitions(manifest).properties;
    out.indexes = manifest.schema.indexes;
    return out;
  }
  // A label missing from the schema yields an empty declaration, which leaves only the legacy and
  // access side-car checks to make its tables stale.
  const auto it = manifest.schema.labels.find(scope);
  if (it != manifest.schema.labels.end()) out.properties = it->second.properties;
  return out;
}

}  // namespace zelkra::storage::compaction
