/*
 * Decides whether a manifest needs compaction and runs one pass when it does. A pass copies its
 * basis under the writer mutex, runs the pre-check and prepare on that copy with the mutex
 * released, then takes the mutex again to install. The compaction mutex is taken first and held to
 * the end, so passes sharing it run one after another. An install that lost a race becomes a
 * report with nothing applied, while other errors leave through the lock guards, which release
 * both mutexes.
 */
#include "zelkra/storage/compaction/compaction_driver.h"

#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/compaction/compaction_settings.h"
#include "zelkra/storage/compaction/leveled_selection.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/search/compaction/index_artifacts.h"
#include "zelkra/storage/search/compaction/search_compaction_plan.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::compaction {
namespace {

// Looks up a table for each declared vector and text index by name and stops at the first hit; a
// manifest that declares neither gives false.
bool legacy_index_served(const catalog::Manifest& manifest, uint64_t covering_lsn) {
  for (const catalog::VectorIndexDescriptor& d : manifest.vector_indexes) {
    if (find_index_sst(manifest, catalog::SearchIndexKind::Vector, d.name, covering_lsn)) {
      return true;
    }
  }
  for (const catalog::TextIndexDescriptor& d : manifest.text_indexes) {
    if (find_index_sst(manifest, catalog::SearchIndexKind::Text, d.name, covering_lsn)) {
      return true;
    }
  }
  return false;
}

bool search_compaction_planned(const catalog::Manifest& manifest) {
  SearchLsmSettings settings;
  try {
    settings = SearchLsmSettings::from_env();
  } catch (const core::StorageError&) {
    // The defaults stand in here; prepare reads the settings again and reports the error.
    settings = SearchLsmSettings{};
  }
  try {
    return !plan_search_compaction(manifest, settings).empty();
  } catch (const core::StorageError&) {
    return true;  // prepare plans again and reports the error
  }
}

// Install refuses a prepared result whose basis moved under it (a commit, flush or schema change
// landed while it was prepared) with a Precondition beginning "abandoning". That is a lost race,
// not a failure: nothing was published and the session is as it was.
bool is_abandoned_install(const core::StorageError& e) {
  // The kind is tested as well as the text: an invariant error with the same opening words is a
  // real failure and must reach the caller.
  if (e.kind() != core::StorageError::Kind::Precondition) return false;
  const std::string& message = e.message();
  return message.starts_with("abandoning prepared compaction") ||
         message.starts_with("abandoning physical Search-LSM compaction");
}

}  // namespace

bool compaction_has_work(const catalog::Manifest& manifest) {
  const uint64_t base_bytes = compaction_base_bytes();
  const uint64_t level_ratio = compaction_level_ratio();
  // The search checks come before the group loop because either one is enough by itself, even when
  // no table group has a plan.
  if (legacy_index_served(manifest, nodes_covering_lsn(manifest))) return true;
  if (search_compaction_planned(manifest)) return true;

  const std::vector<CompactionGroup> groups = compaction_groups(manifest);
  size_t node_groups = 0;
  for (const CompactionGroup& g : groups) node_groups += g.kind == catalog::SstKind::Nodes;
  // Artefacts are resolved only when there are fewer than two node groups; with two or more,
  // `force` is false whatever the indexes need.
  const bool force = node_groups < 2 && resolve_index_artifacts(manifest);
  for (const CompactionGroup& g : groups) {
    if (g.kind != catalog::SstKind::Nodes) {
      // Groups of other kinds depend on level selection alone; node groups below also take the
      // declared properties, the indexes and `force` into account.
      if (select_leveled_inputs(g, base_bytes, level_ratio)) return true;
      continue;
    }
    const NodesGroupDeclaration declared = nodes_group_declaration(manifest, g.scope);
    if (plan_nodes_group(g, base_bytes, level_ratio, declared.properties, declared.indexes,
                         force)) {
      return true;
    }
  }
  return false;
}

CompactionReport run_compaction(WriterMutex& writer_mutex, WriterSession& session,
                                std::mutex& compaction_mutex, CompactionSteps& steps) {
  std::lock_guard pass(compaction_mutex);
  CompactionBasis basis;
  {
    // Store, manifest and identity are copied under one lock so that they describe the same
    // moment. The inner scope releases the mutex before the pre-check.
    std::lock_guard writer(writer_mutex);
    basis = CompactionBasis{session.store(), session.manifest().manifest, session.identity()};
  }
  CompactionReport report;
  report.manifest_version_before = basis.manifest.version;
  report.l0_before = l0_counts_by_scope(basis.manifest);

  if (!compaction_has_work(basis.manifest)) {
    std::lock_guard writer(writer_mutex);
    // Read afresh, not copied from the basis: if a commit published version 8 after a basis at 7,
    // the report shows 7 before and 8 after with nothing applied.
    report.manifest_version_after = session.manifest().manifest.version;
    report.l0_after = session.l0_counts_by_scope();
    return report;
  }

  // The request refers to `basis` instead of copying it, so `basis` has to outlive prepare.
  PrepareRequest request{basis, basis.manifest.schema, compaction_base_bytes(),
                         compaction_level_ratio()};
  std::unique_ptr<PreparedCompaction> prepared = steps.prepare(request);
  std::this_thread::yield();
  // Held until the return, so the level-0 count read after install belongs to the manifest that
  // install left.
  std::lock_guard writer(writer_mutex);
  InstallOutcome outcome;
  try {
    outcome = steps.install(std::move(prepared), session);
  } catch (const core::StorageError& e) {
    if (!is_abandoned_install(e)) throw;
    // Lost the race: the report shows nothing applied, over the session's manifest as it is now.
    report.manifest_version_after = session.manifest().manifest.version;
    report.l0_after = session.l0_counts_by_scope();
    return report;
  }
  report.manifest_version_after = outcome.manifest_version;
  report.source_ssts_removed = outcome.source_ssts_removed;
  report.new_ssts_written = outcome.new_ssts_written;
  report.bloom_sidecars_written = outcome.bloom_sidecars_written;
  report.index_build_failures = outcome.index_build_failures;
  for (const std::string& failure : report.index_build_failures) {
    std::fprintf(stderr, "zelkra: compaction: %s\n", failure.c_str());
  }
  // Only removed sources count as applied: an outcome with 0 removed and 1 written still reports
  // false.
  report.applied = outcome.source_ssts_removed != 0;
  report.l0_after = session.l0_counts_by_scope();
  return report;
}

}  // namespace zelkra::storage::compaction
