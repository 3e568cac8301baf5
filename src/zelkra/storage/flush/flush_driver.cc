#include "zelkra/storage/flush/flush_driver.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <variant>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/flush/flush_build.h"
#include "zelkra/storage/flush/flush_publish.h"
#include "zelkra/storage/flush/flush_rows.h"
#include "zelkra/storage/flush/flush_upload.h"
#include "zelkra/storage/flush/sst_build_gate.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/object_store/upload/bounded_task_group.h"

namespace zelkra::storage::flush {

namespace {

using core::StorageError;

// One object of the upload list: the bloom side-car goes through upload_multipart, every other
// object through upload_spooled_objects.
struct UploadTask {
  ObjectPath path;
  std::variant<OutputBody, std::string> body;  // the string: a bloom side-car
};

std::vector<UploadTask> upload_list(std::vector<FlushBuildOutput>& outputs) {
  std::vector<UploadTask> tasks;
  for (FlushBuildOutput& out : outputs) {
    if (out.uploaded) continue;
    tasks.push_back(UploadTask{out.table.path, std::move(out.table.body)});
    if (out.bloom) tasks.push_back(UploadTask{out.bloom->path, std::move(out.bloom->bytes)});
    for (FlushObject& side : out.side_objects) {
      tasks.push_back(UploadTask{side.path, std::move(side.body)});
    }
  }
  return tasks;
}

void run_upload(const StoreHandle& store, UploadTask& task) {
  if (std::string* bloom = std::get_if<std::string>(&task.body)) {
    const std::string_view chunk = *bloom;
    upload_multipart(store, task.path, std::span<const std::string_view>(&chunk, 1));
    return;
  }
  upload_spooled_objects(store, task.path, std::move(std::get<OutputBody>(task.body)));
}

// Runs the uploads in list order, at most kFlushUploadsInFlight at a time. After the first
// failure no further upload starts; the running ones finish. `attempted` receives every
// object an upload was started for (a failed create may still have been applied). Throws the
// first failure in order of completion.
void run_uploads(const StoreHandle& store, std::vector<UploadTask>& tasks,
                 std::vector<ObjectPath>& attempted) {
  std::exception_ptr first_error;
  {
    BoundedTaskGroup group(kFlushUploadsInFlight);
    const auto keep = [&](const BoundedTaskGroup::Outcome& outcome) {
      if (outcome.error && !first_error) first_error = outcome.error;
    };
    for (size_t i = 0; i < tasks.size() && !first_error; ++i) {
      if (group.full()) keep(group.wait_one());
      if (first_error) break;
      attempted.push_back(tasks[i].path);
      group.start(i, [&store, &task = tasks[i]] { run_upload(store, task); });
    }
    while (group.running() > 0) keep(group.wait_one());
  }
  if (first_error) std::rethrow_exception(first_error);
}

catalog::Manifest successor(const FlushContext& context,
                            const std::vector<FlushBuildOutput>& outputs) {
  catalog::Manifest next = context.manifest.manifest;
  next.version = context.manifest.manifest.version + 1;
  next.writer_id = context.claim.writer_id;
  next.created_at = core::UtcTimestamp::now();
  next.schema = context.schema;
  for (const FlushBuildOutput& out : outputs) next.ssts.push_back(out.descriptor);
  next.wal_segments.clear();
  return next;
}

std::vector<FlushedTable> account_of(const std::vector<FlushBuildOutput>& outputs) {
  std::vector<FlushedTable> tables;
  for (const FlushBuildOutput& out : outputs) {
    const catalog::SstDescriptor& d = out.descriptor;
    tables.push_back(FlushedTable{d.path, d.kind, d.scope, d.row_count, out.edge_point_skipped,
                                  out.edge_point_note, out.sidecar_notes});
  }
  return tables;
}

// A table that lost a side-car is still correct (reads fall back to the table),
// but slower to probe: say so once per table.
void report_sidecar_losses(const std::vector<FlushedTable>& tables) {
  for (const FlushedTable& t : tables) {
    for (const std::string& note : t.sidecar_notes) {
      std::fprintf(stderr, "zelkra: flush wrote %s with a side-car missing: %s\n", t.path.c_str(),
                   note.c_str());
    }
    if (!t.edge_point_note) continue;
    std::fprintf(stderr, "zelkra: flush wrote %s without its edge-point side-car: %s\n",
                 t.path.c_str(), t.edge_point_note->c_str());
  }
}

// The search indexes' part of the flush: only when a hook is installed and the build wrote a
// node table (it comes first in build order).
SearchFlushOutcome search_outcome(const FlushContext& context, const FlushRows& rows,
                                  const std::vector<FlushBuildOutput>& outputs) {
  if (!context.search || rows.nodes.empty() || outputs.empty() ||
      outputs.front().descriptor.kind != catalog::SstKind::Nodes) {
    return {};
  }
  return context.search(SearchFlushInput{rows.nodes, outputs.front(), context.manifest,
                                         context.schema, context.store, context.env});
}

}  // namespace

std::vector<ObjectPath> remove_objects(const StoreHandle& store, std::vector<ObjectPath> objects) {
  std::vector<ObjectPath> failed;
  for (ObjectPath& path : objects) {
    try {
      store_call([&] { store.store->remove(path); });
    } catch (const StorageError& e) {
      if (!is_not_found(e)) failed.push_back(std::move(path));
    }
  }
  return failed;
}

FlushResult flush_memtable(const FlushContext& context, FlushLeftovers& leftovers) {
  const catalog::Manifest& current = context.manifest.manifest;
  if (current.epoch > context.claim.epoch) {
    throw StorageError::fenced(context.claim.epoch, current.epoch);
  }
  if (context.memtable.empty()) return FlushResult{context.manifest, {}};

  const FlushRows rows = collect_flush_rows(context.memtable, context.env);
  const FlushBuildRequest request{context.store.paths, rows, context.schema, current.label_dict,
                                  context.env};
  // The edge tables are uploaded on their build thread as soon as they are built, while the
  // node table is still building, rather than after it.
  std::vector<ObjectPath> attempted;
  std::exception_ptr edge_upload_error;
  const EdgeTablesBuilt upload_edge_tables = [&](std::vector<FlushBuildOutput>& built) {
    std::vector<UploadTask> edge_tasks = upload_list(built);
    for (FlushBuildOutput& out : built) out.uploaded = true;
    try {
      run_uploads(context.store, edge_tasks, attempted);
      if (!edge_tasks.empty()) core::profile::record("Flush.edge_tables_uploaded_early", 0);
    } catch (...) {
      edge_upload_error = std::current_exception();
    }
  };
  // A failure before the manifest removes every object an upload was started for, the early
  // edge uploads' included.
  std::vector<FlushedTable> tables;
  catalog::Manifest next;
  SearchFlushOutcome search;
  try {
    std::vector<FlushBuildOutput> outputs = run_behind_build_gate(
        [&] { return flush_build_ssts(request, upload_edge_tables); }, context.env);
    if (edge_upload_error) std::rethrow_exception(edge_upload_error);
    // The search indexes' flush joins here, after the tables and before the other uploads.
    search = search_outcome(context, rows, outputs);

    tables = account_of(outputs);
    next = successor(context, outputs);
    next.remove_ssts(search.retired, std::move(search.descriptors), std::move(search.states));
    std::vector<UploadTask> tasks = upload_list(outputs);
    for (FlushObject& object : search.objects) {
      tasks.push_back(UploadTask{std::move(object.path), std::move(object.body)});
    }
    run_uploads(context.store, tasks, attempted);
  } catch (...) {
    leftovers.objects = remove_objects(context.store, std::move(attempted));
    throw;
  }

  PublishFailure failure;
  LoadedManifest published;
  try {
    published = publish_flush_manifest(std::move(next), context.store, context.claim,
                                       context.manifest, context.hints, failure);
  } catch (const StorageError&) {
    leftovers.body = failure.leftover_body;
    leftovers.poison = failure.poison;
    if (failure.uploads_removable) {
      leftovers.objects = remove_objects(context.store, std::move(attempted));
    } else if (failure.leftover_body) {
      leftovers.objects = std::move(attempted);  // removed once the body is gone
    }
    throw;
  }
  report_sidecar_losses(tables);
  for (const std::string& note : search.notes) std::fprintf(stderr, "zelkra: %s\n", note.c_str());
  return FlushResult{std::move(published), std::move(tables), std::move(search.notes)};
}

}  // namespace zelkra::storage::flush
