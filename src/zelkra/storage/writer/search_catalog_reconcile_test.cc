#include "zelkra/storage/writer/search_catalog_reconcile.h"

#include <gtest/gtest.h>

#include "zelkra/catalog/catalog_signature.h"

namespace zelkra::storage::search_lsm {
namespace {

using catalog::SstKind;

TEST(SearchCatalogReconcile, DropsEntriesWhoseIndexIsGoneOrChanged) {
  catalog::Manifest m;
  m.text_indexes = {{"body_text", "Doc", {"body"}}, {"title_text", "Doc", {"title"}}};
  m.vector_indexes = {{"emb", "Doc", "embedding", 4, catalog::VectorMetric::Cosine, 16, 32, 1.2f,
                       catalog::VectorQuantization::None}};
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

}  // namespace
}  // namespace zelkra::storage::search_lsm
