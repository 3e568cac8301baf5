// The planning steps and scratch records of a node table's property side-cars (unique,
// equality, composite): each plan names what gets a side-car, its entries numbered from 0 (the
// ordinal of their records), and owns the sorter its live rows push into. Tombstones push
// nothing. The side-car builds read the records back in (ordinal, key, NodeId) order.
//
//   value           unique key   equality key                          composite element
//   Str             its bytes    Value::index_key                      accepted
//   Bool            -            Value::index_key                      accepted
//   I64, F64        -            Value::index_key, numeric entry only  accepted (NaN: no key)
//   Date, DateTime  -            Value::index_key, temporal entry only accepted
//   Bytes           -            -                                     accepted
//   other kinds     -            -                                     the tuple has no key
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/external_pair_sorter.h"

namespace zelkra::storage {

inline constexpr size_t kMaxScratchKeyBytes = 65535;

// Entries of a plan whose index cannot be built for this table, by ordinal, with the reason: a
// row's key is longer than any paged-index key can be. Refusing the key would fail this flush
// and every later one (the row stays in the memtable), so the entry's index is left out of the
// table instead; its lookups scan the table.
using LeftOutEntries = std::map<uint32_t, std::string>;

// One unique side-car: a property that `label` declares unique. A node table holds the nodes of
// every label, so each (label, property) pair gets a side-car of its own, fed only by the rows
// carrying the label: a lookup of one label's value can never meet another label's node.
struct UniqueSidecarEntry {
  std::string label;
  std::optional<uint32_t> label_id;  // none when the label dictionary lacks it (no row has it)
  std::string property;

  bool operator==(const UniqueSidecarEntry&) const = default;
};

struct UniqueSidecarPlan {
  std::vector<UniqueSidecarEntry> entries;  // by property, then label
  ExternalPairSorter sorter;
  LeftOutEntries left_out;
};

struct EqualityIndexProperty {
  std::string name;
  bool numeric = false;   // integers and floats are keyed (numeric_complete)
  bool temporal = false;  // dates and instants are keyed (temporal_complete)
};

struct EqualitySidecarPlan {
  std::vector<EqualityIndexProperty> properties;
  ExternalPairSorter sorter;
  LeftOutEntries left_out;
};

struct CompositeSidecarPlan {
  std::vector<std::vector<std::string>> definitions;
  ExternalPairSorter sorter;
  LeftOutEntries left_out;
};

// The properties the equality step selects from: every property declared indexed or
// unique by a label, labels in name order and declarations in order, the first definition of a
// name kept; ordered by name.
std::vector<catalog::PropertyDef> index_property_list(const catalog::Schema& schema);

// Every (label, property) whose definition on that label is flagged unique, whatever its type.
UniqueSidecarPlan unique_index_entries(const catalog::Schema& schema,
                                       const catalog::LabelDict& label_dict,
                                       const core::EnvLookup& env = core::process_env());
// Every definition flagged indexed or unique, whatever its declared type, numeric and temporal:
// the values are keyed by their own kind. A declared type is a guess (an index or constraint
// made on an empty label is typed as text), and a unique key of another kind than text has no
// unique side-car: its equality side-car is what lets a lookup skip the scan.
EqualitySidecarPlan equality_index_properties(std::span<const catalog::PropertyDef> properties,
                                              const core::EnvLookup& env = core::process_env());
// The property lists of the index definitions, a list equal to an earlier one left out.
CompositeSidecarPlan composite_index_definitions(std::span<const catalog::IndexDef> definitions,
                                                 const core::EnvLookup& env = core::process_env());

// One keyed record. Throws StorageError::Invariant "secondary-index key exceeds paged wire
// limit" for a key over 65535 bytes (nothing pushed).
void secondary_index_scratch_push(ExternalPairSorter& sorter, uint32_t ordinal,
                                  std::string_view key, const core::NodeId& id);

// Each push leaves an entry out (LeftOutEntries) at its first key over 65535 bytes and pushes
// nothing more for it. Only the unique entries of the row's labels take its Str values.
void push_unique_scratch_records(UniqueSidecarPlan& plan, const core::NodeId& id,
                                 std::span<const uint32_t> label_ids,
                                 const core::PropertyList& properties);
void push_equality_scratch_records(EqualitySidecarPlan& plan, const core::NodeId& id,
                                   const core::PropertyList& properties);
void push_composite_scratch_records(CompositeSidecarPlan& plan, const core::NodeId& id,
                                    const core::PropertyList& properties);

}  // namespace zelkra::storage
