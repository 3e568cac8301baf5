/*
 * Turns a filled equality plan into placed side-cars and their descriptors. build_posting_indexes
 * drains the sorter into one state per planned property, and the loop then places each state's
 * files. states[i] belongs to plan.properties[i], so both must keep the plan's order. A property
 * that cannot be stored adds a note and no descriptor, and the rest go on.
 */
#include "zelkra/storage/index/property/equality_sidecar_build.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "zelkra/storage/index/property/sidecar_object_names.h"

namespace zelkra::storage {

EqualitySidecarBuild build_equality_index_sidecar(EqualitySidecarPlan plan,
                                                  const NamespacePaths& paths, uint32_t level,
                                                  const core::Uuid& sst_id, std::string_view scope,
                                                  const core::EnvLookup& env,
                                                  uint64_t posting_limit_bytes) {
  // Only the sorter is moved out of the plan; its properties are still needed by the loop below.
  std::vector<PostingIndexState> states = build_posting_indexes(
      std::move(plan.sorter), plan.properties.size(), plan.left_out, true,
      "equality-index scratch property ordinal is out of range", posting_limit_bytes, env);

  EqualitySidecarBuild out;
  const std::string id_hex = sst_id_hex(sst_id);
  for (size_t i = 0; i < states.size(); ++i) {
    PostingIndexState& state = states[i];
    const EqualityIndexProperty& entry = plan.properties[i];
    if (state.failure) {
      out.notes.push_back(
          fmt::format("equality side-car of {} left out: {}", entry.name, *state.failure));
      continue;
    }
    catalog::EqualityIndexDescriptor d;
    d.property = entry.name;
    d.distinct_values = state.distinct_values;
    d.key_encoding = catalog::EqualityKeyEncoding::ScalarV1;
    d.mixed_type_complete = true;
    // The same flags by which push_equality_scratch_records chose values, so completeness is
    // stated only for kinds that were given records.
    d.numeric_complete = entry.numeric;
    d.temporal_complete = entry.temporal;
    if (!place_property_sidecar(d, state.writer, state.legacy, paths, level,
                                equality_sidecar_name(id_hex, scope, entry.name, "pidx"),
                                equality_sidecar_name(id_hex, scope, entry.name, "bin"),
                                out.objects)) {
      out.notes.push_back(fmt::format(
          "equality side-car of {} left out: a key does not fit one index page", entry.name));
      continue;
    }
    out.descriptors.push_back(std::move(d));
  }
  return out;
}

}  // namespace zelkra::storage
