#include "zelkra/storage/compaction/compaction_steps.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/compaction/compaction_input.h"
#include "zelkra/storage/compaction/edge_merge.h"
#include "zelkra/storage/compaction/index_artifacts.h"
#include "zelkra/storage/compaction/leveled_selection.h"
#include "zelkra/storage/compaction/node_merge.h"
#include "zelkra/storage/flush/edge_flush_build.h"
#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/flush/flush_upload.h"
#include "zelkra/storage/index/label/label_index_builder.h"
#include "zelkra/storage/index/property/composite_sidecar_build.h"
#include "zelkra/storage/index/property/equality_sidecar_build.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"
#include "zelkra/storage/index/property/unique_sidecar_build.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;

void upload(const StoreHandle& store, FlushObject object) {
  flush::upload_spooled_objects(store, object.path, std::move(object.body));
}

// The bloom side-car of a table written by a pass, uploaded; none without a filter.
std::optional<catalog::BloomDescriptor> write_bloom_sidecar(
    const StoreHandle& store, uint32_t level, const std::string& name,
    const std::optional<sst::nodes::BloomFilter>& filter) {
  if (!filter) return std::nullopt;
  const std::string bytes = filter->encode();
  catalog::BloomDescriptor d =
      flush::describe_bloom(flush::level_relative_path(level, name), bytes);
  const std::string_view chunk = bytes;
  flush::upload_multipart(store, store.paths.sst_path(level, name), std::span(&chunk, 1));
  return d;
}

template <class Build, class Descriptor>
void take_sidecars(Build built, std::vector<Descriptor>& descriptors,
                   std::vector<FlushObject>& uploads) {
  descriptors = std::move(built.descriptors);
  for (FlushObject& object : built.objects) uploads.push_back(std::move(object));
}

// The label definition a Nodes group merges with: the schema's, or the scope with no properties.
catalog::LabelDef group_label(const catalog::Schema& schema, const std::string& scope) {
  const auto it = schema.labels.find(scope);
  if (it != schema.labels.end()) return it->second;
  return catalog::LabelDef{scope, {}};
}

struct PassState {
  const PrepareRequest& request;
  const StoreHandle& store;
  PreparedTables& out;
};

// Writes the merged table of one Nodes group with its side-cars and describes it.
catalog::SstDescriptor write_nodes_output(PassState& pass, const std::string& scope, uint32_t level,
                                          const core::Uuid& id, NodeMergeOutput merged,
                                          uint64_t covering_lsn) {
  const StoreHandle& store = pass.store;
  const NamespacePaths& paths = store.paths;
  const std::string base = fmt::format("{}-nodes-{}", sst_id_hex(id), object_name_segment(scope));
  const std::string table_name = base + ".parquet";
  sst::nodes::NodeSstSummary& summary = merged.table;

  catalog::SstDescriptor d;
  d.id = id;
  d.kind = catalog::SstKind::Nodes;
  d.level = level;
  d.scope = scope;
  d.path = flush::level_relative_path(level, table_name);
  d.size_bytes = static_cast<uint64_t>(summary.bytes->size());
  d.row_count = summary.row_count;
  d.min_key = summary.min_key.bytes;
  d.max_key = summary.max_key.bytes;
  d.min_lsn = summary.lsn_min;
  d.max_lsn = covering_lsn;  // the inputs' newest version, even when the merge dropped it
  d.schema_version_min = summary.schema_version_min;
  d.schema_version_max = summary.schema_version_max;
  for (sst::nodes::PropertyStatEntry& e : summary.property_stats) {
    d.property_stats.push_back(catalog::PropertyColumnStats{
        std::move(e.column), e.null_count, std::move(e.min), std::move(e.max), std::move(e.hll)});
  }
  d.per_label_property_stats = std::move(merged.label_stats);
  d.kind_specific.variant = catalog::NodeTableStats{summary.tombstone_count};

  SpooledObject table_body;
  table_body.files.emplace_back(std::move(*summary.file));
  table_body.len = d.size_bytes;
  summary.bytes.reset();  // the upload streams the file
  upload(store, FlushObject{paths.sst_path(level, table_name), std::move(table_body)});

  d.bloom = write_bloom_sidecar(store, level, base + ".bloom", summary.bloom);
  if (d.bloom) ++pass.out.bloom_sidecars_written;

  std::vector<FlushObject> uploads;
  take_sidecars(build_unique_index_sidecar(std::move(merged.unique), paths, level, id),
                d.unique_property_indices, uploads);
  take_sidecars(build_equality_index_sidecar(std::move(merged.equality), paths, level, id, scope),
                d.equality_property_indices, uploads);
  take_sidecars(build_composite_index_sidecar(std::move(merged.composite), paths, level, id, scope),
                d.composite_equality_indices, uploads);
  if (std::optional<BuiltLabelIndex> labels =
          LabelIndexBuilder::build(std::move(merged.labels), paths, level, id)) {
    d.label_index = std::move(labels->descriptor);
    std::vector<SpoolTempFile> files;
    files.push_back(std::move(labels->file));
    uploads.push_back(FlushObject{std::move(labels->path),
                                  flush::spooled_body(std::move(files), labels->length)});
  }
  catalog::NodeLocatorDescriptor locator;
  NodeLocatorSidecarUpload located =
      NodeLocatorSidecar::describe(paths, level, id, std::move(merged.locator));
  locator.path = std::move(located.relative_key);
  locator.size_bytes = located.size_bytes;
  locator.entry_count = located.entry_count;
  uploads.push_back(FlushObject{std::move(located.path), std::move(located.body)});

  sst::pages::NodePropertyPagesOutput& pages = merged.pages;
  if (pages.parent_id != id.bytes) {
    throw StorageError::invariant("node property pages UUID differs from parent Nodes SST");
  }
  catalog::NodePropertyPagesDescriptor pd;
  uploads.push_back(flush::node_property_pages_object(paths, level, id, id, std::move(pages), pd));
  locator.property_pages = std::move(pd);
  d.node_locator = std::move(locator);

  for (FlushObject& object : uploads) upload(store, std::move(object));
  d.created_at = core::UtcTimestamp::now();
  return d;
}

// Rebuilds the node locator and property pages of one table whose rows and index side-cars are
// current, under a fresh name id; the table keeps its object and its id.
void refresh_node_access(PassState& pass, const catalog::SstDescriptor& input,
                         const catalog::LabelDef& label) {
  const StoreHandle& store = pass.store;
  NodeAccessBundle bundle =
      rebuild_node_access_bundle(fetch_compaction_input(store, input), label.properties, input.id);
  if (bundle.locator.entry_count != input.row_count || bundle.pages.node_count != input.row_count) {
    throw StorageError::invariant(
        "rebuilt node access bundle row count differs from parent Nodes SST");
  }
  if (bundle.pages.parent_id != input.id.bytes) {
    throw StorageError::invariant("node property pages UUID differs from parent Nodes SST");
  }
  const core::Uuid name_id = core::Uuid::new_v7();
  catalog::SstDescriptor refreshed = input;
  catalog::NodeLocatorDescriptor locator;
  NodeLocatorSidecarUpload located =
      NodeLocatorSidecar::describe(store.paths, input.level, name_id, std::move(bundle.locator));
  locator.path = std::move(located.relative_key);
  locator.size_bytes = located.size_bytes;
  locator.entry_count = located.entry_count;
  sst::pages::NodePropertyPagesOutput& pages = bundle.pages;
  catalog::NodePropertyPagesDescriptor pd;
  // The pages belong to the table; only their object is named anew.
  FlushObject pages_object = flush::node_property_pages_object(store.paths, input.level, input.id,
                                                               name_id, std::move(pages), pd);
  upload(store, FlushObject{std::move(located.path), std::move(located.body)});
  upload(store, std::move(pages_object));
  locator.property_pages = std::move(pd);
  refreshed.node_locator = std::move(locator);

  pass.out.nodes_rewrites.push_back(NodesRewrite{{input}, refreshed});
  pass.out.removed_sst_ids.push_back(input.id);
  pass.out.new_ssts.push_back(std::move(refreshed));
}

void compact_nodes_group(PassState& pass, const CompactionGroup& group, bool single_scope,
                         bool force) {
  const catalog::Manifest& basis = pass.request.basis.manifest;
  const NodesGroupDeclaration declared = nodes_group_declaration(basis, group.scope);
  const std::optional<CompactionPlan> plan =
      plan_nodes_group(group, pass.request.base_bytes, pass.request.level_ratio,
                       declared.properties, declared.indexes, force);
  if (!plan) return;
  if (plan->inputs.size() == 1 && !force && node_access_sidecars_stale(*plan->inputs[0]) &&
      !input_matches_declared_properties(*plan->inputs[0], declared.properties, declared.indexes)) {
    refresh_node_access(pass, *plan->inputs[0], group_label(pass.request.schema, group.scope));
    return;
  }
  const bool authoritative = single_scope && plan->reaches_deepest_level;

  std::vector<NodeMergeSource> sources;
  uint64_t covering_lsn = 0;
  NodesRewrite rewrite;
  for (const catalog::SstDescriptor* input : plan->inputs) {
    sources.push_back(NodeMergeSource{fetch_compaction_input(pass.store, *input),
                                      core::NodeId{input->min_key}, input->path});
    covering_lsn = std::max(covering_lsn, input->max_lsn);
    rewrite.sources.push_back(*input);
  }
  const core::Uuid id = core::Uuid::new_v7();
  NodeMergeOutput merged = merge_node_inputs(
      NodeMergeRequest{std::move(sources), group_label(pass.request.schema, group.scope),
                       pass.request.schema, basis.label_dict, id, authoritative});
  if (merged.table.row_count > 0) {
    catalog::SstDescriptor d = write_nodes_output(pass, group.scope, plan->output_level, id,
                                                  std::move(merged), covering_lsn);
    rewrite.output = d;
    pass.out.new_ssts.push_back(std::move(d));
  } else if (!authoritative) {
    throw StorageError::invariant("non-authoritative node compaction produced an empty output");
  }
  for (const catalog::SstDescriptor* input : plan->inputs) {
    pass.out.removed_sst_ids.push_back(input->id);
  }
  pass.out.nodes_rewrites.push_back(std::move(rewrite));
}

void compact_edge_group(PassState& pass, const CompactionGroup& group) {
  const std::optional<CompactionPlan> plan =
      select_leveled_inputs(group, pass.request.base_bytes, pass.request.level_ratio);
  if (!plan) return;
  const bool inverse = group.kind == catalog::SstKind::EdgesInv;
  EdgeMergeRequest request;
  for (const catalog::SstDescriptor* input : plan->inputs) {
    request.sources.push_back(
        EdgeMergeSource{fetch_compaction_input(pass.store, *input), input->path});
  }
  request.scope = group.scope;
  const auto it = pass.request.schema.edge_types.find(group.scope);
  if (it != pass.request.schema.edge_types.end()) request.edge_type = it->second;
  request.inverse = inverse;
  request.reaches_deepest_level = plan->reaches_deepest_level;
  if (!inverse) request.edge_point = flush::spooled_edge_point_sink(request.env);
  sst::edges::EdgeSstSummary merged = merge_edge_inputs(std::move(request));
  for (const catalog::SstDescriptor* input : plan->inputs) {
    pass.out.removed_sst_ids.push_back(input->id);
  }
  if (merged.edge_count == 0) return;  // every edge dropped: no table

  flush::FlushBuildOutput built = flush::describe_edge_table(pass.store.paths, plan->output_level,
                                                             group.scope, std::move(merged));
  upload(pass.store, std::move(built.table));
  for (FlushObject& side : built.side_objects) upload(pass.store, std::move(side));
  if (built.bloom) {
    const std::string_view chunk = built.bloom->bytes;
    flush::upload_multipart(pass.store, built.bloom->path, std::span(&chunk, 1));
    ++pass.out.bloom_sidecars_written;
  }
  pass.out.new_ssts.push_back(std::move(built.descriptor));
}

// Every source of a rewrite is a Nodes table listed once, unchanged, in `current`.
void validate_nodes_rewrites(const catalog::Manifest& current,
                             const std::vector<NodesRewrite>& rewrites, uint64_t basis_version) {
  std::set<core::Uuid> inputs;
  for (const NodesRewrite& rewrite : rewrites) {
    if (rewrite.sources.empty()) {
      throw StorageError::invariant("prepared Nodes rewrite has no input descriptors");
    }
    for (const catalog::SstDescriptor& source : rewrite.sources) {
      if (source.kind != catalog::SstKind::Nodes || !inputs.insert(source.id).second) {
        throw StorageError::invariant(
            "prepared Nodes rewrite inputs are not unique Nodes descriptors");
      }
      size_t nodes = 0;
      std::vector<const catalog::SstDescriptor*> found;
      for (const catalog::SstDescriptor& d : current.ssts) {
        nodes += d.kind == catalog::SstKind::Nodes;
        if (d.id == source.id) found.push_back(&d);
      }
      if (found.size() > 1) {
        throw StorageError::invariant(fmt::format("manifest v{} lists Nodes SST {} more than once",
                                                  current.version, source.id.to_string()));
      }
      if (found.empty()) {
        throw StorageError::precondition(fmt::format(
            "abandoning prepared compaction (basis v{}): Nodes input {} is no longer in manifest "
            "v{} ({} Nodes SSTs present); another compaction won the install race",
            basis_version, source.id.to_string(), current.version, nodes));
      }
      if (!(*found[0] == source)) {
        throw StorageError::precondition(fmt::format(
            "abandoning prepared compaction (basis v{}): Nodes input {} changed between prepare "
            "and install in manifest v{} ({} Nodes SSTs present)",
            basis_version, source.id.to_string(), current.version, nodes));
      }
    }
    if (rewrite.output && rewrite.output->kind != catalog::SstKind::Nodes) {
      throw StorageError::invariant("prepared Nodes rewrite output is not a Nodes descriptor");
    }
  }
}

std::string ids_text(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::unique_ptr<PreparedTables> prepare_compaction(const PrepareRequest& request) {
  const CompactionBasis& basis = request.basis;
  const catalog::Manifest& manifest = basis.manifest;
  if (manifest.epoch > basis.identity.epoch) {
    throw StorageError::fenced(basis.identity.epoch, manifest.epoch);
  }
  auto out = std::make_unique<PreparedTables>();
  PassState pass{request, basis.store, *out};

  // Each kind's groups in byte order of their scope: Nodes, then EdgesFwd, then EdgesInv.
  std::map<std::pair<int, std::string>, CompactionGroup> ordered;
  for (CompactionGroup& g : compaction_groups(manifest)) {
    const int rank = g.kind == catalog::SstKind::Nodes      ? 0
                     : g.kind == catalog::SstKind::EdgesFwd ? 1
                                                            : 2;
    ordered.emplace(std::pair(rank, g.scope), std::move(g));
  }
  std::set<std::string> node_scopes;
  for (const catalog::SstDescriptor& d : manifest.ssts) {
    if (d.kind == catalog::SstKind::Nodes) node_scopes.insert(d.scope);
  }
  const bool single_scope = node_scopes.size() < 2;
  const bool stale = single_scope && resolve_index_artifacts(manifest);
  // Search-LSM coverage names Nodes tables; until the pass rewrites it, they stay as they are.
  const bool nodes_frozen = !manifest.search_lsm.empty();

  for (const auto& [key, group] : ordered) {
    if (group.kind == catalog::SstKind::Nodes) {
      if (!nodes_frozen) compact_nodes_group(pass, group, single_scope, stale);
    } else {
      compact_edge_group(pass, group);
    }
  }

  out->basis_schema = manifest.schema;
  out->basis_vector_indexes = manifest.vector_indexes;
  out->basis_text_indexes = manifest.text_indexes;
  out->basis_search_lsm = manifest.search_lsm;
  out->basis_version = manifest.version;
  return out;
}

std::optional<catalog::Manifest> apply_prepared_compaction(const PreparedTables& prepared,
                                                           const catalog::Manifest& current,
                                                           const WriterIdentity& identity) {
  if (prepared.removed_sst_ids.empty()) return std::nullopt;
  if (current.epoch > identity.epoch) throw StorageError::fenced(identity.epoch, current.epoch);

  std::vector<std::string> changed;
  if (!(prepared.basis_schema == current.schema)) changed.push_back("schema");
  if (!(prepared.basis_vector_indexes == current.vector_indexes)) {
    changed.push_back("vector indexes");
  }
  if (!(prepared.basis_text_indexes == current.text_indexes)) changed.push_back("text indexes");
  if (!changed.empty()) {
    throw StorageError::precondition(
        fmt::format("abandoning prepared compaction (basis v{}): {} changed in manifest v{}; the "
                    "prepared bodies are left for the orphan sweep",
                    prepared.basis_version, ids_text(changed), current.version));
  }
  validate_nodes_rewrites(current, prepared.nodes_rewrites, prepared.basis_version);
  if (!prepared.nodes_rewrites.empty() && !current.search_lsm.empty()) {
    throw StorageError::precondition(
        fmt::format("abandoning prepared compaction (basis v{}): Search-LSM generations appeared "
                    "in manifest v{}; the prepared bodies are left for the orphan sweep",
                    prepared.basis_version, current.version));
  }

  std::set<core::Uuid> listed;
  for (const catalog::SstDescriptor& d : current.ssts) listed.insert(d.id);
  for (const core::Uuid& id : prepared.removed_sst_ids) {
    if (!listed.contains(id)) {
      throw StorageError::precondition(fmt::format(
          "abandoning prepared compaction (basis v{}): input SST {} is no longer referenced by "
          "manifest v{}; the prepared bodies are left for the orphan sweep",
          prepared.basis_version, id.to_string(), current.version));
    }
  }

  catalog::Manifest next = current;
  const std::set<core::Uuid> removed(prepared.removed_sst_ids.begin(),
                                     prepared.removed_sst_ids.end());
  std::erase_if(next.ssts, [&](const catalog::SstDescriptor& d) { return removed.contains(d.id); });
  next.ssts.insert(next.ssts.end(), prepared.new_ssts.begin(), prepared.new_ssts.end());
  return next;
}

InstallOutcome install_prepared_compaction(const PreparedTables& prepared, WriterSession& session) {
  std::optional<catalog::Manifest> next =
      apply_prepared_compaction(prepared, session.manifest().manifest, session.identity());
  InstallOutcome outcome;
  if (!next) {
    outcome.manifest_version = session.manifest().manifest.version;
    return outcome;
  }
  session.publish_manifest_change(
      [&](catalog::Manifest& successor) { successor.ssts = std::move(next->ssts); });
  outcome.manifest_version = session.manifest().manifest.version;
  outcome.source_ssts_removed = prepared.removed_sst_ids.size();
  outcome.new_ssts_written = prepared.new_ssts.size();
  outcome.bloom_sidecars_written = prepared.bloom_sidecars_written;
  return outcome;
}

std::unique_ptr<PreparedCompaction> StoreCompactionSteps::prepare(const PrepareRequest& request) {
  return prepare_compaction(request);
}

InstallOutcome StoreCompactionSteps::install(std::unique_ptr<PreparedCompaction> prepared,
                                             WriterSession& session) {
  const auto* tables = dynamic_cast<const PreparedTables*>(prepared.get());
  if (tables == nullptr) throw StorageError::invariant("prepared compaction of another kind");
  return install_prepared_compaction(*tables, session);
}

}  // namespace zelkra::storage::compaction
