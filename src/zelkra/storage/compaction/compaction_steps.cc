/*
 * Prepares a compaction pass against a captured manifest, then installs it on the manifest that is
 * current by then. Preparing merges the Nodes groups, then the edge groups, then compacts the
 * search indexes, uploading objects as it goes and collecting descriptors, removed ids and build
 * records in one PreparedTables. Applying compares the captured basis with the current manifest,
 * throws when they have drifted apart in a way that matters, and builds the successor. Installing
 * stores the rebased state objects and then publishes, and only that publication makes the
 * prepared tables part of the catalog.
 */
#include "zelkra/storage/compaction/compaction_steps.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/compaction/base_rebuild.h"
#include "zelkra/storage/compaction/compaction_bloom.h"
#include "zelkra/storage/compaction/compaction_input.h"
#include "zelkra/storage/compaction/edge_merge.h"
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
#include "zelkra/storage/search/compaction/compaction_cpu_task.h"
#include "zelkra/storage/search/compaction/delta_run/delta_run_pass.h"
#include "zelkra/storage/search/compaction/delta_run/prepared_output_checks.h"
#include "zelkra/storage/search/compaction/index_artifact_rebuild.h"
#include "zelkra/storage/search/compaction/index_artifacts.h"
#include "zelkra/storage/search/compaction/legacy/legacy_index_artifacts.h"
#include "zelkra/storage/search/compaction/legacy/legacy_index_builds.h"
#include "zelkra/storage/search/compaction/search_compaction_plan.h"
#include "zelkra/storage/search/compaction/search_rewrite_install.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;

// Takes the object by value because its spooled body is moved into the upload; the caller gives
// the object up here.
void upload(const StoreHandle& store, FlushObject object) {
  flush::upload_spooled_objects(store, object.path, std::move(object.body));
}

// Works for any build result with `descriptors` and `objects`. The descriptors replace what the
// vector held, while the objects are appended, so several calls can share one upload list.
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

// Holds references only: the request, the store and the output must outlive the pass. Every step
// of the pass adds its results to the same `out`, and later steps read what earlier ones left
// there.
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
  // The id is fresh for every merge output, so the new object does not take the name of an input
  // with the same scope and level, which the current manifest still references.
  const std::string base = fmt::format("{}-nodes-{}", sst_id_hex(id), object_name_segment(scope));
  const std::string table_name = base + ".parquet";
  // An alias into `merged`, whose parts are moved out one by one below. Each part must be read
  // before the step that moves it away.
  sst::nodes::NodeSstSummary& summary = merged.table;

  catalog::SstDescriptor d;
  d.id = id;
  d.kind = catalog::SstKind::Nodes;
  d.level = level;
  d.scope = scope;
  d.path = flush::level_relative_path(level, table_name);
  // Has to be read here: `summary.bytes` is released further down, and the body's length is then
  // taken from this field.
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
  // The objects go up before any manifest names them. If a later step of this function throws,
  // what was already uploaded is unreferenced and the catalog is unchanged.
  upload(store, FlushObject{paths.sst_path(level, table_name), std::move(table_body)});

  // An empty result means that no bloom side-car was written, so the counter moves only for those
  // that exist.
  d.bloom = write_compaction_bloom_sidecar(store, id, "nodes", scope, level, summary.bloom);
  if (d.bloom) ++pass.out.bloom_sidecars_written;

  std::vector<FlushObject> uploads;
  take_sidecars(build_unique_index_sidecar(std::move(merged.unique), paths, level, id),
                d.unique_property_indices, uploads);
  take_sidecars(build_equality_index_sidecar(std::move(merged.equality), paths, level, id, scope),
                d.equality_property_indices, uploads);
  take_sidecars(build_composite_index_sidecar(std::move(merged.composite), paths, level, id, scope),
                d.composite_equality_indices, uploads);
  // The builder may return nothing; the descriptor then has no label index and no object is queued
  // for it.
  if (std::optional<BuiltLabelIndex> labels =
          LabelIndexBuilder::build(std::move(merged.labels), paths, level, id)) {
    d.label_index = std::move(labels->descriptor);
    std::vector<SpoolTempFile> files;
    files.push_back(std::move(labels->file));
    uploads.push_back(FlushObject{std::move(labels->path),
                                  flush::spooled_body(std::move(files), labels->length)});
  }
  // Unlike the optional label index, a locator and its property pages are described for every
  // output table.
  catalog::NodeLocatorDescriptor locator;
  NodeLocatorSidecarUpload located =
      NodeLocatorSidecar::describe(paths, level, id, std::move(merged.locator));
  locator.path = std::move(located.relative_key);
  locator.size_bytes = located.size_bytes;
  locator.entry_count = located.entry_count;
  uploads.push_back(FlushObject{std::move(located.path), std::move(located.body)});

  sst::pages::NodePropertyPagesOutput& pages = merged.pages;
  // The merge was given this same id before it ran, so the pages should already carry it. The
  // comparison must come before the pages are moved into their upload object.
  if (pages.parent_id != id.bytes) {
    throw StorageError::invariant("node property pages UUID differs from parent Nodes SST");
  }
  catalog::NodePropertyPagesDescriptor pd;
  // The id is passed twice because here the table is both the owner of the pages and the source of
  // their object name. `refresh_node_access` passes two different ids. The call also fills `pd`.
  uploads.push_back(flush::node_property_pages_object(paths, level, id, id, std::move(pages), pd));
  // The pages descriptor hangs off the locator, so it is attached before the locator itself moves
  // into the table descriptor.
  locator.property_pages = std::move(pd);
  d.node_locator = std::move(locator);

  // The queue is sent only after every side-car has been built and the page check has passed, so a
  // failure in those steps uploads none of the queued objects.
  for (FlushObject& object : uploads) upload(store, std::move(object));
  d.created_at = core::UtcTimestamp::now();
  return d;
}

// Rebuilds the node locator and property pages of one table whose rows and index side-cars are
// current, under a fresh name id; the table keeps its object and its id.
void refresh_node_access(PassState& pass, const catalog::SstDescriptor& input,
                         const catalog::LabelDef& label) {
  const StoreHandle& store = pass.store;
  // The fetch runs on the calling thread and only the rebuild goes to the CPU task. The body is
  // moved into the rebuild, so the mapping does not stay referenced from here.
  Bytes body = fetch_compaction_input(store, input);
  NodeAccessBundle bundle = run_compaction_cpu_task(
      [&] { return rebuild_node_access_bundle(std::move(body), label.properties, input.id); });
  // Both structures must account for each row once: a table of 1000 rows needs 1000 locator
  // entries and 1000 nodes in the pages. Otherwise some node could not be reached through them.
  if (bundle.locator.entry_count != input.row_count || bundle.pages.node_count != input.row_count) {
    throw StorageError::invariant(
        "rebuilt node access bundle row count differs from parent Nodes SST");
  }
  if (bundle.pages.parent_id != input.id.bytes) {
    throw StorageError::invariant("node property pages UUID differs from parent Nodes SST");
  }
  // The old side-cars are still named by the current manifest, so the new ones need object names
  // of their own even though the table keeps its id.
  const core::Uuid name_id = core::Uuid::new_v7();
  // Starts as a full copy, so the path, key range, LSNs and other side-cars carry over; only the
  // locator is replaced below.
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
  // The same id goes into both the removed and the new list. Applying erases the removed ids
  // before it inserts the new descriptors, so the table stays in the catalog with its refreshed
  // descriptor.
  pass.out.removed_sst_ids.push_back(input.id);
  pass.out.new_ssts.push_back(std::move(refreshed));
}

// Hands the merge's winners to the legacy index builds.
struct LegacyIndexFeed final : NodeWinnerSink {
  // Borrowed, and null until `compact_nodes_group` sets it. It must be set before the merge runs,
  // because `winner` dereferences it without a test.
  LegacyIndexBuilds* builds = nullptr;
  void winner(const core::NodeId& id, uint64_t lsn, const core::NodeWriteRecord& record) override {
    builds->feed(id, lsn, record);
  }
};

// Plans one Nodes scope, then either rebuilds the access side-cars of a single table or merges the
// chosen inputs into at most one new table. `force` comes from stale index artefacts and reaches
// both the planner and the choice to rebuild the legacy indexes.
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
  // Both conditions are needed: the manifest has fewer than two Nodes scopes and the plan reaches
  // the deepest level. Only such a merge may end with no rows, and only such a merge can feed the
  // legacy index builds.
  const bool authoritative = single_scope && plan->reaches_deepest_level;

  std::vector<NodeMergeSource> sources;
  uint64_t covering_lsn = 0;
  NodesRewrite rewrite;
  for (const catalog::SstDescriptor* input : plan->inputs) {
    sources.push_back(NodeMergeSource{fetch_compaction_input(pass.store, *input),
                                      core::NodeId{input->min_key}, input->path});
    // Takes the largest LSN of the inputs, not of the surviving rows. With inputs ending at 90 and
    // 120 whose newest surviving row is at 110, the output is recorded as covering 120.
    covering_lsn = std::max(covering_lsn, input->max_lsn);
    rewrite.sources.push_back(*input);
  }
  // Made before the merge because the merge stamps the property pages with it, and
  // `write_nodes_output` refuses pages that carry another id.
  const core::Uuid id = core::Uuid::new_v7();
  NodeMergeRequest merge{std::move(sources),
                         group_label(pass.request.schema, group.scope),
                         pass.request.schema,
                         basis.label_dict,
                         id,
                         authoritative};
  // An authoritative merge while some index artefact is stale also rebuilds the legacy index
  // artefacts from its winners.
  std::optional<LegacyIndexBuilds> legacy;
  // Declared outside the branch because the merge request keeps its address; it has to live until
  // the merge has returned.
  LegacyIndexFeed feed;
  if (authoritative && force) {
    legacy = LegacyIndexBuilds::make(basis, group.scope);
    // Points into the optional's own storage, so `legacy` must not be assigned or reset while the
    // merge runs.
    feed.builds = &*legacy;
    merge.winners = &feed;
  }
  NodeMergeOutput merged =
      run_compaction_cpu_task([&] { return merge_node_inputs(std::move(merge)); });
  if (merged.table.row_count > 0) {
    catalog::SstDescriptor d = write_nodes_output(pass, group.scope, plan->output_level, id,
                                                  std::move(merged), covering_lsn);
    // Copied into the rewrite first, then moved into the list of new tables; the other order would
    // record an emptied descriptor.
    rewrite.output = d;
    pass.out.new_ssts.push_back(std::move(d));
  } else if (!authoritative) {
    throw StorageError::invariant("non-authoritative node compaction produced an empty output");
  }
  // Stands outside the row-count branch, so the legacy builds are finished even when the merge
  // kept no row.
  if (legacy) {
    LegacyArtifacts artifacts =
        finish_legacy_index_builds(*legacy, pass.store, basis, plan->output_level, covering_lsn);
    for (catalog::SstDescriptor& d : artifacts.added) pass.out.new_ssts.push_back(std::move(d));
    pass.out.removed_sst_ids.insert(pass.out.removed_sst_ids.end(), artifacts.removed.begin(),
                                    artifacts.removed.end());
    // Assigning instead of appending loses nothing here. Legacy builds need a single Nodes scope,
    // so one group at most gets this far, and Nodes groups run before the edge and search steps
    // that could add failures.
    pass.out.legacy_index_builds = std::move(artifacts.builds);
    pass.out.index_build_failures = std::move(artifacts.failures);
  }
  // The inputs are retired whether or not an output exists: a merge that dropped every row leaves
  // the rewrite without one, and its sources still disappear from the catalog.
  for (const catalog::SstDescriptor* input : plan->inputs) {
    pass.out.removed_sst_ids.push_back(input->id);
  }
  pass.out.nodes_rewrites.push_back(std::move(rewrite));
}

// Edge groups have no forced mode and leave no rewrite record. Their results reach the install
// step only as removed ids, new descriptors and the bloom count.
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
  // A scope the schema does not know leaves `edge_type` at its default, and the merge still runs.
  if (it != pass.request.schema.edge_types.end()) request.edge_type = it->second;
  request.inverse = inverse;
  request.reaches_deepest_level = plan->reaches_deepest_level;
  // Only the forward tables get an edge point sink; the inverse tables are merged without one.
  if (!inverse) request.edge_point = flush::spooled_edge_point_sink(request.env);
  sst::edges::EdgeSstSummary merged =
      run_compaction_cpu_task([&] { return merge_edge_inputs(std::move(request)); });
  // Recorded before the empty-output return below. In the other order, a merge that dropped every
  // edge would leave its inputs in the catalog.
  for (const catalog::SstDescriptor* input : plan->inputs) {
    pass.out.removed_sst_ids.push_back(input->id);
  }
  if (merged.edge_count == 0) return;  // every edge dropped: no table

  flush::FlushBuildOutput built = flush::describe_edge_table(pass.store.paths, plan->output_level,
                                                             group.scope, std::move(merged));
  upload(pass.store, std::move(built.table));
  for (FlushObject& side : built.side_objects) upload(pass.store, std::move(side));
  // The bloom travels apart from the other side objects because its bytes are checked before they
  // are uploaded. `chunk` is only a view, so `built.bloom` has to stay in place until the upload
  // returns.
  if (built.bloom) {
    check_compaction_bloom(built.descriptor.bloom->path, built.bloom->bytes);
    const std::string_view chunk = built.bloom->bytes;
    flush::upload_multipart(pass.store, built.bloom->path, std::span(&chunk, 1));
    ++pass.out.bloom_sidecars_written;
  }
  pass.out.new_ssts.push_back(std::move(built.descriptor));
}

// The bases of the pass's BasePrefix plans, rebuilt by one task over every Nodes table of the
// basis: this thread fetches the tables in activation order (min_key, then manifest order) and
// hands them over a channel of two; the task merges them as they arrive. A failure of the
// rebuild or of a fetch fails every planned base, each reported with its index.
std::vector<DeltaRunOutcome> rebuild_search_bases(PassState& pass,
                                                  const std::vector<PhysicalSearchLsmPlan>& plans) {
  const catalog::Manifest& basis = pass.request.basis.manifest;
  // Makes one failed outcome per plan with the same cause, so the caller reports every planned
  // index by name instead of a single failure for the whole task.
  const auto failed = [&](const std::string& cause) {
    std::vector<DeltaRunOutcome> outcomes;
    for (const PhysicalSearchLsmPlan& plan : plans) {
      outcomes.push_back(DeltaRunOutcome{plan.state.kind, plan.state.index_name, std::nullopt,
                                         std::nullopt, cause});
    }
    return outcomes;
  };
  std::vector<const catalog::SstDescriptor*> tables;
  std::vector<BaseNodesInput> inputs;
  uint64_t total_bytes = 0;
  for (const catalog::SstDescriptor& d : basis.ssts) {
    if (d.kind != catalog::SstKind::Nodes) continue;
    // The builtin returns true when the 64-bit sum wraps. The total serves this guard alone and is
    // not read afterwards.
    if (__builtin_add_overflow(total_bytes, d.size_bytes, &total_bytes)) {
      return failed("Search-LSM compaction input bytes overflow");
    }
    // `tables` and `inputs` grow in step, so one position names the same table in both. The
    // pointers refer to the basis manifest, which the request keeps for the whole pass.
    tables.push_back(&d);
    inputs.push_back(BaseNodesInput{group_label(pass.request.schema, d.scope).properties, d.scope,
                                    core::NodeId{d.min_key}, d.size_bytes, d.path});
  }
  if (tables.empty())
    return failed("active Search-LSM BasePrefix compaction has no Nodes SST inputs");
  // Sorts positions instead of the tables, because the task receives `inputs` in manifest order
  // and each fetched body is sent with its position there. Minimum keys C, A, B give the order 1,
  // 2, 0; tables with equal keys keep their manifest order.
  std::vector<size_t> order(tables.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return inputs[a].min_key < inputs[b].min_key; });

  BaseFetchChannel channel(2);
  // The task borrows the plans, `inputs` and `channel` by reference. A future from std::async
  // waits in its destructor, and as it is declared after the locals it borrows, it is destroyed
  // first even when an exception leaves this function.
  std::future<std::vector<PreparedSearchLsmOutput>> task = std::async(
      std::launch::async, [&] { return run_base_rebuilds(plans, basis, inputs, channel); });
  std::optional<std::string> fetch_error;
  try {
    for (const size_t position : order) {
      Bytes body = fetch_compaction_input(pass.store, *tables[position]);
      // A refused send ends the feeding without recording an error here; the cause is left to
      // `task.get()`.
      if (!channel.send(FetchedNodesInput{position, std::move(body)})) break;
    }
  } catch (const std::exception& e) {  // whatever stops the feeding, the task is awaited
    fetch_error = e.what();
  }
  // Must come before `task.get()`. A task still waiting for another table would otherwise not
  // learn that none will follow, and both threads would wait on each other.
  channel.close_send();
  std::vector<PreparedSearchLsmOutput> outputs;
  try {
    outputs = task.get();
  } catch (const Error& e) {
    // The fetch error wins, since a feed that was cut short can itself make the rebuild fail;
    // reporting the rebuild's message would hide the cause.
    return failed(fetch_error.value_or(e.what()));
  } catch (const std::exception& e) {
    return failed(fmt::format("Search-LSM base compaction build panicked: {}", e.what()));
  }
  // The task may return normally although the feed stopped early. Bases built from only some of
  // the tables must not be installed, so all outputs are discarded.
  if (fetch_error) return failed(*fetch_error);

  std::vector<DeltaRunOutcome> outcomes;
  for (PreparedSearchLsmOutput& output : outputs) {
    // From here on failures are counted per index: an output that fails its checks becomes one
    // failed outcome and the loop goes on. Kind and name are copied first because the output is
    // moved away below.
    DeltaRunOutcome outcome{output.plan.state.kind, output.plan.state.index_name};
    try {
      check_prepared_outputs(output);
      // Computed before the output is moved. If it throws, the outcome is left with a failure and
      // no output.
      outcome.projected = check_prepared_against_captured(basis, output, output.plan.state);
      outcome.output = std::move(output);
    } catch (const StorageError& e) {
      outcome.failure = e.what();
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

// The basis as installing the output alone would leave it must be a valid catalog.
std::optional<std::string> check_projected_catalog(const catalog::Manifest& basis,
                                                   const PreparedSearchLsmOutput& output,
                                                   const catalog::SearchLsmState& projected) {
  // A deep copy, so the basis stays as captured for the outputs checked after this one.
  catalog::Manifest trial = basis;
  std::erase_if(trial.ssts, [&](const catalog::SstDescriptor& d) {
    return std::any_of(output.plan.descriptors.begin(), output.plan.descriptors.end(),
                       [&](const catalog::SstDescriptor& r) { return r.id == d.id; });
  });
  if (output.descriptor) trial.ssts.push_back(*output.descriptor);
  const auto slot =
      std::find_if(trial.search_lsm.begin(), trial.search_lsm.end(), [&](const auto& s) {
        return s.kind == projected.kind && s.index_name == projected.index_name;
      });
  if (slot == trial.search_lsm.end()) return "prepared Search-LSM generation disappeared";
  *slot = projected;
  // `validate_catalog` returns the violated rule, so a filled optional means invalid and an empty
  // one means valid.
  if (std::optional<search::SearchLsmInvariantError> invalid = search::validate_catalog(trial)) {
    return fmt::format("prepared physical Search-LSM output failed projected validation: {}",
                       invalid->what());
  }
  return std::nullopt;
}

// Uploads the segment of a checked output and records the output with the tables it adds and
// removes; an upload that fails is the failure of that index only.
std::optional<std::string> record_search_output(PassState& pass, DeltaRunOutcome& outcome) {
  // The returned text is the failure and an empty optional means success. An outcome that had
  // already failed passes straight through, before its empty `output` could be dereferenced.
  if (outcome.failure) return outcome.failure;
  PreparedSearchLsmOutput& output = *outcome.output;
  if (outcome.projected) {
    if (auto invalid =
            check_projected_catalog(pass.request.basis.manifest, output, *outcome.projected)) {
      return invalid;
    }
  }
  // Descriptor and file must come as a pair. Having neither is also accepted and uploads nothing:
  // such an output only removes the tables of its plan. One without the other is reported as a
  // failure by the branches below.
  if (output.descriptor && output.file) {
    try {
      const uint64_t length = output.file->file_length();
      if (length != output.descriptor->size_bytes) {
        throw StorageError::invariant(
            "Search-LSM compaction artifact length disagrees with its descriptor");
      }
      output.file->rewind();
      std::vector<SpoolTempFile> files;
      files.push_back(std::move(*output.file));
      // Clears the moved-from handle, so the output recorded below no longer claims to hold a
      // file.
      output.file.reset();
      flush::upload_spooled_objects(pass.store, pass.store.paths.join({output.descriptor->path}),
                                    flush::spooled_body(std::move(files), length));
    } catch (const StorageError& e) {
      return std::string(e.what());
    }
  } else if (output.descriptor) {
    return std::string("Search-LSM compaction output is missing its immutable artifact");
  } else if (output.file) {
    return std::string("Search-LSM compaction file has no output descriptor");
  }
  // Reached only after the upload has succeeded. Removals and additions are recorded together, so
  // a failed index leaves both lists untouched and its tables stay in the catalog.
  for (const catalog::SstDescriptor& d : output.plan.descriptors) {
    pass.out.removed_sst_ids.push_back(d.id);
  }
  // Copied, not moved: `apply_search_lsm_outputs` later looks for the output's own descriptor
  // among the new tables and compares the two by value.
  if (output.descriptor) pass.out.new_ssts.push_back(*output.descriptor);
  pass.out.search_lsm_outputs.push_back(std::move(output));
  return std::nullopt;
}

// The build record of a rebuilt base: the index's current signature, up to the newest Nodes
// table of the basis. None when the basis has no such index.
std::optional<catalog::SearchIndexBuildState> base_build_record(const catalog::Manifest& basis,
                                                                const PhysicalSearchLsmPlan& plan) {
  const std::string& name = plan.state.index_name;
  namespace signature = catalog::search_lsm;
  const uint64_t covering = nodes_covering_lsn(basis);
  if (plan.state.kind == catalog::SearchIndexKind::Text) {
    for (const catalog::TextIndexDescriptor& d : basis.text_indexes) {
      if (d.name != name) continue;
      return catalog::SearchIndexBuildState{catalog::SstKind::TextIndex, name,
                                            signature::text_catalog_signature(d), covering};
    }
    return std::nullopt;
  }
  for (const catalog::VectorIndexDescriptor& d : basis.vector_indexes) {
    if (d.name != name) continue;
    // The vector signature also takes the schema's labels, whereas the text signature is made from
    // the index descriptor alone.
    return catalog::SearchIndexBuildState{
        catalog::SstKind::VectorGraph, name,
        signature::vector_catalog_signature(basis.schema.labels, d), covering};
  }
  return std::nullopt;
}

// The pass's Search-LSM plans, except for indexes whose legacy artefact the pass rebuilt (their
// generation is replaced whole): the bases first, then the DeltaRuns, each output checked, its
// segment uploaded and recorded. A plan that fails is reported with its index and leaves that
// index as it is; the rest of the pass goes on.
void compact_search_lsm(PassState& pass, const std::vector<PhysicalSearchLsmPlan>& plans) {
  std::vector<PhysicalSearchLsmPlan> bases;
  std::vector<PhysicalSearchLsmPlan> runs;
  for (const PhysicalSearchLsmPlan& plan : plans) {
    // The first half of the key is true for text and false for vector, so a text index and a
    // vector index with the same name stay separate. `is_rebuilt` and `prepare_compaction` build
    // their keys the same way.
    const RebuiltIndex key{plan.state.kind == catalog::SearchIndexKind::Text,
                           plan.state.index_name};
    const auto& rebuilt = pass.out.rebuilt_legacy_indexes;
    if (std::find(rebuilt.begin(), rebuilt.end(), key) != rebuilt.end()) continue;
    (plan.selection == SearchLsmSelection::BasePrefix ? bases : runs).push_back(plan);
  }
  const catalog::Manifest& basis = pass.request.basis.manifest;
  // Turns outcomes into recorded outputs or failure messages. `what` completes the sentence, as in
  // "text index 'docs' was not compacted by its DeltaRun: ...".
  const auto record = [&](std::vector<DeltaRunOutcome> outcomes, const char* what) {
    for (DeltaRunOutcome& outcome : outcomes) {
      const char* kind = outcome.kind == catalog::SearchIndexKind::Text ? "text" : "vector";
      // An outcome with neither output nor failure is made a failure first, because the next test
      // and `record_search_output` both dereference the output.
      if (!outcome.failure && !outcome.output) outcome.failure = "the run produced no output";
      // A DeltaRun has to yield a segment, so both descriptor and file are required. A base is let
      // through without them.
      if (!outcome.failure && outcome.output->plan.selection == SearchLsmSelection::DeltaRun &&
          !(outcome.output->descriptor && outcome.output->file)) {
        outcome.failure = "the run produced no segment";
      }
      if (std::optional<std::string> failure = record_search_output(pass, outcome)) {
        pass.out.index_build_failures.push_back(fmt::format(
            "{} index '{}' was not compacted {}: {}", kind, outcome.index_name, what, *failure));
      }
    }
  };
  if (!bases.empty()) record(rebuild_search_bases(pass, bases), "into a new base");
  if (!runs.empty()) record(run_delta_runs(runs, pass.store, basis), "by its DeltaRun");
  // Only outputs that were uploaded and recorded are in this list, so a base that failed gets no
  // build record and its index keeps the old one.
  for (const PreparedSearchLsmOutput& output : pass.out.search_lsm_outputs) {
    if (output.plan.selection != SearchLsmSelection::BasePrefix) continue;
    if (auto build = base_build_record(basis, output.plan)) {
      pass.out.base_index_builds.push_back(std::move(*build));
    }
  }
}

// Joins the names with a comma and a space, so "schema" and "text indexes" become "schema, text
// indexes"; an empty list gives empty text.
std::string ids_text(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool is_rebuilt(const catalog::SearchLsmState& s, const std::vector<RebuiltIndex>& rebuilt) {
  const RebuiltIndex key{s.kind == catalog::SearchIndexKind::Text, s.index_name};
  return std::find(rebuilt.begin(), rebuilt.end(), key) != rebuilt.end();
}

// Keeps the order of the remaining states. It is applied to both the captured and the current
// list, so the logical rewrite sees neither side of a generation that is being replaced whole.
std::vector<catalog::SearchLsmState> without_rebuilt(
    const std::vector<catalog::SearchLsmState>& states, const std::vector<RebuiltIndex>& rebuilt) {
  std::vector<catalog::SearchLsmState> out;
  for (const catalog::SearchLsmState& s : states) {
    if (!is_rebuilt(s, rebuilt)) out.push_back(s);
  }
  return out;
}

// The generations the pass replaces physically (rebuilt legacy artefacts, states of the artefact
// pass) must be exactly as prepare saw them.
void check_replaced_generations_unchanged(const PreparedTables& prepared,
                                          const catalog::Manifest& current) {
  // A set, so an index that was rebuilt and also has a replacement state is compared once.
  std::set<RebuiltIndex> keys(prepared.rebuilt_legacy_indexes.begin(),
                              prepared.rebuilt_legacy_indexes.end());
  for (const ReplacementState& r : prepared.replacement_states) {
    keys.emplace(r.state.kind == catalog::SearchIndexKind::Text, r.state.index_name);
  }
  // Collects every state of the key, not just the first, so a second state that appeared later
  // also counts as a change. The result points into the given list, which must outlive it.
  const auto states_of = [](const std::vector<catalog::SearchLsmState>& states,
                            const RebuiltIndex& key) {
    std::vector<const catalog::SearchLsmState*> out;
    for (const catalog::SearchLsmState& s : states) {
      if ((s.kind == catalog::SearchIndexKind::Text) == key.first && s.index_name == key.second) {
        out.push_back(&s);
      }
    }
    return out;
  };
  for (const RebuiltIndex& key : keys) {
    const auto before = states_of(prepared.basis_search_lsm, key);
    const auto now = states_of(current.search_lsm, key);
    // The form with four iterators also compares lengths: one state before and none now is a
    // change, and so is none before and one now. The lambda compares the states themselves, not
    // their addresses.
    const bool same = std::equal(before.begin(), before.end(), now.begin(), now.end(),
                                 [](const auto* a, const auto* b) { return *a == *b; });
    if (!same) {
      throw StorageError::precondition(
          fmt::format("abandoning prepared compaction: physically replaced Search-LSM generation "
                      "'{}' changed after prepare",
                      key.second));
    }
  }
}

// Stays at the largest value instead of wrapping to 0, which would make a changed pass look like
// an unchanged one.
uint64_t saturating_increment(uint64_t v) {
  return v == std::numeric_limits<uint64_t>::max() ? v : v + 1;
}

// Legacy build records replace every record of their key at the end of the list; dropped keys
// lose every record; base build records overwrite the first record of their key in place.
void apply_build_records(const PreparedTables& prepared, catalog::Manifest& next,
                         AppliedCompaction& applied) {
  std::vector<catalog::SearchIndexBuildState>& builds = next.search_index_builds;
  // The returned predicate holds its own copies of kind and name, so it does not depend on the
  // arguments of the call that made it.
  const auto same_key = [](catalog::SstKind kind, const std::string& name) {
    return [kind, name](const catalog::SearchIndexBuildState& b) {
      return b.kind == kind && b.name == name;
    };
  };
  // With A2 as the new record, the list [A1, B1, A0] becomes [B1, A2]. The groups run in a fixed
  // order: a base record whose key was dropped in between is appended again below.
  for (const catalog::SearchIndexBuildState& record : prepared.legacy_index_builds) {
    std::erase_if(builds, same_key(record.kind, record.name));
    builds.push_back(record);
  }
  for (const IndexBuildKey& key : prepared.dropped_index_builds) {
    // `erase_if` returns how many records went, so a key without any record adds nothing, and the
    // pass can still turn out to have changed nothing.
    applied.dropped_records += std::erase_if(builds, same_key(key.first, key.second));
  }
  for (const catalog::SearchIndexBuildState& record : prepared.base_index_builds) {
    // Keeps the record's place: with A2, the list [A1, B1] becomes [A2, B1].
    const auto it = std::find_if(builds.begin(), builds.end(), same_key(record.kind, record.name));
    if (it != builds.end()) {
      *it = record;
    } else {
      builds.push_back(record);
    }
  }
}

// A replacement state is taken only when its coverage names exactly the Nodes tables of the next
// manifest, at their LSNs, and the catalog with it stays valid; otherwise it is left out.
void apply_replacement_states(const PreparedTables& prepared, catalog::Manifest& next,
                              AppliedCompaction& applied) {
  for (const ReplacementState& entry : prepared.replacement_states) {
    std::vector<std::pair<core::Uuid, uint64_t>> covered;
    for (const catalog::SearchCoverage& c : entry.state.coverage) {
      covered.emplace_back(c.node_sst_id, c.node_sst_max_lsn);
    }
    std::vector<std::pair<core::Uuid, uint64_t>> tables;
    for (const catalog::SstDescriptor& d : next.ssts) {
      if (d.kind == catalog::SstKind::Nodes) tables.emplace_back(d.id, d.max_lsn);
    }
    // Sorting makes the comparison independent of list order, while a repeated entry still counts.
    // Coverage of table 1 at LSN 50 does not match tables 1 at 50 and 2 at 70, nor table 1 at 60,
    // and the state is left out.
    std::sort(covered.begin(), covered.end());
    std::sort(tables.begin(), tables.end());
    if (covered != tables) continue;

    // One lambda edits both the trial copy and the real manifest, so what was validated is what
    // gets installed.
    const auto apply = [&](catalog::Manifest& m) {
      std::erase_if(m.search_lsm, [&](const catalog::SearchLsmState& s) {
        return s.kind == entry.state.kind && s.index_name == entry.state.index_name;
      });
      // A descriptor that is already listed must not be added a second time, and it is left out of
      // the count of new tables below for the same reason.
      if (!entry.descriptor_listed) m.ssts.push_back(entry.descriptor);
      m.search_lsm.push_back(entry.state);
    };
    catalog::Manifest trial = next;
    apply(trial);
    if (search::validate_catalog(trial)) continue;
    apply(next);
    if (!entry.descriptor_listed) ++applied.new_ssts_written;
    // Counted separately because a state on an already listed descriptor adds no table and would
    // otherwise look like no change.
    ++applied.changes;
  }
}

// Each physical Search-LSM output replaces its index's state: the one the Nodes rewrites left in
// `install`, else the current catalog's; the checked successor joins the end of `install`.
void apply_search_lsm_outputs(const PreparedTables& prepared, const catalog::Manifest& current,
                              std::vector<catalog::SearchLsmState>& install) {
  std::set<std::pair<catalog::SearchIndexKind, std::string>> seen;
  for (const PreparedSearchLsmOutput& output : prepared.search_lsm_outputs) {
    const catalog::SearchLsmState& captured = output.plan.state;
    if (!seen.emplace(captured.kind, captured.index_name).second) {
      throw StorageError::invariant(
          "prepared compaction contains duplicate physical Search-LSM plans");
    }
    // The output and the lists must tell the same story: its descriptor is among the new tables,
    // equal in every compared field, and each table it consumed is among the removed ids.
    // Otherwise the state could name a table the manifest lacks.
    bool reflected = true;
    if (output.descriptor) {
      reflected = std::find(prepared.new_ssts.begin(), prepared.new_ssts.end(),
                            *output.descriptor) != prepared.new_ssts.end();
    }
    for (const catalog::SstDescriptor& d : output.plan.descriptors) {
      reflected =
          reflected && std::find(prepared.removed_sst_ids.begin(), prepared.removed_sst_ids.end(),
                                 d.id) != prepared.removed_sst_ids.end();
    }
    if (!reflected) {
      throw StorageError::invariant(
          "prepared physical Search-LSM plan is not reflected in descriptor changes");
    }
    const auto same_key = [&](const catalog::SearchLsmState& s) {
      return s.kind == captured.kind && s.index_name == captured.index_name;
    };
    std::optional<catalog::SearchLsmState> base;
    // The rewritten state is preferred because it already refers to the merged Nodes tables;
    // starting from the current catalog would lose that change. It is moved out before the erase,
    // so the index ends up in `install` once.
    if (const auto it = std::find_if(install.begin(), install.end(), same_key);
        it != install.end()) {
      base = std::move(*it);
      install.erase(it);
    } else if (const auto at =
                   std::find_if(current.search_lsm.begin(), current.search_lsm.end(), same_key);
               at != current.search_lsm.end()) {
      base = *at;
    } else {
      // The index had a generation at prepare time but has none now, so there is nothing left to
      // put the new segment into.
      throw StorageError::precondition(
          fmt::format("abandoning physical Search-LSM compaction: generation '{}' disappeared",
                      captured.index_name));
    }
    // The output is checked again, this time against the present state, since the index may have
    // moved on after prepare captured it.
    install.push_back(check_prepared_against_captured(current, output, *base));
  }
}

// The state objects of rebased barriers, stored side by side before the manifest names them.
void upload_state_objects(const StoreHandle& store, const std::vector<RebasedBarrier>& objects) {
  std::vector<core::TaskFuture<void>> uploads;
  for (const RebasedBarrier& object : objects) {
    // `object` is a reference, so the task works on the element in `objects` and not on a loop
    // copy. Waiting for all uploads before returning keeps the caller's list alive under them.
    uploads.push_back(core::io_pool().submit([&store, &object] {
      const std::string_view chunk = object.bytes;
      flush::upload_multipart(store, object.path, std::span(&chunk, 1));
    }));
  }
  core::wait_all(uploads);
}

}  // namespace

std::unique_ptr<PreparedTables> prepare_compaction(const PrepareRequest& request) {
  const CompactionBasis& basis = request.basis;
  const catalog::Manifest& manifest = basis.manifest;
  // A manifest epoch above the writer's own means that a later writer has taken over. Identity
  // epoch 4 with manifest epoch 5 is refused; equal epochs pass.
  if (manifest.epoch > basis.identity.epoch) {
    throw StorageError::fenced(basis.identity.epoch, manifest.epoch);
  }
  auto out = std::make_unique<PreparedTables>();
  // The pass refers to the heap object, which stays where it is when the pointer is returned.
  PassState pass{request, basis.store, *out};

  // Each kind's groups in byte order of their scope: Nodes, then EdgesFwd, then EdgesInv.
  std::map<std::pair<int, std::string>, CompactionGroup> ordered;
  for (CompactionGroup& g : compaction_groups(manifest)) {
    const int rank = g.kind == catalog::SstKind::Nodes      ? 0
                     : g.kind == catalog::SstKind::EdgesFwd ? 1
                                                            : 2;
    // The key copies the scope into its own pair before the map moves the group into place.
    ordered.emplace(std::pair(rank, g.scope), std::move(g));
  }
  std::set<std::string> node_scopes;
  for (const catalog::SstDescriptor& d : manifest.ssts) {
    if (d.kind == catalog::SstKind::Nodes) node_scopes.insert(d.scope);
  }
  // True for no Nodes table as well as for one scope. Stale artefacts are looked for only in this
  // case, and the result becomes the `force` of the Nodes groups.
  const bool single_scope = node_scopes.size() < 2;
  const bool stale = single_scope && resolve_index_artifacts(manifest);
  // Planned on the captured manifest before any merge, so these plans do not take in tables this
  // pass is about to write.
  const std::vector<PhysicalSearchLsmPlan> search_plans =
      plan_search_compaction(manifest, SearchLsmSettings::from_env());

  for (const auto& [key, group] : ordered) {
    if (group.kind == catalog::SstKind::Nodes) {
      compact_nodes_group(pass, group, single_scope, stale);
    } else {
      compact_edge_group(pass, group);
    }
  }

  // An index whose legacy artefact the pass rebuilt leaves its Search-LSM generation: the
  // artefact pass below opens a new one on the rebuilt artefact.
  for (const catalog::SearchIndexBuildState& b : out->legacy_index_builds) {
    if (b.kind == catalog::SstKind::VectorGraph)
      out->rebuilt_legacy_indexes.emplace_back(false, b.name);
    if (b.kind == catalog::SstKind::TextIndex)
      out->rebuilt_legacy_indexes.emplace_back(true, b.name);
  }
  // Has to follow the loop above, because plans for indexes listed there are skipped.
  compact_search_lsm(pass, search_plans);
  // Runs last since it reads the new tables, removed ids and legacy builds of the steps before it.
  // Its barrier ids are added to the removed ids only afterwards.
  IndexArtifactRebuild artifacts =
      rebuild_index_artifacts(basis.store, manifest, out->new_ssts, out->removed_sst_ids,
                              out->legacy_index_builds, out->rebuilt_legacy_indexes);
  out->removed_sst_ids.insert(out->removed_sst_ids.end(), artifacts.removed_barrier_ids.begin(),
                              artifacts.removed_barrier_ids.end());
  out->replacement_states = std::move(artifacts.replacement_states);
  out->dropped_index_builds = std::move(artifacts.dropped_index_builds);

  // Installing a Nodes rewrite carries existing search states over to the new tables, which needs
  // a valid state to begin with. A pass without such a rewrite is not held to this here.
  if (!out->nodes_rewrites.empty()) {
    if (std::optional<search::SearchLsmInvariantError> invalid =
            search::validate_catalog(manifest)) {
      throw StorageError::invariant(fmt::format(
          "cannot prepare a Nodes rewrite from invalid Search-LSM state: {}", invalid->what()));
    }
  }

  // Copies of what the pass relied on. Applying compares schema and index definitions with the
  // current manifest, rewrites the captured search states, and quotes the version in its messages.
  out->basis_schema = manifest.schema;
  out->basis_vector_indexes = manifest.vector_indexes;
  out->basis_text_indexes = manifest.text_indexes;
  out->basis_search_lsm = manifest.search_lsm;
  out->basis_version = manifest.version;
  return out;
}

std::optional<AppliedCompaction> apply_prepared_compaction(const PreparedTables& prepared,
                                                           const catalog::Manifest& current,
                                                           const WriterIdentity& identity,
                                                           const NamespacePaths& paths) {
  // Comes before the epoch test, so an empty pass ends quietly even for a writer that has been
  // fenced off.
  if (prepared.removed_sst_ids.empty() && prepared.replacement_states.empty() &&
      prepared.dropped_index_builds.empty()) {
    return std::nullopt;
  }
  if (current.epoch > identity.epoch) throw StorageError::fenced(identity.epoch, current.epoch);

  // Gathers every difference before throwing, so the message names all of them. The merged tables
  // were built from these definitions and cannot be adapted to new ones.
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
  check_replaced_generations_unchanged(prepared, current);
  if (!prepared.nodes_rewrites.empty() || !prepared.search_lsm_outputs.empty()) {
    if (std::optional<search::SearchLsmInvariantError> invalid =
            search::validate_catalog(current)) {
      throw StorageError::precondition(
          fmt::format("abandoning prepared compaction (basis v{}): current Search-LSM state is "
                      "invalid: {}",
                      prepared.basis_version, invalid->what()));
    }
  }

  // The rewritten states start the list of states that replace catalog entries.
  std::vector<catalog::SearchLsmState> install;
  if (!prepared.nodes_rewrites.empty()) {
    validate_prepared_nodes_rewrite(current, prepared.nodes_rewrites, prepared.basis_version);
    install = commit_prepared_compaction(
        without_rebuilt(prepared.basis_search_lsm, prepared.rebuilt_legacy_indexes),
        without_rebuilt(current.search_lsm, prepared.rebuilt_legacy_indexes),
        prepared.nodes_rewrites);
  }
  apply_search_lsm_outputs(prepared, current, install);
  // The rebuilt generations are erased from the successor further down, so a state in both groups
  // would have no entry left to replace. Stopping here gives the precise cause.
  for (const catalog::SearchLsmState& s : install) {
    if (is_rebuilt(s, prepared.rebuilt_legacy_indexes)) {
      throw StorageError::precondition(
          "abandoning prepared compaction: one Search-LSM generation was both logically rewritten "
          "and physically replaced");
    }
  }

  // Each input must still be in the catalog. If another change has already removed one, adding the
  // merged table could bring back rows that are meant to be gone or duplicate them.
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

  AppliedCompaction applied;
  applied.source_ssts_removed = prepared.removed_sst_ids.size();
  applied.new_ssts_written = prepared.new_ssts.size();
  catalog::Manifest& next = applied.next;
  // Starts from the current manifest, not the basis, so tables added between prepare and apply
  // survive unless they are named as inputs.
  next = current;
  next.version = current.version + 1;
  next.writer_id = identity.writer_id;
  next.created_at = core::UtcTimestamp::now();
  const std::set<core::Uuid> removed(prepared.removed_sst_ids.begin(),
                                     prepared.removed_sst_ids.end());
  // The erase must come before the insert. A table with refreshed side-cars is in both lists under
  // one id, and the other order would delete its new descriptor together with the old one.
  std::erase_if(next.ssts, [&](const catalog::SstDescriptor& d) { return removed.contains(d.id); });
  next.ssts.insert(next.ssts.end(), prepared.new_ssts.begin(), prepared.new_ssts.end());
  std::erase_if(next.search_lsm, [&](const catalog::SearchLsmState& s) {
    return is_rebuilt(s, prepared.rebuilt_legacy_indexes);
  });

  apply_build_records(prepared, next, applied);
  for (catalog::SearchLsmState& state : install) {
    // An empty result leaves the state as it is. Otherwise the old barrier table is exchanged for
    // the rebased one, which counts as one table removed and one written.
    if (std::optional<RebasedBarrier> rebased = rebase_compat_barrier(paths, state)) {
      const core::Uuid old_id = rebased->old_barrier_id;
      std::erase_if(next.ssts, [&](const catalog::SstDescriptor& d) { return d.id == old_id; });
      next.ssts.push_back(rebased->descriptor);
      applied.source_ssts_removed = saturating_increment(applied.source_ssts_removed);
      applied.new_ssts_written = saturating_increment(applied.new_ssts_written);
      // State and descriptor are copied out before the whole object moves into `state_objects`,
      // whose bytes `install_prepared_compaction` uploads.
      state = rebased->state;
      applied.state_objects.push_back(std::move(*rebased));
    }
    // Rewritten states replace entries and never add any, so the index must still have its place
    // in the successor's list.
    const auto slot = std::find_if(
        next.search_lsm.begin(), next.search_lsm.end(),
        [&](const auto& s) { return s.kind == state.kind && s.index_name == state.index_name; });
    if (slot == next.search_lsm.end()) {
      throw StorageError::precondition(
          "abandoning prepared compaction: rebased Search-LSM generation disappeared");
    }
    *slot = std::move(state);
  }
  // After the rewritten states moved their coverage onto the new tables: a replacement state is
  // checked against the catalog as the pass leaves it.
  apply_replacement_states(prepared, next, applied);
  if (std::optional<search::SearchLsmInvariantError> invalid = search::validate_catalog(next)) {
    throw StorageError::precondition(
        fmt::format("abandoning prepared compaction (basis v{}): rebased Search-LSM manifest is "
                    "invalid: {}",
                    prepared.basis_version, invalid->what()));
  }
  // Reached, for example, when the pass held only replacement states that were all left out and
  // dropped keys that had no record. Nothing is then worth a new manifest version.
  if (applied.source_ssts_removed == 0 && applied.new_ssts_written == 0 && applied.changes == 0 &&
      applied.dropped_records == 0) {
    return std::nullopt;
  }
  return applied;
}

InstallOutcome install_prepared_compaction(const PreparedTables& prepared, WriterSession& session) {
  std::optional<AppliedCompaction> applied = apply_prepared_compaction(
      prepared, session.manifest().manifest, session.identity(), session.store().paths);
  InstallOutcome outcome;
  // Nothing is published: the outcome names the version already in force, and the index failures
  // of the prepare step are still passed on.
  if (!applied) {
    outcome.manifest_version = session.manifest().manifest.version;
    outcome.index_build_failures = prepared.index_build_failures;
    return outcome;
  }
  upload_state_objects(session.store(), applied->state_objects);
  catalog::Manifest& next = applied->next;
  // Only these three lists are handed over; the version, writer and timestamp set on `next` are
  // not copied here. The lists are moved, so the callback is good for a single run.
  session.publish_manifest_change([&](catalog::Manifest& successor) {
    successor.ssts = std::move(next.ssts);
    successor.search_lsm = std::move(next.search_lsm);
    successor.search_index_builds = std::move(next.search_index_builds);
  });
  // Read after publishing, so it is the version the session holds once the change is in.
  outcome.manifest_version = session.manifest().manifest.version;
  outcome.source_ssts_removed = applied->source_ssts_removed;
  outcome.new_ssts_written = applied->new_ssts_written;
  outcome.bloom_sidecars_written = prepared.bloom_sidecars_written;
  outcome.index_build_failures = prepared.index_build_failures;
  return outcome;
}

std::unique_ptr<PreparedCompaction> StoreCompactionSteps::prepare(const PrepareRequest& request) {
  return prepare_compaction(request);
}

InstallOutcome StoreCompactionSteps::install(std::unique_ptr<PreparedCompaction> prepared,
                                             WriterSession& session) {
  // A null pointer and a prepared object of another type both give null here and are refused.
  // `prepared` keeps ownership, so the tables live until the install has returned.
  const auto* tables = dynamic_cast<const PreparedTables*>(prepared.get());
  if (tables == nullptr) throw StorageError::invariant("prepared compaction of another kind");
  return install_prepared_compaction(*tables, session);
}

}  // namespace zelkra::storage::compaction
