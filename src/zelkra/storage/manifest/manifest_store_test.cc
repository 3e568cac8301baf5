// Publish, load, bootstrap and claim against the in-memory and local-file stores.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/manifest/manifest_claim.h"
#include "zelkra/storage/manifest/manifest_documents.h"
#include "zelkra/storage/manifest/manifest_load.h"
#include "zelkra/storage/manifest/manifest_publish.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/testing/moto_test_store.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/wal/wal_segment_objects.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
using Op = FaultyObjectStore::Op;
using Match = FaultyObjectStore::Match;

// Takes only the id from the writer and keeps the base's epoch, so a writer whose epoch is lower
// than the base's can still be given a manifest to attempt.
catalog::Manifest Successor(const LoadedManifest& base, const WriterIdentity& writer) {
  catalog::Manifest next = base.manifest;
  next.version = base.manifest.version + 1;
  next.writer_id = writer.writer_id;
  next.created_at = core::UtcTimestamp::now();
  return next;
}

StorageError Caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const StorageError& e) {
    return e;
  }
  // Reaching this point fails the test but does not stop it. The Invariant error returned below
  // only gives the caller something to inspect.
  ADD_FAILURE() << "no StorageError thrown";
  return StorageError::invariant("nothing thrown");
}

// Two writers publish the same successor of v1 at once: exactly one wins, the other loses at
// the pointer with the CAS error.
void ExpectOneOfTwoRacingWritersWins(const StoreHandle& store) {
  const WriterIdentity first{core::Uuid::new_v7(), 0};
  const LoadedManifest v0 = manifest::bootstrap(first.writer_id, store);
  // The race starts from version 1, not 0, which is where "expected version 1" in the loser's
  // message comes from.
  const LoadedManifest base = manifest::publish(Successor(v0, first), store, first, v0);
  constexpr int kWriters = 2;
  std::barrier start(kWriters);
  std::atomic<int> wins{0};
  // One slot per thread, allocated before the threads start and read after the joins, so the
  // strings need no lock.
  std::vector<std::string> losses(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Separate writer ids make the two manifests differ. With equal ones the second writer would
      // take the stored body and pointer for its own, and both publishes would succeed.
      const WriterIdentity writer{core::Uuid::new_v7(), 0};
      const catalog::Manifest next = Successor(base, writer);
      // Both threads build their manifest first and wait here, so that their writes overlap as far
      // as possible.
      start.arrive_and_wait();
      try {
        manifest::publish(next, store, writer, base);
        ++wins;
      } catch (const StorageError& e) {
        losses[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  int cas_errors = 0;
  for (const std::string& loss : losses) {
    // The "found 2" is the version the loser itself tried to write, passed on by write_body, so
    // the text is the same whether or not the winner's pointer exists yet when the loser reloads.
    if (loss == "manifest commit lost CAS race; expected version 1, found 2") ++cas_errors;
  }
  // One win and one exact message account for both threads, so a loser that failed for another
  // reason is noticed.
  EXPECT_EQ(cas_errors, 1);
  EXPECT_EQ(manifest::load_current(store).manifest.version, 2u);
}

// Runs each test against the store kind given as parameter, wrapped in a FaultyObjectStore. The
// manifest code works through store_ and so through the wrapper, which can count, hide or fail its
// requests. Tests plant and inspect objects through faulty_->inner(), which bypasses the wrapper
// and leaves counts and injected faults alone.
class ManifestStore : public testing::TestWithParam<TestStoreKind> {
 protected:
  // Tests with several cases call this again to get an empty store for each one. It replaces
  // faulty_ and store_ but keeps writer_, so references or hooks on the earlier store must not be
  // reused.
  void SetUp() override {
    faulty_ = std::make_shared<FaultyObjectStore>(GetParam().make());
    store_ = MakeHandle(faulty_, "ns", "root");
  }

  // Bootstraps and publishes versions 1..last as one writer of epoch 0.
  LoadedManifest PublishUpTo(uint64_t last) {
    LoadedManifest current = manifest::bootstrap(writer_.writer_id, store_);
    while (current.manifest.version < last) {
      current = manifest::publish(Successor(current, writer_), store_, writer_, current);
    }
    return current;
  }
  std::string Read(const ObjectPath& key) { return faulty_->inner().get(key).bytes; }
  // Counts every store error as absence, which is enough here because the inner store has no
  // faults injected.
  bool Exists(const ObjectPath& key) {
    try {
      faulty_->inner().head(key);
      return true;
    } catch (const ObjectStoreError&) {
      return false;
    }
  }
  // Stores a body of version n on top of `base` that no pointer names, as a writer that died
  // between body and pointer would leave it.
  catalog::Manifest PlantOrphan(const LoadedManifest& base, uint64_t epoch,
                                std::vector<catalog::WalSegmentDescriptor> new_segments) {
    catalog::Manifest orphan = base.manifest;
    orphan.version = base.manifest.version + 1;
    orphan.epoch = epoch;
    // A new id keeps the planted body from matching one that writer_ or a claim would write at the
    // same version.
    orphan.writer_id = core::Uuid::new_v7();
    for (auto& d : new_segments) orphan.wal_segments.push_back(std::move(d));
    faulty_->inner().put(store_.paths.manifest_path(orphan.version),
                         manifest::encode_manifest(orphan));
    return orphan;
  }
  // Writes a segment of two records and returns a descriptor that matches it. WrittenSegment(7,
  // 12) stores records 11 and 12 under the key of segment 7. The digest is taken from a second
  // encoding of the same records, so it relies on put_segment storing exactly those bytes.
  // last_lsn must be at least 1, or the subtraction wraps.
  catalog::WalSegmentDescriptor WrittenSegment(uint64_t seq, uint64_t last_lsn) {
    const std::vector<WalRecord> records{{last_lsn - 1, "a"}, {last_lsn, "b"}};
    wal::put_segment(store_, seq, records);
    const std::string bytes = wal::encode_segment(records);
    return catalog::WalSegmentDescriptor{seq, store_.paths.wal_path(seq).text(), last_lsn,
                                         core::xxh3_64(bytes)};
  }

  std::shared_ptr<FaultyObjectStore> faulty_;
  StoreHandle store_;
  WriterIdentity writer_{core::Uuid::new_v7(), 0};
};

TEST_P(ManifestStore, PublishedVersionsLoadBackNewestFirst) {
  const LoadedManifest v5 = PublishUpTo(5);
  EXPECT_EQ(v5.pointer.version, 5u);
  EXPECT_EQ(v5.pointer.manifest_path, "root/ns/manifest/v0000000000000005.json");
  const LoadedManifest loaded = manifest::load_current(store_);
  EXPECT_EQ(loaded.manifest.version, 5u);
  EXPECT_EQ(loaded.pointer.version, 5u);
  EXPECT_EQ(loaded.manifest.writer_id, writer_.writer_id);
  // The hint holds exactly the newest pointer's bytes.
  EXPECT_EQ(Read(store_.paths.join({"manifest", "current.json"})),
            Read(store_.paths.manifest_pointer_path(5)));
}

// A root part that the key encoding escapes ('~', or a URL path's own "%20"): the pointer
// holds the body key's encoded text, which must lead back to that same key.
TEST_P(ManifestStore, BodyLoadsBackUnderARootThatIsEscaped) {
  for (const char* root : {"data~1", "my%20data"}) {
    SCOPED_TRACE(root);
    // Replaces the fixture's handle with one on a bare store, so faulty_ no longer sees what this
    // test does.
    store_ = MakeHandle(GetParam().make(), "ns", root);
    manifest::bootstrap(writer_.writer_id, store_);
    // Publishes on top of the loaded version 0, not the one bootstrap returned, so the pointer's
    // path text has to be resolved before the first publish as well as after it.
    const LoadedManifest v0 = manifest::load_current(store_);
    const LoadedManifest v1 = manifest::publish(Successor(v0, writer_), store_, writer_, v0);
    EXPECT_EQ(v1.pointer.manifest_path, store_.paths.manifest_path(1).text());
    EXPECT_EQ(manifest::load_current(store_).manifest.version, 1u);
  }
}

TEST_P(ManifestStore, EmptyNamespaceLoadsAsNotFound) {
  const StorageError e = Caught([&] { manifest::load_current(store_); });
  // The listing is empty and pointer 0 is missing, so load_current ends up reading the hint key.
  // The NotFound of that read is the one that gets through.
  EXPECT_TRUE(is_not_found(e)) << e.what();
}

TEST_P(ManifestStore, ForwardProbeCatchesALaggingListing) {
  PublishUpTo(5);
  // Listed: 0..2; pointers 3..5 exist but are not listed yet.
  faulty_->hide_in_listing([](const ObjectPath& p) {
    // Names that are no pointer give nullopt and stay listed, so only the late pointers are
    // hidden.
    const auto v = manifest::pointer_version_of(p.parts().back());
    return v && *v > 2;
  });
  // Drops the requests made by PublishUpTo, so that the count below belongs to the load alone.
  faulty_->reset_counts();
  EXPECT_EQ(manifest::load_current(store_).manifest.version, 5u);
  EXPECT_EQ(faulty_->requests(Op::Head), 4u);  // pointers 3, 4, 5 and the missing 6

  // Nothing listed: the probe starts at pointer 0.
  faulty_->hide_in_listing([](const ObjectPath&) { return true; });
  EXPECT_EQ(manifest::load_current(store_).manifest.version, 5u);

  // Nothing listed and pointer 0 gone: the hint names the start.
  faulty_->inner().remove(store_.paths.manifest_pointer_path(0));
  EXPECT_EQ(manifest::load_current(store_).manifest.version, 5u);
}

TEST_P(ManifestStore, HintWithoutItsPointerIsUsedAsThePointer) {
  PublishUpTo(4);
  faulty_->hide_in_listing([](const ObjectPath&) { return true; });
  faulty_->inner().remove(store_.paths.manifest_pointer_path(0));
  faulty_->inner().remove(store_.paths.manifest_pointer_path(4));
  const ObjectMeta hint = faulty_->inner().head(store_.paths.join({"manifest", "current.json"}));
  // Pointer 0 is gone, and the hint names version 4, whose pointer is gone too, so
  // fallback_candidate finds nothing. load_current then decodes the hint's bytes as the pointer,
  // which works because they are the same bytes.
  const LoadedManifest loaded = manifest::load_current(store_);
  EXPECT_EQ(loaded.manifest.version, 4u);
  // The metadata comes from the object that was read, here the hint and not a pointer object.
  EXPECT_EQ(loaded.etag, hint.etag);
}

TEST_P(ManifestStore, BodyOfAnotherVersionIsCorrupted) {
  PublishUpTo(2);
  faulty_->inner().put(store_.paths.manifest_path(2),
                       Read(store_.paths.manifest_path(1)));  // version 1 under v2's name
  // Pointer 2 still carries the digest of the body it was published with, so the replaced bytes
  // are caught by the checksum before the version inside them is looked at.
  EXPECT_THROW_MESSAGE(
      manifest::load_current(store_), StorageError,
      "corrupted artefact at root/ns/manifest/v0000000000000002.json: manifest "
      "body checksum mismatch: declared " +
          fmt::format(
              "{:#x}, actual {:#x}",
              *manifest::decode_pointer(Read(store_.paths.manifest_pointer_path(2))).body_xxh3,
              core::xxh3_64(Read(store_.paths.manifest_path(1)))));
  // A pointer written before pointers carried the digest: the version check still holds.
  faulty_->inner().put(
      store_.paths.manifest_pointer_path(2),
      manifest::encode_pointer({2, 0, store_.paths.manifest_path(2).text(), std::nullopt}));
  EXPECT_THROW_MESSAGE(manifest::load_current(store_), StorageError,
                       "corrupted artefact at root/ns/manifest/v0000000000000002.json: manifest "
                       "version 1 does not match pointer version 2");
}

// A pointer without a body digest, as written before pointers carried one, still loads.
TEST_P(ManifestStore, PointerWithoutDigestLoadsUnchecked) {
  PublishUpTo(2);
  const ObjectPath key = store_.paths.manifest_pointer_path(2);
  catalog::ManifestPointer pointer = manifest::decode_pointer(Read(key));
  // Makes sure that publishing records a digest at all. Otherwise removing it below would change
  // nothing and the test would prove nothing.
  EXPECT_EQ(pointer.body_xxh3, core::xxh3_64(Read(store_.paths.manifest_path(2))));
  pointer.body_xxh3.reset();
  faulty_->inner().put(key, manifest::encode_pointer(pointer));
  EXPECT_EQ(manifest::load_current(store_).manifest.version, 2u);
}

TEST_P(ManifestStore, PublishRefusesBadStepsBeforeWriting) {
  const LoadedManifest base = PublishUpTo(3);
  struct Case {
    const char* name;
    std::function<void(catalog::Manifest&, WriterIdentity&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"same version", [](auto& m, auto&) { m.version = 3; },
       "invariant violation: new manifest version 3 must be 4 (base + 1)"},
      {"base + 2", [](auto& m, auto&) { m.version = 5; },
       "invariant violation: new manifest version 5 must be 4 (base + 1)"},
      {"base epoch above ours",
       [](auto& m, auto& w) {
         // The manifest's epoch 0 would also regress below the base's 2, but write_body checks the
         // fencing first, so the expected message is the fenced one.
         m.epoch = 0;
         w.epoch = 0;
       },
       "writer fenced: local epoch 0, current epoch 2"},
      {"epoch regresses", [](auto& m, auto&) { m.epoch = 1; },
       "invariant violation: new epoch 1 cannot regress below base epoch 2"},
  };
  // Raised only in memory; the stored manifest stays at epoch 0. A base epoch of 2 leaves room for
  // the regressing epoch 1 and for a writer below the base.
  LoadedManifest raised = base;
  raised.manifest.epoch = 2;
  for (const Case& c : cases) {
    WriterIdentity writer{writer_.writer_id, 2};
    catalog::Manifest next = Successor(raised, writer);
    c.change(next, writer);
    faulty_->reset_counts();
    EXPECT_THROW_MESSAGE(manifest::publish(next, store_, writer, raised), StorageError, c.message)
        << c.name;
    // Zero requests also rules out a reload: the refusals are decided from the arguments alone.
    EXPECT_EQ(faulty_->requests(), 0u) << c.name;
  }
}

// Publishing the same manifest again cannot be told from a create retried after a lost reply:
// the body and the pointer found in place are ours, so it succeeds, and nothing is rewritten.
TEST_P(ManifestStore, RepublishingTheSameManifestIsTheSameCommit) {
  const LoadedManifest base = PublishUpTo(2);
  const catalog::Manifest next = Successor(base, writer_);
  manifest::publish(next, store_, writer_, base);
  const std::string pointer = Read(store_.paths.manifest_pointer_path(3));
  catalog::Manifest again = next;
  again.created_at = core::UtcTimestamp::now();
  // The added second makes the two timestamps differ even when both calls to now() return the same
  // time.
  again.created_at.seconds += 1;  // differs only in created_at: the body counts as ours
  for (const catalog::Manifest& m : {next, again}) {
    EXPECT_EQ(manifest::write_body(store_, writer_, base, m).version, 3u);
    // The bytes of `again` differ from the stored body, yet write_body returns the digest of the
    // stored one. The pointer built from it therefore matches the stored pointer, and cas_pointer
    // accepts it as ours.
    EXPECT_EQ(manifest::publish(m, store_, writer_, base).pointer.version, 3u);
    EXPECT_EQ(Read(store_.paths.manifest_pointer_path(3)), pointer);
    // Compares with `next` in both rounds: the created_at of the first publish stays, and that of
    // `again` is never stored.
    EXPECT_EQ(manifest::load_current(store_).manifest, next);
  }
}

TEST_P(ManifestStore, ForeignOrUnreadableBodyLosesAtTheBody) {
  const LoadedManifest base = PublishUpTo(2);
  // Bytes that do not parse count as another writer's body. The reload still finds version 2 at
  // epoch 0, so the error is a lost race and not Fenced.
  faulty_->inner().put(store_.paths.manifest_path(3), "not json");
  EXPECT_THROW_MESSAGE(manifest::publish(Successor(base, writer_), store_, writer_, base),
                       StorageError, "manifest commit lost CAS race; expected version 2, found 3");
  // write_body throws before cas_pointer runs, so no pointer can come to name the unreadable body.
  EXPECT_FALSE(Exists(store_.paths.manifest_pointer_path(3)));
}

TEST_P(ManifestStore, HintFailureAfterThePointerIsStillACommit) {
  const LoadedManifest base = PublishUpTo(1);
  // Set after PublishUpTo, so the single fault hits the hint write of the next publish. That
  // publish passes no CurrentHintWriter, so cas_pointer writes the hint itself and drops the
  // error.
  faulty_->fail(Match::op(Op::Put).key_contains("current.json"), 1);
  const LoadedManifest published =
      manifest::publish(Successor(base, writer_), store_, writer_, base);
  EXPECT_EQ(published.manifest.version, 2u);
  EXPECT_EQ(manifest::load_current(store_).manifest.version, 2u);
}

// A pointer create whose reply is lost is settled by reading the pointer back: applied, it
// is a commit (also when a retry met it as "already exists"); not applied, the failure stays
// undetermined for the caller to settle.
TEST_P(ManifestStore, APointerCreateWithALostReplyIsSettledByReadingItBack) {
  struct Case {
    const char* name;
    FaultyObjectStore::Effect effect;
    FaultyObjectStore::ErrorMaker error;
    bool committed;
  };
  const auto already_exists = [](const ObjectPath& p, uint64_t) {
    return ObjectStoreError::already_exists(p.text(), "retried request met its own object");
  };
  const Case cases[] = {
      {"applied, reply lost", FaultyObjectStore::Effect::AfterApply, {}, true},
      {"applied, retry met it", FaultyObjectStore::Effect::AfterApply, already_exists, true},
      {"not applied", FaultyObjectStore::Effect::BeforeApply, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const LoadedManifest base = PublishUpTo(1);
    // Only pointer keys contain "pointer"; the body and the hint do not. The body of version 2 is
    // therefore stored in all three cases, and only the commit step is disturbed.
    faulty_->fail(Match::op(Op::Put).key_contains("pointer"), 1, c.effect, c.error);
    if (c.committed) {
      const LoadedManifest published =
          manifest::publish(Successor(base, writer_), store_, writer_, base);
      EXPECT_EQ(published.pointer.version, 2u);
      // The failed request returned no etag to the caller, so the published manifest must have got
      // it from the stored pointer.
      EXPECT_EQ(published.etag, faulty_->inner().head(store_.paths.manifest_pointer_path(2)).etag);
    } else {
      const StorageError e =
          Caught([&] { manifest::publish(Successor(base, writer_), store_, writer_, base); });
      // The kind ObjectStore tells the caller that the outcome is open. A lost race would be
      // reported as ManifestCommitCas or Fenced instead.
      EXPECT_EQ(e.kind(), StorageError::Kind::ObjectStore);
      EXPECT_THAT(e.what(), testing::HasSubstr("injected fault"));
    }
    // In the case that was not applied, the body of version 2 exists without a pointer, and the
    // load still returns version 1.
    EXPECT_EQ(manifest::load_current(store_).manifest.version, c.committed ? 2u : 1u);
  }
}

// A pointer already in place that names our body with another digest, or another body, is a
// lost race.
TEST_P(ManifestStore, APointerNamingOtherBytesIsALostRace) {
  const LoadedManifest base = PublishUpTo(1);
  // Built once and reused in the fresh stores below. That works because it is version 2 at epoch
  // 0, which follows any version 1 that PublishUpTo(1) leaves.
  const catalog::Manifest next = Successor(base, writer_);
  const catalog::ManifestPointer ours = manifest::write_body(store_, writer_, base, next);
  ASSERT_TRUE(ours.body_xxh3);
  // The first rival names our body with one digest bit flipped, the second another path with the
  // right digest. Each differs from ours in one field only.
  for (const catalog::ManifestPointer& other :
       {catalog::ManifestPointer{2, 0, ours.manifest_path, *ours.body_xxh3 ^ 1},
        catalog::ManifestPointer{2, 0, "root/ns/manifest/elsewhere.json", ours.body_xxh3}}) {
    SetUp();
    const LoadedManifest b = PublishUpTo(1);
    const catalog::ManifestPointer mine = manifest::write_body(store_, writer_, b, next);
    faulty_->inner().put(store_.paths.manifest_pointer_path(2), manifest::encode_pointer(other));
    // Gives the second rival pointer a body with the matching digest, so that the reload after the
    // lost race can succeed.
    faulty_->inner().put(store_.paths.join({"manifest", "elsewhere.json"}),
                         Read(store_.paths.manifest_path(2)));
    const StorageError e = Caught([&] { manifest::cas_pointer(next, mine, store_, writer_, b); });
    // The two cases fail differently. With the flipped digest the reload itself reports Corrupted;
    // with the other path it succeeds and gives ManifestCommitCas. Neither may look like a store
    // failure, which would mean an undetermined outcome.
    EXPECT_NE(e.kind(), StorageError::Kind::ObjectStore) << e.what();
    EXPECT_EQ(Read(store_.paths.manifest_pointer_path(2)), manifest::encode_pointer(other));
  }
}

TEST_P(ManifestStore, TwoWritersRaceExactlyOneWins) { ExpectOneOfTwoRacingWritersWins(store_); }

TEST_P(ManifestStore, ClaimRaisesTheEpochAndFencesTheOldWriter) {
  PublishUpTo(3);
  const auto [claimed, identity] = manifest::claim_writer(store_);
  EXPECT_EQ(claimed.manifest.version, 4u);
  EXPECT_EQ(claimed.manifest.epoch, 1u);
  EXPECT_EQ(identity.epoch, 1u);
  // The claim's manifest carries one new id and the identity handed out another, so the new
  // writer's later manifests cannot be mistaken for the claim's own.
  EXPECT_NE(identity.writer_id, claimed.manifest.writer_id);
  EXPECT_NE(claimed.manifest.writer_id, writer_.writer_id);

  // The old writer still holds version 3 as its base.
  LoadedManifest stale = claimed;
  // With the base's epoch set back to 0, the first check in write_body passes. The fencing shows
  // only later: the body of version 4 is not ours, and the reload finds epoch 1.
  stale.manifest.version = 3;
  stale.manifest.epoch = 0;
  stale.pointer.version = 3;
  EXPECT_THROW_MESSAGE(manifest::publish(Successor(stale, writer_), store_, writer_, stale),
                       StorageError, "writer fenced: local epoch 0, current epoch 1");
  // ...or it has seen the new version: fenced before writing anything.
  EXPECT_THROW_MESSAGE(manifest::publish(Successor(claimed, writer_), store_, writer_, claimed),
                       StorageError, "writer fenced: local epoch 0, current epoch 1");
  // The new writer goes on; a second claim raises the epoch again.
  const LoadedManifest next =
      manifest::publish(Successor(claimed, identity), store_, identity, claimed);
  // The second claim publishes version 6 on top of `next`, so the successor tried below meets a
  // foreign body at that version.
  EXPECT_EQ(manifest::claim_writer(store_).second.epoch, 2u);
  EXPECT_THROW_MESSAGE(manifest::publish(Successor(next, identity), store_, identity, next),
                       StorageError, "writer fenced: local epoch 1, current epoch 2");
}

TEST_P(ManifestStore, ARivalClaimThatPublishedFirstFencesTheClaim) {
  PublishUpTo(2);
  // An aliasing shared_ptr: it points at the inner store but shares ownership of faulty_, which
  // keeps the inner store alive. Requests of the rival through it do not trigger the hook below.
  const StoreHandle direct =
      MakeHandle(std::shared_ptr<ObjectStore>(faulty_, &faulty_->inner()), "ns", "root");
  bool rival_done = false;
  faulty_->on_request([&](Op op, const ObjectPath& key) {
    // Fires when the outer claim is about to write version 3, having already read version 2. The
    // flag limits the rival to one claim, even if that body is written again.
    if (op == Op::Put && key == store_.paths.manifest_path(3) && !rival_done) {
      rival_done = true;
      manifest::claim_writer(direct);
    }
  });
  // The reload finds version 3 at epoch 1, above the epoch 0 this claim started from, so it ends
  // as fenced and is not retried like a loss at the same epoch.
  EXPECT_THROW_MESSAGE(manifest::claim_writer(store_), StorageError,
                       "writer fenced: local epoch 0, current epoch 1");
}

// A body of version 0 left by a bootstrap that died before its pointer is accepted as it is
// stored: the pointer's digest is of those bytes. One that is no manifest is never published.
TEST_P(ManifestStore, BootstrapAcceptsAnOldBodyButNotAPointer) {
  catalog::Manifest old{};
  old.writer_id = core::Uuid::new_v7();
  old.created_at = core::UtcTimestamp::now();
  faulty_->inner().put(store_.paths.manifest_path(0), manifest::encode_manifest(old));
  // The result is the stored manifest with its own writer id, not one made for writer_.
  EXPECT_EQ(manifest::bootstrap(writer_.writer_id, store_).manifest, old);
  EXPECT_EQ(manifest::load_current(store_).manifest, old);
  EXPECT_THROW_MESSAGE(manifest::bootstrap(writer_.writer_id, store_), StorageError,
                       "precondition failed: namespace 'ns' already bootstrapped: pointer "
                       "root/ns/manifest/pointer/p0000000000000000.json exists");

  store_ = MakeHandle(GetParam().make(), "ns", "root");
  store_.store->put(store_.paths.manifest_path(0), "left by a crashed bootstrap");
  EXPECT_THROW(manifest::bootstrap(writer_.writer_id, store_), StorageError);
  // A pointer here would commit a body that no load can parse, so bootstrap has to fail before
  // creating it.
  EXPECT_THROW(store_.store->head(store_.paths.manifest_pointer_path(0)), ObjectStoreError);
}

TEST_P(ManifestStore, OrphanWithVerifiedWalIsAdopted) {
  const LoadedManifest base = PublishUpTo(2);
  // No pointer names version 3, so every reload still shows version 2 at epoch 0. The claim keeps
  // losing there without being fenced, until it examines the body that blocks it.
  const catalog::Manifest orphan = PlantOrphan(base, 0, {WrittenSegment(7, 12)});
  const auto [claimed, identity] = manifest::claim_writer(store_);
  EXPECT_EQ(manifest::decode_pointer(Read(store_.paths.manifest_pointer_path(3))).version, 3u);
  EXPECT_EQ(claimed.manifest.version, 4u);
  ASSERT_EQ(claimed.manifest.wal_segments.size(), 1u);
  // The claim copies the adopted version 3, so the segment named by the dead writer's body is
  // carried into version 4.
  EXPECT_EQ(claimed.manifest.wal_segments[0].seq, 7u);
}

TEST_P(ManifestStore, OrphanWithMissingWalIsFencedAndRemoved) {
  const LoadedManifest base = PublishUpTo(2);
  // Nothing is stored under the segment's key, so the body's writer can still be shut out by a
  // placeholder.
  PlantOrphan(base, 0, {catalog::WalSegmentDescriptor{7, store_.paths.wal_path(7).text(), 12, 99}});
  const auto [claimed, identity] = manifest::claim_writer(store_);
  // The orphan was deleted and not adopted, so the claim itself takes version 3, and the orphan's
  // segment does not appear in it.
  EXPECT_EQ(claimed.manifest.version, 3u);
  EXPECT_TRUE(claimed.manifest.wal_segments.empty());
  EXPECT_EQ(Read(store_.paths.wal_path(7)), wal::encode_segment({}));  // the placeholder
  // The writer of the orphan can no longer put its segment.
  const std::vector<WalRecord> records{{12, "x"}};
  EXPECT_THROW(wal::put_segment(store_, 7, records), StorageError);
}

TEST_P(ManifestStore, UnverifiableOrphansAreReportedAndKept) {
  struct Case {
    const char* name;
    std::function<void(const LoadedManifest&)> plant;
  };
  // Apart from the unparseable body, each case starts from a valid segment and spoils one field of
  // its descriptor, so that field alone keeps the body from being adopted. The segment objects
  // exist, so the placeholder route does not apply either.
  const Case cases[] = {
      {"unparseable",
       [&](const LoadedManifest& base) {
         faulty_->inner().put(store_.paths.manifest_path(base.manifest.version + 1), "{oops");
       }},
      {"segment without xxh3",
       [&](const LoadedManifest& base) {
         auto d = WrittenSegment(7, 12);
         d.xxh3.reset();
         PlantOrphan(base, 0, {d});
       }},
      {"segment path not its key",
       [&](const LoadedManifest& base) {
         auto d = WrittenSegment(7, 12);
         d.path = "elsewhere/0000000000000007.wal";
         PlantOrphan(base, 0, {d});
       }},
      {"segment last lsn differs",
       [&](const LoadedManifest& base) {
         auto d = WrittenSegment(7, 12);
         d.last_lsn = 13;
         PlantOrphan(base, 0, {d});
       }},
  };
  for (const Case& c : cases) {
    // The lambdas reach store_ and faulty_ through the fixture, so they plant into the store made
    // here and not into an earlier one.
    SetUp();
    const LoadedManifest base = PublishUpTo(2);
    c.plant(base);
    const std::string body = Read(store_.paths.manifest_path(3));
    EXPECT_THROW_MESSAGE(manifest::claim_writer(store_), StorageError,
                         "orphan manifest body blocks claim: a body exists at version 3 but the "
                         "pointer never advanced to it")
        << c.name;
    // Neither deleted nor adopted: the body keeps its bytes and gets no pointer, which leaves its
    // writer free to commit it.
    EXPECT_EQ(Read(store_.paths.manifest_path(3)), body) << c.name;
    EXPECT_FALSE(Exists(store_.paths.manifest_pointer_path(3))) << c.name;
  }
}

TEST_P(ManifestStore, PermanentlyBlockedVersionFailsAfterFourProbes) {
  const LoadedManifest base = PublishUpTo(2);
  PlantOrphan(base, 0, {catalog::WalSegmentDescriptor{7, store_.paths.wal_path(7).text(), 12, 99}});
  const std::string body = Read(store_.paths.manifest_path(3));
  // The orphan comes back after every removal.
  faulty_->on_request([&](Op op, const ObjectPath& key) {
    if (op == Op::Put && key == store_.paths.manifest_path(3)) {
      try {
        // Goes to the inner store, so it neither triggers this hook again nor enters the log.
        // While the orphan is still there the create-only put fails, and that error is expected.
        faulty_->inner().put(key, body, PutOptions{PutMode::create()});
      } catch (const ObjectStoreError&) {
      }
    }
  });
  faulty_->reset_counts();
  EXPECT_THROW_MESSAGE(manifest::claim_writer(store_), StorageError,
                       "orphan manifest body blocks claim: a body exists at version 3 but the "
                       "pointer never advanced to it");
  // One removal for each examination that kMaxOrphanProbes allows.
  EXPECT_EQ(faulty_->requests(Op::Remove), 4u);
  int body_creates = 0;
  // Counts the attempts of the claim only. PublishUpTo(2) never writes version 3, and the orphan
  // was planted past the wrapper.
  for (const auto& [op, key] : faulty_->log()) {
    if (op == Op::Put && key == store_.paths.manifest_path(3).text()) ++body_creates;
  }
  EXPECT_EQ(body_creates, 41);
}

INSTANTIATE_TEST_SUITE_P(Stores, ManifestStore,
                         testing::Values(InMemoryStoreKind(), LocalFileStoreKind()), StoreKindName);

TEST(ManifestLoad, PointerNames) {
  // The text between 'p' and ".json" is read as hex: "+1f" gives 1 * 16 + 15 = 31. Extra leading
  // zeros are accepted, while a 1 followed by sixteen zeros is 2^64, one more than uint64_t holds.
  // The suffix match is case-sensitive.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"p0000000000000007.json", 7},
      {"p00000000000000000001.json", 1},
      {"p+1f.json", 31},
      {"p.json", std::nullopt},
      {"p+.json", std::nullopt},
      {"p-1.json", std::nullopt},
      {"pxyz.json", std::nullopt},
      {"v0000000000000001.json", std::nullopt},
      {"p0000000000000001.JSON", std::nullopt},
      {"p10000000000000000.json", std::nullopt},
  };
  for (const auto& [name, version] : cases) {
    EXPECT_EQ(manifest::pointer_version_of(name), version) << name;
  }
}

TEST(ManifestLoad, EndlessPointersAreStale) {
  auto store = std::make_shared<InMemoryObjectStore>();
  const StoreHandle handle = MakeHandle(store);
  const WriterIdentity writer{core::Uuid::new_v7(), 0};
  manifest::bootstrap(writer.writer_id, handle);
  auto faulty = std::make_shared<FaultyObjectStore>(store);
  // With nothing listed, the load starts from pointer 0, the furthest point from the end of the
  // run.
  faulty->hide_in_listing([](const ObjectPath&) { return true; });
  // From pointer 0, each of the 8192 probes finds the next pointer and the loop runs out. With one
  // pointer fewer, the last probe would find 8192 missing and the load would settle on 8191.
  for (uint64_t v = 1; v <= manifest::kMaxPointerProbes; ++v) {
    // Probing sends only HEAD requests, so the content is never read and need not be a valid
    // pointer.
    store->put(handle.paths.manifest_pointer_path(v), "{}");
  }
  EXPECT_THROW_MESSAGE(manifest::load_current(MakeHandle(faulty)), StorageError,
                       "manifest pointer resolution is temporarily stale; retry");
}

// The same race over S3 against the test server (tests/test_cloud_stores.py sets the endpoint).
TEST(ManifestStoreS3, TwoWritersRaceExactlyOneWins) {
  const auto endpoint = testing_servers::endpoint(testing_servers::kS3EndpointVar);
  if (!endpoint) GTEST_SKIP() << testing_servers::kS3EndpointVar << " is not set";
  // A random root gives each run an empty namespace on a server that may keep objects between
  // runs; bootstrap refuses one whose pointer 0 exists.
  const std::string root = "manifest-race/" + core::Uuid::new_v4().to_string();
  ExpectOneOfTwoRacingWritersWins(MakeHandle(testing_servers::moto_store(*endpoint), "ns", root));
}

}  // namespace
}  // namespace zelkra::storage
