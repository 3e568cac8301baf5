// WriterSession::flush: the session's side of a flush. The driver (storage/flush) builds,
// uploads and publishes; the session commits first, settles what earlier failed flushes left,
// and adopts the new manifest only once it is published.
//
// The memtable is never taken apart: the driver reads it, and only a published flush replaces
// it by an empty one, so a failure needs no restore. No other write can interleave: the caller
// holds the writer mutex throughout.
#include "zelkra/storage/manifest/unpublished_body.h"
#include "zelkra/storage/search/flush/search_flush.h"
#include "zelkra/storage/writer/instrumented_commit.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {

flush::FlushResult WriterSession::flush(const catalog::Schema& schema, const core::EnvLookup& env) {
  instrumented_commit_batch(*this);
  settle_flush_leftovers();

  flush::FlushLeftovers leftovers;
  flush::FlushResult result;
  try {
    result = flush::flush_memtable(
        flush::FlushContext{schema, identity_, manifest_, memtable_, store_, hints_.get(), env,
                            search_flush::search_flush_hook()},
        leftovers);
  } catch (...) {
    adopt_flush_leftovers(std::move(leftovers));
    throw;
  }
  manifest_ = result.manifest;
  replace_flushed_memtable();
  memtable_index_->reset_claimants();
  unique_index_->retain_complete();
  return result;
}

void WriterSession::settle_flush_leftovers() {
  if (commit_state_.leftover_body) {
    manifest::remove_unpublished_body(store_, identity_, *commit_state_.leftover_body);
    commit_state_.leftover_body.reset();
  }
  // The body a commit may have removed since: asked again, so that an adopted one (its pointer
  // exists, the objects it names are live) never turns its tables into garbage.
  while (!gated_flush_garbage_.empty()) {
    GatedFlushGarbage& gated = gated_flush_garbage_.back();
    if (manifest::remove_unpublished_body(store_, identity_, gated.body_version) !=
        manifest::UnpublishedBody::Published) {
      for (ObjectPath& path : gated.objects) flush_garbage_.push_back(std::move(path));
    }
    gated_flush_garbage_.pop_back();
  }
  if (!flush_garbage_.empty()) {
    flush_garbage_ = flush::remove_objects(store_, std::move(flush_garbage_));
  }
}

void WriterSession::adopt_flush_leftovers(flush::FlushLeftovers leftovers) {
  if (leftovers.body) {
    commit_state_.leftover_body = leftovers.body;
    gated_flush_garbage_.push_back(
        GatedFlushGarbage{*leftovers.body, std::move(leftovers.objects)});
  } else {
    for (ObjectPath& path : leftovers.objects) flush_garbage_.push_back(std::move(path));
  }
  if (leftovers.poison) commit_state_.poisoned = true;
}

}  // namespace zelkra::storage
