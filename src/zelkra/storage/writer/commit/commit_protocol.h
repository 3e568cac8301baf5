// The commit protocol: the store writes that make one staged batch durable and current, the
// cleanup of an attempt that failed, and the poisoning of the writer session when a commit's
// outcome cannot be determined or its leftovers cannot be removed. The session keeps the state
// (CommitProtocolState) and the batch; a CommitProtocol is made for one commit and works on
// them by reference.
//
// Order of one commit (the session runs 1-5 and 10, the protocol 6-9), and what a failure at
// each point leaves behind:
//
//   1 poisoned?  2 empty?  3 fix seq, last lsn, op count
//   4 memtable index inputs (best effort)
//   5 query limits: the only point where cancellation or a deadline stops a commit
//   6 a body of ours left by an earlier failed commit is removed first
//   7 WAL segment `seq`, create-only.  "Already exists": one retry under the highest listed
//     number + 1 (the segment holds nothing of a manifest, so nothing of ours blocks it)
//   8 manifest body, create-only.  Failed: our body, if the store kept it, and our segment
//     are removed again, so a later commit of the same version does not meet them
//   9 pointer, create-only: the commit point.  A lost race or fencing is reported as it is;
//     any other failure is settled by reloading the manifest (cleanup_failed_commit)
//  10 apply: memtable, overlay, counters, manifest, indexes, view, memtable snapshot
//
// The body is written after the segment, never beside it: every body this writer stores
// names a segment it has already stored. A body left behind by a crash is therefore always
// complete (recovery's claim can adopt it), and a segment collision never leaves a body that
// the retry would collide with. A store may flush the three objects' bytes ahead, together
// (ObjectStore::prepare_bodies): they stay invisible until each create names its object, in
// the order above.
//
// Poisoning: a failed retry after a segment collision, a pointer create whose outcome a reload
// cannot settle, a newer epoch met by that reload, and an orphan cleanup that fails set
// `poisoned`; every later commit of the session then fails with kPoisonedSessionText.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/manifest/current_hint_writer.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/manifest/manifest_publish.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/writer/commit/write_batch.h"

namespace zelkra::storage {

inline constexpr std::string_view kPoisonedSessionText =
    "writer session poisoned by a prior terminal commit failure; drop and reopen";

// What the protocol keeps between the commits of one session.
struct CommitProtocolState {
  // The number the next WAL segment is written under. Recovery sets it, a successful commit
  // moves it past its segment, a collision retry moves it to the retry's number.
  uint64_t next_wal_seq = 1;
  bool poisoned = false;
  // A manifest body of ours that a failed commit may have left unpublished and could not
  // remove; the next commit removes it before it writes anything.
  std::optional<uint64_t> leftover_body;
  // The JSON of the WAL segment list of the last body encoded: the next body lists the same
  // segments and one more.
  catalog::WalSegmentsText wal_text;
};

// A published commit: the manifest that is now current and the WAL segment it lists last.
struct PublishedCommit {
  LoadedManifest manifest;
  uint64_t wal_seq = 0;
  // True when `manifest` is the given manifest with only the commit's changes (header fields,
  // label dictionary, one more WAL segment listed); false when the commit's outcome had to be
  // learnt by loading the manifest again.
  bool staged_successor = true;
};

class CommitProtocol {
 public:
  // `store` holds the manifest objects and the cleanup deletes, `manifest_store` the WAL
  // segments; `hints`, when given, writes the "current.json" hint after the commit point. Every
  // argument is used by reference and must outlive the protocol.
  CommitProtocol(const StoreHandle& store, const StoreHandle& manifest_store,
                 const WriterIdentity& identity, const LoadedManifest& manifest,
                 const catalog::LabelDict& label_dict, WriteBatch& batch,
                 CommitProtocolState& state, manifest::CurrentHintWriter* hints = nullptr);

  // Steps 6-9 for a batch with at least one pending entry (an empty one is
  // StorageError::Invariant): the successor of `manifest` with the batch's segment listed,
  // once its pointer exists. Changes neither the batch's records nor the manifest it was given
  // (the segment is sealed in the batch's own buffer, which a later append reopens); on failure
  // the batch can be committed again unless the state is poisoned. Throws StorageError.
  PublishedCommit publish();

 private:
  // The manifest a commit publishes and the digest of its WAL segment.
  struct StagedSegment {
    catalog::Manifest next;
    uint64_t digest = 0;
  };

  // The batch's segment bytes, encoded once per commit: the digest and every put (the
  // collision retry included) use them.
  StagedSegment stage_wal_segment(uint64_t seq, uint64_t last_lsn) const;
  // The segment, body and pointer bytes made ready at once by the store (their flushes
  // overlap), so that the three creates then only name their objects in order.
  void prepare_bodies(manifest::EncodedPublish& encoded);
  void put_segment(uint64_t seq) const;
  // Makes the names of the segment and the body durable, the two directory flushes overlapping
  // (their puts deferred them: prepare_bodies).
  void flush_placed_names(const manifest::EncodedPublish* encoded) const;
  LoadedManifest publish_after_segment(StagedSegment staged, uint64_t seq,
                                       const manifest::EncodedPublish* encoded = nullptr);
  LoadedManifest retry_after_collision(uint64_t first_seq, uint64_t last_lsn, uint64_t& seq);
  LoadedManifest cleanup_failed_commit(const core::StorageError& error, uint64_t version,
                                       uint64_t seq, std::optional<uint64_t> digest);
  void remove_unpublished(uint64_t version, uint64_t seq);
  void remove_leftover_body();

  const StoreHandle& store_;
  const StoreHandle& manifest_store_;
  const WriterIdentity& identity_;
  const LoadedManifest& manifest_;
  const catalog::LabelDict& label_dict_;
  WriteBatch& batch_;
  std::string_view segment_bytes_;  // sealed in batch_.pending
  uint64_t segment_digest_ = 0;
  std::shared_ptr<PreparedBody> prepared_segment_;
  bool reloaded_ = false;  // the published manifest was loaded again (cleanup_failed_commit)
  uint64_t& next_wal_seq_;
  bool& poisoned_;
  std::optional<uint64_t>& leftover_body_;
  catalog::WalSegmentsText& wal_text_;
  manifest::CurrentHintWriter* hints_;
};

}  // namespace zelkra::storage
