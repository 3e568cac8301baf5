// The pass driver over a real writer session whose tables come from real flushes; prepare and
// install are stand-ins that record how they were called.
#include "zelkra/storage/compaction/compaction_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/search/compaction/search_compaction_fixture.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;
namespace nt = sst::nodes::testing;

// Carries the basis version from prepare to install, so install can tell that it received this
// pass's result and that the manifest has not moved since.
struct PreparedStandIn : PreparedCompaction {
  uint64_t basis_version = 0;
};

// Prepare checks that it runs without the writer mutex and records the basis; install drops
// every node table from the manifest, as a pass that merged them away would.
class StandInSteps : public CompactionSteps {
 public:
  explicit StandInSteps(WriterMutex& writer_mutex) : writer_mutex_(writer_mutex) {}

  std::unique_ptr<PreparedCompaction> prepare(const PrepareRequest& request) override {
    ++prepared;
    // The probe has to give the mutex back at once, because the pass locks it again before it
    // calls install.
    writer_free_during_prepare = writer_mutex_.try_lock();
    if (writer_free_during_prepare) writer_mutex_.unlock();
    EXPECT_EQ(request.schema, request.basis.manifest.schema);
    // Thrown after the call was counted, so `prepared` includes failed attempts.
    if (fail_prepare) throw StorageError::invariant("prepare failed");
    auto out = std::make_unique<PreparedStandIn>();
    out->basis_version = request.basis.manifest.version;
    return out;
  }

  InstallOutcome install(std::unique_ptr<PreparedCompaction> prepared,
                         WriterSession& session) override {
    EXPECT_FALSE(writer_mutex_.try_lock());
    // Thrown before the manifest is touched, so a refused install leaves the session's version as
    // it was.
    if (install_error) throw *install_error;
    // A cast to a reference throws std::bad_cast if the pass hands over some other object, which
    // makes a mix-up fail the test.
    const auto& stand_in = dynamic_cast<PreparedStandIn&>(*prepared);
    EXPECT_EQ(stand_in.basis_version, session.manifest().manifest.version);
    uint64_t removed = 0;
    session.publish_manifest_change([&](catalog::Manifest& next) {
      // The count leaves the callback through the captured `removed`, which is read after
      // publishing has returned.
      removed = std::erase_if(next.ssts, [](const catalog::SstDescriptor& d) {
        return d.kind == catalog::SstKind::Nodes;
      });
    });
    // The 1 is a fixed figure for the report to carry through; no table is written here. The
    // failure list is left empty.
    return InstallOutcome{session.manifest().manifest.version, removed, 1, 0};
  }

  // `prepared` and `writer_free_during_prepare` record what the pass did, while `fail_prepare` and
  // `install_error` are set by a test before the pass to make a step throw.
  int prepared = 0;
  bool fail_prepare = false;
  std::optional<StorageError> install_error;
  bool writer_free_during_prepare = false;

 private:
  WriterMutex& writer_mutex_;
};

// A session on its own in-memory store together with the two mutexes a pass needs. Tests create
// one per case, so versions and level-0 counts never carry over.
struct Namespace {
  std::unique_ptr<WriterSession> session =
      WriterSession::open(MakeHandle(std::make_shared<InMemoryObjectStore>(), "compaction"));
  WriterMutex writer_mutex;
  std::mutex compaction_mutex;

  // One flush of `nodes` nodes carrying `label`.
  void flush_nodes(const std::string& label, uint64_t first, uint64_t nodes) {
    // Covers the half-open range from `first`: a call with 2 and 3 writes nodes 2, 3 and 4. Nodes
    // staged earlier go out in the same flush.
    for (uint64_t i = first; i < first + nodes; ++i) {
      core::NodeWriteRecord record;
      record.properties["n"] = core::Value::i64(static_cast<int64_t>(i));
      session->upsert_node(label, nt::id_of(i), record);
    }
    session->flush(session->manifest().manifest.schema);
  }
};

// Runs the pre-check by itself and then a whole pass over the same history, so the answer of the
// first is compared with whether the second calls prepare.
TEST(CompactionDriver, PreCheckOverFlushedNamespaces) {
  struct Case {
    const char* name;
    std::function<void(Namespace&)> history;
    bool has_work;
    uint64_t l0_before;
  };
  const Case cases[] = {
      {"empty namespace", [](Namespace&) {}, false, 0},
      {"one level-0 table holding two labels",
       [](Namespace& ns) {
         // Staged without a flush of its own, so labels A and B end up in one table and the
         // level-0 count is 1.
         ns.session->upsert_node("A", nt::id_of(1), {});
         ns.flush_nodes("B", 2, 3);
       },
       false, 1},
      {"two flushes of one label",
       [](Namespace& ns) {
         ns.flush_nodes("A", 0, 3);
         // Overlaps the first flush at node 2: the tables hold nodes 0 to 2 and 2 to 4.
         ns.flush_nodes("A", 2, 3);
       },
       true, 2},
  };
  for (const Case& c : cases) {
    Namespace ns;
    c.history(ns);
    EXPECT_EQ(compaction_has_work(ns.session->manifest().manifest), c.has_work) << c.name;
    StandInSteps steps(ns.writer_mutex);
    // Taken after the history and before the pass, as the base for the version checks below.
    const uint64_t version = ns.session->manifest().manifest.version;
    const CompactionReport report =
        run_compaction(ns.writer_mutex, *ns.session, ns.compaction_mutex, steps);
    EXPECT_EQ(steps.prepared, c.has_work ? 1 : 0) << c.name;
    EXPECT_EQ(report.manifest_version_before, version) << c.name;
    EXPECT_EQ(report.l0_before, c.l0_before) << c.name;
    if (!c.has_work) {
      // Comparing whole reports also pins the fields not named here: zero counts and no index
      // build failures.
      EXPECT_EQ(report, (CompactionReport{false, version, version, c.l0_before, c.l0_before}))
          << c.name;
      continue;
    }
    EXPECT_TRUE(steps.writer_free_during_prepare) << c.name;
    EXPECT_TRUE(report.applied) << c.name;
    EXPECT_EQ(report.manifest_version_after, version + 1) << c.name;
    // Each of the two flushes left one node table, and install erased both.
    EXPECT_EQ(report.source_ssts_removed, 2u) << c.name;
    EXPECT_EQ(report.new_ssts_written, 1u) << c.name;
    EXPECT_LT(report.l0_after, report.l0_before) << c.name;
  }
}

TEST(CompactionDriver, PrepareErrorEndsThePassAndReleasesBothMutexes) {
  Namespace ns;
  ns.flush_nodes("A", 0, 2);
  // Nodes 5 and 6 share nothing with 0 and 1; a second level-0 table of the same label is enough
  // to get the pass as far as prepare.
  ns.flush_nodes("A", 5, 2);
  StandInSteps steps(ns.writer_mutex);
  steps.fail_prepare = true;
  EXPECT_THROW_MESSAGE(run_compaction(ns.writer_mutex, *ns.session, ns.compaction_mutex, steps),
                       StorageError, "invariant violation: prepare failed");
  // Taking each mutex shows that the pass let go of it. Each is unlocked again because a mutex
  // must not be destroyed while it is held.
  EXPECT_TRUE(ns.compaction_mutex.try_lock());
  ns.compaction_mutex.unlock();
  EXPECT_TRUE(ns.writer_mutex.try_lock());
  ns.writer_mutex.unlock();
}

// An install abandoned because the basis moved lost a race with a commit or flush: the pass
// reports nothing applied over the current manifest. Any other install error ends the pass.
TEST(CompactionDriver, AbandonedInstallIsReportedAsNotApplied) {
  struct Case {
    const char* name;
    StorageError error;
    bool lost_race;
  };
  // A lost race needs both the Precondition kind and a known opening. The third case has the kind
  // without the wording, the fourth the wording without the kind, and both must throw.
  const Case cases[] = {
      {"basis moved",
       StorageError::precondition("abandoning prepared compaction (basis v2): input "
                                  "SST x is no longer referenced by manifest v3"),
       true},
      {"search generation moved",
       StorageError::precondition("abandoning physical Search-LSM compaction: generation 'd' "
                                  "disappeared"),
       true},
      {"other precondition", StorageError::precondition("something else"), false},
      {"invariant", StorageError::invariant("abandoning prepared compaction: bad"), false},
  };
  for (const Case& c : cases) {
    Namespace ns;
    ns.flush_nodes("A", 0, 2);
    ns.flush_nodes("A", 5, 2);
    const uint64_t version = ns.session->manifest().manifest.version;
    StandInSteps steps(ns.writer_mutex);
    steps.install_error = c.error;
    if (c.lost_race) {
      const CompactionReport report =
          run_compaction(ns.writer_mutex, *ns.session, ns.compaction_mutex, steps);
      // Nothing else writes to this session, so before and after agree: the same version, and
      // still the 2 level-0 tables from the two flushes.
      EXPECT_EQ(report, (CompactionReport{false, version, version, 2, 2})) << c.name;
    } else {
      EXPECT_THROW_MESSAGE(run_compaction(ns.writer_mutex, *ns.session, ns.compaction_mutex, steps),
                           StorageError, c.error.text())
          << c.name;
    }
    // Checked for both outcomes: whether the error was absorbed or passed on, no version was
    // published.
    EXPECT_EQ(ns.session->manifest().manifest.version, version) << c.name;
    EXPECT_TRUE(ns.compaction_mutex.try_lock()) << c.name;
    ns.compaction_mutex.unlock();
    EXPECT_TRUE(ns.writer_mutex.try_lock()) << c.name;
    ns.writer_mutex.unlock();
  }
}

// The search indexes' share of the pre-check: a legacy table still serving an index, or a
// generation that needs a physical compaction, is work even when no table group has a plan.
TEST(CompactionDriver, PreCheckOfSearchIndexes) {
  // These manifests are built in memory and go straight to the pre-check, with no session or store
  // behind them.
  struct Case {
    const char* name;
    catalog::Manifest manifest;
    bool has_work;
  };
  catalog::Manifest legacy;
  legacy.text_indexes = {{"docs", "Doc", {"body"}}};
  catalog::SstDescriptor table;
  table.id = testing::fixture_uid(2, 0);
  table.kind = catalog::SstKind::TextIndex;
  table.scope = "docs";
  table.path = "sst/level1/x.ft";
  table.row_count = 1;
  legacy.ssts = {table};
  // The build record's signature is computed from the index declared above, so the two agree.
  legacy.search_index_builds = {
      {catalog::SstKind::TextIndex, "docs",
       catalog::search_lsm::text_catalog_signature(legacy.text_indexes[0]), 0}};
  // Keeps the index declaration but drops its table and build record. With no node tables the
  // group loop has nothing to visit, so even a forced rewrite finds no group and the answer is
  // false.
  catalog::Manifest unbuilt = legacy;
  unbuilt.ssts.clear();
  unbuilt.search_index_builds.clear();
  // The two delta cases differ only in the number passed to the fixture, which isolates the
  // planner's threshold: 5 gives no plan, 8 gives one.
  const Case cases[] = {
      {"five deltas under the cap", testing::text_index_with_deltas(5), false},
      {"eight deltas", testing::text_index_with_deltas(8), true},
      {"a legacy table serving the index", legacy, true},
      {"an index without artefact and no node group to rewrite", unbuilt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compaction_has_work(c.manifest), c.has_work) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
