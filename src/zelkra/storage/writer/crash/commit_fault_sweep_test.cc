// A fault at every store request of a commit, and of the reopen that follows it: whatever
// the commit reports, a clean reopen holds every acknowledged batch whole, no batch torn, and
// the namespace accepts the next commit.
//
// Batch i is node i written twice (the second version wins) and the edge (i-1) -> i.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/chained_batches.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::NodeWriteRecord;
using core::StorageError;
using core::Value;
using Faulty = FaultyObjectStore;
using Effect = FaultyObjectStore::Effect;
using Match = FaultyObjectStore::Match;

// How one request fails: once before the store applies it, once after (the reply is lost),
// or from that request on (the process lost the store, as at a crash).
enum class Fault { Before, After, Stop };

void Inject(Faulty& store, Fault fault, uint64_t nth) {
  switch (fault) {
    case Fault::Before:
      store.fail(Match::any(), nth, Effect::BeforeApply);
      break;
    case Fault::After:
      store.fail(Match::any(), nth, Effect::AfterApply);
      break;
    case Fault::Stop:
      store.stop_at(nth);
      break;
  }
}

std::string Name(Fault fault) {
  return fault == Fault::Before ? "before" : fault == Fault::After ? "after" : "stop";
}

class CommitFaultSweep : public ::testing::TestWithParam<TestStoreKind> {
 protected:
  // Opens cleanly and checks that batches 1..n are there with the acknowledged LSNs, allowing
  // `maybe` (a batch whose commit reported a failure) to be there too.
  std::map<uint64_t, uint64_t> ExpectRecovered(const std::shared_ptr<ObjectStore>& store,
                                               const std::map<uint64_t, uint64_t>& acked) {
    std::unique_ptr<WriterSession> session;
    try {
      session = WriterSession::open(MakeHandle(store));
    } catch (const StorageError& e) {
      ADD_FAILURE() << "clean reopen failed: " << e.what();
      return {};
    }
    const std::map<uint64_t, uint64_t> batches = chained_batches_in(*session);
    for (const auto& [i, lsn] : acked) {
      auto it = batches.find(i);
      if (it == batches.end()) {
        ADD_FAILURE() << "acknowledged batch " << i << " lost";
      } else {
        EXPECT_EQ(it->second, lsn) << "batch " << i;
      }
    }
    const uint64_t highest = batches.empty() ? 0 : batches.rbegin()->first;
    EXPECT_EQ(batches.size(), highest) << "a gap in the recovered batches";
    // The next commit succeeds and is there at the following open.
    stage_chained_batch(*session, highest + 1);
    try {
      EXPECT_TRUE(session->commit_batch());
    } catch (const StorageError& e) {
      ADD_FAILURE() << "commit after reopen failed: " << e.what();
      return batches;
    }
    session.reset();
    try {
      auto again = WriterSession::open(MakeHandle(store));
      EXPECT_EQ(chained_batches_in(*again).size(), highest + 1);
    } catch (const StorageError& e) {
      ADD_FAILURE() << "second reopen failed: " << e.what();
    }
    return batches;
  }
};

// Batch 1 is committed; batch 2's commit meets a fault at its nth request and, for single
// faults, a second one at a later request (the cleanup of the first may need that request).
// A commit that fails without poisoning the session is tried once more in the same session.
TEST_P(CommitFaultSweep, FaultsAtEveryRequestOfACommit) {
  struct Plan {
    Fault first;
    std::optional<Fault> second;
  };
  const Plan plans[] = {{Fault::Before, {}},
                        {Fault::After, {}},
                        {Fault::Stop, {}},
                        {Fault::Before, Fault::Before},
                        {Fault::Before, Fault::After},
                        {Fault::After, Fault::Before},
                        {Fault::After, Fault::After},
                        {Fault::Before, Fault::Stop},
                        {Fault::After, Fault::Stop}};
  for (const Plan& plan : plans) {
    for (uint64_t nth = 1;; ++nth) {
      bool first_fired = false;
      for (uint64_t mth = nth + 1;; ++mth) {
        std::string trace = Name(plan.first) + " at request " + std::to_string(nth);
        if (plan.second) trace += ", " + Name(*plan.second) + " at " + std::to_string(mth);
        SCOPED_TRACE(trace);
        const std::shared_ptr<ObjectStore> inner = GetParam().make();
        std::map<uint64_t, uint64_t> acked;
        {
          auto first = WriterSession::open(MakeHandle(inner));
          test_peer(*first).set_snapshot_every(2);
          stage_chained_batch(*first, 1);
          acked[1] = first->commit_batch()->last_lsn;
        }
        auto faulty = std::make_shared<Faulty>(inner);
        auto session = WriterSession::open(MakeHandle(faulty));
        test_peer(*session).set_snapshot_every(1);
        stage_chained_batch(*session, 2);
        faulty->reset_counts();
        Inject(*faulty, plan.first, nth);
        if (plan.second) Inject(*faulty, *plan.second, mth);
        const bool stopped = plan.first == Fault::Stop || plan.second == Fault::Stop;
        std::optional<std::string> failure;
        try {
          acked[2] = session->commit_batch()->last_lsn;
        } catch (const StorageError& e) {
          failure = e.what();
        }
        const uint64_t used = faulty->requests();
        if (failure) {
          if (!stopped && !test_peer(*session).poisoned()) {
            faulty->clear_faults();
            try {
              acked[2] = session->commit_batch()->last_lsn;
            } catch (const StorageError& again) {
              ADD_FAILURE() << "first failure: " << *failure << "; retry failed: " << again.what();
            }
          }
        }
        first_fired = first_fired || used >= nth;
        const bool second_fired = used >= mth;
        session.reset();
        ExpectRecovered(inner, acked);
        if (!plan.second || !second_fired || HasFailure()) break;
      }
      if (!first_fired || HasFailure()) break;
    }
  }
}

// A writer stops at the nth request of batch 2's commit, as at a crash; the next open meets
// a fault at its mth request; a third open must still find every acknowledged batch.
TEST_P(CommitFaultSweep, CrashDuringCommitThenFaultDuringRecovery) {
  for (Fault open_fault : {Fault::Before, Fault::After, Fault::Stop}) {
    for (uint64_t nth = 1;; ++nth) {
      bool commit_fired = false;
      for (uint64_t mth = 1;; ++mth) {
        SCOPED_TRACE("commit stops at " + std::to_string(nth) + ", open fails " + Name(open_fault) +
                     " at " + std::to_string(mth));
        const std::shared_ptr<ObjectStore> inner = GetParam().make();
        std::map<uint64_t, uint64_t> acked;
        {
          auto first = WriterSession::open(MakeHandle(inner));
          stage_chained_batch(*first, 1);
          acked[1] = first->commit_batch()->last_lsn;
          auto faulty = std::make_shared<Faulty>(inner);
          auto session = WriterSession::open(MakeHandle(faulty));
          test_peer(*session).set_snapshot_every(1);
          stage_chained_batch(*session, 2);
          faulty->reset_counts();
          faulty->stop_at(nth);
          try {
            acked[2] = session->commit_batch()->last_lsn;
          } catch (const StorageError&) {
          }
          commit_fired = faulty->requests() >= nth;
        }
        auto faulty = std::make_shared<Faulty>(inner);
        Inject(*faulty, open_fault, mth);
        bool open_fired = true;
        try {
          WriterSession::open(MakeHandle(faulty));
          open_fired = faulty->requests() >= mth;
        } catch (const StorageError&) {
        }
        ExpectRecovered(inner, acked);
        if (!open_fired || HasFailure()) break;
      }
      if (!commit_fired || HasFailure()) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CommitFaultSweep,
                         ::testing::Values(InMemoryStoreKind(), LocalFileStoreKind()),
                         StoreKindName);

}  // namespace
}  // namespace zelkra::storage
