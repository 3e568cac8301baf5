// Leveled input selection: for one compaction group (the Nodes, EdgesFwd or EdgesInv tables of
// one manifest that share a kind and a scope) whether a pass rewrites it and which tables it
// merges. Pure functions of a manifest copy and two numbers.
//
// The leveled rule: level 0 always takes part; each level joins together with every shallower
// one; the output level is the first level l whose target (base bytes x ratio^(l-1), saturating)
// holds everything gathered, or one past the deepest level present. A group of fewer than two
// candidate tables has no plan. A Nodes group is also rewritten whole when one of its tables
// has side-cars that no longer match the declared schema (or, forced, when a search index needs
// its artefacts rebuilt).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"

namespace zelkra::storage::compaction {

struct CompactionGroup {
  catalog::SstKind kind = catalog::SstKind::Nodes;
  std::string scope;
  std::vector<const catalog::SstDescriptor*> tables;  // manifest order
};

struct CompactionPlan {
  std::vector<const catalog::SstDescriptor*> inputs;
  uint32_t output_level = 0;
  // Every table of the group is an input: no older version survives below the output.
  bool reaches_deepest_level = false;
};

// The Nodes, EdgesFwd and EdgesInv groups of `manifest`, each in manifest order; groups in the
// order of their first table. The descriptors are the manifest's own.
std::vector<CompactionGroup> compaction_groups(const catalog::Manifest& manifest);

std::optional<CompactionPlan> select_leveled_inputs(const CompactionGroup& group,
                                                    uint64_t base_bytes, uint64_t level_ratio);

// True when the table's node access side-cars (its ".nloc2" node locator and the property pages
// bound to it, one row per table row) are missing or of an older form: the rules that make a
// table stale whatever the declaration says.
bool node_access_sidecars_stale(const catalog::SstDescriptor& table);

// True when the table's index side-cars are stale for the declared properties and indexes.
bool input_matches_declared_properties(const catalog::SstDescriptor& table,
                                       std::span<const catalog::PropertyDef> properties,
                                       std::span<const catalog::IndexDef> indexes);

std::optional<CompactionPlan> plan_nodes_group(const CompactionGroup& group, uint64_t base_bytes,
                                               uint64_t level_ratio,
                                               std::span<const catalog::PropertyDef> properties,
                                               std::span<const catalog::IndexDef> indexes,
                                               bool force);

// The unlabelled group's declared properties: every property some label declares indexed or
// unique, under its name (the label sorting last decides type and nullability), marked indexed
// and not unique, ascending by name; the label's name is empty.
catalog::LabelDef merged_index_property_definitions(const catalog::Manifest& manifest);

// What a Nodes group of `scope` is planned against: a label's own declaration without index
// definitions, or, for the unlabelled scope, the merged definitions with every index.
struct NodesGroupDeclaration {
  std::vector<catalog::PropertyDef> properties;
  std::vector<catalog::IndexDef> indexes;
};
NodesGroupDeclaration nodes_group_declaration(const catalog::Manifest& manifest,
                                              const std::string& scope);

}  // namespace zelkra::storage::compaction
