// The legacy index builds of an authoritative Nodes compaction: the settings they read, which
// winners reach which build and in what form, and how finishing turns each build into an
// artefact with its build record, or into a reported failure that leaves its index alone.
#include "zelkra/storage/search/compaction/legacy/legacy_index_builds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/search/compaction/legacy/legacy_index_artifacts.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_store_fixtures.h"

namespace zelkra::storage::compaction {
namespace {

namespace nt = sst::nodes::testing;
using catalog::DataType;
using core::Value;

// `indexed` and `unique` are set separately because basis() needs a filter column that qualifies
// through each flag alone: "tag" by `indexed`, "flag" by `unique`.
catalog::PropertyDef property(const char* name, DataType::Kind kind, bool indexed, bool unique) {
  catalog::PropertyDef p;
  p.name = name;
  p.data_type.kind = kind;
  p.indexed = indexed;
  p.unique = unique;
  return p;
}

// Label Doc (id 0) with filter properties "flag" (unique Bool) and "tag" (indexed Utf8) and a
// plain indexed Int64 "n"; label Other (id 1). Vector index "emb" on Doc.embedding (dimension
// 2) and text index "docs" on Doc [title, body], each with an old table of its own.
catalog::Manifest basis() {
  // Label ids are positions in this list, so records name Doc as 0 and Other as 1.
  catalog::Manifest m;
  m.label_dict = catalog::LabelDict::from_names({"Doc", "Other"});
  m.schema.labels["Doc"] = catalog::LabelDef{"Doc",
                                             {property("tag", DataType::Kind::Utf8, true, false),
                                              property("flag", DataType::Kind::Bool, false, true),
                                              property("n", DataType::Kind::Int64, true, false)}};
  catalog::VectorIndexDescriptor emb;
  emb.name = "emb";
  emb.label = "Doc";
  emb.property = "embedding";
  emb.dim = 2;
  emb.metric = catalog::VectorMetric::Euclidean;
  emb.r = 8;
  emb.l_build = 16;
  emb.alpha = 1.2f;
  m.vector_indexes = {emb};
  m.text_indexes = {{"docs", "Doc", {"title", "body"}}};
  // The loop order fixes ssts[0] as the vector index's old table and ssts[1] as the text index's;
  // the expected `removed` lists rely on it. The ids are new at each call, so a test that compares
  // them must use the same manifest it passed to finish_legacy_index_builds.
  for (auto kind : {catalog::SstKind::VectorGraph, catalog::SstKind::TextIndex}) {
    catalog::SstDescriptor old;
    old.id = core::Uuid::new_v7();
    old.kind = kind;
    old.scope = kind == catalog::SstKind::VectorGraph ? "emb" : "docs";
    m.ssts.push_back(old);
  }
  return m;
}

// A written winner with the given dictionary label ids; an empty `labels` makes an unlabelled
// node. The map is taken by value so that its values can be moved into the record.
core::NodeWriteRecord doc(std::vector<uint32_t> labels, std::map<std::string, Value> properties) {
  core::NodeWriteRecord r;
  r.labels = std::move(labels);
  for (auto& [k, v] : properties) r.properties[k] = std::move(v);
  return r;
}

Value vec(std::vector<float> v) { return Value(Value::Data(std::move(v))); }

TEST(LegacyIndexBuilds, SettingsFromTheEnvironment) {
  // The environment of one case and all three settings expected from it, so a variable that
  // changed a setting other than its own would show up.
  struct VectorCase {
    std::map<std::string, std::string> env;
    uint64_t page_rows, branch_factor;
    int32_t zstd;
  };
  // A leading plus is accepted, while a trailing space, a bare sign or a minus on an unsigned
  // setting does not parse and gives the default. 18446744073709551616 is 2^64 and 2147483648 is
  // 2^31, each one past its type's maximum, so they also give the default. "0" does parse and is
  // kept: from_env does no range check, and the vector builder refuses the value later.
  const VectorCase vector_cases[] = {
      {{}, 512, 8, 3},
      {{{"ZELKRA_VECTOR_PAGE_ROWS", "+64"}}, 64, 8, 3},
      {{{"ZELKRA_VECTOR_PAGE_ROWS", "64 "}}, 512, 8, 3},
      {{{"ZELKRA_VECTOR_PAGE_ROWS", "0"}}, 0, 8, 3},
      {{{"ZELKRA_VECTOR_PAGE_ROWS", "-3"}}, 512, 8, 3},
      {{{"ZELKRA_VECTOR_BRANCH_FACTOR", "18446744073709551616"}}, 512, 8, 3},
      {{{"ZELKRA_VECTOR_BRANCH_FACTOR", "16"}}, 512, 16, 3},
      {{{"ZELKRA_VECTOR_PAGE_ZSTD_LEVEL", "-5"}}, 512, 8, -5},
      {{{"ZELKRA_VECTOR_PAGE_ZSTD_LEVEL", "+7"}}, 512, 8, 7},
      {{{"ZELKRA_VECTOR_PAGE_ZSTD_LEVEL", "2147483648"}}, 512, 8, 3},
      {{{"ZELKRA_VECTOR_PAGE_ZSTD_LEVEL", "-"}}, 512, 8, 3},
  };
  for (const VectorCase& c : vector_cases) {
    const VectorBuildSettings s = VectorBuildSettings::from_env(core::env_from_map(c.env));
    EXPECT_EQ(s.page_rows, c.page_rows);
    EXPECT_EQ(s.branch_factor, c.branch_factor);
    EXPECT_EQ(s.page_zstd_level, c.zstd);
  }

  // `share` is what each build gets. With no error expected, an absent share means there was no
  // build to fund, which is a valid result.
  struct BudgetCase {
    std::optional<std::string> value;
    uint64_t collectors;
    std::optional<uint64_t> share;
    std::string error;  // empty: no error
  };
  // The default of 268435456 bytes gives 67108864 to each of 4 builds. It holds exactly 4096
  // shares of the 65536-byte minimum, so 4097 builds, at 65520 bytes each, is the first count that
  // is refused. A set value is divided the same way: 1048576 / 2 = 524288.
  const BudgetCase budget_cases[] = {
      {std::nullopt, 0, std::nullopt, ""},
      {std::nullopt, 4, 67108864, ""},
      {std::nullopt, 4097, std::nullopt,
       "ZELKRA_INDEX_BUILD_MEMORY_BYTES=268435456 cannot fund 4097 concurrent search-index "
       "collectors: each requires at least 65536 bytes"},
      {"1048576", 2, 524288, ""},
      {"0", 1, std::nullopt, "ZELKRA_INDEX_BUILD_MEMORY_BYTES must be greater than zero"},
      {"lots", 1, std::nullopt,
       "ZELKRA_INDEX_BUILD_MEMORY_BYTES must be an exact positive byte count: invalid digit found "
       "in string"},
  };
  for (const BudgetCase& c : budget_cases) {
    std::map<std::string, std::string> vars;
    // Without a value the variable stays out of the map, so the case tests an unset variable and
    // not an empty one.
    if (c.value) vars["ZELKRA_INDEX_BUILD_MEMORY_BYTES"] = *c.value;
    const core::EnvLookup env = core::env_from_map(vars);
    if (c.error.empty()) {
      EXPECT_EQ(index_build_memory_budget(c.collectors, env), c.share);
    } else {
      // ADD_FAILURE is reached only if the call returns, which reports a missing error. The text
      // is searched for and not compared whole, because what() puts the error's category in front
      // of it.
      try {
        index_build_memory_budget(c.collectors, env);
        ADD_FAILURE() << c.error;
      } catch (const core::StorageError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
}

// Each winner has both a title and a usable embedding, so a count of zero can only mean that the
// label rule kept it out.
TEST(LegacyIndexBuilds, WinnersReachTheIndexesOfTheirLabel) {
  struct Case {
    const char* name;
    std::vector<uint32_t> labels;
    const char* scope;
    bool text, vector;
  };
  // The labels decide first and the scope counts only when there are none. That is why a node
  // labelled Other stays out even in the Doc group, while an unlabelled node follows its group.
  const Case cases[] = {
      {"labelled Doc", {0}, "Doc", true, true},
      {"Doc among others", {1, 0}, "Doc", true, true},
      {"labelled Other", {1}, "Doc", false, false},
      {"unlabelled in the Doc group", {}, "Doc", true, true},
      {"unlabelled in another group", {}, "Other", false, false},
  };
  const catalog::Manifest m = basis();
  for (const Case& c : cases) {
    // New builds for each case keep the counts at 0 or 1, so they speak for this winner alone.
    LegacyIndexBuilds builds = LegacyIndexBuilds::make(m, c.scope, core::env_from_map({}));
    builds.feed(nt::id_of(1), 5,
                doc(c.labels, {{"title", Value::str("Hello World")}, {"embedding", vec({1, 2})}}));
    EXPECT_EQ(builds.texts()[0].builder->stats().document_count, c.text ? 1u : 0u) << c.name;
    EXPECT_EQ(builds.vectors()[0].builder->rows(), c.vector ? 1u : 0u) << c.name;
  }
}

TEST(LegacyIndexBuilds, DocumentsAndVectorsAsTheBuildersReceiveThem) {
  LegacyIndexBuilds builds = LegacyIndexBuilds::make(basis(), "Doc", core::env_from_map({}));
  // These are assertions because the lines below dereference the builders, which exist only while
  // no failure is recorded.
  ASSERT_FALSE(builds.texts()[0].failure);
  ASSERT_FALSE(builds.vectors()[0].failure);
  // The schema declares tag, flag, n, yet the columns come out as flag, tag. "n" is left out
  // although it is indexed.
  EXPECT_EQ(builds.vectors()[0].filter_properties, (std::vector<std::string>{"flag", "tag"}));

  // Two text properties joined by one space; the vector as it is.
  builds.feed(nt::id_of(1), 7,
              doc({0}, {{"title", Value::str("Hello World")},
                        {"body", Value::str("abc")},
                        {"embedding", vec({1, 2})},
                        {"tag", Value::str("x")}}));
  // An int8 vector scaled; a filter value of another kind than its column (an overflow value)
  // filters as Null instead of failing the build.
  builds.feed(nt::id_of(2), 3,
              doc({0}, {{"body", Value::str("東京都 e-mail")},
                        {"embedding", Value(Value::Data(core::VecI8{{2, -4}, 0.5f}))},
                        {"tag", Value::i64(5)},
                        {"flag", Value::str("yes")}}));
  // Nothing to index: no string text property, no vector. Changes neither build.
  builds.feed(nt::id_of(3), 9, doc({0}, {{"title", Value::i64(1)}, {"embedding", Value::i64(1)}}));

  // Both builds have now seen versions 7, 3 and 9, in that order.
  const LegacyTextIndexBuild& text = builds.texts()[0];
  ASSERT_TRUE(text.builder) << text.failure.value_or("");
  EXPECT_EQ(text.builder->stats().document_count, 2u);
  EXPECT_EQ(text.builder->stats().total_tokens, 3u + 4u);  // hello world abc; 東京 京都 e mail
  // The smallest version is kept, not the first one: 7 was pushed before 3.
  EXPECT_EQ(text.min_lsn, 3u);
  const LegacyVectorIndexBuild& vector = builds.vectors()[0];
  ASSERT_TRUE(vector.builder) << vector.failure.value_or("");
  EXPECT_EQ(vector.builder->rows(), 2u);
  // Both columns exist although "flag" never had a Bool value: the first winner lacks it and the
  // second one's string went in as Null.
  EXPECT_EQ(vector.builder->filter_names(), (std::set<std::string>{"flag", "tag"}));

  // Finishing writes both artefacts and their records, and replaces the old tables.
  const catalog::Manifest m = basis();
  const StoreHandle store = MakeHandle(std::make_shared<InMemoryObjectStore>(), "legacy");
  // The 2 is the level, seen again in the path "sst/level2/". The 11 is the version the artefacts
  // are complete up to, and it is deliberately above the highest winner fed, 9, to show that
  // max_lsn comes from this argument and not from the rows.
  LegacyArtifacts out = finish_legacy_index_builds(builds, store, m, 2, 11);
  EXPECT_TRUE(out.failures.empty());
  ASSERT_EQ(out.added.size(), 2u);
  // Artefacts are added in build order, vector before text.
  const catalog::SstDescriptor& vg = out.added[0];
  const catalog::SstDescriptor& ft = out.added[1];
  EXPECT_EQ(vg.kind, catalog::SstKind::VectorGraph);
  EXPECT_TRUE(vg.path.starts_with("sst/level2/") && vg.path.ends_with("-vector-graph-emb.vg"));
  EXPECT_EQ(vg.row_count, 2u);
  EXPECT_EQ(ft.kind, catalog::SstKind::TextIndex);
  EXPECT_TRUE(ft.path.ends_with("-text-index-docs.ft"));
  EXPECT_EQ(ft.row_count, 2u);
  // The key range covers indexed documents only: winner 3 was fed but had no text, so the largest
  // key is that of winner 2.
  EXPECT_EQ(ft.min_key, nt::id_of(1).bytes);
  EXPECT_EQ(ft.max_key, nt::id_of(2).bytes);
  // Both tables take max_lsn from the finish call and min_lsn from the smallest version pushed to
  // their build.
  for (const catalog::SstDescriptor* d : {&vg, &ft}) {
    EXPECT_EQ(d->max_lsn, 11u);
    EXPECT_EQ(d->min_lsn, 3u);
    // Descriptor paths are relative to the store's own prefix, so the prefix is put in front to
    // read the object back.
    const std::string object =
        store.store->get(ObjectPath::from_text(store.paths.join().text() + "/" + d->path)).bytes;
    EXPECT_EQ(object.size(), d->size_bytes);
    // The first eight bytes name the artefact's format, which differs between the two kinds.
    EXPECT_EQ(object.substr(0, 8), d == &vg ? "ZELKVG05" : "ZELKFT03");
  }
  // The ids are those of `m`, the manifest given to the finish call. The builds were made from
  // another basis() call, whose old tables had other ids.
  EXPECT_EQ(out.removed, (std::vector<core::Uuid>{m.ssts[0].id, m.ssts[1].id}));
  namespace signature = catalog::search_lsm;
  // Each record ties the rebuilt index to the signature of its current definition and to version
  // 11. The vector signature also takes the schema's labels, the text signature only its index.
  EXPECT_EQ(out.builds,
            (std::vector<catalog::SearchIndexBuildState>{
                {catalog::SstKind::VectorGraph, "emb",
                 signature::vector_catalog_signature(m.schema.labels, m.vector_indexes[0]), 11},
                {catalog::SstKind::TextIndex, "docs",
                 signature::text_catalog_signature(m.text_indexes[0]), 11}}));
}

TEST(LegacyIndexBuilds, AFailedBuildIsReportedAndLeavesItsIndexAlone) {
  // `failures` holds the full messages in report order, and `recorded` the kinds that still finish
  // with a build record.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool bad_vector;  // the second winner's vector has the wrong dimension
    std::vector<std::string> failures;
    std::vector<catalog::SstKind> recorded;
  };
  // The first two cases break the vector build alone, so the text index must still be rebuilt. The
  // page setting of 0 passes from_env and is refused only when the builder is set up. The budget
  // is shared, so 100000 / 2 = 50000 falls below the 65536 minimum for both builds and nothing is
  // rebuilt.
  const Case cases[] = {
      {"a refused push",
       {},
       true,
       {"vector index 'emb' was not rebuilt: "
        "invariant violation: vector v5 external row dimension 3 != first row dimension 2"},
       {catalog::SstKind::TextIndex}},
      {"a page setting the vector builder refuses",
       {{"ZELKRA_VECTOR_PAGE_ROWS", "0"}},
       false,
       {"vector index 'emb' was not rebuilt: "
        "invariant violation: vector v5 target_rows_per_page must be in 1..=u32::MAX"},
       {catalog::SstKind::TextIndex}},
      {"a budget that cannot fund the builds",
       {{"ZELKRA_INDEX_BUILD_MEMORY_BYTES", "100000"}},
       false,
       {"vector index 'emb' was not rebuilt: precondition failed: "
        "ZELKRA_INDEX_BUILD_MEMORY_BYTES=100000 cannot fund 2 concurrent search-index "
        "collectors: each requires at least 65536 bytes",
        "text index 'docs' was not rebuilt: precondition failed: "
        "ZELKRA_INDEX_BUILD_MEMORY_BYTES=100000 cannot fund 2 concurrent search-index "
        "collectors: each requires at least 65536 bytes"},
       {}},
  };
  for (const Case& c : cases) {
    const catalog::Manifest m = basis();
    const core::EnvLookup env = core::env_from_map(c.env);
    LegacyIndexBuilds builds = LegacyIndexBuilds::make(m, "Doc", env);
    builds.feed(nt::id_of(1), 1,
                doc({0}, {{"body", Value::str("one")}, {"embedding", vec({1, 2})}}));
    // Only the vector's dimension varies here; the text is valid in each case, so a refusal cannot
    // be blamed on the document.
    builds.feed(nt::id_of(2), 2,
                doc({0}, {{"body", Value::str("two")},
                          {"embedding", vec(c.bad_vector ? std::vector<float>{1, 2, 3}
                                                         : std::vector<float>{3, 4})}}));
    // A valid winner after the refused one: it must neither revive the failed vector build nor
    // replace its recorded cause, and the text build must still take it.
    builds.feed(nt::id_of(3), 3,
                doc({0}, {{"body", Value::str("three")}, {"embedding", vec({5, 6})}}));
    const StoreHandle store = MakeHandle(std::make_shared<InMemoryObjectStore>(), "legacy");
    LegacyArtifacts out = finish_legacy_index_builds(builds, store, m, 1, 3, env);
    // Comparing the whole list also catches an extra failure, a second report of the same one or a
    // changed order.
    EXPECT_EQ(out.failures, c.failures) << c.name;
    std::vector<catalog::SstKind> recorded;
    for (const auto& b : out.builds) recorded.push_back(b.kind);
    EXPECT_EQ(recorded, c.recorded) << c.name;
    // Only the indexes that were rebuilt lose their old tables.
    std::vector<core::Uuid> removed;
    for (const catalog::SstDescriptor& d : m.ssts) {
      // Matching by kind is enough because basis() has exactly one old table per kind.
      if (std::find(c.recorded.begin(), c.recorded.end(), d.kind) != c.recorded.end()) {
        removed.push_back(d.id);
      }
    }
    EXPECT_EQ(out.removed, removed) << c.name;
    // One new table per build record: a failed index gets neither, which leaves its old table in
    // use.
    EXPECT_EQ(out.added.size(), c.recorded.size()) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
