// Tables written by the edge writer, stored in the memory and local stores, read through the
// paged reader and compared with the whole-object reader.
#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/edges/edge_property_map.h"
#include "zelkra/storage/sst/edges/edge_sst_test_image.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"
#include "zelkra/storage/testing/edge_sst_writer_test_support.h"
#include "zelkra/storage/testing/test_store_fixtures.h"

namespace zelkra::storage::sst::edges {
namespace {

using testing::read_object;
using testing::test_id;

// Random edges in writer order: `keys` keys of degree 1 to 8 and one hub of `hub_degree`;
// every seventh edge a tombstone; properties on most live edges.
std::vector<EdgeSstRecord> random_records(uint64_t seed, uint64_t keys, uint64_t hub_degree,
                                          size_t declared) {
  std::mt19937_64 rng(seed);
  std::vector<EdgeSstRecord> records;
  for (uint64_t k = 0; k < keys; ++k) {
    const NodeId key = test_id(k * 7919 + 1, rng());
    // The middle key is the hub: with 400 keys it is k = 200. Its degree is an upper bound, since
    // duplicate partners are dropped below.
    const uint64_t degree = k == keys / 2 ? hub_degree : 1 + rng() % 8;
    std::vector<NodeId> partners;
    // About half of the partners share the first argument 42, so that one key holds both clustered
    // and scattered partners.
    for (uint64_t j = 0; j < degree; ++j)
      partners.push_back(test_id(rng() % 2 ? 42 : rng(), rng()));
    // Sorted and without duplicates, so a (key, partner) pair names one edge and its index in the
    // result can serve as the expected ordinal.
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    for (const NodeId& partner : partners) {
      EdgeSstRecord r;
      r.key = key;
      r.partner = partner;
      r.lsn = 1 + rng() % 1000000;
      // Counts over the whole table, not per key: records 3, 10, 17 and so on are tombstones,
      // wherever the key borders fall.
      r.tombstone = records.size() % 7 == 3;
      // Tombstones get their cells too, all empty, so each record has one cell per declared
      // column.
      r.properties.resize(declared);
      if (!r.tombstone) {
        // Two live edges in three get overflow text and, below, three declared cells in four a
        // value, so present and absent properties mix within a key.
        if (rng() % 3 != 0) {
          r.overflow_json = R"({"note":"n)" + std::to_string(rng() % 100) + R"(","w":1})";
        }
        for (size_t c = 0; c < declared; ++c) {
          if (rng() % 4 != 0) r.properties[c] = std::to_string(rng() % 100000);
        }
      }
      records.push_back(std::move(r));
    }
  }
  return records;
}

// One written table in two forms: the image for the whole-object reader, and a store holding the
// same bytes with a paged reader opened on them.
struct Table {
  std::string image;
  std::shared_ptr<ObjectStore> store;
  std::shared_ptr<PagedEdgeReader> reader;
};

Table write_and_open(const TestStoreKind& kind, const std::vector<EdgeSstRecord>& records,
                     EdgeSstWriterOptions options) {
  EdgeSstWriter writer(std::move(options), nullptr, core::env_from_map({}));
  for (const EdgeSstRecord& r : records) writer.push_edge(r);
  // finish() consumes the writer, and the summary it returns carries the object's header and
  // parts, from which the image is read.
  EdgeSstSummary summary = std::move(writer).finish();
  Table table;
  table.image = read_object(summary);
  std::string uuid = summary.uuid.to_string();
  // The object name takes the UUID without its dashes.
  std::erase(uuid, '-');
  const ObjectPath path = ObjectPath::from_text("ns/sst/level0/" + uuid + "-fwd.edges");
  table.store = kind.make();
  table.store->put(path, table.image);
  table.reader = PagedEdgeReader::open(
      PinnedObjectRangeSource::open_with_cache(table.store, table.store->head(path), nullptr));
  return table;
}

// fence_min_keys decides whether the table gets a fence: the writer adds one only when the table
// has more keys than that.
EdgeSstWriterOptions options_with(std::vector<std::string> declared, uint64_t fence_min_keys) {
  EdgeSstWriterOptions options;
  options.edge_type = "KNOWS";
  options.src_label = "Person";
  options.property_names = std::move(declared);
  options.fence_min_keys = fence_min_keys;
  options.fence_stride = 16;
  options.expected_keys = 1000;
  return options;
}

// Each test of this suite runs once per store kind listed at the instantiation below.
class PagedEdgeRoundTrip : public ::testing::TestWithParam<TestStoreKind> {};

TEST_P(PagedEdgeRoundTrip, EveryEdgeAndItsPropertiesMatchTheWholeObjectReader) {
  const std::vector<std::string> declared = {"p0", "p1"};
  const std::vector<EdgeSstRecord> records = random_records(21, 400, 3000, declared.size());
  // With a fence (more keys than fence_min_keys), and with the key array held in memory.
  for (const uint64_t fence_min_keys : {100ull, 65536ull}) {
    SCOPED_TRACE(fence_min_keys);
    const Table table = write_and_open(GetParam(), records, options_with(declared, fence_min_keys));
    const PagedEdgeReader& reader = *table.reader;
    ASSERT_TRUE(reader.page_verified());
    // 400 keys are more than 100 but fewer than 65536, so only the first round writes a fence.
    EXPECT_EQ(reader.fence().has_value(), fence_min_keys == 100);
    const EdgeSstReader whole = EdgeSstReader::open(table.image);
    const auto overflow = whole.property_column(kOverflowStreamName);
    ASSERT_TRUE(overflow.has_value());
    const std::vector<DeclaredPropertyColumn> whole_columns =
        declared_property_columns(whole, declared);
    ASSERT_EQ(whole_columns.size(), declared.size());

    for (size_t i = 0; i < records.size(); ++i) {
      const EdgeSstRecord& r = records[i];
      const auto hit = reader.lookup_edge(r.key, r.partner);
      // The records were pushed in this order, so the index i is also the ordinal the reader must
      // report; tombstones are found like live edges and carry their flag.
      ASSERT_EQ(hit, (EdgePointHit{r.lsn, i, r.tombstone})) << i;
      NodeId absent = r.partner;
      // Flipping one bit of the last byte gives a partner that shares its first 15 bytes with a
      // stored one, which makes it a close miss. The scan over all records rules out the rare case
      // that the changed partner is itself stored under this key.
      absent.bytes[15] ^= 0x80;
      const bool stored = std::any_of(records.begin(), records.end(), [&](const EdgeSstRecord& o) {
        return o.key == r.key && o.partner == absent;
      });
      if (!stored) {
        ASSERT_EQ(reader.lookup_edge(r.key, absent), std::nullopt) << i;
      }
    }

    // Per key: its rows, then its properties read as the snapshot reads them.
    for (size_t i = 0; i < records.size();) {
      // i stands on the first record of a key here, because the step at the end of the loop jumps
      // by whole keys.
      const NodeId key = records[i].key;
      const auto rows = reader.edge_metadata(key);
      ASSERT_TRUE(rows.has_value());
      ASSERT_EQ(rows, whole.edge_rows_of_key(key));
      const uint64_t first = rows->first_ordinal;
      const uint64_t end = first + rows->partners.size();
      // Asks for the rows [first, end) only, so the cells that come back are counted from the
      // key's first row.
      const auto paged_overflow = reader.edge_properties(kOverflowStreamName, first, end);
      ASSERT_TRUE(paged_overflow.has_value());
      std::vector<DeclaredPropertyColumn> paged_columns;
      for (const std::string& name : declared) {
        auto cells = reader.edge_properties(name, first, end);
        ASSERT_TRUE(cells.has_value());
        paged_columns.push_back({name, std::move(*cells)});
      }
      for (uint64_t row = first; row < end; ++row) {
        // The paged cells are indexed from the key's first row, the whole columns by the row in
        // the table: with first = 10, row 12 is cell 2 of the paged cells and cell 12 of the whole
        // ones.
        const size_t j = row - first;
        ASSERT_EQ((*paged_overflow)[j], (*overflow)[row]) << row;
        for (size_t c = 0; c < declared.size(); ++c) {
          ASSERT_EQ(paged_columns[c].cells[j], whole_columns[c].cells[row]) << row;
        }
        const auto& text = (*paged_overflow)[j];
        // Both sides build the map from their own overflow text and cells, so the merged result is
        // compared as well as its inputs.
        const auto paged_map = edge_property_map(
            text ? std::optional<std::string_view>(*text) : std::nullopt, paged_columns, j);
        const auto& whole_text = (*overflow)[row];
        const auto whole_map = edge_property_map(
            whole_text ? std::optional<std::string_view>(*whole_text) : std::nullopt, whole_columns,
            row);
        ASSERT_EQ(core::Value::map(paged_map).debug(), core::Value::map(whole_map).debug()) << row;
      }
      // Row ordinals equal record indices, so the end of this key's rows is the index of the next
      // key's first record.
      i = end;
    }
  }
}

// A point lookup reads a few verified pages, not the object.
TEST_P(PagedEdgeRoundTrip, PointLookupsReadASmallFractionOfTheObject) {
  // 100000 keys are above the fence limit of 65536, so the lookups go through a fence; at 4.5
  // edges per key on average the table has some 455000 edges.
  const std::vector<EdgeSstRecord> records = random_records(5, 100000, 5000, 0);
  const Table table = write_and_open(GetParam(), records, options_with({}, 65536));
  const PagedEdgeReader& reader = *table.reader;
  // Taken after the open, so that the bytes read to open the table do not count against the
  // lookups.
  const uint64_t before = reader.io_counters().bytes_read;
  std::mt19937_64 rng(1);
  const size_t lookups = 200;
  for (size_t n = 0; n < lookups; ++n) {
    // Picks an edge rather than a key, so the hub is drawn in proportion to its size, about one
    // time in a hundred.
    const EdgeSstRecord& r = records[rng() % records.size()];
    ASSERT_TRUE(reader.lookup_edge(r.key, r.partner).has_value());
  }
  // An average over the 200 lookups: a single one may read more than the limits below.
  const uint64_t per_lookup = (reader.io_counters().bytes_read - before) / lookups;
  // 64 KiB checksum pages: key window, offsets, ordinals, partner pages, LSN and tombstone.
  EXPECT_LT(per_lookup, 10 * 65536u);
  // The limit of ten pages alone would say little about a small object; this one also demands less
  // than a tenth of the image per lookup.
  EXPECT_LT(per_lookup * 10, table.image.size()) << per_lookup << " of " << table.image.size();
}

INSTANTIATE_TEST_SUITE_P(Stores, PagedEdgeRoundTrip,
                         ::testing::Values(InMemoryStoreKind(), LocalFileStoreKind()),
                         StoreKindName);

}  // namespace
}  // namespace zelkra::storage::sst::edges
