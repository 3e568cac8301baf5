/*
 * Builds small manifests by hand, runs reconcile_catalog on them and checks both the returned
 * names and the records that remain. The first test covers build entries alone; the second adds
 * Search-LSM states with their segment and barrier tables, then reconciles again after no change
 * and after a schema change. Signatures that should match are computed with the catalog's own
 * functions, so the tests do not depend on their format.
 */
#include "zelkra/storage/writer/search_catalog_reconcile.h"

#include <gtest/gtest.h>

#include <optional>

#include "zelkra/catalog/catalog_signature.h"

namespace zelkra::storage::search_lsm {
namespace {

using catalog::SstKind;

TEST(SearchCatalogReconcile, DropsEntriesWhoseIndexIsGoneOrChanged) {
  catalog::Manifest m;
  m.text_indexes = {{"body_text", "Doc", {"body"}}, {"title_text", "Doc", {"title"}}};
  m.vector_indexes = {{"emb", "Doc", "embedding", 4, catalog::VectorMetric::Cosine, 16, 32, 1.2f,
                       catalog::VectorQuantization::None}};
  // Taken from the definitions as they stand. The VectorGraph entry named "body_text" below
  // carries this valid text signature and is still dropped, because its kind is looked up among
  // the vector indexes only.
  const std::string body_sig = catalog::search_lsm::text_catalog_signature(m.text_indexes[0]);
  const std::string emb_sig =
      catalog::search_lsm::vector_catalog_signature(m.schema.labels, m.vector_indexes[0]);
  m.search_index_builds = {
      {SstKind::TextIndex, "body_text", body_sig, 5},    // matches: kept
      {SstKind::TextIndex, "title_text", "stale", 5},    // definition changed: dropped
      {SstKind::TextIndex, "gone_text", body_sig, 5},    // index gone: dropped
      {SstKind::VectorGraph, "emb", emb_sig, 5},         // matches: kept
      {SstKind::VectorGraph, "body_text", body_sig, 5},  // no vector index of that name
      {SstKind::Nodes, "other", "anything", 5},          // not a search entry: kept
  };
  // A filter property added to the label changes the vector signature.
  catalog::Manifest changed = m;
  // The copy was made before any reconciling, so it still holds all six entries, and "emb" has a
  // signature computed without the new property.
  changed.schema.labels["Doc"] = catalog::LabelDef{
      "Doc", {catalog::PropertyDef{"lang", catalog::DataType{}, true, false, true}}};

  EXPECT_EQ(reconcile_catalog(m),
            (std::vector<std::string>{"title_text", "gone_text", "body_text"}));
  ASSERT_EQ(m.search_index_builds.size(), 3u);
  EXPECT_EQ(m.search_index_builds[0].name, "body_text");
  EXPECT_EQ(m.search_index_builds[1].name, "emb");
  EXPECT_EQ(m.search_index_builds[2].name, "other");

  reconcile_catalog(changed);
  for (const auto& entry : changed.search_index_builds) {
    EXPECT_FALSE(entry.kind == SstKind::VectorGraph && entry.name == "emb")
        << "kept a vector build whose definition changed";
  }
}

// Lets the tests name tables by small numbers; table and state must use the same number for a
// state to refer to a table.
core::Uuid id(uint8_t n) {
  core::Uuid u;
  u.bytes[0] = n;
  return u;
}

// Reconciling selects tables by id alone. Kind and scope only make the descriptors realistic.
catalog::SstDescriptor table(uint8_t n, SstKind kind, const std::string& scope) {
  catalog::SstDescriptor d;
  d.id = id(n);
  d.kind = kind;
  d.scope = scope;
  return d;
}

catalog::SearchLsmState state(const std::string& name, catalog::SearchIndexKind kind,
                              std::string signature, std::vector<uint8_t> segments,
                              std::optional<uint8_t> barrier) {
  catalog::SearchLsmState s;
  s.index_name = name;
  s.kind = kind;
  s.catalog_signature = std::move(signature);
  for (const uint8_t n : segments) {
    catalog::SearchSegmentRef ref;
    ref.sst_id = id(n);
    s.segments.push_back(ref);
  }
  if (barrier) s.compat_barrier_sst_id = id(*barrier);
  return s;
}

TEST(SearchCatalogReconcile, DropsStatesWithTheirBuildsSegmentsAndBarrier) {
  using catalog::SearchIndexKind;
  catalog::Manifest m;
  m.text_indexes = {{"body_text", "Doc", {"body"}}, {"title_text", "Doc", {"title"}}};
  m.vector_indexes = {{"emb", "Doc", "embedding", 4, catalog::VectorMetric::Cosine, 16, 32, 1.2f,
                       catalog::VectorQuantization::None}};
  // Reads m by reference at the time of the call, and dereferences the result unchecked, so the
  // index must already be defined in m.
  const auto sig = [&](SearchIndexKind kind, const std::string& name) {
    return *catalog::search_lsm::catalog_signature_by_name(m, kind, name);
  };
  const std::string body_build = catalog::search_lsm::text_catalog_signature(m.text_indexes[0]);
  const std::string title_build = catalog::search_lsm::text_catalog_signature(m.text_indexes[1]);
  // All three match their definitions, so the first pass drops none. The "title_text" entry goes
  // only because its state does, which is why the name is returned once.
  m.search_index_builds = {
      {SstKind::TextIndex, "title_text", title_build, 5},
      {SstKind::TextIndex, "body_text", body_build, 5},
      {SstKind::VectorGraph, "emb", sig(SearchIndexKind::Vector, "emb"), 5},
  };
  // Table 1 belongs to no search index and must survive throughout. The others come in pairs, a
  // segment and then a barrier: 2 and 3, 4 and 5, 6 and 7.
  m.ssts = {table(1, SstKind::Nodes, "Doc"),
            table(2, SstKind::TextIndex, "body_text"),
            table(3, SstKind::TextIndex, "body_text"),
            table(4, SstKind::TextIndex, "title_text"),
            table(5, SstKind::TextIndex, "title_text"),
            table(6, SstKind::VectorGraph, "emb"),
            table(7, SstKind::VectorGraph, "emb")};
  m.search_lsm = {
      state("body_text", SearchIndexKind::Text, sig(SearchIndexKind::Text, "body_text"), {2}, 3),
      // The descriptor-only signature is not what a state records: dropped.
      state("title_text", SearchIndexKind::Text, title_build, {4}, 5),
      state("emb", SearchIndexKind::Vector, sig(SearchIndexKind::Vector, "emb"), {6}, 7),
      state("gone", SearchIndexKind::Vector, "x", {}, std::nullopt),
  };
  // Kept for comparing whole states: the survivors are the former first and third.
  const catalog::Manifest before = m;

  EXPECT_EQ(reconcile_catalog(m), (std::vector<std::string>{"title_text", "gone"}));
  ASSERT_EQ(m.search_lsm.size(), 2u);
  EXPECT_EQ(m.search_lsm[0], before.search_lsm[0]);
  EXPECT_EQ(m.search_lsm[1], before.search_lsm[2]);
  std::vector<core::Uuid> kept;
  for (const auto& d : m.ssts) kept.push_back(d.id);
  // Only 4 and 5 are gone, the tables of "title_text"; the "gone" state had none to remove.
  EXPECT_EQ(kept, (std::vector<core::Uuid>{id(1), id(2), id(3), id(6), id(7)}));
  ASSERT_EQ(m.search_index_builds.size(), 2u);
  EXPECT_EQ(m.search_index_builds[0].name, "body_text");
  EXPECT_EQ(m.search_index_builds[1].name, "emb");

  // Nothing changed: a second pass keeps everything as it is.
  catalog::Manifest again = m;
  EXPECT_TRUE(reconcile_catalog(again).empty());
  EXPECT_EQ(again, m);

  // A new native filter property of the label changes the text state's signature; dropping the
  // vector index drops its state.
  m.schema.labels["Doc"] = catalog::LabelDef{
      "Doc", {catalog::PropertyDef{"lang", catalog::DataType{}, true, false, true}}};
  m.vector_indexes.clear();
  // The build entries go first (the vector one by its own pass), then the states.
  EXPECT_EQ(reconcile_catalog(m), (std::vector<std::string>{"emb", "body_text", "emb"}));
  EXPECT_TRUE(m.search_lsm.empty());
  // Tables 2, 3, 6 and 7 left with the two states.
  ASSERT_EQ(m.ssts.size(), 1u);
  EXPECT_EQ(m.ssts[0].id, id(1));
  EXPECT_TRUE(m.search_index_builds.empty());
}

}  // namespace
}  // namespace zelkra::storage::search_lsm
