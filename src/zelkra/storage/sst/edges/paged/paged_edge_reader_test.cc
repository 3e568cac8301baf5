/*
 * Checks that an edge table read page by page gives the same rows as decoding the whole image, and
 * that damaged bytes are refused with an exact message. Edges go through build_edge_sst into an
 * image whose sections may be edited before assemble() turns it into bytes; store_object puts
 * those bytes in a fresh in-memory store and open_image opens a reader over them. Expected answers
 * come from EdgeSstReader, from an uncached reader or from known values. Edge lists are kept
 * sorted by key, then partner, because tests take an edge's position as its ordinal. Several tests
 * take a read counter before a call and compare it afterwards.
 */
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

#include <arrow/buffer.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/sst/edges/edge_property_pages.h"
#include "zelkra/storage/sst/edges/edge_sst_binding.h"
#include "zelkra/storage/sst/edges/edge_sst_test_image.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;
using testing::build_edge_sst;
using testing::EdgeSstTestImage;
using testing::test_id;
using testing::TestEdge;
using testing::TestImageOptions;
namespace kind = section_kind;

// This path names no UUID, so tests using it are not subject to the check of the binding against
// the path that UuidOfTheObjectPath exercises.
const std::string kPath = "ns/sst/level0/knows.edges";

struct Stored {
  std::shared_ptr<ObjectStore> store = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<PinnedObjectRangeSource> source;
};

// Each call makes its own store and source, so read counters of two readers over the same image
// never mix. The source is opened without a cache (the nullptr), and the object must be put before
// head() can describe it.
Stored store_object(const std::string& image, const std::string& path = kPath) {
  Stored s;
  const ObjectPath key = ObjectPath::from_text(path);
  s.store->put(key, image);
  s.source = PinnedObjectRangeSource::open_with_cache(s.store, s.store->head(key), nullptr);
  return s;
}

std::shared_ptr<PagedEdgeReader> open_image(const std::string& image,
                                            const std::string& path = kPath) {
  return PagedEdgeReader::open(store_object(image, path).source);
}

// Builds the expected text with the same factory as the error type, so tests compare the whole
// message, path included. An image opened under another path needs that path passed here too.
std::string corrupted_at(const std::string& detail, const std::string& path = kPath) {
  return StorageError::corrupted(path, detail).what();
}

// `count` edges over keys of degrees 1 to `max_degree`, every fifth a tombstone.
std::vector<TestEdge> random_edges(uint32_t seed, size_t keys, uint64_t max_degree) {
  std::mt19937_64 rng(seed);
  std::vector<TestEdge> edges;
  for (size_t k = 0; k < keys; ++k) {
    // Passing k as the second argument means no two keys are built from the same pair of
    // arguments, even if the generator repeats a value.
    const NodeId key = test_id(rng(), k);
    const uint64_t degree = 1 + rng() % max_degree;
    std::vector<NodeId> partners;
    for (uint64_t j = 0; j < degree; ++j) partners.push_back(test_id(rng(), rng()));
    // std::unique drops only neighbouring equals, so the sort has to come first. A duplicate draw
    // makes a key's final degree smaller than `degree`, but never zero.
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    // The tombstone flag is drawn at random with a chance of one in five, so tombstones do not
    // fall at fixed positions.
    for (const NodeId& p : partners) edges.push_back({key, p, rng() % 1000000, rng() % 5 == 0});
  }
  // Keys were drawn in random order; after this sort all rows of a key are adjacent and edges[i]
  // is the edge with ordinal i, which the tests rely on.
  std::sort(edges.begin(), edges.end(), [](const TestEdge& a, const TestEdge& b) {
    return a.key != b.key ? a.key < b.key : a.partner < b.partner;
  });
  return edges;
}

// The plain road: the key's decoded rows in the whole-image reader.
std::optional<EdgePointHit> oracle_lookup(const EdgeSstReader& image, const NodeId& key,
                                          const NodeId& partner) {
  const auto rows = image.edge_rows_of_key(key);
  if (!rows) return std::nullopt;
  // A linear search is enough here and shares no search logic with the lookup under test.
  const auto at = std::find(rows->partners.begin(), rows->partners.end(), partner);
  if (at == rows->partners.end()) return std::nullopt;
  // The row arrays are parallel, so one index j serves the LSN, the tombstone and the ordinal. A
  // key whose first ordinal is 6 and whose partner is found at j = 3 gives ordinal 9.
  const size_t j = static_cast<size_t>(at - rows->partners.begin());
  return EdgePointHit{rows->lsns[j], rows->first_ordinal + j, rows->tombstones[j] != 0};
}

// A codec-2 stream of `rows` cut into pages of `per_page` rows.
std::string paged_stream(const std::vector<PropertyCell>& rows, size_t per_page) {
  // Pages are encoded before anything is written, because the header needs their number and each
  // directory entry needs its page's size and hash.
  std::vector<std::string> pages;
  for (size_t at = 0; at < rows.size(); at += per_page) {
    std::string page;
    // The last page may be short: 25 rows at 10 per page give pages of 10, 10 and 5.
    const size_t end = std::min(rows.size(), at + per_page);
    EdgePropertyPage::encode_rows(
        std::vector<PropertyCell>(rows.begin() + static_cast<ptrdiff_t>(at),
                                  rows.begin() + static_cast<ptrdiff_t>(end)),
        page);
    pages.push_back(std::move(page));
  }
  std::string out;
  encode_property_page_header(static_cast<uint32_t>(pages.size()), rows.size(), out);
  // Page offsets count from the start of the stream, so the first page lies right behind the
  // header and all directory entries.
  uint64_t payload = kPropertyPageHeaderSize + kPropertyPageEntrySize * pages.size();
  uint64_t first = 0;
  for (const std::string& page : pages) {
    // Recomputes the row count from how far `first` has come. With 25 rows at 10 per page, the
    // third entry has first = 20 and count = min(10, 5) = 5, matching the cut made above.
    const uint32_t count = static_cast<uint32_t>(std::min(per_page, rows.size() - first));
    PropertyPageEntry{first, count, payload, page.size(), page.size(), core::xxh3_64(page)}.encode(
        out);
    payload += page.size();
    first += count;
  }
  // The page bodies follow in directory order without padding; the offsets summed up in the loop
  // above hold only under that layout.
  for (const std::string& page : pages) out += page;
  return out;
}

// The name goes into SCOPED_TRACE, so a failure tells which layout it came from.
struct Layout {
  const char* name;
  TestImageOptions options;
};

// Every edge, every key, and absent keys and partners, through the paged reader and the
// whole-image reader, in each key lookup structure and block encoding.
TEST(PagedEdgeReader, LookupsEqualTheWholeImageReader) {
  const std::vector<TestEdge> edges = random_edges(7, 200, 600);
  Layout layouts[] = {{"unfenced keys, split blocks", {}},
                      {"fence of stride 16", {}},
                      {"dense blocks only, 32-bit offsets", {}}};
  layouts[1].options.fence_stride = 16;
  // A limit of 0 leaves no degree small enough for a split block, so every block is dense.
  layouts[2].options.split_degree_limit = 0;
  layouts[2].options.offsets_bits = 32;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string image = build_edge_sst(edges, layout.options).assemble();
    const auto reader = open_image(image);
    ASSERT_TRUE(reader->page_verified());
    const EdgeSstReader whole = EdgeSstReader::open(image);
    std::mt19937_64 rng(11);
    // A step of 7 samples the edges to keep the run short, while still landing on many different
    // positions within the partner blocks.
    for (size_t i = 0; i < edges.size(); i += 7) {
      const TestEdge& e = edges[i];
      const auto hit = reader->lookup_edge(e.key, e.partner);
      ASSERT_TRUE(hit.has_value()) << i;
      EXPECT_EQ(*hit, oracle_lookup(whole, e.key, e.partner)) << i;
      EXPECT_EQ(hit->lsn, e.lsn);
      EXPECT_EQ(hit->tombstone, e.tombstone);
      // Holds because random_edges returns the edges in table order.
      EXPECT_EQ(hit->edge_ordinal, i);
      const NodeId other = test_id(rng(), rng());
      // The random partner is almost surely absent, but the oracle decides, so the check would
      // stand even if it did occur under this key.
      EXPECT_EQ(reader->lookup_edge(e.key, other), oracle_lookup(whole, e.key, other));
      const NodeId stranger = test_id(rng(), rng());
      EXPECT_EQ(reader->lookup_edge(stranger, e.partner), std::nullopt);
    }
    for (size_t i = 0; i < edges.size(); ++i) {
      // True only at the first row of each key, so metadata is compared once per key instead of
      // once per edge.
      if (i == 0 || edges[i - 1].key != edges[i].key) {
        EXPECT_EQ(reader->edge_metadata(edges[i].key), whole.edge_rows_of_key(edges[i].key));
      }
    }
  }
}

TEST(PagedEdgeReader, ManyKeysAtOnceEqualOneKeyAtATime) {
  const std::vector<TestEdge> edges = random_edges(17, 400, 300);
  std::vector<NodeId> keys;
  for (const TestEdge& e : edges) {
    // Comparing with the last key kept is enough to remove repeats, since equal keys are adjacent
    // in the sorted edges.
    if (keys.empty() || keys.back() != e.key) keys.push_back(e.key);
  }
  Layout layouts[] = {{"unfenced keys, split blocks", {}},
                      {"fence of stride 16", {}},
                      {"fence of stride 4, dense blocks, 32-bit offsets", {}}};
  layouts[1].options.fence_stride = 16;
  layouts[2].options.fence_stride = 4;
  layouts[2].options.split_degree_limit = 0;
  layouts[2].options.offsets_bits = 32;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string image = build_edge_sst(edges, layout.options).assemble();
    const auto plain = open_image(image);
    // A page cache that holds three pages: the joined reads then miss and evict as they go.
    const auto cached = PagedEdgeReader::open(
        store_object(image).source,
        std::make_shared<DecodedPageCache>(3 * (4096 + DecodedPageCache::kEntryOverhead)));
    std::mt19937_64 rng(5);
    // Every key; every key with strangers between them (below, inside and above the range);
    // sparse picks, so that runs split on the gap; a single key.
    for (const uint64_t keep : {1, 2, 37}) {
      std::vector<NodeId> asked;
      for (size_t i = 0; i < keys.size(); ++i) {
        // With keep = 1 the remainder is always 0 and every key is taken. With 2 about half are
        // taken, and a random id is added per key. With 37 about 11 of the 400 remain.
        if (rng() % keep == 0) asked.push_back(keys[i]);
        if (keep == 2) asked.push_back(test_id(rng(), rng()));
      }
      // The lowest and highest ids make the request reach past both ends of the table, and they
      // keep the list from being empty when few keys are picked.
      asked.push_back(test_id(0, 0));
      asked.push_back(test_id(UINT64_MAX, UINT64_MAX));
      // The batch call is given ids in ascending order without repeats; sorting first is what lets
      // std::unique find all duplicates.
      std::sort(asked.begin(), asked.end());
      asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
      for (const auto& reader : {plain, cached}) {
        const auto many = reader->edge_metadata_many(asked);
        ASSERT_EQ(many.size(), asked.size());
        for (size_t i = 0; i < asked.size(); ++i) {
          // Answer i must belong to asked[i], with nullopt for an absent key. The uncached
          // single-key road is the reference for both readers, so this also compares cached with
          // uncached reads.
          ASSERT_EQ(many[i], plain->edge_metadata(asked[i])) << keep << " " << i;
        }
      }
    }
    const std::vector<NodeId> one{keys[keys.size() / 2]};
    EXPECT_EQ(plain->edge_metadata_many(one).front(), plain->edge_metadata(one.front()));
  }
}

TEST(PagedEdgeReader, RemoteKeyProbesWithoutFenceOrKeyArray) {
  // 65,537 keys: a key_ids section one key past the 1 MiB that open keeps in memory.
  std::vector<TestEdge> edges;
  // Keys use multiples of 3 so that k * 3 + 1 is never a key. Each key has a single edge, which
  // makes its ordinal equal to k.
  for (uint64_t k = 0; k < 65537; ++k)
    edges.push_back({test_id(k * 3, 1), test_id(5, k), k, false});
  const std::string image = build_edge_sst(edges).assemble();
  const auto reader = open_image(image);
  // Confirms the setup: with neither a fence nor a key array in memory, the lookups below have to
  // find the key by reading key_ids from the store.
  EXPECT_FALSE(reader->fence().has_value());
  EXPECT_EQ(reader->unfenced_keys(), nullptr);
  // Covers the first two keys, one inside and the last two. For k = 65536 the absent probe is
  // 196609, just above the last key 196608; for the others it falls between two neighbouring keys.
  for (const uint64_t k : {0ull, 1ull, 4096ull, 65535ull, 65536ull}) {
    const auto hit = reader->lookup_edge(test_id(k * 3, 1), test_id(5, k));
    ASSERT_TRUE(hit.has_value()) << k;
    EXPECT_EQ(hit->edge_ordinal, k);
    EXPECT_EQ(reader->lookup_edge(test_id(k * 3 + 1, 1), test_id(5, k)), std::nullopt);
  }

  // One key fewer fits the limit and is kept.
  edges.pop_back();
  const auto kept = open_image(build_edge_sst(edges).assemble());
  ASSERT_NE(kept->unfenced_keys(), nullptr);
  // 65,536 ids of 16 bytes are 1,048,576 bytes, exactly 1 MiB, so the limit is inclusive; the
  // table above had 16 bytes more.
  EXPECT_EQ(kept->unfenced_keys()->size(), 65536u * 16);
}

TEST(PagedEdgeReader, AbsentKeysReadNoPartnerPages) {
  const std::vector<TestEdge> edges = random_edges(3, 40, 20);
  const auto reader = open_image(build_edge_sst(edges).assemble());
  // Taken after open, so the reads that loaded the footer and the key array do not count against
  // the lookups.
  const uint64_t reads = reader->io_counters().range_reads;
  // Outside [min, max]: answered from the footer.
  EXPECT_EQ(reader->lookup_edge(test_id(0, 0), edges[0].partner), std::nullopt);
  EXPECT_EQ(reader->edge_metadata(test_id(UINT64_MAX, UINT64_MAX)), std::nullopt);
  // Between two keys: answered from the key array held since open.
  NodeId gap = edges[0].key;
  // Changes one bit of the last byte, giving an id that differs from the first key only there.
  gap.bytes[15] ^= 1;
  EXPECT_EQ(reader->lookup_edge(gap, edges[0].partner), std::nullopt);
  EXPECT_EQ(reader->io_counters().range_reads, reads);
}

TEST(PagedEdgeReader, TombstoneBitsAndTablesWithoutThem) {
  // Key 1 holds rows 0..5, key 2 rows 6..10; row 9 is the one tombstone.
  std::vector<TestEdge> edges;
  for (uint64_t j = 0; j < 6; ++j) edges.push_back({test_id(1, 0), test_id(9, j), 100 + j, false});
  for (uint64_t j = 0; j < 5; ++j) {
    edges.push_back({test_id(2, 0), test_id(9, j), 200 + j, j == 3});
  }
  const auto reader = open_image(build_edge_sst(edges).assemble());
  const auto hit = reader->lookup_edge(test_id(2, 0), test_id(9, 3));
  // Partner 3 of key 2 has LSN 200 + 3 and ordinal 6 + 3, since key 1 occupies the first six
  // ordinals.
  EXPECT_EQ(hit, (EdgePointHit{203, 9, true}));
  const auto rows = reader->edge_metadata(test_id(2, 0));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->first_ordinal, 6u);
  EXPECT_EQ(rows->tombstones, (std::vector<uint8_t>{0, 0, 0, 1, 0}));
  EXPECT_EQ(rows->lsns, (std::vector<uint64_t>{200, 201, 202, 203, 204}));

  // With no tombstone left the image carries no tombstones section at all, and the reader has to
  // report zeros itself, one for each of the key's five rows.
  for (TestEdge& e : edges) e.tombstone = false;
  const auto live = open_image(build_edge_sst(edges).assemble());
  EXPECT_EQ(live->optional_section(kind::kTombstones), nullptr);
  EXPECT_EQ(live->lookup_edge(test_id(2, 0), test_id(9, 3)), (EdgePointHit{203, 9, false}));
  // Read after the lookup above, so only the reads of edge_metadata are counted.
  const uint64_t reads = live->io_counters().range_reads;
  const auto live_rows = live->edge_metadata(test_id(2, 0));
  ASSERT_TRUE(live_rows.has_value());
  EXPECT_EQ(live_rows->tombstones, std::vector<uint8_t>(5, 0));
  // Key rows (offsets and ordinals, two ranges fetched together), the block, then the LSN
  // rows alone.
  EXPECT_EQ(live->io_counters().range_reads - reads, 4u);
}

TEST(PagedEdgeReader, DamagedPagesAreNamedWithTheObjectPath) {
  const std::vector<TestEdge> edges = random_edges(5, 200, 80);
  const std::string image = build_edge_sst(edges, {.split_degree_limit = 0}).assemble();
  const EdgeSstReader whole = EdgeSstReader::open(image);
  const EdgeSectionEntry& partners = whole.footer().required_section(kind::kPartners);
  // More than three pages guarantees that the byte changed below lies inside the section, in a
  // full page that is not the last.
  ASSERT_GT(partners.length, 3 * 4096u);
  // One byte of the partners section's second page.
  std::string damaged = image;
  // The damage is made after assembly, so the stored page hash still describes the sound bytes.
  // Section offset 4103 is byte 7 of page 1, counting from 0. Opening still succeeds, as the error
  // only appears when that page is read.
  damaged[partners.offset + 4096 + 7] ^= 0x40;
  const auto reader = open_image(damaged);
  bool failed = false;
  // Keys whose blocks lie in page 0 are answered normally; the first lookup that needs page 1
  // throws. The flag catches the case where no lookup throws, which would otherwise pass
  // unnoticed.
  for (const TestEdge& e : edges) {
    try {
      reader->lookup_edge(e.key, e.partner);
    } catch (const StorageError& error) {
      EXPECT_EQ(std::string(error.what()),
                corrupted_at("section '' kind 0x0003 page 1 xxhash mismatch"));
      failed = true;
      break;
    }
  }
  EXPECT_TRUE(failed);
  // A read of one byte of a damaged page fails although the byte itself is sound.
  EXPECT_THROW_MESSAGE(reader->read_section_pages(partners, 4096, 4097), StorageError,
                       corrupted_at("section '' kind 0x0003 page 1 xxhash mismatch"));
}

TEST(PagedEdgeReader, PageVerifiedReadsOfSectionRanges) {
  const std::vector<TestEdge> edges = random_edges(9, 100, 100);
  const std::string image = build_edge_sst(edges, {.split_degree_limit = 0}).assemble();
  const auto reader = open_image(image);
  const EdgeSectionEntry& partners = reader->required_section(kind::kPartners);
  const uint64_t reads = reader->io_counters().range_reads;
  // Ranges are half open, so [10, 10) is empty and must be answered without touching the store.
  EXPECT_EQ(reader->read_section_pages(partners, 10, 10)->size(), 0);
  EXPECT_EQ(reader->io_counters().range_reads, reads);
  // The last, shorter page; and a range across a page boundary.
  const uint64_t n = partners.length;
  const std::string_view body = std::string_view(image).substr(partners.offset, n);
  EXPECT_EQ(bytes_view(reader->read_section_pages(partners, n - 5, n)), body.substr(n - 5));
  // Takes six bytes from page 0 and four from page 1, so the reader must join two pages and trim
  // both ends.
  EXPECT_EQ(bytes_view(reader->read_section_pages(partners, 4090, 4100)), body.substr(4090, 10));
  EXPECT_THROW_MESSAGE(
      reader->read_section_pages(partners, 3, n + 1), StorageError,
      corrupted_at(fmt::format("relative section range [3, {}) outside '' length {}", n + 1, n)));
  // Object ranges have their own bound, the object size; one byte past it is refused rather than
  // shortened.
  EXPECT_THROW_MESSAGE(reader->read_object_range(5, image.size() + 1), StorageError,
                       corrupted_at(fmt::format("requested range [5, {}) outside object size {}",
                                                image.size() + 1, image.size())));
}

// Three keys of three partners each; offsets rows of 3 bytes.
std::vector<TestEdge> three_by_three() {
  std::vector<TestEdge> edges;
  for (uint64_t k = 1; k <= 3; ++k) {
    // The LSNs are 10 to 12, 20 to 22 and 30 to 32. The tombstone flag is left at its default.
    for (uint64_t j = 0; j < 3; ++j) edges.push_back({test_id(k, 0), test_id(50, j), 10 * k + j});
  }
  return edges;
}

// Puts a stray byte after key 0's partner block, moving the later offsets rows.
void stray_byte_after_first_block(EdgeSstTestImage& t) {
  std::string& offsets = t.find(kind::kOffsets)->body;
  // Row 1 of the offsets is where key 0's block ends and key 1's begins.
  const uint64_t end = load_le(offsets, 3, 3);
  t.find(kind::kPartners)->body.insert(end, 1, '\0');
  // Every later row moves by one, the closing sentinel included, so the sentinel still matches the
  // partners length and open succeeds. For dense blocks the rows 0, 50, 100, 150 become 0, 51,
  // 101, 151, and only decoding key 0's block reveals the extra byte.
  for (size_t row = 1; row < offsets.size() / 3; ++row) {
    store_le(offsets, row * 3, load_le(offsets, row * 3, 3) + 1, 3);
  }
}

TEST(PagedEdgeReader, LookupsRefuseDamagedTopology) {
  struct Case {
    const char* name;
    uint64_t split_limit;
    std::function<void(EdgeSstTestImage&)> damage;
    std::function<void(const PagedEdgeReader&)> read;
    std::string message;
  };
  // Reads key index 0, whose rows the cases damage. The result is dropped, since only the
  // exception matters.
  const auto lookup = [](const PagedEdgeReader& r) {
    r.lookup_edge(test_id(1, 0), test_id(50, 1));
  };
  const auto metadata = [](const PagedEdgeReader& r) { r.edge_metadata(test_id(1, 0)); };
  // A dense block here is a degree byte, a tag byte and three 16-byte partners, 50 bytes in all,
  // which explains the 50 against 51 below. Setting the degree byte to 2 clashes with the three
  // rows that the ordinals give this key.
  const Case cases[] = {
      {"degree against ordinals", 0,
       [](EdgeSstTestImage& t) { t.find(kind::kPartners)->body[0] = 2; }, lookup,
       corrupted_at("partner block degree 2 disagrees with ordinal delta 3")},
      {"dense payload end", 0, stray_byte_after_first_block, lookup,
       corrupted_at("dense partner payload ends at 50, expected 51")},
      {"split block length", 1024, stray_byte_after_first_block, metadata,
       corrupted_at("partner block consumed 37 bytes, expected 38")},
      {"unknown tag", 0, [](EdgeSstTestImage& t) { t.find(kind::kPartners)->body[1] = 0x07; },
       lookup, corrupted_at("unknown partner block tag 0x07")},
      {"empty partner block", 0,
       [](EdgeSstTestImage& t) {
         std::string& offsets = t.find(kind::kOffsets)->body;
         // Row 1 becomes 0, equal to row 0, which leaves key 0 an empty byte range. The sentinel
         // row is untouched, so open does not notice.
         store_le(offsets, 3, 0, 3);
       },
       lookup, corrupted_at("key index 0 has invalid partner range [0, 0)")},
      {"ordinal range", 0,
       [](EdgeSstTestImage& t) { store_le(t.find(kind::kEdgeOrdinal)->body, 8, 0, 8); }, lookup,
       corrupted_at("key index 0 has invalid edge ordinal range [0, 0)")},
  };
  for (const Case& c : cases) {
    EdgeSstTestImage built =
        build_edge_sst(three_by_three(), {.split_degree_limit = c.split_limit});
    // Damage goes in before assemble(), so the page hashes are made over the damaged bytes and
    // agree with them. The error must then come from the structural checks and not from a hash
    // mismatch.
    c.damage(built);
    const auto reader = open_image(built.assemble());
    EXPECT_THROW_MESSAGE(c.read(*reader), StorageError, c.message) << c.name;
  }
}

TEST(PagedEdgeReader, OpenRefusesDamagedTables) {
  const std::vector<TestEdge> edges = random_edges(2, 20, 6);
  struct Case {
    const char* name;
    std::function<void(EdgeSstTestImage&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"no page directory in v1.2", [](EdgeSstTestImage& t) { t.with_page_directory = false; },
       corrupted_at("edge SST v1.2 is missing its page checksum directory")},
      {"no ordinals in v1.2",
       [](EdgeSstTestImage& t) {
         // Both the ordinals and the page directory are gone, yet the message names the ordinals:
         // that check comes before the one for the directory.
         t.remove(kind::kEdgeOrdinal);
         t.with_page_directory = false;
       },
       corrupted_at("edge SST v1.2 is missing its edge ordinal section")},
      {"compressed topology",
       [](EdgeSstTestImage& t) {
         // Edits only the section table and leaves the bodies alone. Entry 2 of the table is the
         // partners section, as the kind in the message shows.
         t.edit_table = [](std::vector<EdgeSectionEntry>& table) { table[2].codec = 1; };
       },
       corrupted_at("topology section kind 0x0003 uses unsupported codec 1")},
      {"two bindings",
       [](EdgeSstTestImage& t) {
         t.sections.push_back({kind::kIdentityBinding, std::string(kBindingSize, '\0')});
       },
       corrupted_at("edge SST contains duplicate identity bindings")},
      {"named binding",
       [](EdgeSstTestImage& t) {
         t.edit_table = [](std::vector<EdgeSectionEntry>& table) {
           for (EdgeSectionEntry& e : table) {
             if (e.kind == kind::kIdentityBinding) e.name = "b";
           }
         };
       },
       corrupted_at("edge SST identity binding must be unnamed and uncompressed")},
      {"offsets sentinel",
       [](EdgeSstTestImage& t) {
         std::string& offsets = t.find(kind::kOffsets)->body;
         // Offsets rows are 3 bytes and little-endian, so this is the low byte of the last row;
         // flipping its lowest bit moves the sentinel by one.
         offsets[offsets.size() - 3] ^= 1;
       },
       corrupted_at("offset sentinels do not span the complete partners section")},
      {"ordinal sentinel",
       [](EdgeSstTestImage& t) {
         std::string& ordinals = t.find(kind::kEdgeOrdinal)->body;
         // The low byte of the last 8-byte ordinal, which must equal the footer's edge count.
         ordinals[ordinals.size() - 8] ^= 1;
       },
       corrupted_at("edge ordinal sentinels do not span footer.edge_count")},
      {"unordered key array",
       [](EdgeSstTestImage& t) {
         std::string& keys = t.find(kind::kKeyIds)->body;
         // Swaps the second and third 16-byte ids. The first and last keys stay in place, so the
         // order check, and not the key range, has to catch it.
         std::swap_ranges(keys.begin() + 16, keys.begin() + 32, keys.begin() + 32);
       },
       corrupted_at("key_ids are not strictly increasing")},
  };
  for (const Case& c : cases) {
    EdgeSstTestImage built = build_edge_sst(edges);
    c.damage(built);
    EXPECT_THROW_MESSAGE(open_image(built.assemble()), StorageError, c.message) << c.name;
  }
}

TEST(PagedEdgeReader, OpenChecksTheFenceAgainstTheFooter) {
  const std::vector<TestEdge> edges = random_edges(4, 40, 3);
  struct Case {
    const char* name;
    std::function<void(FenceIndex&)> damage;
    std::string message;
  };
  // 40 keys at stride 8 need 5 entries. Entry 2 stands for key 16, at byte 16 * 16 = 256 of
  // key_ids; raising its ordinal to 17 gives 272. The order case swaps only the keys and leaves
  // the ordinals right, so that only the ordering check can fail.
  const Case cases[] = {
      {"entry count", [](FenceIndex& f) { f.entries.pop_back(); },
       corrupted_at("fence entry count 4 != ceil(key_count/stride) (5)")},
      {"offset", [](FenceIndex& f) { f.entries[2].ordinal += 1; },
       corrupted_at("fence entry 2 offset 272 != expected 256")},
      {"order", [](FenceIndex& f) { std::swap(f.entries[1].key, f.entries[2].key); },
       corrupted_at("fence keys are not strictly increasing")},
      {"zero stride", [](FenceIndex& f) { f.stride = 0; },
       corrupted_at("non-empty fence index has zero stride or no entries")},
  };
  for (const Case& c : cases) {
    EdgeSstTestImage built = build_edge_sst(edges, {.fence_stride = 8});
    FenceIndex fence = FenceIndex::parse(built.find(kind::kFenceIndex)->body);
    c.damage(fence);
    // The old bytes have to go before encoding into the same string, so that the section holds
    // just the changed fence.
    built.find(kind::kFenceIndex)->body.clear();
    fence.encode(built.find(kind::kFenceIndex)->body);
    EXPECT_THROW_MESSAGE(open_image(built.assemble()), StorageError, c.message) << c.name;
  }
}

TEST(PagedEdgeReader, OpenReadsHeaderAndTailOnly) {
  const std::string image = build_edge_sst(random_edges(1, 3, 2)).assemble();
  ASSERT_LT(image.size(), 4096u);
  Stored tiny = store_object(image.substr(0, 83));
  EXPECT_THROW_MESSAGE(PagedEdgeReader::open(tiny.source), StorageError,
                       corrupted_at("edge SST too small: 83 bytes"));
  // The counter is read from the source, because open threw and there is no reader to ask. 83
  // bytes are refused on size alone, without any read.
  EXPECT_EQ(tiny.source->counters().read_calls, 0u);
  Stored small = store_object(image.substr(0, 84));
  // 84 bytes pass the size check, so open starts reading and then fails on the cut-off content. No
  // message is compared, only that a read took place.
  EXPECT_THROW(PagedEdgeReader::open(small.source), StorageError);
  EXPECT_GT(small.source->counters().read_calls, 0u);
}

TEST(PagedEdgeReader, OlderFormatsAreServedByTheWholeImage) {
  const std::vector<TestEdge> edges = random_edges(6, 50, 30);
  std::vector<PropertyCell> cells;
  for (size_t i = 0; i < edges.size(); ++i) cells.push_back(std::to_string(i * 3));
  TestImageOptions options;
  options.property_streams = {{"w", paged_stream(cells, 16)}};
  EdgeSstTestImage built = build_edge_sst(edges, options);
  // The builder is handed ready-made stream bytes; the section must also be marked with the paged
  // codec for readers to decode them as pages.
  built.find(kind::kPropertyStream)->codec = kPropertyCodecPages;
  // Turns the image into the older format: the lower minor version goes together with the absence
  // of the ordinals and of the page directory, which v1.2 would refuse.
  built.header.format_minor = 1;
  built.remove(kind::kEdgeOrdinal);
  built.with_page_directory = false;
  const std::string image = built.assemble();
  const auto reader = open_image(image);
  EXPECT_FALSE(reader->page_verified());
  EXPECT_EQ(reader->page_checks(), nullptr);
  EXPECT_FALSE(reader->fence().has_value());
  EXPECT_EQ(reader->unfenced_keys(), nullptr);
  EXPECT_EQ(reader->io_counters().range_reads, 3u);  // header, tail and identity binding
  const EdgeSectionEntry& partners = reader->required_section(kind::kPartners);
  EXPECT_THROW_MESSAGE(
      reader->read_section_pages(partners, 0, 1), StorageError,
      corrupted_at("partial edge section read refused because this wire version has no page "
                   "checksums"));
  // An empty range succeeds even here, because it needs no bytes that would have to be verified.
  EXPECT_EQ(reader->read_section_pages(partners, 1, 1)->size(), 0);

  const EdgeSstReader whole = EdgeSstReader::open(image);
  for (size_t i = 0; i < edges.size(); ++i) {
    EXPECT_EQ(reader->lookup_edge(edges[i].key, edges[i].partner),
              (EdgePointHit{edges[i].lsn, i, edges[i].tombstone}));
    EXPECT_EQ(reader->edge_metadata(edges[i].key), whole.edge_rows_of_key(edges[i].key));
  }
  // One whole-object read served every lookup.
  EXPECT_EQ(reader->io_counters().range_reads, 4u);
  // The header is 64 bytes and the tail read at most 4096, less when the object is smaller. The
  // binding and then one read of the entire object complete the sum.
  EXPECT_EQ(reader->io_counters().bytes_read,
            64 + std::min<uint64_t>(image.size(), 4096) + kBindingSize + image.size());
  // Property pages without page checksums come from the whole image too.
  EXPECT_EQ(reader->edge_properties("w", 5, 9),
            std::vector<PropertyCell>(cells.begin() + 5, cells.begin() + 9));
  EXPECT_EQ(reader->io_counters().range_reads, 4u);
}

TEST(PagedEdgeReader, ConcurrentWholeImageLoadsShareOneRead) {
  const std::string image = build_edge_sst(random_edges(8, 30, 10)).assemble();
  const auto reader = open_image(image);
  const uint64_t reads = reader->io_counters().range_reads;
  std::vector<std::shared_ptr<const EdgeSstReader>> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed; the
    // slots are read only after all joins.
    threads.emplace_back([&, i] { got[i] = reader->load_full(); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(reader->io_counters().range_reads - reads, 1u);
  // Compares pointers, not contents: all callers must receive the same decoded reader.
  for (const auto& r : got) EXPECT_EQ(r, got[0]);
}

TEST(PagedEdgeReader, PropertyRowsEqualTheWholeStream) {
  std::vector<TestEdge> edges = random_edges(12, 60, 12);
  std::vector<PropertyCell> cells;
  for (size_t i = 0; i < edges.size(); ++i) {
    // Mixes missing cells with strings of varying length, so page sizes differ. Row 3 is missing,
    // row 50 is "#50" and row 51 is "a#51".
    cells.push_back(i % 7 == 3 ? PropertyCell{}
                               : PropertyCell{std::string(i % 50, 'a') + "#" + std::to_string(i)});
  }
  TestImageOptions options;
  options.property_streams = {{"w", paged_stream(cells, 10)}};
  EdgeSstTestImage built = build_edge_sst(edges, options);
  built.find(kind::kPropertyStream)->codec = kPropertyCodecPages;
  const std::string image = built.assemble();
  const EdgeSstReader whole = EdgeSstReader::open(image);
  const auto reader = open_image(image);
  const uint64_t n = edges.size();
  // The ranges cover the entire stream, its first and last row, a run over pages 1 to 3, and rows
  // 19 and 20, which lie on either side of a page boundary at 10 rows per page.
  for (const auto& [start, end] :
       std::vector<std::pair<uint64_t, uint64_t>>{{0, n}, {0, 1}, {15, 35}, {n - 1, n}, {19, 21}}) {
    const auto got = reader->edge_properties("w", start, end);
    ASSERT_TRUE(got.has_value());
    const auto column = whole.property_column("w");
    EXPECT_EQ(*got, std::vector<PropertyCell>(column->begin() + static_cast<ptrdiff_t>(start),
                                              column->begin() + static_cast<ptrdiff_t>(end)));
  }
  // Rows 15..34 span three pages: header, directory, then those three pages; the reader keeps
  // the directory it read, so a later read fetches the pages alone.
  const auto fresh = open_image(image);
  const uint64_t reads = fresh->io_counters().range_reads;
  fresh->edge_properties("w", 15, 35);
  EXPECT_EQ(fresh->io_counters().range_reads - reads, 5u);
  const uint64_t again = fresh->io_counters().range_reads;
  fresh->edge_properties("w", 15, 35);
  EXPECT_EQ(fresh->io_counters().range_reads - again, 3u);

  const uint64_t before = reader->io_counters().range_reads;
  EXPECT_EQ(reader->edge_properties("w", 4, 4), std::vector<PropertyCell>{});
  EXPECT_EQ(reader->io_counters().range_reads, before);
  // An unknown stream name gives nullopt, while a row range past the end is an error.
  EXPECT_EQ(reader->edge_properties("missing", 0, 1), std::nullopt);
  EXPECT_THROW_MESSAGE(
      reader->edge_properties("w", 2, n + 1), StorageError,
      corrupted_at(fmt::format("property row range [2, {}) exceeds edge_count {}", n + 1, n)));
}

// A reader with a page cache gives every answer and every error of one without, whether the
// cache holds the whole table or evicts all the time; once the table's pages are in a cache
// large enough, reads fetch nothing more.
TEST(PagedEdgeReader, CachedPagesChangeNoAnswer) {
  const std::vector<TestEdge> edges = random_edges(21, 300, 90);
  std::vector<PropertyCell> cells;
  for (size_t i = 0; i < edges.size(); ++i) {
    cells.push_back(i % 5 == 1 ? PropertyCell{} : PropertyCell{std::to_string(i * 7919)});
  }
  TestImageOptions options;
  options.fence_stride = 16;
  options.split_degree_limit = 0;
  options.property_streams = {{"w", paged_stream(cells, 64)}};
  EdgeSstTestImage built = build_edge_sst(edges, options);
  built.find(kind::kPropertyStream)->codec = kPropertyCodecPages;
  const std::string image = built.assemble();
  const auto plain = open_image(image);
  struct Case {
    const char* name;
    uint64_t budget;
  };
  // 3 pages of 4 KiB: most reads miss; 64 MiB: the whole table stays.
  for (const Case c : {Case{"evicting", 3 * (4096 + DecodedPageCache::kEntryOverhead)},
                       Case{"holding", 64ull << 20}}) {
    SCOPED_TRACE(c.name);
    auto pages = std::make_shared<DecodedPageCache>(c.budget);
    const auto cached = PagedEdgeReader::open(store_object(image).source, pages);
    std::mt19937_64 rng(4);
    for (int pass = 0; pass < 2; ++pass) {
      const uint64_t reads = cached->io_counters().range_reads;
      for (size_t i = 0; i < edges.size(); ++i) {
        // Skips all but the first row of each key, so the body runs once per key.
        if (i > 0 && edges[i - 1].key == edges[i].key) continue;
        const auto rows = cached->edge_metadata(edges[i].key);
        ASSERT_EQ(rows, plain->edge_metadata(edges[i].key)) << i;
        const uint64_t end = rows->first_ordinal + rows->partners.size();
        EXPECT_EQ(cached->edge_properties("w", rows->first_ordinal, end),
                  plain->edge_properties("w", rows->first_ordinal, end))
            << i;
        EXPECT_EQ(cached->lookup_edge(edges[i].key, edges[i].partner),
                  plain->lookup_edge(edges[i].key, edges[i].partner));
      }
      const EdgeSectionEntry& partners = plain->required_section(kind::kPartners);
      for (int r = 0; r < 50; ++r) {
        const uint64_t a = rng() % partners.length;
        // Keeps b between a and the section length and at most 12,287 bytes past a, so a range can
        // touch up to four pages and may be empty. For a at the last byte the modulus is 2, giving
        // b = a or a + 1.
        const uint64_t b = a + rng() % std::min<uint64_t>(3 * 4096, partners.length - a + 1);
        EXPECT_EQ(bytes_view(cached->read_section_pages(partners, a, b)),
                  bytes_view(plain->read_section_pages(partners, a, b)))
            << a << " " << b;
      }
      EXPECT_LE(pages->usage(), pages->capacity());
      // Only the holding budget is meant to qualify. The generator is not reset, so the second
      // pass asks for other ranges, but the first pass has already gone through every key's
      // partner block.
      if (pass == 1 && c.budget > image.size() * 4) {
        EXPECT_EQ(cached->io_counters().range_reads, reads);
      }
    }
  }

  // A damaged page is refused through the cache as without it, on every read, and never kept.
  std::string damaged = image;
  const EdgeSectionEntry& partners = plain->required_section(kind::kPartners);
  ASSERT_GT(partners.length, 2 * 4096u);
  damaged[partners.offset + 4096 + 3] ^= 0x10;
  auto pages = std::make_shared<DecodedPageCache>(64ull << 20);
  const auto reader = PagedEdgeReader::open(store_object(damaged).source, pages);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The range starts in page 0 and ends in page 1, so one bad page fails the whole read. The
    // second attempt shows that the refused page was not kept and served from the cache.
    EXPECT_THROW_MESSAGE(reader->read_section_pages(partners, 4000, 4100), StorageError,
                         corrupted_at("section '' kind 0x0003 page 1 xxhash mismatch"));
  }
  // Page 0 stays readable after the failures, so damage in one page does not spoil its neighbour.
  EXPECT_EQ(bytes_view(reader->read_section_pages(partners, 10, 20)),
            std::string_view(image).substr(partners.offset + 10, 10));
}

TEST(PagedEdgeReader, UuidOfTheObjectPath) {
  struct Case {
    std::string path;
    bool named;
  };
  const std::string uuid = "018f000000007000800000000000002a";
  // Exactly 32 hex digits must begin the last path component. A directory and a suffix are
  // optional, while 31 digits, the dashed form and non-hex letters give no UUID.
  const Case cases[] = {{"", false},
                        {"sst/" + uuid + "-fwd.edges", true},
                        {uuid, true},
                        {"sst/" + uuid.substr(1) + "-x", false},
                        {"sst/018f0000-0000-7000-8000-00000000002a-x", false},
                        {"sst/" + std::string(32, 'g') + "-x", false}};
  for (const Case& c : cases) {
    const auto got = uuid_from_path(c.path);
    EXPECT_EQ(got.has_value(), c.named) << c.path;
    if (got) {
      EXPECT_EQ((*got)[0], 0x01);
      EXPECT_EQ((*got)[15], 0x2a);
    }
  }
  // The binding's UUID is checked against a path that names one.
  const std::string image = build_edge_sst(random_edges(1, 4, 2)).assemble();
  // The two paths differ only in the UUID's last digit. The first agrees with the UUID in the test
  // image's binding and opens; the second names another and is refused.
  EXPECT_NO_THROW(open_image(image, "ns/sst/" + uuid + "-fwd.edges"));
  EXPECT_THROW(open_image(image, "ns/sst/018f000000007000800000000000002b-fwd.edges"),
               StorageError);
}

TEST(PagedEdgeReader, RowDecoders) {
  // Twelve bytes hold one whole u64 and half of the next, while seven do not hold even one; the
  // two cases have different messages.
  EXPECT_THROW_MESSAGE(read_u64_pair(std::string(12, '\0')), StorageError,
                       "invariant violation: u64 row truncated");
  EXPECT_THROW_MESSAGE(read_u64_pair(std::string(7, '\0')), StorageError,
                       "invariant violation: u64 pair truncated");
  // The length is given because the literal contains zero bytes; without it the string would end
  // after its first byte.
  EXPECT_EQ(read_u64_pair(std::string("\1\0\0\0\0\0\0\0\2\0\0\0\0\0\0\0", 16)), 2u);
  // Starting at byte 1, the three bytes 5, 6, 7 are read little-endian as 0x070605. In the next
  // check the row needs 4 bytes, but only 3 of the 5 remain after position 2.
  EXPECT_EQ(read_offset_row(std::string("\0\5\6\7", 4), 1, 0), 0x070605u);
  EXPECT_THROW_MESSAGE(read_offset_row(std::string(5, '\0'), 2, 1), StorageError,
                       "invariant violation: offset read out of bounds: cursor=2 need=4 len=5");
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
