/*
 * Checks the reader against tables whose rows are known in advance. A test turns TestEdge rows
 * into an editable image with build_edge_sst, may change its header or sections, then assembles
 * and opens it. An edit before assemble gets matching checksums and so reaches the decoding
 * checks, while one made to the assembled bytes shows up as a checksum mismatch. Expected values
 * are derived from the written rows, and the whole-table partner lists are also compared with the
 * key-by-key walk. The random tests use fixed seeds, so a failing round comes back when the same
 * build is run again.
 */
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/edges/edge_sst_test_image.h"

namespace zelkra::storage::sst::edges {
namespace {

using testing::build_edge_sst;
using testing::EdgeSstTestImage;
using testing::test_id;
using testing::TestEdge;
using testing::TestImageOptions;
namespace kind = section_kind;

// Prefers the error's detail and falls back to its message when the detail is empty. Only
// StorageError is caught; another exception passes through to the test. A run without a throw
// gives "no error", so comparing two results for equality proves a failure only if one of them is
// also checked against that text.
std::string detail_or_message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const core::StorageError& e) {
    return e.detail().empty() ? e.message() : e.detail();
  }
  return "no error";
}

// Rows come out sorted by key, then partner, without repeats, as build_edge_sst requires. Both
// counts are upper limits, since repeated draws are erased: 5 drawn partners with one repeat leave
// degree 4. Every key keeps at least one row, and max_degree must be at least 1 because it is a
// divisor.
std::vector<TestEdge> random_edges(std::mt19937_64& rng, uint64_t keys, uint64_t max_degree) {
  std::vector<TestEdge> edges;
  std::vector<NodeId> key_ids;
  for (uint64_t i = 0; i < keys; ++i) key_ids.push_back(test_id(rng() % (4 * keys + 1), rng() % 3));
  std::sort(key_ids.begin(), key_ids.end());
  key_ids.erase(std::unique(key_ids.begin(), key_ids.end()), key_ids.end());
  for (const NodeId& key : key_ids) {
    std::vector<NodeId> partners;
    const uint64_t degree = 1 + rng() % max_degree;
    for (uint64_t j = 0; j < degree; ++j) {
      // About half of the partners share the high part 9 and differ by less than 500, the rest
      // spread over the full 128 bits, so one block can mix tiny and huge steps between
      // neighbours.
      partners.push_back(rng() % 2 == 0 ? test_id(9, rng() % 500) : test_id(rng(), rng()));
    }
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    for (const NodeId& partner : partners) {
      edges.push_back({key, partner, rng() % 100000, rng() % 7 == 0});
    }
  }
  return edges;
}

// Needs `edges` in table order and a table without bare keys, because the expected key ordinals
// are counted from the rows alone. A failed ASSERT here leaves only this helper; the calling test
// goes on with its next statement.
void expect_reads_back(const std::vector<TestEdge>& edges, const EdgeSstTestImage& table,
                       std::mt19937_64& rng) {
  const EdgeSstReader reader = EdgeSstReader::open(table.assemble());
  const std::vector<EdgeSstEdge> decoded = reader.decode_edges();
  ASSERT_EQ(decoded.size(), edges.size());
  std::map<NodeId, std::vector<size_t>> rows_of_key;
  for (size_t r = 0; r < edges.size(); ++r) {
    ASSERT_EQ(decoded[r],
              (EdgeSstEdge{edges[r].key, edges[r].partner, edges[r].lsn, edges[r].tombstone}))
        << r;
    rows_of_key[edges[r].key].push_back(r);
  }
  uint64_t ordinal = 0;
  // The map walks keys in NodeId order, which is the table's key order, so a plain counter gives
  // each expected ordinal. The row indexes stored per key are edge ordinals, which makes
  // rows.front() the key's first_ordinal.
  for (const auto& [key, rows] : rows_of_key) {
    ASSERT_EQ(reader.key_ordinal(key), ordinal);
    const std::optional<KeyEdgeRows> key_rows = reader.edge_rows_of_key(key);
    ASSERT_TRUE(key_rows.has_value());
    ASSERT_EQ(key_rows->first_ordinal, rows.front());
    ASSERT_EQ(key_rows->partners.size(), rows.size());
    for (size_t j = 0; j < rows.size(); ++j) {
      ASSERT_EQ(key_rows->partners[j], edges[rows[j]].partner);
      ASSERT_EQ(key_rows->lsns[j], edges[rows[j]].lsn);
      ASSERT_EQ(key_rows->tombstones[j], edges[rows[j]].tombstone ? 1 : 0);
    }
    ++ordinal;
  }
  for (int probe = 0; probe < 50; ++probe) {
    const NodeId key = test_id(rng() % 200, rng() % 4);
    // A probe may hit a stored key by chance and is then skipped. Keys from random_edges have a
    // low part of 0 to 2, so probes with low part 3 are absent from those tables.
    if (rows_of_key.contains(key)) continue;
    ASSERT_EQ(reader.key_ordinal(key), std::nullopt);
    ASSERT_EQ(reader.edge_rows_of_key(key), std::nullopt);
  }
}

// Hand-built tables of every shape read back exactly: all edges, each key's rows, key ordinals
// (with and without a fence index) and absent keys.
TEST(EdgeSstReader, RandomTablesReadBack) {
  std::mt19937_64 rng(25);
  for (int round = 0; round < 60; ++round) {
    const std::vector<TestEdge> edges = random_edges(rng, 1 + rng() % 50, round % 5 == 0 ? 80 : 6);
    TestImageOptions options;
    // The options follow different remainders of `round`, so their combinations vary. Offset
    // widths cycle through 24, 32, 40 and 48 bits; round 6, for example, has 24 + 8 * 2 = 40 bits,
    // no fence index and property streams.
    options.split_degree_limit = round % 4 == 0 ? 1 : kDefaultSplitDegreeLimit;
    options.fence_stride = round % 3 == 0 ? 0 : static_cast<uint32_t>(1 + rng() % 7);
    options.offsets_bits = static_cast<uint8_t>(24 + 8 * (round % 4));
    if (round % 2 == 0) options.property_streams = {{"weight", "w"}, {"__overflow_json", "{}"}};
    EdgeSstTestImage table = build_edge_sst(edges, options);
    // Gap and fence index both follow round % 3: tables without a fence index have adjacent
    // bodies, the others 1 or 2 bytes between them.
    table.gap = round % 3;
    table.with_binding = round % 5 != 1;
    expect_reads_back(edges, table, rng);
  }
}

// Keys are the even high parts 2 to 1200, one edge each. Stride 256 puts fences at ordinals 0, 256
// and 512, hence 3 entries and a shorter last window of 88 keys. The odd probes fall between
// neighbouring keys, including across window borders, and the last one, 1201, lies above max_key.
TEST(EdgeSstReader, FenceWindowsOfALargeTable) {
  std::vector<TestEdge> edges;
  for (uint64_t k = 0; k < 600; ++k)
    edges.push_back({test_id(2 * k + 2, 0), test_id(1, k), k, false});
  std::mt19937_64 rng(3);
  TestImageOptions options;
  options.fence_stride = 256;
  const EdgeSstTestImage table = build_edge_sst(edges, options);
  const EdgeSstReader reader = EdgeSstReader::open(table.assemble());
  ASSERT_TRUE(reader.fence_index().has_value());
  EXPECT_EQ(reader.fence_index()->entries.size(), 3u);
  for (uint64_t k = 0; k < 600; ++k) {
    ASSERT_EQ(reader.key_ordinal(test_id(2 * k + 2, 0)), k);
    ASSERT_EQ(reader.key_ordinal(test_id(2 * k + 3, 0)), std::nullopt);
  }
  EXPECT_EQ(reader.key_ordinal(test_id(1, 0)), std::nullopt);  // below min_key
  expect_reads_back(edges, table, rng);
}

// The cumulative degrees hold key_count + 1 values, so a table without keys still has the single
// 0. build_edge_sst sets min_key and max_key only when there are keys, so the lookup must give
// none without a meaningful key range.
TEST(EdgeSstReader, EmptyTable) {
  const EdgeSstReader reader = EdgeSstReader::open(build_edge_sst({}).assemble());
  EXPECT_TRUE(reader.decode_edges().empty());
  EXPECT_EQ(reader.cumulative_degrees(), std::vector<uint64_t>{0});
  EXPECT_EQ(reader.key_ordinal(test_id(0, 0)), std::nullopt);
}

// Two keys of degrees 2 and 1, where only the middle row can be a tombstone. With false,
// build_edge_sst writes no tombstone section and leaves its flag unset.
std::vector<TestEdge> three_edges(bool tombstone) {
  return {{test_id(1, 0), test_id(5, 1), 10, false},
          {test_id(1, 0), test_id(5, 2), 11, tombstone},
          {test_id(2, 0), test_id(6, 1), 12, false}};
}

TEST(EdgeSstReader, OlderMinorsMayLackOrdinalAndDirectory) {
  EdgeSstTestImage table = build_edge_sst(three_edges(false));
  table.header.format_minor = 1;
  table.with_page_directory = false;
  // Without the ordinal section the degrees have to come from the rest of the table: 2 and 1 give
  // the starts 0, 2 and 3. The edits come before assemble because the binding is computed over the
  // header bytes and the section table.
  table.remove(kind::kEdgeOrdinal);
  const EdgeSstReader reader = EdgeSstReader::open(table.assemble());
  const std::vector<EdgeSstEdge> edges = reader.decode_edges();
  ASSERT_EQ(edges.size(), 3u);
  for (const EdgeSstEdge& edge : edges) EXPECT_FALSE(edge.tombstone);
  EXPECT_EQ(reader.cumulative_degrees(), (std::vector<uint64_t>{0, 2, 3}));
}

TEST(EdgeSstReader, PropertyStreamsAreVerifiedWhenRead) {
  TestImageOptions options;
  options.property_streams = {{"weight", "0123456789"}};
  std::string image = build_edge_sst(three_edges(true), options).assemble();
  const EdgeSstReader good = EdgeSstReader::open(image);
  EXPECT_EQ(good.section_bytes(kind::kPropertyStream, "weight"), "0123456789");
  // Flips one bit of the stream after its checksum was stored, turning the first '0' into '1'.
  // `good` was opened from its own copy of the string and is not affected.
  image[image.find("0123456789")] ^= 1;
  const EdgeSstReader damaged = EdgeSstReader::open(image);  // open does not read streams
  EXPECT_EQ(detail_or_message_of([&] { damaged.section_bytes(kind::kPropertyStream, "weight"); }),
            "section 'weight' (kind 0x0100) xxhash mismatch");
  EXPECT_EQ(damaged.decode_edges().size(), 3u);
}

TEST(EdgeSstReader, ACeilingRefusalIsNotDamage) {
  const EdgeSstReader reader = EdgeSstReader::open(build_edge_sst(three_edges(false)).assemble());
  // The reader is already open, so the refusal shows that the ceiling applies at decode time.
  // Partners take 16 bytes each: key 1 needs 2 * 16 = 32 and is refused, while key 2 needs exactly
  // 16 and passes, so the limit is inclusive. The variable belongs to the whole process and is
  // unset before the assertions, so a failing one cannot leave it set for later tests.
  setenv(kEdgeDecodeMaxBytesEnv, "16", 1);
  const std::string refused = detail_or_message_of([&] { reader.decode_edges(); });
  const std::optional<KeyEdgeRows> narrow = reader.edge_rows_of_key(test_id(2, 0));
  unsetenv(kEdgeDecodeMaxBytesEnv);
  EXPECT_EQ(refused,
            "decoded partner block requires 32 bytes, above ZELKRA_EDGE_DECODE_MAX_BYTES=16; use "
            "paged expansion");
  ASSERT_TRUE(narrow.has_value());  // a key within the ceiling still reads
  EXPECT_EQ(narrow->partners, std::vector<NodeId>{test_id(6, 1)});
  EXPECT_EQ(reader.decode_edges().size(), 3u);
}

// The live rows of `edges` as key_partner_lists gives them, built from the rows written.
KeyPartnerLists written_live_lists(const std::vector<TestEdge>& edges) {
  // Rows of one key must be adjacent, since a key ends where the next row's key differs. For
  // three_edges(true) the middle row is dropped, giving two keys, offsets 0, 1, 2 and two
  // partners.
  KeyPartnerLists lists;
  lists.offsets.push_back(0);
  for (size_t r = 0; r < edges.size(); ++r) {
    if (!edges[r].tombstone) lists.partners.push_back(edges[r].partner);
    const bool last_of_key = r + 1 == edges.size() || edges[r + 1].key != edges[r].key;
    // A key that added no partner since the last stored offset had only tombstones and gets
    // neither a key nor an offset, which keeps offsets one longer than keys.
    if (last_of_key && lists.partners.size() != lists.offsets.back()) {
      lists.keys.push_back(edges[r].key);
      lists.offsets.push_back(lists.partners.size());
    }
  }
  return lists;
}

// The same lists through the key-by-key walk.
KeyPartnerLists walked_live_lists(const EdgeSstReader& reader) {
  KeyPartnerLists lists;
  lists.offsets.push_back(0);
  reader.for_each_key_partners([&](uint64_t, const NodeId& key, std::span<const NodeId> partners,
                                   std::span<const uint8_t> tombstones) {
    for (size_t j = 0; j < partners.size(); ++j) {
      // The flags are an empty span when the table holds no tombstones, so indexing them without
      // this test would read out of bounds.
      if (tombstones.empty() || tombstones[j] == 0) lists.partners.push_back(partners[j]);
    }
    // Skips keys of only tombstones as well as bare keys, which the walk visits with no partners
    // at all.
    if (lists.partners.size() == lists.offsets.back()) return;
    lists.keys.push_back(key);
    lists.offsets.push_back(lists.partners.size());
  });
  return lists;
}

// Random tables decode whole to the live rows written, as the key-by-key walk gives them, in
// lists of exactly their size: keys of no partners or only tombstones left out, split and dense
// blocks (wide keys are dense), ids whose split deltas take every varint length.
TEST(EdgeSstReader, KeyPartnerListsHoldTheWrittenLiveRows) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 80; ++round) {
    const uint64_t max_degree = round % 10 == 0 ? 1500 : (round % 3 == 0 ? 60 : 5);
    std::vector<TestEdge> edges = random_edges(rng, 1 + rng() % 40, max_degree);
    // One round in four has no tombstones, so the table carries no tombstone section; another has
    // its first key wholly deleted, so the lists must begin at a later key or be empty.
    if (round % 4 == 1) {
      for (TestEdge& e : edges) e.tombstone = false;
    } else if (round % 4 == 2 && !edges.empty()) {
      for (TestEdge& e : edges) e.tombstone = e.tombstone || e.key == edges.front().key;
    }
    TestImageOptions options;
    options.split_degree_limit = round % 5 == 0 ? 1 : kDefaultSplitDegreeLimit;
    options.fence_stride = round % 2 == 0 ? 0 : 3;
    // Keys of degree 0 cannot be expressed as edge rows, so they are passed separately.
    // build_edge_sst inserts them without looking for an equal key, so they must differ from the
    // edges' keys and from each other; the low parts 3, 4 and 5 ensure both.
    if (round % 3 == 1) {
      for (uint64_t b = 0; b < 3; ++b) {
        const NodeId bare = test_id(rng() % 1000, 3 + b);  // random_edges' keys end in 0..2
        if (std::find(options.bare_keys.begin(), options.bare_keys.end(), bare) ==
            options.bare_keys.end())
          options.bare_keys.push_back(bare);
      }
    }
    const EdgeSstReader reader = EdgeSstReader::open(build_edge_sst(edges, options).assemble());
    const std::optional<KeyPartnerLists> lists = reader.key_partner_lists();
    ASSERT_TRUE(lists.has_value()) << round;
    ASSERT_EQ(*lists, written_live_lists(edges)) << round;
    ASSERT_EQ(*lists, walked_live_lists(reader)) << round;
    // Equal capacity and size show that each list was reserved at its final size; a list grown by
    // appending would usually have room to spare.
    EXPECT_EQ(lists->partners.capacity(), lists->partners.size()) << round;
    EXPECT_EQ(lists->keys.capacity(), lists->keys.size()) << round;
    EXPECT_EQ(lists->offsets.capacity(), lists->offsets.size()) << round;
  }
  const std::optional<KeyPartnerLists> empty =
      EdgeSstReader::open(build_edge_sst({}).assemble()).key_partner_lists();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (KeyPartnerLists{{}, {0}, {}}));
}

// A key whose partners do not ascend strictly gives none (its rows may be several versions of
// one pair), though every block decodes.
TEST(EdgeSstReader, KeyPartnerListsRefuseAKeyWhosePartnersDoNotAscend) {
  // Each key of two partners is above the first limit and, under the default one, is written as a
  // split block, so the refusal does not depend on one block form.
  for (const uint64_t split_limit : {uint64_t{1}, kDefaultSplitDegreeLimit}) {
    TestImageOptions options;
    options.split_degree_limit = split_limit;
    // The first value repeats the partner before it and the second sorts below it; both break
    // strict ascent. Key 1 is in order, so one bad key is enough to refuse the whole table.
    // build_edge_sst keeps rows as given, which lets these unsorted ones through.
    for (const NodeId& repeated : {test_id(6, 1), test_id(5, 9)}) {
      std::vector<TestEdge> edges = {{test_id(1, 0), test_id(5, 1), 1, false},
                                     {test_id(2, 0), test_id(6, 1), 2, false},
                                     {test_id(2, 0), repeated, 3, false}};
      const EdgeSstReader reader = EdgeSstReader::open(build_edge_sst(edges, options).assemble());
      EXPECT_EQ(reader.key_partner_lists(), std::nullopt) << split_limit;
      EXPECT_EQ(reader.decode_edges().size(), 3u) << split_limit;
    }
  }
}

// key_partner_lists fails as the walk does, with the walk's text.
TEST(EdgeSstReader, KeyPartnerListsFailAsTheWalkDoes) {
  struct Case {
    const char* name;
    std::function<void(EdgeSstTestImage&)> damage;
    const char* ceiling;
  };
  const Case cases[] = {
      {"block above the ceiling", [](auto&) {}, "16"},
      {"unknown tag", [](auto& t) { t.find(kind::kPartners)->body[1] = 0x02; }, nullptr},
      {"split delta overflows",  // the first key's block: degree, tag, then its first delta
       [](auto& t) {
         std::string& partners = t.find(kind::kPartners)->body;
         ASSERT_EQ(partners[1], static_cast<char>(kSplitBlockTag));
         // Nine bytes of 0xFF carry 9 * 7 = 63 bits and each announces another byte. The tenth may
         // then add only bit 63, but 0x02 stands for bit 64, so the delta does not fit in 64 bits.
         // Overwriting in place keeps the section's length and the block offsets unchanged.
         for (size_t i = 2; i < 11; ++i) partners[i] = '\xFF';
         partners[11] = 0x02;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that damage does not carry over to the next.
    EdgeSstTestImage table = build_edge_sst(three_edges(true));
    c.damage(table);
    const std::string image = table.assemble();
    std::string walked;
    std::string whole;
    {
      if (c.ceiling != nullptr) setenv(kEdgeDecodeMaxBytesEnv, c.ceiling, 1);
      // Opening happens inside both actions, so an error thrown by open would also be captured, in
      // the same way for both.
      walked = detail_or_message_of([&] { EdgeSstReader::open(image).decode_edges(); });
      whole = detail_or_message_of([&] { EdgeSstReader::open(image).key_partner_lists(); });
      unsetenv(kEdgeDecodeMaxBytesEnv);
    }
    // Without this check, two reads that both succeed would compare equal and the case would pass
    // without any failure.
    EXPECT_NE(walked, "no error") << c.name;
    EXPECT_EQ(whole, walked) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
