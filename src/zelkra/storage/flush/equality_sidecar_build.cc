/*
 * Turns the sorted scratch pairs of a table's equality properties into side-car objects and the
 * descriptors that point at them. One PostingIndexState per property, found by its ordinal,
 * carries everything between the steps: known failures and optional legacy spools are put in
 * first, write_postings then runs once over all pairs, and the last loop finishes each state. A
 * property that has to be left out ends as a note, without a descriptor, and the others go on.
 */
#include "zelkra/storage/flush/equality_sidecar_build.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "zelkra/storage/flush/legacy_property_map.h"
#include "zelkra/storage/index/sidecar_object_names.h"

namespace zelkra::storage::flush {

EqualitySidecarBuild build_equality_index_sidecar(EqualitySidecarPlan plan,
                                                  const NamespacePaths& paths, uint32_t level,
                                                  const core::Uuid& sst_id, std::string_view scope,
                                                  const core::EnvLookup& env,
                                                  uint64_t posting_limit_bytes) {
  SortedPairs pairs = std::move(plan.sorter).finish();
  std::vector<PostingIndexState> states;
  states.reserve(plan.properties.size());
  for (size_t i = 0; i < plan.properties.size(); ++i) states.emplace_back(env);
  for (auto& [ordinal, reason] : plan.left_out) {
    // A reason set here makes the last loop write a note and skip the property; an ordinal past
    // the last property is ignored.
    if (ordinal < states.size()) states[ordinal].failure = std::move(reason);
  }
  const std::optional<uint64_t> legacy_limit = legacy_property_index_max_bytes(env);
  // Without a limit no state gets a legacy spool, and the paged index becomes the property's main
  // side-car below.
  if (legacy_limit) {
    for (PostingIndexState& state : states) {
      state.legacy = LegacyPropertyMapSpool::create(*legacy_limit, env);
    }
  }
  write_postings(pairs, states, "equality-index scratch property ordinal is out of range",
                 posting_limit_bytes, env);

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
    // Read before finish() consumes the writer, since the legacy branch needs the answer too.
    const bool oversized = state.writer.has_oversized_entry();
    catalog::EqualityIndexDescriptor d;
    d.property = entry.name;
    d.distinct_values = state.distinct_values;
    d.key_encoding = catalog::EqualityKeyEncoding::ScalarV1;
    d.mixed_type_complete = true;
    d.numeric_complete = entry.numeric;
    std::optional<FlushObject> paged_object;
    if (!oversized) {
      const std::string name = equality_sidecar_name(id_hex, scope, entry.name, "pidx");
      SpooledPagedIndex index = std::move(state.writer).finish();
      d.paged = catalog::PagedPropertyIndexDescriptor{sidecar_relative_path(level, name),
                                                      index.total_length};
      paged_object = paged_index_object(paths, level, name, std::move(index));
    }
    // With both forms built, one descriptor covers two objects: the main fields name the "bin"
    // file, d.paged keeps the "pidx" file, and they are pushed in that order.
    if (state.legacy) {
      const std::string name = equality_sidecar_name(id_hex, scope, entry.name, "bin");
      LegacyPropertyMapSpool::Finished legacy = std::move(*state.legacy).finish();
      d.path = sidecar_relative_path(level, name);
      d.size_bytes = legacy.length;
      d.format = catalog::SidecarFormat::BincodeV0;
      d.paged_build_unsupported = oversized;
      out.objects.push_back(
          spool_file_object(paths, level, name, std::move(legacy.file), legacy.length));
    } else if (d.paged) {
      // The paged index moves up into the main fields, which must be copied before the reset;
      // d.paged then stays empty.
      d.path = d.paged->path;
      d.size_bytes = d.paged->size_bytes;
      d.format = catalog::SidecarFormat::PagedV1;
      d.paged.reset();
    } else {
      // Reached only with an oversized key and no legacy spool, so no object has been pushed for
      // this property yet.
      out.notes.push_back(fmt::format(
          "equality side-car of {} left out: a key does not fit one index page", entry.name));
      continue;
    }
    if (paged_object) out.objects.push_back(std::move(*paged_object));
    out.descriptors.push_back(std::move(d));
  }
  return out;
}

}  // namespace zelkra::storage::flush
