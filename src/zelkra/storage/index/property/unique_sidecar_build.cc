/*
 * Drains the plan's sorted scratch records into one paged-index writer, and where enabled one
 * legacy map, per planned (label, property) pair. A record's tag is the index of its pair in both
 * plan.entries and the states, so the two must keep the same order. Each entry is held back until
 * a different tag or key arrives, which reduces several holders of one value to the last one read.
 * After the last record each pair ends as a descriptor, as a note saying why it was left out, or
 * as nothing when it had no entries.
 */
#include "zelkra/storage/index/property/unique_sidecar_build.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/property/legacy_property_map.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

struct UniqueIndexState {
  explicit UniqueIndexState(const core::EnvLookup& env) : writer(PagedIndexKind::Unique, env) {}
  SpooledPagedIndexWriter writer;
  std::optional<LegacyPropertyMapSpool> legacy;
  uint64_t entries = 0;
  std::optional<std::string> failure;  // why the pair's side-car is left out of the table
};

// The entry read last but not yet written. For ids 1 < 2 < 3, the records (0, "a", 1), (0, "a",
// 2), (0, "b", 3) emit "a" with id 2 and then "b" with id 3.
struct PendingEntry {
  uint32_t ordinal = 0;
  std::string key;
  core::NodeId id;
};

// Sends one entry to both outputs, so that the legacy map gets the same keys and ids as the paged
// index.
void emit(std::vector<UniqueIndexState>& states, const PendingEntry& entry) {
  UniqueIndexState& state = states[entry.ordinal];
  const std::string_view id(reinterpret_cast<const char*>(entry.id.bytes.data()),
                            entry.id.bytes.size());
  state.writer.push(entry.key, id);
  if (state.legacy) state.legacy->push_entry(entry.key, entry.id);
  if (state.entries == UINT64_MAX) throw StorageError::invariant("unique-index count exceeds u64");
  ++state.entries;
}

}  // namespace

UniqueSidecarBuild build_unique_index_sidecar(UniqueSidecarPlan plan, const NamespacePaths& paths,
                                              uint32_t level, const core::Uuid& sst_id,
                                              const core::EnvLookup& env) {
  SortedPairs pairs = std::move(plan.sorter).finish();
  std::vector<UniqueIndexState> states =
      planned_index_states<UniqueIndexState>(plan.entries.size(), plan.left_out, env);
  open_legacy_spools(states, env);

  std::optional<PendingEntry> pending;
  while (std::optional<ScratchPairRecord> record = pairs.next()) {
    // The tag indexes the states directly below and again in emit, so it is checked here first.
    if (record->tag >= states.size()) {
      throw StorageError::invariant("unique-index scratch property ordinal is out of range");
    }
    if (states[record->tag].failure) continue;
    if (pending && pending->ordinal == record->tag && pending->key == record->key) {
      pending->id = record->id;  // ascending ids: the greatest holder wins
      continue;
    }
    if (pending) emit(states, *pending);
    pending = PendingEntry{record->tag, std::move(record->key), record->id};
  }
  // No later record pushes out the last entry, so it is written here.
  if (pending) emit(states, *pending);

  UniqueSidecarBuild out;
  const std::string id_hex = sst_id_hex(sst_id);
  for (size_t i = 0; i < states.size(); ++i) {
    UniqueIndexState& state = states[i];
    const UniqueSidecarEntry& entry = plan.entries[i];
    if (state.failure) {
      out.notes.push_back(fmt::format("unique side-car of {}.{} left out: {}", entry.label,
                                      entry.property, *state.failure));
      continue;
    }
    if (state.entries == 0) continue;
    catalog::UniquePropertyIndexDescriptor d;
    d.property = entry.property;
    d.entry_count = state.entries;
    // A false result drops the descriptor filled so far; the pair then shows up only as a note.
    if (!place_property_sidecar(d, state.writer, state.legacy, paths, level,
                                unique_sidecar_name(id_hex, entry.label, entry.property, "pidx"),
                                unique_sidecar_name(id_hex, entry.label, entry.property, "bin"),
                                out.objects)) {
      out.notes.push_back(
          fmt::format("unique side-car of {}.{} left out: a value does not fit one index page",
                      entry.label, entry.property));
      continue;
    }
    out.descriptors.push_back(std::move(d));
  }
  return out;
}

}  // namespace zelkra::storage
