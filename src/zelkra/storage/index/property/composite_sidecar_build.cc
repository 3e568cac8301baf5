/*
 * Turns the plan's scratch pairs into paged index objects, descriptors and notes.
 * build_posting_indexes first sorts and groups the pairs into one state per definition; the loop
 * then ends each state as a note alone, a descriptor alone, or a descriptor with its object. A
 * definition's position in the plan is also the ordinal of its pairs, so states and definitions
 * are read with the same index and must keep the same order.
 */
#include "zelkra/storage/index/property/composite_sidecar_build.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "zelkra/storage/index/property/sidecar_object_names.h"

namespace zelkra::storage {

CompositeSidecarBuild build_composite_index_sidecar(CompositeSidecarPlan plan,
                                                    const NamespacePaths& paths, uint32_t level,
                                                    const core::Uuid& sst_id,
                                                    std::string_view scope,
                                                    const core::EnvLookup& env,
                                                    uint64_t posting_limit_bytes) {
  std::vector<PostingIndexState> states = build_posting_indexes(
      std::move(plan.sorter), plan.definitions.size(), plan.left_out, false,
      "composite-index scratch ordinal is out of range", posting_limit_bytes, env);

  CompositeSidecarBuild out;
  const std::string id_hex = sst_id_hex(sst_id);
  for (size_t i = 0; i < states.size(); ++i) {
    PostingIndexState& state = states[i];
    const std::vector<std::string>& properties = plan.definitions[i];
    const std::string tag = composite_definition_tag(properties);
    if (state.failure) {
      out.notes.push_back(fmt::format("composite side-car of ({}) left out: {}",
                                      fmt::join(properties, ", "), *state.failure));
      continue;
    }
    catalog::CompositeEqualityIndexDescriptor d;
    d.properties = properties;
    d.distinct_values = state.distinct_values;
    d.mixed_type_complete = true;
    d.key_encoding = catalog::CompositeKeyEncoding::TupleV1;
    d.format = catalog::SidecarFormat::PagedV1;
    // The path and size keep their defaults in this case, and the writer is dropped with its
    // state, never finished.
    if (state.writer.has_oversized_entry()) {
      d.paged_build_unsupported = true;
    } else {
      const std::string name = composite_sidecar_name(id_hex, scope, tag);
      SpooledPagedIndex index = std::move(state.writer).finish();
      d.path = sidecar_relative_path(level, name);
      // Read the length before the next line moves the index into its object.
      d.size_bytes = index.total_length;
      out.objects.push_back(paged_index_object(paths, level, name, std::move(index)));
    }
    out.descriptors.push_back(std::move(d));
  }
  return out;
}

}  // namespace zelkra::storage
