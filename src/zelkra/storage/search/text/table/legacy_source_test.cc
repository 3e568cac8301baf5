/*
 * Checks how legacy full-text objects are opened: from the store, from the cache, and when they
 * are unusable or too large. Objects are written to an in-memory store that counts requests, and
 * each write returns a descriptor that a test can then falsify. The same two documents are encoded
 * in both versions, so either kind of source has to give the same hits for the same query. Budgets
 * are set per test to show where a body starts to be refused.
 */
#include "zelkra/storage/search/text/table/legacy_source.h"

#include <gtest/gtest.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/search/text/table/text_v3_test_corpus.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"
#include "zelkra/storage/testing/counting_object_store.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v3 {
namespace {

using core::StorageError;
using testing_corpus::Document;

// Only the search-segment budget varies between tests; the other pools stay at 1 MiB.
StorageCacheBudgets budgets(uint64_t search_segments) {
  StorageCacheBudgets b;
  b.object_bytes = b.decoded_row_groups = b.property_sidecars = b.sst_metadata = 1 << 20;
  b.edge_streams = b.edge_readers = b.bloom_filters = 1 << 20;
  b.search_segments = search_segments;
  b.registry = 1 << 20;
  return b;
}

struct LegacyStore {
  std::shared_ptr<CountingObjectStore> store =
      std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  search::SearchObjectContext context;

  LegacyStore() {
    context.store = store;
    context.paths.namespace_ = "ns";
  }
  // The size recorded is the object's real one, while the document count is whatever the caller
  // declares. Tests change the returned copy to make the descriptor disagree with the stored
  // object.
  catalog::SstDescriptor put(const std::string& name, const std::string& object,
                             uint64_t documents) {
    catalog::SstDescriptor d;
    d.kind = catalog::SstKind::TextIndex;
    d.scope = "docs";
    d.path = "sst/level0/" + name;
    d.size_bytes = object.size();
    d.kind_specific.variant = catalog::TextIndexStats{documents, 1, 1};
    store->put(context.paths.join({d.path}), object);
    return d;
  }
};

std::vector<Document> corpus() {
  return {{testing_corpus::node_id(0, 1), {"red", "fox"}},
          {testing_corpus::node_id(0, 2), {"blue", "fox", "fox"}}};
}

// Builds by hand the version 2 form of the same corpus. The total length 5 is 2 tokens plus 3.
TextIndexBody body_of_corpus() {
  TextIndexBody body;
  body.doc_count = 2;
  body.total_len = 5;
  for (const Document& d : corpus()) {
    // Ids and lengths are appended in corpus order, so a document's index in both lists is the
    // ordinal its postings refer to.
    body.node_ids.push_back(d.id);
    body.doc_lengths.push_back(static_cast<uint32_t>(d.tokens.size()));
  }
  for (auto& [term, list] : testing_corpus::inverted_index(corpus())) {
    for (Posting& p : list)
      body.postings[term].push_back({p.ordinal, p.term_frequency, p.positions});
  }
  return body;
}

// Runs one query on whichever kind the source holds, with no hit limit and 64 MiB for results, so
// that tests can compare the two versions directly.
std::vector<std::pair<core::NodeId, double>> search_fox(const LegacyTextSource& source) {
  SearchWorkspacePool pool(64 << 20);
  TextQuery query{{"fox"}, {}, {}};
  if (const auto* body = std::get_if<std::shared_ptr<const TextIndexBody>>(&source.source)) {
    return (*body)->search({}, query, 64 << 20, pool);
  }
  TextV3SearchStats stats;
  return std::get<std::shared_ptr<const TextV3Reader>>(source.source)
      ->search({}, query, stats, 64 << 20, pool);
}

TEST(LegacyTextSource, BothVersionsOpenAndASecondLoadComesFromTheCache) {
  LegacyStore s;
  const catalog::SstDescriptor v3 =
      s.put("a.ft3", testing_corpus::build_bytes(corpus(), 1 << 20), 2);
  const catalog::SstDescriptor v2 = s.put("b.ft2", encode_text_index_body(body_of_corpus()), 2);
  auto caches = StorageCaches::create(budgets(1 << 20));
  // Both versions are held to this one result, scores included, with no tolerance.
  const auto want = testing_corpus::expected_hits(corpus(), TextQuery{{"fox"}, {}, {}}, {});
  for (const catalog::SstDescriptor* d : {&v3, &v2}) {
    const std::optional<LegacyTextSource> first =
        open_legacy_text_source(s.context, caches.get(), *d);
    ASSERT_TRUE(first) << d->path;
    EXPECT_EQ(search_fox(*first), want) << d->path;
    // Taken after the first open. If the second open went to the store for the object's metadata,
    // this count would rise.
    const uint64_t heads = s.store->heads;
    const std::optional<LegacyTextSource> again =
        open_legacy_text_source(s.context, caches.get(), *d);
    ASSERT_TRUE(again);
    EXPECT_EQ(s.store->heads, heads) << d->path;  // served from the cache
    EXPECT_EQ(search_fox(*again), want) << d->path;
  }
  // Without caches both still open.
  EXPECT_TRUE(open_legacy_text_source(s.context, nullptr, v3));
  // A null cache skips the budget tests as well as the lookups and inserts.
  EXPECT_TRUE(open_legacy_text_source(s.context, nullptr, v2));
}

TEST(LegacyTextSource, UnavailableObjectsGiveNoSource) {
  LegacyStore s;
  const std::string v3 = testing_corpus::build_bytes(corpus(), 1 << 20);
  struct Case {
    const char* name;
    catalog::SstDescriptor descriptor;
  };
  catalog::SstDescriptor resized = s.put("resized.ft3", v3, 2);
  // The descriptor now claims one byte more than the store holds.
  resized.size_bytes += 1;
  catalog::SstDescriptor missing = s.put("missing.ft3", v3, 2);
  // Nothing was ever stored under this path.
  missing.path = "sst/level0/elsewhere.ft3";
  catalog::SstDescriptor other_stats = s.put("stats.ft3", v3, 2);
  // The object itself is good, but statistics of another kind end the open before anything is
  // fetched.
  other_stats.kind_specific.variant = catalog::NodeTableStats{};
  std::string damaged = v3;
  damaged[damaged.size() - 3] ^= 1;  // the footer checksum
  TextIndexBody outside = body_of_corpus();
  // The body lists two documents, so only ordinals 0 and 1 exist. Encoding still succeeds, and it
  // is decoding that rejects the posting.
  outside.postings["fox"][0].doc = 7;  // a document past the body's lists
  const std::string body = encode_text_index_body(outside);
  const Case cases[] = {
      {"size differs", resized},
      {"missing", missing},
      {"not a text index", other_stats},
      {"unknown magic", s.put("magic.ft3", "ZELKFT01" + std::string(40, '\0'), 2)},
      {"short", s.put("short.ft3", std::string(kMagic) + "xx", 2)},
      {"damaged v3", s.put("damaged.ft3", damaged, 2)},
      {"damaged v2", s.put("damaged.ft2", body, 2)},
  };
  // One cache serves all cases. Their paths differ, so no case can be answered by an entry another
  // one left behind.
  auto caches = StorageCaches::create(budgets(1 << 20));
  for (const Case& c : cases) {
    EXPECT_FALSE(open_legacy_text_source(s.context, caches.get(), c.descriptor)) << c.name;
  }
}

TEST(LegacyTextSource, AVersionTwoBodyBeyondTheSearchBudgetFailsWhenItExists) {
  LegacyStore s;
  const catalog::SstDescriptor v2 = s.put("b.ft2", encode_text_index_body(body_of_corpus()), 2);
  const std::string path = s.context.paths.join({v2.path}).text();
  // The estimate is path + 192 + max(112, 6 x bytes, 512 x documents).
  catalog::SstDescriptor many = v2;
  // Declares 1000 documents for a body that holds 2, so the term 512 x 1000 = 512000 outweighs the
  // few bytes of the object and fixes the estimate.
  many.kind_specific.variant = catalog::TextIndexStats{1'000, 1, 1};
  const uint64_t estimate = path.size() + 192 + 512 * 1'000;
  // A budget equal to the estimate is enough, because only a larger estimate is refused. After
  // decoding, the charge is worked out from the real 2 documents and is far smaller.
  auto fits = StorageCaches::create(budgets(estimate));
  EXPECT_TRUE(open_legacy_text_source(s.context, fits.get(), many));
  // One byte less tips the comparison. The object exists, so the refusal is reported as an error
  // instead of an empty result.
  auto tight = StorageCaches::create(budgets(estimate - 1));
  EXPECT_THROW_MESSAGE(
      open_legacy_text_source(s.context, tight.get(), many), StorageError,
      fmt::format("full-text index at {} requires an estimated {} decoded bytes, but the shared "
                  "search-index cache pool has {} bytes; raise ZELKRA_SEARCH_INDEX_CACHE_MAX_BYTES "
                  "and, if needed, ZELKRA_CACHE_MAX_BYTES",
                  path, estimate, estimate - 1));
  // The refusal is counted once, before the error is thrown; the second budget test is never
  // reached.
  EXPECT_EQ(tight->counters().at(StorageCacheCounters::kTextPostingsRefusals), 1u);
}

}  // namespace
}  // namespace zelkra::storage::text_v3
