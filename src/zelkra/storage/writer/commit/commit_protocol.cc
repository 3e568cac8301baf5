// The commit protocol (commit_protocol.h): the WAL segment, the manifest body, the pointer,
// the cleanup of a failed attempt and the poisoning of the session.
//
// Order of one commit, and what a failure at each point leaves behind:
//
//   1 poisoned?  2 empty?  3 fix seq, last lsn, op count
//   4 memtable index inputs (best effort)
//   5 query limits: the only point where cancellation or a deadline stops a commit
//   6 a body of ours left by an earlier failed commit is removed first
//   7 WAL segment `seq`, create-only.  "Already exists" with other bytes than ours: one retry
//     under the highest listed number + 1 (the segment holds nothing of a manifest, so nothing
//     of ours blocks it)
//   8 manifest body, create-only.  Failed: our body, if the store kept it, and our segment
//     are removed again, so a later commit of the same version does not meet them
//   9 pointer, create-only: the commit point.  A lost race or fencing is reported as it is;
//     any other failure is settled by reloading the manifest (cleanup_failed_commit)
//
// Steps 7 to 9 read an object found in place, or one whose create lost its reply, back
// (create_or_confirm.h): our own object is our create, applied by an attempt whose answer
// never arrived, and the commit goes on.
//  10 apply: memtable, overlay, counters, manifest, indexes, view, memtable snapshot
//
// The body is created after the segment, never beside it: every body this writer creates
// names a segment it has already created, so a segment collision never leaves a body that the
// retry would collide with. A store may flush the three objects' bytes ahead, together
// (ObjectStore::prepare_bodies): they stay invisible until each create names its object, in
// the order above. The names of the segment and the body are then flushed together, before
// the pointer is created; a crash in between may keep the body's name without the segment's,
// and recovery's claim then fences the missing segment and removes the body instead of
// adopting it.
#include "zelkra/storage/writer/commit/commit_protocol.h"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "zelkra/catalog/manifest_edits.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/manifest/manifest_load.h"
#include "zelkra/storage/manifest/manifest_publish.h"
#include "zelkra/storage/manifest/unpublished_body.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/wal/wal_segment_objects.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

// The publish met another writer's object: version N + 1 is definitely not ours.
bool lost_to_other_writer(const StorageError& e) {
  return e.kind() == StorageError::Kind::ManifestCommitCas ||
         e.kind() == StorageError::Kind::Fenced;
}

// wal::put_segment reports an existing segment key, and only that, as Precondition.
bool is_segment_collision(const StorageError& e) {
  return e.kind() == StorageError::Kind::Precondition;
}

// Deletes one object; a missing object counts as deleted.
void delete_if_present(const StoreHandle& store, const ObjectPath& key) {
  try {
    store_call([&] { store.store->remove(key); });
  } catch (const StorageError& e) {
    if (!is_not_found(e)) throw;
  }
}

}  // namespace

CommitProtocol::CommitProtocol(const StoreHandle& store, const StoreHandle& manifest_store,
                               const WriterIdentity& identity, const LoadedManifest& manifest,
                               const catalog::LabelDict& label_dict, WriteBatch& batch,
                               CommitProtocolState& state, manifest::CurrentHintWriter* hints)
    : store_(store),
      manifest_store_(manifest_store),
      identity_(identity),
      manifest_(manifest),
      label_dict_(label_dict),
      batch_(batch),
      next_wal_seq_(state.next_wal_seq),
      poisoned_(state.poisoned),
      leftover_body_(state.leftover_body),
      wal_text_(state.wal_text),
      hints_(hints) {}

PublishedCommit CommitProtocol::publish() {
  if (batch_.pending.empty()) throw StorageError::invariant("commit protocol given an empty batch");
  const uint64_t first_seq = next_wal_seq_;
  const uint64_t last_lsn = batch_.pending.last_lsn();
  // The previous commit's hint was written after its pointer, while the caller went on; it is
  // settled before this commit writes anything (a file created while the hint replaced its
  // object could wait for it), so hints never trail more than one commit.
  if (hints_) hints_->wait();
  remove_leftover_body();
  segment_bytes_ = batch_.pending.seal();
  segment_digest_ = core::xxh3_64(segment_bytes_);

  // The session checked the limits before: from here on the commit runs to its end.
  uint64_t seq = first_seq;
  std::optional<LoadedManifest> published;
  StagedSegment staged = stage_wal_segment(seq, last_lsn);
  std::optional<manifest::EncodedPublish> encoded;
  try {
    encoded = manifest::encode_publish(store_, staged.next, &wal_text_);
  } catch (const StorageError&) {
    // A manifest that cannot be encoded fails in write_body, after its checks, as before.
  }
  if (encoded) prepare_bodies(*encoded);
  try {
    put_segment(seq);
  } catch (const StorageError& e) {
    if (!is_segment_collision(e)) throw;
    published = retry_after_collision(first_seq, last_lsn, seq);
  }
  if (!published) {
    published = publish_after_segment(std::move(staged), seq, encoded ? &*encoded : nullptr);
  }
  return PublishedCommit{std::move(*published), seq, !reloaded_};
}

void CommitProtocol::prepare_bodies(manifest::EncodedPublish& encoded) {
  std::vector<std::shared_ptr<PreparedBody>> bodies;
  if (manifest_store_.store == store_.store) {
    const std::string_view payloads[] = {segment_bytes_, encoded.body, encoded.pointer_bytes};
    bodies = store_.store->prepare_bodies(payloads);
    if (bodies.size() != 3) return;
    prepared_segment_ = std::move(bodies[0]);
    encoded.prepared_body = std::move(bodies[1]);
    encoded.prepared_pointer = std::move(bodies[2]);
    prepared_segment_->defer_name_flush();
    encoded.prepared_body->defer_name_flush();
    return;
  }
  const std::string_view segment[] = {segment_bytes_};
  bodies = manifest_store_.store->prepare_bodies(segment);
  if (bodies.size() == 1) prepared_segment_ = std::move(bodies[0]);
  const std::string_view manifest_objects[] = {encoded.body, encoded.pointer_bytes};
  bodies = store_.store->prepare_bodies(manifest_objects);
  if (bodies.size() != 2) return;
  encoded.prepared_body = std::move(bodies[0]);
  encoded.prepared_pointer = std::move(bodies[1]);
}

CommitProtocol::StagedSegment CommitProtocol::stage_wal_segment(uint64_t seq,
                                                                uint64_t last_lsn) const {
  const ObjectPath key = manifest_store_.paths.wal_path(seq);
  StagedSegment staged{manifest_.manifest, 0};
  catalog::Manifest& next = staged.next;
  next.version = manifest_.manifest.version + 1;
  next.writer_id = identity_.writer_id;
  next.created_at = core::UtcTimestamp::now();
  next.label_dict = label_dict_;
  staged.digest = segment_digest_;
  next.wal_segments.push_back(
      catalog::WalSegmentDescriptor{seq, key.text(), last_lsn, staged.digest});
  return staged;
}

void CommitProtocol::put_segment(uint64_t seq) const {
  // A prepared body that met a collision stays unplaced and serves the retry too.
  wal::put_segment_bytes(manifest_store_, seq, segment_bytes_, prepared_segment_);
}

void CommitProtocol::flush_placed_names(const manifest::EncodedPublish* encoded) const {
  PreparedBody* segment = prepared_segment_.get();
  PreparedBody* body = encoded ? encoded->prepared_body.get() : nullptr;
  // With both, the body's directory is flushed here and the segment's on the pool meanwhile.
  std::vector<PreparedBody*> names;
  if (body) names.push_back(body);
  if (segment) names.push_back(segment);
  core::run_side_by_side(core::io_pool(), names.size(), 0,
                         [&](size_t i) { store_call([&] { names[i]->flush_name(); }); });
}

LoadedManifest CommitProtocol::retry_after_collision(uint64_t first_seq, uint64_t last_lsn,
                                                     uint64_t& seq) {
  // Nothing of this commit is in the store yet, so a failed listing leaves the session as it
  // was. The limits are not looked at again: the commit has begun.
  const std::vector<WalListEntry> listed = wal::list_segments(manifest_store_);
  const uint64_t retry_seq =
      listed.empty() ? saturating_next(first_seq) : saturating_next(listed.back().seq);
  next_wal_seq_ = retry_seq;
  try {
    StagedSegment staged = stage_wal_segment(retry_seq, last_lsn);
    put_segment(retry_seq);
    LoadedManifest published = publish_after_segment(std::move(staged), retry_seq);
    seq = retry_seq;
    return published;
  } catch (const StorageError&) {
    next_wal_seq_ = first_seq;
    poisoned_ = true;
    throw;
  }
}

LoadedManifest CommitProtocol::publish_after_segment(StagedSegment staged, uint64_t seq,
                                                     const manifest::EncodedPublish* encoded) {
  catalog::ManifestPointer pointer;
  try {
    pointer = manifest::write_body(store_, identity_, manifest_, staged.next, encoded);
    flush_placed_names(encoded);
  } catch (const StorageError& e) {
    // A body found to be another writer's stays; ours (the store may have kept the request
    // whose reply we lost) is removed with our segment.
    if (!lost_to_other_writer(e)) remove_unpublished(staged.next.version, seq);
    throw;
  }
  const uint64_t version = staged.next.version;
  try {
    return manifest::cas_pointer(std::move(staged.next), pointer, store_, identity_, manifest_,
                                 hints_, encoded);
  } catch (const StorageError& e) {
    if (lost_to_other_writer(e)) throw;
    return cleanup_failed_commit(e, version, seq, staged.digest);
  }
}

LoadedManifest CommitProtocol::cleanup_failed_commit(const StorageError& error, uint64_t version,
                                                     uint64_t seq, std::optional<uint64_t> digest) {
  LoadedManifest current;
  try {
    current = manifest::load_current(store_);
  } catch (const StorageError& e2) {
    poisoned_ = true;
    throw StorageError::precondition(fmt::format(
        "commit outcome indeterminate: the manifest pointer CAS failed ({}) and the pointer "
        "could not be re-read ({}); the session is poisoned and the write MAY become durable "
        "when the interrupted commit is repaired on reopen",
        error.what(), e2.what()));
  }
  const catalog::Manifest& loaded = current.manifest;
  if (identity_.epoch < loaded.epoch) {
    poisoned_ = true;
    throw StorageError::fenced(identity_.epoch, loaded.epoch);
  }
  if (loaded.version == version && loaded.writer_id == identity_.writer_id && digest &&
      catalog::wal_segment_listed(loaded.wal_segments, seq, digest)) {
    reloaded_ = true;
    return current;  // the pointer was created: the commit took effect
  }
  if (loaded.version < version) {
    for (const ObjectPath& key :
         {store_.paths.manifest_path(version), store_.paths.wal_path(seq)}) {
      try {
        delete_if_present(store_, key);
      } catch (const StorageError& e) {
        poisoned_ = true;
        throw StorageError::precondition(fmt::format(
            "commit failed ({}) and orphan cleanup at {} failed too ({}); the session is "
            "poisoned and the write MAY become durable when the interrupted commit is repaired "
            "on reopen",
            error.what(), key.text(), e.what()));
      }
    }
    throw error;
  }
  throw StorageError::manifest_commit_cas(version == 0 ? 0 : version - 1, loaded.version);
}

void CommitProtocol::remove_unpublished(uint64_t version, uint64_t seq) {
  try {
    manifest::remove_unpublished_body(store_, identity_, version);
  } catch (const StorageError&) {
    // The body may still be there. Keep the segment it names, so that what is left stays a
    // complete commit, and remove the body before the next commit writes anything.
    leftover_body_ = version;
    return;
  }
  try {
    delete_if_present(manifest_store_, manifest_store_.paths.wal_path(seq));
  } catch (const StorageError&) {
    // A segment no manifest names is never replayed; at worst the next commit meets it and
    // takes the retry path.
  }
}

void CommitProtocol::remove_leftover_body() {
  if (!leftover_body_) return;
  // Throws: nothing has been written, the batch stays.
  manifest::remove_unpublished_body(store_, identity_, *leftover_body_);
  leftover_body_.reset();
}

}  // namespace zelkra::storage
