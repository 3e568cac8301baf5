// What the property side-car builds (unique, equality, composite) of a node table return: the
// descriptors its SstDescriptor lists, the objects to upload (in descriptor order), and a note
// for every index left out of this table with the reason. An index left out only costs its
// lookups a scan of this table; the table and its other side-cars are still written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/tables/sidecar_descriptors.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/property/legacy_property_map.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/object_store/namespace_paths.h"
#include "zelkra/storage/object_store/upload/output_object.h"

namespace zelkra::storage {

template <class Descriptor>
struct SidecarBuildResult {
  std::vector<Descriptor> descriptors;
  std::vector<FlushObject> objects;
  std::vector<std::string> notes;
};

// The paged index as an object named `name` at `level`.
FlushObject paged_index_object(const NamespacePaths& paths, uint32_t level, std::string_view name,
                               SpooledPagedIndex index);

// A spool file of `length` bytes as an object named `name` at `level`.
FlushObject spool_file_object(const NamespacePaths& paths, uint32_t level, std::string_view name,
                              SpoolTempFile file, uint64_t length);

// "sst/level{level}/{name}": the descriptor path of an object.
std::string sidecar_relative_path(uint32_t level, std::string_view name);

// One build state per planned index, those the plan left out marked failed with its reason.
template <class State>
std::vector<State> planned_index_states(size_t count, std::map<uint32_t, std::string>& left_out,
                                        const core::EnvLookup& env) {
  std::vector<State> states;
  states.reserve(count);
  for (size_t i = 0; i < count; ++i) states.emplace_back(env);
  for (auto& [ordinal, reason] : left_out) {
    if (ordinal < states.size()) states[ordinal].failure = std::move(reason);
  }
  return states;
}

// Gives every state a legacy map spool when the environment asks for legacy side-cars.
template <class State>
void open_legacy_spools(std::vector<State>& states, const core::EnvLookup& env) {
  const std::optional<uint64_t> legacy_limit = legacy_property_index_max_bytes(env);
  if (!legacy_limit) return;
  for (State& state : states) state.legacy = LegacyPropertyMapSpool::create(*legacy_limit, env);
}

// Finishes one property's side-car into `objects` and points `d` at it: the paged index
// (`paged_name`) unless a key overflowed its page, and the legacy map (`legacy_name`) when one
// was spooled; then `d` names the legacy map and keeps the paged index as `d.paged`. Returns
// false, adding nothing, when neither can be written.
template <class Descriptor>
bool place_property_sidecar(Descriptor& d, SpooledPagedIndexWriter& writer,
                            std::optional<LegacyPropertyMapSpool>& legacy,
                            const NamespacePaths& paths, uint32_t level,
                            std::string_view paged_name, std::string_view legacy_name,
                            std::vector<FlushObject>& objects);

extern template bool place_property_sidecar(catalog::EqualityIndexDescriptor&,
                                            SpooledPagedIndexWriter&,
                                            std::optional<LegacyPropertyMapSpool>&,
                                            const NamespacePaths&, uint32_t, std::string_view,
                                            std::string_view, std::vector<FlushObject>&);
extern template bool place_property_sidecar(catalog::UniquePropertyIndexDescriptor&,
                                            SpooledPagedIndexWriter&,
                                            std::optional<LegacyPropertyMapSpool>&,
                                            const NamespacePaths&, uint32_t, std::string_view,
                                            std::string_view, std::vector<FlushObject>&);

}  // namespace zelkra::storage
