// A pass whose store stops answering at its Nth request, for every N until a pass gets through:
// the writer dies there, and a writer reopened on the store finds every acknowledged node and
// edge at its LSN, and its own pass completes with the same answers. The namespace carries a
// text index generation, so the sweep crosses the fetches and uploads of prepare, the upload of
// the rebased barrier and the publish of install.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <variant>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/core/errors/error.h"
#include "zelkra/storage/compaction/compaction_steps.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/search/compaction/search_compaction_fixture.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/state_object.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/visible_edges.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::compaction {
namespace {

namespace nt = sst::nodes::testing;

struct Acknowledged {
  std::map<uint64_t, uint64_t> nodes;  // node number -> LSN
  std::map<VisibleEdgeKey, uint64_t> edges;
};

// An active generation of text index "docs" over every node table: one delta segment (a text
// table) and one event per node table.
void cover_node_tables(catalog::Manifest& m) {
  using namespace catalog;
  m.text_indexes = {{"docs", "A", {"n"}}};
  SearchLsmState state;
  state.index_name = "docs";
  state.kind = SearchIndexKind::Text;
  state.catalog_signature =
      *search_lsm::catalog_signature_by_name(m, SearchIndexKind::Text, "docs");
  state.generation_id = core::Uuid::new_v7();
  state.status = SearchLsmStatus::Active;
  state.compat_barrier_sst_id = core::Uuid::new_v7();
  std::vector<SstDescriptor> added;
  for (const SstDescriptor& nodes : m.ssts) {
    if (nodes.kind != SstKind::Nodes) continue;
    const uint64_t event = state.next_event_seq++;
    added.push_back(testing::add_covering_text_delta(state, nodes, event));
  }
  m.ssts.insert(m.ssts.end(), added.begin(), added.end());
  m.ssts.push_back(search::barrier_descriptor(state, *state.compat_barrier_sst_id, 0,
                                              "sst/level0/docs.slb", 400));
  m.search_lsm.push_back(state);
}

Acknowledged write_namespace(WriterSession& session) {
  Acknowledged acked;
  for (uint64_t round = 0; round < 3; ++round) {
    for (uint64_t i = 3 * round; i < 3 * round + 5; ++i) {
      core::NodeWriteRecord record;
      record.properties["n"] = core::Value::i64(static_cast<int64_t>(10 * round + i));
      acked.nodes[i] = session.upsert_node("A", nt::id_of(i), record);
      acked.edges[{"E", nt::id_of(i), nt::id_of(i + 1)}] =
          session.upsert_edge("E", nt::id_of(i), nt::id_of(i + 1), {});
    }
    session.flush(session.manifest().manifest.schema);
  }
  session.publish_manifest_change(cover_node_tables);
  return acked;
}

void expect_reads(WriterSession& session, const Acknowledged& acked, uint64_t n) {
  const auto snapshot = session.snapshot();
  for (const auto& [i, lsn] : acked.nodes) {
    const std::optional<NodeRecord> node = snapshot->nodes().lookup("A", nt::id_of(i));
    ASSERT_TRUE(node) << "stopped at " << n << ", node " << i;
    EXPECT_EQ(node->lsn, lsn) << "stopped at " << n << ", node " << i;
  }
  EXPECT_EQ(visible_edges(session), acked.edges) << "stopped at " << n;
  EXPECT_FALSE(search::validate_catalog(session.manifest().manifest)) << "stopped at " << n;
}

void run_pass(WriterSession& session) {
  const CompactionBasis basis{session.store(), session.manifest().manifest, session.identity()};
  std::unique_ptr<PreparedTables> prepared =
      prepare_compaction(PrepareRequest{basis, basis.manifest.schema, 8u << 20, 10});
  install_prepared_compaction(*prepared, session);
}

TEST(CompactionFaultSweep, AWriterDyingAtAnyRequestOfAPassLosesNothing) {
  for (uint64_t n = 1;; ++n) {
    const auto inner = std::make_shared<InMemoryObjectStore>();
    const auto faulty = std::make_shared<FaultyObjectStore>(inner);
    Acknowledged acked;
    bool stopped = false;
    {
      std::unique_ptr<WriterSession> session = WriterSession::open(MakeHandle(faulty, "ns"));
      acked = write_namespace(*session);
      faulty->reset_counts();
      faulty->stop_at(n);
      try {
        run_pass(*session);
      } catch (const Error&) {
      }
      stopped = faulty->requests() >= n;
    }
    std::unique_ptr<WriterSession> reopened = WriterSession::open(MakeHandle(inner, "ns"));
    expect_reads(*reopened, acked, n);
    if (!stopped) {
      // The pass got through: the node tables are one, covered by one logical rewrite.
      const catalog::SearchLsmState& state = reopened->manifest().manifest.search_lsm.at(0);
      ASSERT_EQ(state.coverage.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<catalog::LogicalRewriteDisposition>(
          state.coverage[0].disposition.variant));
      EXPECT_GT(n, 10u);  // the pass made requests of its own
    }
    run_pass(*reopened);
    expect_reads(*reopened, acked, n);
    if (!stopped || HasFailure()) break;
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
