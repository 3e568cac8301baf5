/*
 * Turns the builders that the merge has fed into index tables and the manifest changes that go
 * with them. A build gives up its builder, is finished in a compaction CPU task and uploaded; then
 * the index's old tables are listed for removal, the new one for addition, and a build record is
 * written. A failed build drops out before the removal step with a line in the failures, and the
 * loop goes on to the next. The basis manifest is not edited; the changes are returned as lists.
 */
#include "zelkra/storage/search/compaction/legacy/legacy_index_artifacts.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/core/errors/error.h"
#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/flush/flush_upload.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/search/compaction/compaction_cpu_task.h"
#include "zelkra/storage/search/vector/base/segment_build.h"

namespace zelkra::storage::compaction {
namespace {

// What a build task hands back: the built segment, none, or the error that failed this index.
// Only a failure that is no Error (a broken assumption) escapes the task as a panic.
template <class Built>
using BuildResult = std::variant<std::optional<Built>, std::string>;

// Catching Error inside the task makes it an ordinary result, so one index's failure does not end
// the pass. Other exceptions are not caught here.
template <class Built, class Task>
BuildResult<Built> run_build(Task task) {
  return run_compaction_cpu_task([&]() -> BuildResult<Built> {
    try {
      return task();
    } catch (const Error& e) {
      return std::string(e.what());
    }
  });
}

// Shared by the steps of one call. It holds references, `out` among them, so it must not outlive
// what they refer to.
struct ArtifactPass {
  const StoreHandle& store;
  const catalog::Manifest& basis;
  uint32_t level;
  uint64_t covering_lsn;
  LegacyArtifacts& out;
};

// Reads the basis, not `out.added`, so a table made in this pass is not retired with the old ones.
// If the index has several old tables of the kind, they all go.
void retire_old_tables(ArtifactPass& pass, catalog::SstKind kind, const std::string& name) {
  for (const catalog::SstDescriptor& d : pass.basis.ssts) {
    if (d.kind == kind && d.scope == name) pass.out.removed.push_back(d.id);
  }
}

// Uploads one finished artefact under a fresh id and describes it; `kind_specific` is the
// rest of the description.
catalog::SstDescriptor upload_artifact(ArtifactPass& pass, catalog::SstKind kind,
                                       const std::string& name, SpoolTempFile file,
                                       uint64_t length) {
  const core::Uuid id = core::Uuid::new_v7();
  const bool vector = kind == catalog::SstKind::VectorGraph;
  // A text index gives "{id hex}-text-index-{name segment}.ft". The fresh id keeps the name apart
  // from the index's earlier objects.
  const std::string file_name =
      fmt::format("{}-{}-{}.{}", sst_id_hex(id), vector ? "vector-graph" : "text-index",
                  object_name_segment(name), vector ? "vg" : "ft");
  std::vector<SpoolTempFile> files;
  files.push_back(std::move(file));
  flush::upload_spooled_objects(pass.store, pass.store.paths.sst_path(pass.level, file_name),
                                flush::spooled_body(std::move(files), length));
  catalog::SstDescriptor d;
  d.id = id;
  d.kind = kind;
  d.scope = name;
  d.level = pass.level;
  d.path = flush::level_relative_path(pass.level, file_name);
  d.size_bytes = length;
  // The covering LSN, not the largest LSN among the rows: find_index_sst compares max_lsn with the
  // newest node table's, and an index whose own rows are older would otherwise fail that check.
  d.max_lsn = pass.covering_lsn;
  d.created_at = core::UtcTimestamp::now();
  return d;
}

std::string failure_line(const char* kind, const std::string& name, const std::string& cause) {
  return fmt::format("{} index '{}' was not rebuilt: {}", kind, name, cause);
}

// True when the index was handled: its artefact written, or found empty.
bool finish_vector(ArtifactPass& pass, LegacyVectorIndexBuild& build, const core::EnvLookup& env) {
  const std::string& name = build.index.name;
  if (!build.builder) {
    pass.out.failures.push_back(failure_line("vector", name, build.failure.value_or("no build")));
    return false;
  }
  const vector_v5::VectorV5BuildOptions options = VectorBuildSettings::from_env(env).options();
  // Moving out of the optional leaves it engaged with a spent builder, so it is reset at once; a
  // later look at this build then sees that the builder is gone.
  vector_v5::VectorV5ExternalBuilder builder = std::move(*build.builder);
  build.builder.reset();
  BuildResult<vector_v5::VectorV5BuiltSegment> result = run_build<vector_v5::VectorV5BuiltSegment>(
      [&] { return vector_v5::build_segment(std::move(builder), build.index, options); });
  // Leaves before retire_old_tables, which is what keeps the old tables in place after a failure.
  if (const std::string* error = std::get_if<std::string>(&result)) {
    pass.out.failures.push_back(failure_line("vector", name, *error));
    return false;
  }
  auto& built = std::get<0>(result);
  if (built) {
    // Uploaded before `removed` or `added` is touched, so an upload error leaves both without this
    // index.
    catalog::SstDescriptor d = upload_artifact(pass, catalog::SstKind::VectorGraph, name,
                                               std::move(built->file), built->length);
    d.row_count = built->point_count;
    d.min_key = built->min_node_id.bytes;
    d.max_key = built->max_node_id.bytes;
    d.min_lsn = build.min_lsn;
    d.kind_specific.variant =
        catalog::VectorGraphStats{built->dimension, built->metric, built->point_count, built->r,
                                  built->l_build,   built->alpha,  built->root};
    retire_old_tables(pass, catalog::SstKind::VectorGraph, name);
    pass.out.added.push_back(std::move(d));
  } else {
    // Nothing to index: no table replaces the old ones, and the record that follows a true result
    // is then enough for index_resolved.
    retire_old_tables(pass, catalog::SstKind::VectorGraph, name);
  }
  return true;
}

bool finish_text(ArtifactPass& pass, LegacyTextIndexBuild& build) {
  const std::string& name = build.index.name;
  if (!build.builder) {
    pass.out.failures.push_back(failure_line("text", name, build.failure.value_or("no build")));
    return false;
  }
  text_v3::TextV3ExternalBuilder builder = std::move(*build.builder);
  build.builder.reset();
  BuildResult<text_v3::TextV3Object> result = run_build<text_v3::TextV3Object>(
      [&] { return text_v3::finish_text_v3_external_build(std::move(builder)); });
  if (const std::string* error = std::get_if<std::string>(&result)) {
    pass.out.failures.push_back(failure_line("text", name, *error));
    return false;
  }
  auto& built = std::get<0>(result);
  if (built) {
    const text_v3::TextV3BuildStats& stats = built->stats;
    catalog::SstDescriptor d = upload_artifact(pass, catalog::SstKind::TextIndex, name,
                                               std::move(built->file), built->length);
    d.row_count = stats.document_count;
    d.min_key = stats.min_node_id.bytes;
    d.max_key = stats.max_node_id.bytes;
    // The lowest LSN among the rows the builder took, as tracked by feed; max_lsn, in contrast,
    // does not come from the rows.
    d.min_lsn = build.min_lsn;
    d.kind_specific.variant =
        catalog::TextIndexStats{stats.document_count, stats.term_count, stats.total_tokens};
    retire_old_tables(pass, catalog::SstKind::TextIndex, name);
    pass.out.added.push_back(std::move(d));
  } else {
    retire_old_tables(pass, catalog::SstKind::TextIndex, name);
  }
  return true;
}

}  // namespace

LegacyArtifacts finish_legacy_index_builds(LegacyIndexBuilds& builds, const StoreHandle& store,
                                           const catalog::Manifest& basis, uint32_t output_level,
                                           uint64_t covering_lsn, const core::EnvLookup& env) {
  LegacyArtifacts out;
  ArtifactPass pass{store, basis, output_level, covering_lsn, out};
  namespace signature = catalog::search_lsm;
  for (LegacyVectorIndexBuild& build : builds.vectors()) {
    if (!finish_vector(pass, build, env)) continue;
    // Written in the catalog signature form, since an index left without a table is matched by
    // that form alone. The signature is taken from the descriptor the build was made with.
    out.builds.push_back(catalog::SearchIndexBuildState{
        catalog::SstKind::VectorGraph, build.index.name,
        signature::vector_catalog_signature(basis.schema.labels, build.index), covering_lsn});
  }
  for (LegacyTextIndexBuild& build : builds.texts()) {
    if (!finish_text(pass, build)) continue;
    out.builds.push_back(catalog::SearchIndexBuildState{
        catalog::SstKind::TextIndex, build.index.name,
        signature::text_catalog_signature(build.index), covering_lsn});
  }
  return out;
}

}  // namespace zelkra::storage::compaction
