/*
 * Checks the staleness rules on small manifests, each case changing a fresh copy of a starting
 * manifest and stating the expected answers. The first test starts from a legacy table with its
 * build record and checks find_index_sst and resolve_index_artifacts side by side, since a record
 * alone can satisfy the second but not the first. The second test starts from a fixture index with
 * a Search-LSM state, where the legacy lookup has to stay false throughout.
 */
#include "zelkra/storage/search/compaction/index_artifacts.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/storage/search/compaction/search_compaction_fixture.h"

namespace zelkra::storage::compaction {
namespace {

using namespace catalog;

// A text index "docs" served by a legacy table built up to LSN 50, the newest node table's.
Manifest legacy_manifest() {
  Manifest m;
  m.text_indexes = {{"docs", "Doc", {"body"}}};
  // `nodes` keeps its default kind, which the cases need to be Nodes: otherwise the covering LSN
  // would be 0 and a table and record at 40 would pass.
  SstDescriptor nodes;
  nodes.id = testing::fixture_uid(1, 0);
  nodes.max_lsn = 50;
  SstDescriptor legacy;
  legacy.id = testing::fixture_uid(2, 0);
  legacy.kind = SstKind::TextIndex;
  legacy.scope = "docs";
  legacy.path = "sst/level1/x.ft";
  legacy.row_count = 3;
  legacy.max_lsn = 50;
  // The cases address these by position: the node table at 0, the legacy table at 1.
  m.ssts = {nodes, legacy};
  m.search_index_builds = {
      {SstKind::TextIndex, "docs", search_lsm::text_catalog_signature(m.text_indexes[0]), 50}};
  return m;
}

TEST(IndexArtifacts, LegacyTablesAndBuildRecords) {
  const auto json_form = [](Manifest& m) {
    m.search_index_builds[0].catalog_signature =
        search_lsm::serialize_text_descriptor_json(m.text_indexes[0]);
  };
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    bool found;       // find_index_sst at the newest node table's LSN
    bool unresolved;  // resolve_index_artifacts
  };
  const Case cases[] = {
      {"current legacy table", [](Manifest&) {}, true, false},
      {"no indexes", [](Manifest& m) { m.text_indexes.clear(); }, false, false},
      {"table behind the node tables, record reaching them",
       [](Manifest& m) { m.ssts[1].max_lsn = 40; }, false, false},
      {"table and record behind the node tables",
       [](Manifest& m) {
         // The covering LSN stays 50 from the node table, so 40 fails both the table check and the
         // record check.
         m.ssts[1].max_lsn = 40;
         m.search_index_builds[0].max_node_lsn = 40;
       },
       false, true},
      {"two legacy tables", [](Manifest& m) { m.ssts.push_back(m.ssts[1]); }, false, false},
      {"record in the JSON form", json_form, true, false},
      {"record in the JSON form, table behind",
       [&](Manifest& m) {
         // The JSON form is accepted together with a current table. With the table at 40, the path
         // that needs no table asks for the catalog signature and fails.
         json_form(m);
         m.ssts[1].max_lsn = 40;
       },
       false, true},
      {"record of another signature",
       [](Manifest& m) { m.search_index_builds[0].catalog_signature = "other"; }, false, true},
      {"no node tables: any LSN qualifies",
       [](Manifest& m) {
         // After the erase the legacy table moves to position 0 and the covering LSN is 0, so 0 >=
         // 0 passes.
         m.ssts.erase(m.ssts.begin());
         m.ssts[0].max_lsn = 0;
         m.search_index_builds[0].max_node_lsn = 0;
       },
       true, false},
      {"a Search-LSM state excludes the legacy table",
       [](Manifest& m) {
         SearchLsmState state;
         state.index_name = "docs";
         state.kind = SearchIndexKind::Text;
         m.search_lsm.push_back(state);
       },
       false, true},
  };
  for (const Case& c : cases) {
    Manifest m = legacy_manifest();
    c.change(m);
    EXPECT_EQ(find_index_sst(m, SearchIndexKind::Text, "docs", nodes_covering_lsn(m)), c.found)
        << c.name;
    EXPECT_EQ(resolve_index_artifacts(m), c.unresolved) << c.name;
  }
}

TEST(IndexArtifacts, SearchLsmStates) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    bool unresolved;
  };
  const Case cases[] = {
      {"one active state, valid catalog", [](Manifest&) {}, false},
      {"building state", [](Manifest& m) { m.search_lsm[0].status = SearchLsmStatus::Building; },
       true},
      {"two states", [](Manifest& m) { m.search_lsm.push_back(m.search_lsm[0]); }, true},
      {"invalid catalog", [](Manifest& m) { m.search_lsm[0].generation_id = {}; }, true},
  };
  for (const Case& c : cases) {
    Manifest m = testing::text_index_with_deltas(3);
    c.change(m);
    EXPECT_EQ(resolve_index_artifacts(m), c.unresolved) << c.name;
    // A required LSN of 0 rules out lag as the cause of a false result.
    EXPECT_FALSE(find_index_sst(m, SearchIndexKind::Text, "docs", 0)) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
