// Prepare and install over a real writer session whose tables come from real flushes: what the
// session holds when install runs decides whether the prepared change is published or refused.
#include "zelkra/storage/compaction/compaction_steps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/compaction/leveled_selection.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/search/compaction/search_compaction_fixture.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/state_object.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;
namespace nt = sst::nodes::testing;

// Builds a real writer session on an in-memory store, prepares a compaction from its manifest,
// lets that manifest move on, then installs and compares the manifest before and after. The flush
// helpers create the input tables, prepare captures the session's manifest at the moment of the
// call, and table_ids gives an order-free view of what is listed. Tests therefore call them in
// that order: flush, prepare, disturb the session, install. The last test skips the session and
// feeds hand-made manifests to apply_prepared_compaction.
struct StepsNamespace {
  // The initializer runs for each instance, so every test case gets its own store and cannot see
  // tables left by another case.
  std::unique_ptr<WriterSession> session =
      WriterSession::open(MakeHandle(std::make_shared<InMemoryObjectStore>(), "steps"));

  // Writes ids first to first + nodes - 1 and flushes them together. Calls with overlapping ranges
  // put the same id in two tables: (0, 5) and (3, 5) share ids 3 and 4, so merging them yields 8
  // rows, not 10.
  void flush_nodes(uint64_t first, uint64_t nodes) {
    for (uint64_t i = first; i < first + nodes; ++i) {
      core::NodeWriteRecord record;
      record.properties["n"] = core::Value::i64(static_cast<int64_t>(i));
      session->upsert_node("A", nt::id_of(i), record);
    }
    session->flush(session->manifest().manifest.schema);
  }

  // Edge i runs from id i to id i + 1, and no node is upserted, so the pass sees edge groups only.
  // Calls (0, 5) and (3, 5) repeat edges 3 and 4 and merge to 8 rows in each direction.
  void flush_edges(uint64_t first, uint64_t edges) {
    for (uint64_t i = first; i < first + edges; ++i) {
      session->upsert_edge("E", nt::id_of(i), nt::id_of(i + 1), {});
    }
    session->flush(session->manifest().manifest.schema);
  }

  // The basis is read from the session on each call. Whatever the session publishes afterwards is
  // what install has to reconcile with the returned tables.
  std::unique_ptr<PreparedTables> prepare() {
    const CompactionBasis basis{session->store(), session->manifest().manifest,
                                session->identity()};
    return prepare_compaction(PrepareRequest{basis, basis.manifest.schema, 8u << 20, 10});
  }

  // Lists every table in the manifest, whatever its kind, so Search-LSM segments and barriers are
  // included along with node and edge tables.
  std::set<std::string> table_ids() const {
    std::set<std::string> out;
    for (const catalog::SstDescriptor& d : session->manifest().manifest.ssts) {
      out.insert(d.id.to_string());
    }
    return out;
  }
};

// Gives the search generation of text index "docs" one delta segment (a text table) owning one
// new event, and the coverage of node table `nodes` by it: what a search flush adds.
void cover_nodes_table(catalog::Manifest& m, const catalog::SstDescriptor nodes) {
  catalog::SearchLsmState& state = m.search_lsm.at(0);
  // The event takes the old counter value and the counter moves past it. The first covered table
  // gets event 0 and the second event 1, which is what later lets their ranges join into one.
  const uint64_t event = state.next_event_seq++;
  m.ssts.push_back(testing::add_covering_text_delta(state, nodes, event));
}

// Declares text index "docs" on A.n with an active generation covering every node table.
void declare_covered_text_index(WriterSession& session) {
  session.publish_manifest_change([](catalog::Manifest& m) {
    using namespace catalog;
    // The declaration has to be in the manifest before the signature is computed, because the
    // signature is looked up there by the index's kind and name.
    m.text_indexes = {{"docs", "A", {"n"}}};
    SearchLsmState state;
    state.index_name = "docs";
    state.kind = SearchIndexKind::Text;
    state.catalog_signature =
        *search_lsm::catalog_signature_by_name(m, SearchIndexKind::Text, "docs");
    state.generation_id = core::Uuid::new_v7();
    state.status = SearchLsmStatus::Active;
    state.compat_barrier_sst_id = core::Uuid::new_v7();
    // The state names its barrier by id and the table list must hold a descriptor under that same
    // id, so both are set from the one generated value.
    m.ssts.push_back(search::barrier_descriptor(state, *state.compat_barrier_sst_id, 0,
                                                "sst/level0/docs.slb", 400));
    // The manifest receives a copy of the state. It has to be pushed before the coverage loop,
    // since cover_nodes_table edits the manifest's entry and not this local.
    m.search_lsm.push_back(state);
    // Iterates over a copy because cover_nodes_table appends to m.ssts, which could reallocate the
    // vector under a running loop.
    const std::vector<SstDescriptor> tables = m.ssts;
    for (const SstDescriptor& d : tables) {
      if (d.kind == SstKind::Nodes) cover_nodes_table(m, d);
    }
  });
}

TEST(CompactionSteps, InstallAgainstAMovedSession) {
  struct Case {
    const char* name;
    bool edges;  // the two flushes hold edges only (two groups), else nodes only (one group)
    // Runs between prepare and install, and is the only thing that differs between cases over the
    // same kind of input.
    std::function<void(StepsNamespace&)> meanwhile;
    // Empty: install publishes. Otherwise the refusal's text.
    std::string refusal;
  };
  // Node inputs are refused with a text of their own, different from the edge one below. It counts
  // the Nodes tables present: 1 here, since the other pass merged the two inputs into one output.
  // The braces are filled in once the ids and versions are known.
  const std::string moved_node =
      "precondition failed: abandoning prepared compaction (basis v{basis}): Nodes input {id} is "
      "no longer in manifest v{current} (1 Nodes SSTs present); another compaction won the "
      "install race";
  const std::string moved_input =
      "precondition failed: abandoning prepared compaction (basis v{basis}): input SST {id} is "
      "no longer referenced by manifest v{current}; the prepared bodies are left for the orphan "
      "sweep";
  // Prepares from the same manifest as the pass under test, so it picks the same inputs, and
  // installs first. The pass under test then finds its inputs gone.
  const auto other_pass = [](StepsNamespace& ns) {
    install_prepared_compaction(*ns.prepare(), *ns.session);
  };
  const Case cases[] = {
      {"nothing happened", false, [](StepsNamespace&) {}, ""},
      {"a commit and a flush", false, [](StepsNamespace& ns) { ns.flush_nodes(100, 4); }, ""},
      {"edges, then a commit and a flush", true, [](StepsNamespace& ns) { ns.flush_edges(100, 4); },
       ""},
      {"another pass replaced the node inputs", false, other_pass, moved_node},
      {"another pass replaced the edge inputs", true, other_pass, moved_input},
      {"the schema changed", false,
       [](StepsNamespace& ns) {
         // Adds an unused label and leaves the tables alone, so the refusal can come only from the
         // schema comparison and not from a lost input.
         ns.session->publish_manifest_change([](catalog::Manifest& m) {
           m.schema.labels["Z"] = catalog::LabelDef{"Z", {}};
         });
       },
       "precondition failed: abandoning prepared compaction (basis v{basis}): schema changed in "
       "manifest v{current}; the prepared bodies are left for the orphan sweep"},
  };
  for (const Case& c : cases) {
    StepsNamespace ns;
    if (c.edges) {
      ns.flush_edges(0, 5);
      ns.flush_edges(3, 5);
    } else {
      ns.flush_nodes(0, 5);
      ns.flush_nodes(3, 5);
    }
    std::unique_ptr<PreparedTables> prepared = ns.prepare();
    const size_t groups = c.edges ? 2 : 1;  // forward and inverse tables of the edge type
    // Each group has one input per flush: two removed ids for nodes, four for edges. This is an
    // assertion that stops the test because element 0 is read below.
    ASSERT_EQ(prepared->removed_sst_ids.size(), 2 * groups) << c.name;
    ASSERT_EQ(prepared->new_ssts.size(), groups) << c.name;
    // Only Nodes groups are recorded as rewrites, so an edge pass must leave this list empty.
    EXPECT_EQ(prepared->nodes_rewrites.size(), c.edges ? 0u : 1u) << c.name;
    const std::string first_input = prepared->removed_sst_ids[0].to_string();
    c.meanwhile(ns);
    // The ids and the version are taken after the disturbance, so the expectations are relative to
    // the manifest install will meet and not to the basis.
    const std::set<std::string> before = ns.table_ids();
    const uint64_t version = ns.session->manifest().manifest.version;
    if (!c.refusal.empty()) {
      std::string text = c.refusal;
      // Replaces the first occurrence of a placeholder and ignores an absent one, which the schema
      // refusal relies on because it has no {id}.
      const auto fill = [&](const std::string& key, const std::string& value) {
        if (const size_t at = text.find(key); at != std::string::npos) {
          text.replace(at, key.size(), value);
        }
      };
      fill("{basis}", std::to_string(prepared->basis_version));
      fill("{id}", first_input);
      // The basis version was fixed at prepare and this one is read after the disturbance. After
      // another pass it is one higher, as an install publishes a single version.
      fill("{current}", std::to_string(version));
      EXPECT_THROW_MESSAGE(install_prepared_compaction(*prepared, *ns.session), StorageError, text);
      // A refusal must leave no trace in the session: neither a new version nor a changed table
      // list.
      EXPECT_EQ(ns.session->manifest().manifest.version, version) << c.name;
      EXPECT_EQ(ns.table_ids(), before) << c.name;
      continue;
    }
    const InstallOutcome outcome = install_prepared_compaction(*prepared, *ns.session);
    EXPECT_EQ(outcome.manifest_version, version + 1) << c.name;
    EXPECT_EQ(outcome.source_ssts_removed, 2 * groups) << c.name;
    EXPECT_EQ(outcome.new_ssts_written, groups) << c.name;
    // The inputs leave, the outputs join, and tables flushed meanwhile stay.
    std::set<std::string> expected = before;
    // Starting from the list seen just before install means that tables flushed meanwhile are
    // already in the expected set and must survive the swap.
    for (const core::Uuid& id : prepared->removed_sst_ids) expected.erase(id.to_string());
    for (const catalog::SstDescriptor& d : prepared->new_ssts) {
      expected.insert(d.id.to_string());
      EXPECT_EQ(d.row_count, 8u) << c.name;  // ids 0..7, the overlap merged
      EXPECT_EQ(d.level, 1u) << c.name;
    }
    EXPECT_EQ(ns.table_ids(), expected) << c.name;
  }
}

TEST(CompactionSteps, StaleNodeAccessSidecarsAreRefreshedInPlace) {
  StepsNamespace ns;
  ns.flush_nodes(0, 5);
  // The table's pages claim a node it does not hold: its node access side-cars are stale.
  ns.session->publish_manifest_change([](catalog::Manifest& m) {
    // Raises the page count from 5 to 6 while the table still holds 5 nodes. The refresh has to
    // bring it back to 5.
    for (catalog::SstDescriptor& d : m.ssts) {
      if (d.kind == catalog::SstKind::Nodes) ++d.node_locator->property_pages->node_count;
    }
  });
  // Copies the descriptor out of the manifest, because install replaces the manifest and the
  // comparisons need the old paths.
  const catalog::SstDescriptor before = [&] {
    for (const catalog::SstDescriptor& d : ns.session->manifest().manifest.ssts) {
      if (d.kind == catalog::SstKind::Nodes) return d;
    }
    // Reached only if the flush listed no Nodes table; the default descriptor then fails the id
    // comparison below.
    return catalog::SstDescriptor{};
  }();
  std::unique_ptr<PreparedTables> prepared = ns.prepare();
  ASSERT_EQ(prepared->new_ssts.size(), 1u);
  const catalog::SstDescriptor& after = prepared->new_ssts[0];
  // The id appears both as removed and as new. Install therefore has to swap the descriptor under
  // one id, and must not lose the table by applying the removal last.
  EXPECT_EQ(prepared->removed_sst_ids, std::vector<core::Uuid>{before.id});
  // The same table object under the same id; only the locator and pages objects are new.
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.path, before.path);
  EXPECT_NE(after.node_locator->path, before.node_locator->path);
  EXPECT_NE(after.node_locator->property_pages->path, before.node_locator->property_pages->path);
  EXPECT_EQ(after.node_locator->property_pages->node_count, 5u);
  EXPECT_FALSE(node_access_sidecars_stale(after));
  install_prepared_compaction(*prepared, *ns.session);
  EXPECT_EQ(ns.table_ids().count(before.id.to_string()), 1u);
  // Looks up all five nodes through a fresh snapshot, so the published descriptor is exercised by
  // the read path and not just compared field by field.
  for (uint64_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(ns.session->snapshot()->nodes().lookup("A", nt::id_of(i))) << i;
  }
  // Current now: a second pass has nothing to do for the table.
  EXPECT_TRUE(ns.prepare()->nodes_rewrites.empty());
}

TEST(CompactionSteps, FencedBasisFailsBeforeAnyWork) {
  StepsNamespace ns;
  ns.flush_nodes(0, 2);
  ns.flush_nodes(1, 2);
  // The basis is built by hand because the helper would copy the session's own epoch, and the test
  // needs one that is ahead of the writer's.
  CompactionBasis basis{ns.session->store(), ns.session->manifest().manifest,
                        ns.session->identity()};
  // One above the writer's epoch is the smallest value that counts as fenced; the expected text
  // names both numbers.
  basis.manifest.epoch = basis.identity.epoch + 1;
  EXPECT_THROW_MESSAGE(
      prepare_compaction(PrepareRequest{basis, basis.manifest.schema, 8u << 20, 10}), StorageError,
      fmt::format("writer fenced: local epoch {}, current epoch {}", basis.identity.epoch,
                  basis.manifest.epoch));
}

TEST(CompactionSteps, SearchCoverageOfCompactedNodesTablesMovesOntoTheOutput) {
  struct Case {
    const char* name;
    // Runs between prepare and install.
    std::function<void(StepsNamespace&)> meanwhile;
    std::string refusal;  // empty: install publishes
  };
  // The search flush covers the node table it writes; without it the table goes uncovered.
  const auto flush_uncovered = [](StepsNamespace& ns) {
    ns.flush_nodes(100, 4);
    ns.session->publish_manifest_change([](catalog::Manifest& m) {
      // Relies on coverage being appended in flush order: the last entry belongs to the table just
      // flushed. The table stays listed, so the manifest now has a Nodes table that no coverage
      // entry mentions.
      for (catalog::SearchLsmState& state : m.search_lsm) state.coverage.pop_back();
    });
  };
  const Case cases[] = {
      {"nothing happened", [](StepsNamespace&) {}, ""},
      {"a flush with its search segment", [](StepsNamespace& ns) { ns.flush_nodes(100, 4); }, ""},
      {"a flush without its search segment", flush_uncovered,
       "current Search-LSM state is invalid: search LSM invariant 6 failed for 'docs': Nodes SST"},
      {"the generation was replaced",
       [](StepsNamespace& ns) {
         // Only the generation id changes. Coverage and tables still match what prepare saw, so
         // the refusal must come from the identity of the generation.
         ns.session->publish_manifest_change(
             [](catalog::Manifest& m) { m.search_lsm[0].generation_id = core::Uuid::new_v7(); });
       },
       "abandoning prepared compaction: Search-LSM generation 'docs' did not advance append-only "
       "from the captured prefix"},
  };
  for (const Case& c : cases) {
    StepsNamespace ns;
    ns.flush_nodes(0, 5);
    ns.flush_nodes(3, 5);
    // Declared after both flushes, so coverage entry 0 holds event 0 for the first table and entry
    // 1 holds event 1 for the second.
    declare_covered_text_index(*ns.session);
    // The validator returns a value only when it finds a problem, so false means that the
    // hand-built catalog is valid before the pass starts.
    ASSERT_FALSE(search::validate_catalog(ns.session->manifest().manifest)) << c.name;
    // A copy, since the old barrier id and segment count are compared after install has replaced
    // the manifest.
    const catalog::SearchLsmState captured = ns.session->manifest().manifest.search_lsm[0];
    std::unique_ptr<PreparedTables> prepared = ns.prepare();
    ASSERT_EQ(prepared->nodes_rewrites.size(), 1u) << c.name;
    // The output is optional because an authoritative merge may leave no table; it has to be
    // checked before it is dereferenced.
    ASSERT_TRUE(prepared->nodes_rewrites[0].output) << c.name;
    const catalog::SstDescriptor output = *prepared->nodes_rewrites[0].output;
    c.meanwhile(ns);
    const uint64_t version = ns.session->manifest().manifest.version;
    if (!c.refusal.empty()) {
      try {
        install_prepared_compaction(*prepared, *ns.session);
        ADD_FAILURE() << c.name << ": installed";
      } catch (const StorageError& e) {
        // The expected text is a fragment, as the full message can carry details the case table
        // does not know, so it is searched for and not compared whole.
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos)
            << c.name << ": " << e.what();
      }
      EXPECT_EQ(ns.session->manifest().manifest.version, version) << c.name;
      continue;
    }
    // The first two entries are the prefix prepare captured, one per input table. What follows was
    // appended meanwhile: nothing in the quiet case, one entry after a flush. It is copied before
    // install changes the list.
    const std::vector<catalog::SearchCoverage> appended(
        ns.session->manifest().manifest.search_lsm[0].coverage.begin() + 2,
        ns.session->manifest().manifest.search_lsm[0].coverage.end());
    const InstallOutcome outcome = install_prepared_compaction(*prepared, *ns.session);
    // Two inputs and the old barrier leave; the output and the new barrier join.
    EXPECT_EQ(outcome.source_ssts_removed, 3u) << c.name;
    EXPECT_EQ(outcome.new_ssts_written, 2u) << c.name;
    const catalog::Manifest& m = ns.session->manifest().manifest;
    EXPECT_EQ(m.version, version + 1) << c.name;
    EXPECT_FALSE(search::validate_catalog(m)) << c.name;
    const catalog::SearchLsmState& state = m.search_lsm.at(0);
    ASSERT_GE(state.coverage.size(), 1u) << c.name;
    // The entries of the two inputs collapse into a single one at the front, pointing at the
    // merged table.
    const catalog::SearchCoverage& moved = state.coverage[0];
    EXPECT_EQ(moved.node_sst_id, output.id) << c.name;
    EXPECT_EQ(moved.node_sst_max_lsn, output.max_lsn) << c.name;
    // Events 0 and 1, one from each input, are joined into one range; no event may be lost when
    // the tables are merged.
    EXPECT_EQ(moved.event_ranges, (std::vector<catalog::SearchEventRange>{{0, 2}})) << c.name;
    // The merged table brought no segment of its own. Its events still live in the old segments,
    // so the coverage is marked as a logical rewrite.
    EXPECT_TRUE(
        std::holds_alternative<catalog::LogicalRewriteDisposition>(moved.disposition.variant))
        << c.name;
    // Entries appended after prepare keep their content and order and simply follow the merged
    // one.
    EXPECT_EQ(
        std::vector<catalog::SearchCoverage>(state.coverage.begin() + 1, state.coverage.end()),
        appended)
        << c.name;
    // Counts the appended entries that are backed by a segment. Those segments must be kept next
    // to the captured ones, and the rewrite itself adds or removes none.
    const auto delta_count = std::count_if(appended.begin(), appended.end(), [](const auto& a) {
      return std::holds_alternative<catalog::SegmentDisposition>(a.disposition.variant);
    });
    EXPECT_EQ(state.segments.size(), captured.segments.size() + delta_count) << c.name;
    // The generation moved to a new barrier whose stored object holds the state as listed.
    ASSERT_TRUE(state.compat_barrier_sst_id) << c.name;
    // The barrier may not be reused, because its stored object describes the state before the
    // coverage moved.
    EXPECT_NE(*state.compat_barrier_sst_id, *captured.compat_barrier_sst_id) << c.name;
    const std::set<std::string> ids = ns.table_ids();
    EXPECT_EQ(ids.count(captured.compat_barrier_sst_id->to_string()), 0u) << c.name;
    EXPECT_EQ(ids.count(state.compat_barrier_sst_id->to_string()), 1u) << c.name;
    for (const catalog::SstDescriptor& d : m.ssts) {
      if (d.id != *state.compat_barrier_sst_id) continue;
      EXPECT_TRUE(search::is_compat_barrier(d)) << c.name;
      const StoreHandle& store = ns.session->store();
      // Descriptor paths are relative to the namespace, so its root has to be put in front to
      // fetch the object from the store.
      const std::string object =
          store.store->get(ObjectPath::from_text(store.paths.join().text() + "/" + d.path)).bytes;
      EXPECT_EQ(search::check_state_object(state, object), std::nullopt) << c.name;
    }
    // With the one node table left, a second pass has no Nodes work; a reopened writer reads
    // the same catalog.
    if (appended.empty()) {
      // Checked only without a concurrent flush, because such a flush leaves a second Nodes table
      // that another pass may want to merge.
      EXPECT_TRUE(ns.prepare()->nodes_rewrites.empty()) << c.name;
    }
    const std::vector<catalog::SearchLsmState> published = m.search_lsm;
    // A new session has to load the catalog from the store, so equality shows that the moved state
    // was persisted and not merely adopted in memory.
    std::unique_ptr<WriterSession> reopened = WriterSession::open(ns.session->store());
    EXPECT_EQ(reopened->manifest().manifest.search_lsm, published) << c.name;
  }
}

// The manifest change install derives from a prepared record whose Search-LSM part the pass did
// not rewrite: build records, states the artefact pass found, and the refusals of a catalog
// that moved under them. Works on manifests alone.
TEST(CompactionSteps, ApplyingBuildRecordsAndReplacementStates) {
  using catalog::SearchIndexBuildState;
  using catalog::SstKind;
  const catalog::Manifest fixture = testing::text_index_with_deltas(2);
  const catalog::SearchLsmState state = fixture.search_lsm[0];
  // The fixture lists the barrier last; both this line and the pop_back below depend on that
  // position.
  const catalog::SstDescriptor barrier = fixture.ssts.back();
  // The namespace before the artefact pass: the index has no state, its barrier is not listed.
  catalog::Manifest base = fixture;
  base.version = 7;
  base.search_lsm.clear();
  base.ssts.pop_back();
  // Two records share the key of kind TextIndex and name "docs", and one differs from them by kind
  // alone. This shows that replacement matches on both parts and removes every duplicate.
  base.search_index_builds = {{SstKind::TextIndex, "docs", "a", 1},
                              {SstKind::VectorGraph, "docs", "b", 2},
                              {SstKind::TextIndex, "docs", "c", 3},
                              {SstKind::TextIndex, "other", "d", 4}};
  const WriterIdentity identity{core::Uuid::new_v7(), 0};

  struct Case {
    const char* name;
    // May change the prepared record, the current manifest or both. The basis fields are filled
    // beforehand, so an edit to the manifest counts as a change made after prepare.
    std::function<void(PreparedTables&, catalog::Manifest& current)> edit;
    // Checks the applied change; none expected when it is empty.
    std::function<void(const AppliedCompaction&)> check;
    // The complete refusal text. When it is set, the check is not consulted.
    std::string error;
  };
  // Copies the fields that install compares with the current manifest. Without further edits the
  // two agree and no refusal is due.
  const auto prepared_for = [&](const catalog::Manifest& basis) {
    PreparedTables p;
    p.basis_schema = basis.schema;
    p.basis_text_indexes = basis.text_indexes;
    p.basis_vector_indexes = basis.vector_indexes;
    p.basis_search_lsm = basis.search_lsm;
    p.basis_version = basis.version;
    return p;
  };
  const Case cases[] = {
      {"nothing removed, replaced or dropped: nothing checked, even a moved schema",
       [](PreparedTables&, catalog::Manifest& c) { c.schema.labels["Z"].name = "Z"; }, nullptr, ""},
      {"build records: legacy ones replace their key at the end, base ones in place",
       [](PreparedTables& p, catalog::Manifest&) {
         p.legacy_index_builds = {{SstKind::TextIndex, "docs", "new", 9}};
         p.dropped_index_builds = {{SstKind::TextIndex, "other"}};
         p.base_index_builds = {{SstKind::VectorGraph, "docs", "base", 5},
                                {SstKind::VectorGraph, "fresh", "f", 6}};
       },
       [](const AppliedCompaction& a) {
         // Traced from a, b, c, d: the legacy build removes a and c and appends "new", the drop
         // removes d, the base build takes the place of b, and "fresh" has no earlier record and
         // goes to the end.
         EXPECT_EQ(a.next.search_index_builds,
                   (std::vector<SearchIndexBuildState>{{SstKind::VectorGraph, "docs", "base", 5},
                                                       {SstKind::TextIndex, "docs", "new", 9},
                                                       {SstKind::VectorGraph, "fresh", "f", 6}}));
         // Only the record of "other" counts as dropped; the two "docs" records were replaced and
         // are not counted.
         EXPECT_EQ(a.dropped_records, 1u);
         EXPECT_EQ(a.source_ssts_removed + a.new_ssts_written + a.changes, 0u);
       },
       ""},
      {"a state opened on a legacy table joins with its new barrier",
       [&](PreparedTables& p, catalog::Manifest&) {
         // The false flag marks a barrier that the manifest does not list yet, so install has to
         // add its descriptor along with the state.
         p.replacement_states = {{state, barrier, false}};
       },
       [&](const AppliedCompaction& a) {
         EXPECT_EQ(a.next.search_lsm, std::vector<catalog::SearchLsmState>{state});
         EXPECT_EQ(a.next.ssts.back(), barrier);
         EXPECT_EQ(a.new_ssts_written, 1u);
         EXPECT_EQ(a.changes, 1u);
         EXPECT_FALSE(search::validate_catalog(a.next));
       },
       ""},
      {"an adopted state keeps its listed barrier",
       [&](PreparedTables& p, catalog::Manifest& c) {
         // The barrier is already in the table list while its state is not. Install must take the
         // state without listing the barrier twice, hence zero new tables below.
         c.ssts.push_back(barrier);
         p.replacement_states = {{state, barrier, true}};
       },
       [&](const AppliedCompaction& a) {
         EXPECT_EQ(a.next.search_lsm, std::vector<catalog::SearchLsmState>{state});
         EXPECT_EQ(a.new_ssts_written, 0u);
         EXPECT_EQ(a.changes, 1u);
       },
       ""},
      {"a state that misses a node table is left out, and then nothing changes",
       [&](PreparedTables& p, catalog::Manifest&) {
         catalog::SearchLsmState partial = state;
         // Leaves the second node table uncovered. Such a state is skipped without an error, and
         // as nothing else was prepared the result is empty.
         partial.coverage.pop_back();
         p.replacement_states = {{partial, barrier, false}};
       },
       nullptr, ""},
      {"a state the catalog refuses is left out",
       [&](PreparedTables& p, catalog::Manifest&) {
         catalog::SearchLsmState broken = state;
         // The counter now claims one event more than the segments and coverage account for, which
         // makes the catalog invalid.
         broken.next_event_seq += 1;  // an event nobody owns
         p.replacement_states = {{broken, barrier, false}};
       },
       nullptr, ""},
      {"a generation that appeared after prepare abandons the replacement",
       [&](PreparedTables& p, catalog::Manifest& c) {
         c.ssts.push_back(barrier);
         // The basis had no generation for this index and the current manifest has one. Even an
         // identical state is refused, because the pass did not see it at prepare.
         c.search_lsm = {state};
         p.replacement_states = {{state, barrier, true}};
       },
       nullptr,
       "precondition failed: abandoning prepared compaction: physically replaced Search-LSM "
       "generation 'docs' changed after prepare"},
      {"an index definition that changed after prepare",
       [&](PreparedTables& p, catalog::Manifest& c) {
         // Changes both the index definition and the schema, so the refusal has to list the two
         // together. The version stays 7 on both sides, which shows that content is compared and
         // not version numbers.
         c.text_indexes[0].properties.push_back("title");
         c.schema.labels["Z"].name = "Z";
         p.replacement_states = {{state, barrier, false}};
       },
       nullptr,
       "precondition failed: abandoning prepared compaction (basis v7): schema, text indexes "
       "changed in manifest v7; the prepared bodies are left for the orphan sweep"},
  };
  for (const Case& c : cases) {
    catalog::Manifest current = base;
    PreparedTables prepared = prepared_for(base);
    c.edit(prepared, current);
    if (!c.error.empty()) {
      // Empty paths are enough, since applying a change works on manifests alone and reads nothing
      // from a store.
      EXPECT_THROW_MESSAGE(apply_prepared_compaction(prepared, current, identity, {}), StorageError,
                           c.error)
          << c.name;
      continue;
    }
    const std::optional<AppliedCompaction> applied =
        apply_prepared_compaction(prepared, current, identity, {});
    // A missing check means that no manifest is expected, so a pass that changes nothing must not
    // publish an empty version.
    ASSERT_EQ(applied.has_value(), c.check != nullptr) << c.name;
    if (!applied) continue;
    EXPECT_EQ(applied->next.version, current.version + 1) << c.name;
    // The published manifest carries the id of the installing writer, which was generated here and
    // so cannot have come from the fixture.
    EXPECT_EQ(applied->next.writer_id, identity.writer_id) << c.name;
    // No case rewrites a Nodes table, so no coverage moves and no barrier has to be rebased; the
    // barriers above come with the replacement states.
    EXPECT_TRUE(applied->state_objects.empty()) << c.name;
    c.check(*applied);
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
