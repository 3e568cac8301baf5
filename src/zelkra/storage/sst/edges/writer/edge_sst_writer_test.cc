/*
 * Writes edge tables from generated or hand-made records, opens the resulting bytes with the
 * reader and compares edges, properties, sections and side-car entries with the input.
 * random_records makes input in the order the writer demands, write_all runs a writer from first
 * push to finished image, and expected_map rebuilds the properties an edge should show. Some tests
 * write the same records by two roads and compare the bytes; others use small tables whose block
 * tags, fence entries, histogram counts and size limits can be worked out by hand.
 */
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/storage/sst/edges/edge_page_checksums.h"
#include "zelkra/storage/sst/edges/edge_property_map.h"
#include "zelkra/storage/sst/edges/edge_sst_binding.h"
#include "zelkra/storage/sst/edges/edge_sst_encoding.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"
#include "zelkra/storage/sst/edges/edge_sst_test_image.h"
#include "zelkra/storage/sst/edges/little_endian.h"
#include "zelkra/storage/testing/edge_sst_writer_test_support.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;
using testing::read_object;
using testing::RecordingEdgePointSink;
using testing::test_id;
namespace kind = section_kind;

// Random edges in writer order: `keys` keys, one of them a hub of `hub_degree` partners, the
// others of degree 1 to 8; every seventh edge a tombstone; properties on most live edges.
std::vector<EdgeSstRecord> random_records(uint64_t seed, uint64_t keys, uint64_t hub_degree,
                                          size_t declared) {
  // With the same build, a seed gives the same records again, so a failing case can be repeated.
  std::mt19937_64 rng(seed);
  std::vector<EdgeSstRecord> records;
  for (uint64_t k = 0; k < keys; ++k) {
    // The first argument rises with k, since the writer refuses keys that descend.
    const NodeId key = test_id(k * 7919 + 1, rng());
    // The hub sits in the middle, so ordinary keys are written before and after it: of 40 keys it
    // is the one at index 20.
    const uint64_t degree = k == keys / 2 ? hub_degree : 1 + rng() % 8;
    std::vector<NodeId> partners;
    for (uint64_t j = 0; j < degree; ++j) {
      // Half the partners share their first 8 bytes, which makes split blocks likely.
      partners.push_back(test_id(rng() % 2 ? 42 : rng(), rng()));
    }
    // The writer refuses partners that are unsorted or repeated within a key. Removing repeats can
    // leave a key with fewer partners than were drawn.
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    for (const NodeId& partner : partners) {
      EdgeSstRecord r;
      r.key = key;
      r.partner = partner;
      r.lsn = 1 + rng() % 1000000;
      // Counts over the whole table, not per key: records 3, 10, 17 and so on are tombstones, and
      // these carry no properties.
      r.tombstone = records.size() % 7 == 3;
      r.properties.resize(declared);
      // A live edge has overflow about two times in three and each declared value three times in
      // four, so the columns hold gaps as well as values.
      if (!r.tombstone) {
        if (rng() % 3 != 0)
          r.overflow_json = R"({"note":"n)" + std::to_string(rng() % 100) + R"(","w":1})";
        for (size_t c = 0; c < declared; ++c) {
          if (rng() % 4 != 0) r.properties[c] = std::to_string(rng() % 100000);
        }
      }
      records.push_back(std::move(r));
    }
  }
  return records;
}

// Builds options with declared columns p0, p1 and on. The fixed count of 1000 keys makes the
// writer create its bloom filter at the start; a test that needs another size sets it afterwards.
EdgeSstWriterOptions options_for(size_t declared, bool inverse = false) {
  EdgeSstWriterOptions options;
  options.edge_type = "KNOWS";
  options.src_label = "Person";
  for (size_t c = 0; c < declared; ++c) options.property_names.push_back("p" + std::to_string(c));
  options.inverse = inverse;
  options.expected_keys = 1000;
  return options;
}

struct Written {
  EdgeSstSummary summary;
  std::string image;
};

// The environment defaults to an empty map, so variables set in the shell that runs the tests
// cannot change limits or the checksum road.
Written write_all(const EdgeSstWriterOptions& options, const std::vector<EdgeSstRecord>& records,
                  std::unique_ptr<EdgePointSink> sink = nullptr,
                  const core::EnvLookup& env = core::env_from_map({})) {
  EdgeSstWriter writer(options, std::move(sink), env);
  for (const EdgeSstRecord& r : records) writer.push_edge(r);
  // finish() can be called only on an rvalue, hence the move; the image is read afterwards because
  // it comes from the summary.
  Written out{std::move(writer).finish(), {}};
  out.image = read_object(out.summary);
  return out;
}

// Gives maps a printable form, so a failed comparison shows both contents.
std::string text(const core::PropertyMap& map) { return core::Value::map(map).debug(); }

// Follows the writer's rule that a declared value replaces an overflow value of the same name. The
// record needs a properties slot for each name.
std::string expected_map(const EdgeSstRecord& r, const std::vector<std::string>& names) {
  core::PropertyMap map;
  if (r.overflow_json) map = core::value_json::properties_from_json(*r.overflow_json);
  for (size_t c = 0; c < names.size(); ++c) {
    if (r.properties[c])
      map.insert_or_assign(names[c], core::value_json::value_from_json(*r.properties[c]));
  }
  return text(map);
}

// The side-car key the writer builds: 16 bytes of key, then 16 of partner.
std::string key_of(const EdgeSstRecord& r) {
  std::string key(reinterpret_cast<const char*>(r.key.bytes.data()), 16);
  key.append(reinterpret_cast<const char*>(r.partner.bytes.data()), 16);
  return key;
}

TEST(EdgeSstWriter, HundredThousandEdgesReadBackWhole) {
  const size_t declared = 2;
  std::vector<EdgeSstRecord> records;
  // Each round replaces the records instead of adding to them, because a second set would start
  // again at low keys and break the order. One set averages about 22000 * 4.5 + 2000 = 101000
  // edges, so a further seed is needed only when a set falls short.
  for (uint64_t seed = 1; records.size() < 100000; ++seed) {
    std::vector<EdgeSstRecord> more = random_records(seed, 22000, 2000, declared);
    records = std::move(more);
  }
  const EdgeSstWriterOptions options = options_for(declared);
  auto sink = std::make_unique<RecordingEdgePointSink>();
  Written w = write_all(options, records, std::move(sink));
  ASSERT_EQ(w.image.size(), w.summary.length);

  const EdgeSstReader reader = EdgeSstReader::open(w.image);
  const std::vector<EdgeSstEdge> edges = reader.decode_edges();
  ASSERT_EQ(edges.size(), records.size());
  // Index i is the edge's place in the table here and in the column checks below, since the writer
  // keeps one cell per edge in each column.
  for (size_t i = 0; i < records.size(); ++i) {
    const EdgeSstEdge expected{records[i].key, records[i].partner, records[i].lsn,
                               records[i].tombstone};
    ASSERT_EQ(edges[i], expected) << i;
  }

  // Property columns and maps.
  const auto overflow = reader.property_column(kOverflowStreamName);
  ASSERT_TRUE(overflow.has_value());
  const auto columns = declared_property_columns(reader, options.property_names);
  ASSERT_EQ(columns.size(), declared);
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ((*overflow)[i], records[i].overflow_json) << i;
    for (size_t c = 0; c < declared; ++c) ASSERT_EQ(columns[c].cells[i], records[i].properties[c]);
    const auto& cell = (*overflow)[i];
    ASSERT_EQ(text(edge_property_map(cell ? std::optional<std::string_view>(*cell) : std::nullopt,
                                     columns, i)),
              expected_map(records[i], options.property_names))
        << i;
  }

  // Section order, contiguity from 64 and offsets width.
  const std::vector<uint16_t> expected_kinds = {
      kind::kKeyIds,         kind::kOffsets,         kind::kEdgeOrdinal,    kind::kPartners,
      kind::kPerEdgeLsn,     kind::kTombstones,      kind::kPropertyStream, kind::kPropertyStream,
      kind::kPropertyStream, kind::kIdentityBinding, kind::kPageChecksums};
  const auto& sections = reader.footer().sections;
  ASSERT_EQ(sections.size(), expected_kinds.size());
  // Starts after the 64-byte header; each section must begin where the one before it ends.
  uint64_t offset = 64;
  for (size_t s = 0; s < sections.size(); ++s) {
    EXPECT_EQ(sections[s].kind, expected_kinds[s]) << s;
    EXPECT_EQ(sections[s].offset, offset) << s;
    offset += sections[s].length;
  }
  EXPECT_EQ(sections[6].name, "__overflow_json");
  EXPECT_EQ(sections[7].name, "p0");
  EXPECT_EQ(sections[8].name, "p1");
  EXPECT_EQ(sections[6].codec, kPropertyCodecPagesZstd);
  // About 100000 partners of at most 16 bytes come to some 1.6 MB, well below 2^24, so rows of 24
  // bits are what this input should give.
  const uint64_t partners = reader.footer().required_section(kind::kPartners).length;
  EXPECT_EQ(reader.footer().offsets_bits, partners < (1u << 24) ? 24 : 32);
  // The hub flag is expected because 2000 partners exceed the default split limit of 1024.
  EXPECT_EQ(reader.header().flags, kFlagHasProperties | kFlagHasTombstones | kFlagHasHubKeys);
  // Every page checksum and the binding verify against the bytes written.
  const PageChecksumDirectory directory =
      PageChecksumDirectory::parse(reader.section_bytes(kind::kPageChecksums), sections);
  EXPECT_EQ(directory.page_size, kEdgeChecksumPageSize);
  // Recomputes the checksums from the finished image, so values taken while the spools were
  // written are checked against the bytes that came out.
  EXPECT_EQ(directory.sections,
            PageChecksumDirectory::compute(w.image, sections, kEdgeChecksumPageSize).sections);
  EXPECT_EQ(EdgeSstBinding::parse(reader.section_bytes(kind::kIdentityBinding)).uuid,
            w.summary.uuid.bytes);
  EXPECT_EQ(w.summary.degree_histogram.max_degree, 2000u);
  // 2000 lies in [1024, 2048), bucket 10. The other keys have at most 8 partners and land in
  // buckets 0 to 3.
  EXPECT_EQ(w.summary.degree_histogram.counts[10], 1u);
  EXPECT_EQ(w.summary.edge_count, records.size());
  // The filter is kept from 256 KiB up; the LSNs alone take about 800000 bytes here.
  EXPECT_TRUE(w.summary.bloom.has_value());

  // Side-car entries: one per edge, in order, each decoding to the edge.
  auto* recorded = dynamic_cast<RecordingEdgePointSink*>(w.summary.edge_point.get());
  ASSERT_NE(recorded, nullptr);
  ASSERT_EQ(recorded->entries.size(), records.size());
  EXPECT_EQ(w.summary.edge_point_info.entry_count, records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(recorded->entries[i].first, key_of(records[i]));
    const auto entry = EdgePointEntry::parse(recorded->entries[i].second);
    ASSERT_TRUE(entry.has_value()) << i;
    EXPECT_EQ(entry->lsn, records[i].lsn);
    EXPECT_EQ(entry->tombstone, records[i].tombstone);
    if (records[i].tombstone) {
      EXPECT_TRUE(entry->payload.empty());
    } else {
      EXPECT_EQ(text(edge_point_properties_from_json(entry->payload)),
                expected_map(records[i], options.property_names));
    }
  }
}

// The fast roads a caller may take give the table and side-car the plain road gives: side-car
// payloads handed in with the records, and a bloom filter sized at finish by the key count.
TEST(EdgeSstWriter, PayloadsHandedInAndABloomSizedAtFinishEqualThePlainRoad) {
  const size_t declared = 2;
  std::vector<EdgeSstRecord> records = random_records(11, 20000, 6000, declared);
  EdgeSstWriterOptions plain = options_for(declared);
  uint64_t keys = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    // Equal keys stand next to each other in sorted records, so counting the changes gives the
    // number of distinct keys.
    if (i == 0 || records[i].key != records[i - 1].key) ++keys;
  }
  // The exact count gives this filter the size that the one made at finish will have; a rounded
  // guess could make the encodings differ.
  plain.expected_keys = keys;
  Written slow = write_all(plain, records, std::make_unique<RecordingEdgePointSink>());

  // Sized once and not grown later: the records keep views into these strings, so they must stay
  // in place until the second table is written.
  std::vector<std::string> payloads(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EdgeSstRecord& r = records[i];
    // A tombstone needs no payload, as the writer gives it an empty one before it looks at the
    // record's.
    if (r.tombstone) continue;
    core::PropertyMap map;
    if (r.overflow_json) map = core::value_json::properties_from_json(*r.overflow_json);
    for (size_t c = 0; c < declared; ++c) {
      if (r.properties[c]) {
        map.insert_or_assign(plain.property_names[c],
                             core::value_json::value_from_json(*r.properties[c]));
      }
    }
    core::json::serialize_property_map(map, payloads[i]);
    r.edge_point_payload = payloads[i];
  }
  EdgeSstWriterOptions fast = plain;
  // Zero leaves the writer without a filter while edges are pushed, which is the road under test.
  fast.expected_keys = 0;
  Written quick = write_all(fast, records, std::make_unique<RecordingEdgePointSink>());

  ASSERT_TRUE(slow.summary.bloom && quick.summary.bloom);
  EXPECT_EQ(quick.summary.bloom->encode(), slow.summary.bloom->encode());
  // Apart from the object's own id (binding, then checksums and footer), the same bytes.
  const uint64_t binding =
      EdgeSstReader::open(slow.image).footer().required_section(kind::kIdentityBinding).offset;
  EXPECT_EQ(quick.image.substr(0, binding), slow.image.substr(0, binding));
  const auto* a = dynamic_cast<RecordingEdgePointSink*>(slow.summary.edge_point.get());
  const auto* b = dynamic_cast<RecordingEdgePointSink*>(quick.summary.edge_point.get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->entries, a->entries);
}

// Section checksums taken while the spools are written give the bytes of the table whose
// sections are read back for them (ZELKRA_EDGE_CHECKSUMS_WHILE_WRITING=0), over the shapes of
// its sections: empty, tombstones, a fence, declared and overflow columns stored plain or in
// zstd, a hub streamed through the bucket file, sections of many checksum pages.
TEST(EdgeSstWriter, ChecksumsWhileWritingGiveTheBytesOfTheReadBackRoad) {
  struct Case {
    const char* name;
    uint64_t seed;
    uint64_t keys;
    uint64_t hub;
    size_t declared;
    bool inverse;
    bool compress;
  };
  const std::vector<Case> cases = {
      {"empty", 1, 0, 0, 1, false, true},
      {"small with properties", 2, 30, 3, 2, false, true},
      {"plain property pages", 3, 3000, 500, 3, false, false},
      {"inverse wide hub", 4, 40, 9000, 0, true, true},
      {"many pages and a fence", 5, 30000, 2000, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<EdgeSstRecord> records =
        c.keys == 0 ? std::vector<EdgeSstRecord>{}
                    : random_records(c.seed, c.keys, c.hub, c.declared);
    EdgeSstWriterOptions options = options_for(c.declared, c.inverse);
    options.compress_property_pages = c.compress;
    // The smallest non-empty case has 30 keys, so with 16 as the threshold each non-empty case
    // gets a fence.
    options.fence_min_keys = 16;
    // Both tables share one id. With a fresh id for each, the identity bindings would differ and
    // the whole images could not match.
    options.uuid = core::Uuid::new_v7();
    Written tallied = write_all(options, records, std::make_unique<RecordingEdgePointSink>());
    Written read_back = write_all(options, records, std::make_unique<RecordingEdgePointSink>(),
                                  core::env_from_map({{kEdgeChecksumsWhileWritingEnv, "0"}}));
    const EdgeSstReader reader = EdgeSstReader::open(tallied.image);
    EXPECT_EQ(tallied.summary.sections_read_back, 0u);
    EXPECT_EQ(read_back.summary.sections_read_back, reader.footer().sections.size());
    ASSERT_EQ(tallied.image.size(), read_back.image.size());
    // Compared as a bool so that a mismatch does not print two whole images.
    EXPECT_TRUE(tallied.image == read_back.image);
    EXPECT_EQ(reader.decode_edges().size(), records.size());
  }
}

// A hub wider than the partner bucket's memory buffer streams through its file, in both block
// forms; the decoded edges equal the input.
TEST(EdgeSstWriter, WideKeysStreamThroughTheBucketFile) {
  // With limit 1024 the 9000-partner hub is stored dense. With 2^20 the size decides: about half
  // the partners share a first half and cost 9 bytes, the rest at most 18, a mean near 13.5
  // against 16, so the hub is split.
  for (const uint64_t split_limit : {uint64_t{1024}, uint64_t{1} << 20}) {
    std::vector<EdgeSstRecord> records = random_records(7, 40, 9000, 0);
    EdgeSstWriterOptions options = options_for(0, /*inverse=*/true);
    options.split_degree_limit = split_limit;
    Written w = write_all(options, records);
    const EdgeSstReader reader = EdgeSstReader::open(w.image);
    const std::vector<EdgeSstEdge> edges = reader.decode_edges();
    ASSERT_EQ(edges.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      // Partners are the field to compare, because the bucket carries nothing else.
      ASSERT_EQ(edges[i].partner, records[i].partner) << i;
    }
    // The same hub counts as one only under the smaller limit, whatever form its block takes.
    EXPECT_EQ((reader.header().flags & kFlagHasHubKeys) != 0, split_limit == 1024);
    EXPECT_NE(reader.header().flags & kFlagInverse, 0u);
    EXPECT_EQ(w.summary.edge_point, nullptr);
  }
}

TEST(EdgeSstWriter, SmallTablesFollowTheLayoutRules) {
  // Empty: every topology section present, empty key_ids, one offsets row, no side-car entry.
  {
    Written w = write_all(options_for(1), {}, std::make_unique<RecordingEdgePointSink>());
    const EdgeSstReader reader = EdgeSstReader::open(w.image);
    EXPECT_TRUE(reader.decode_edges().empty());
    EXPECT_EQ(reader.footer().required_section(kind::kKeyIds).length, 0u);
    EXPECT_EQ(reader.header().flags, 0u);
    EXPECT_FALSE(reader.property_column("p0").has_value());
    // A filter was set up for 1000 keys, but the object is too small to keep it.
    EXPECT_FALSE(w.summary.bloom.has_value());
    // The writer's running minimum starts at the largest u64; an empty table must report 0
    // instead.
    EXPECT_EQ(w.summary.min_lsn, 0u);
  }
  // Nine edges, the third and ninth tombstones: a 2-byte tombstone section 0x04 0x01.
  {
    std::vector<EdgeSstRecord> records;
    for (uint64_t i = 0; i < 9; ++i) {
      EdgeSstRecord r;
      r.key = test_id(1, 1);
      r.partner = test_id(2, i);
      r.lsn = 10 + i;
      // Index 2 sets bit 2 of the first byte, 0x04; index 8 opens a second byte and sets its bit
      // 0, 0x01. Nine edges thus also cover a last byte that is not full.
      r.tombstone = i == 2 || i == 8;
      records.push_back(r);
    }
    Written w = write_all(options_for(0), records);
    const EdgeSstReader reader = EdgeSstReader::open(w.image);
    // The length is given so that the expected text is exactly these two bytes.
    EXPECT_EQ(reader.section_bytes(kind::kTombstones), std::string("\x04\x01", 2));
    EXPECT_EQ(w.summary.tombstone_count, 2u);
    EXPECT_EQ(w.summary.min_lsn, 10u);
    EXPECT_EQ(w.summary.max_lsn, 18u);
    EXPECT_EQ(reader.footer().sections_of_kind(kind::kPropertyStream).size(), 0u);
  }
  // More keys than fence_min_keys: a fence of every stride-th key.
  {
    std::vector<EdgeSstRecord> records;
    for (uint64_t k = 0; k < 9; ++k)
      records.push_back({test_id(k + 1, 0), test_id(5, 5), 1, false, {}, {}});
    EdgeSstWriterOptions options = options_for(0);
    // Nine keys are just over the threshold of 8. Stride 4 then picks ordinals 0, 4 and 8, which
    // makes three entries.
    options.fence_min_keys = 8;
    options.fence_stride = 4;
    Written w = write_all(options, records);
    const EdgeSstReader reader = EdgeSstReader::open(w.image);
    ASSERT_TRUE(reader.fence_index().has_value());
    EXPECT_EQ(reader.fence_index()->entries.size(), 3u);
    EXPECT_EQ(reader.fence_index()->entries[1].ordinal, 4u);
    // The ninth key is at ordinal 8, the key of the last fence entry, so the lookup is tried at
    // the end of the index.
    EXPECT_EQ(*reader.key_ordinal(test_id(9, 0)), 8u);
  }
}

// Degrees 1, 2, 3 and 1024 fill histogram buckets 0, 1 and 10; a key of 1024 partners that
// share their first 8 bytes is a split block, one more partner makes it a dense hub.
TEST(EdgeSstWriter, DegreesFillTheHistogramAndTheHubFlag) {
  // 1024 equals the default split limit and still counts as within it; 1025 is the first degree
  // above it.
  for (const uint64_t wide : {uint64_t{1024}, uint64_t{1025}}) {
    std::vector<EdgeSstRecord> records;
    const uint64_t degrees[] = {1, 2, 3, wide};
    for (uint64_t k = 0; k < 4; ++k) {
      for (uint64_t j = 0; j < degrees[k]; ++j) {
        records.push_back({test_id(k + 1, 0), test_id(9, j), 1, false, {}, {}});
      }
    }
    Written w = write_all(options_for(0), records);
    const auto& h = w.summary.degree_histogram;
    EXPECT_EQ(h.counts[0], 1u);
    EXPECT_EQ(h.counts[1], 2u);
    EXPECT_EQ(h.counts[10], 1u);
    EXPECT_EQ(h.max_degree, wide);
    // The three small keys add 1 + 2 + 3 = 6 edges.
    EXPECT_EQ(h.sum_degree, 6 + wide);
    const EdgeSstReader reader = EdgeSstReader::open(w.image);
    // Rows are 3 bytes wide in a table this small, so the fourth key's row starts at byte 3 * 3 =
    // 9.
    const uint64_t block = load_le(reader.section_bytes(kind::kOffsets), 3 * 3, 3);
    const std::string_view partners = reader.section_bytes(kind::kPartners);
    const DecodedVarint degree = decode_varint(partners, block);
    // The tag follows the degree varint. At 1024 partners the split form costs at most 1023 * 9 +
    // 18 = 9225 bytes against 16384, so size favours it; at 1025 the limit forces the dense form
    // although splitting would still be smaller.
    EXPECT_EQ(static_cast<uint8_t>(partners[block + degree.length]),
              wide == 1024 ? kSplitBlockTag : kDenseBlockTag);
    EXPECT_EQ((reader.header().flags & kFlagHasHubKeys) != 0, wide == 1025);
    EXPECT_EQ(reader.decode_edges().size(), records.size());
  }
}

// Takes each width at the first length that needs it, and the 3- and 6-byte widths also at their
// last: 2^24 - 1 still fits 3 bytes, 2^24 needs 4. At 2^48, which is 281474976710656, no width is
// left and the call throws.
TEST(EdgeSstWriter, OffsetsRowsWidenWithThePartnersSection) {
  EXPECT_EQ(edge_offsets_row_width(0), 3);
  EXPECT_EQ(edge_offsets_row_width((1ull << 24) - 1), 3);
  EXPECT_EQ(edge_offsets_row_width(1ull << 24), 4);
  EXPECT_EQ(edge_offsets_row_width(1ull << 32), 5);
  EXPECT_EQ(edge_offsets_row_width(1ull << 40), 6);
  EXPECT_EQ(edge_offsets_row_width((1ull << 48) - 1), 6);
  EXPECT_THROW_MESSAGE(edge_offsets_row_width(1ull << 48), StorageError,
                       "invariant violation: edge partner section requires 281474976710656 "
                       "bytes; format v1 supports <2^48");
}

TEST(EdgeSstWriter, RefusesRecordsOutOfOrder) {
  const NodeId a = test_id(1, 0), b = test_id(2, 0);
  struct Case {
    const char* name;
    std::vector<EdgeSstRecord> records;
    std::string message;
  };
  const Case cases[] = {
      {"key descends",
       {{b, a, 1, false, {}, {}}, {a, b, 1, false, {}, {}}},
       "invariant violation: edge SST records must be sorted by key_id ascending"},
      {"partner repeats",
       {{a, b, 1, false, {}, {}}, {a, b, 2, false, {}, {}}},
       "invariant violation: edge SST partners within a key must be sorted ascending and unique"},
      {"property count",
       {{a, b, 1, false, {}, {std::string("1")}}},
       "invariant violation: edge SST record carries 1 declared properties; writer expects 0 "
       "(edge_type KNOWS)"},
      {"overflow not a map",
       {{a, b, 1, false, std::string("[1]"), {}}},
       "invariant violation: edge overflow decode: invalid type: sequence, expected a map at "
       "line 1 column 0"},
  };
  for (const Case& c : cases) {
    // The last case depends on a forward table without an entry limit: the overflow text is
    // decoded only to build the side-car payload, and a limit could skip the entry before that.
    EdgeSstWriter writer(options_for(0), std::make_unique<RecordingEdgePointSink>(),
                         core::env_from_map({}));
    // The whole loop stands inside the macro, because the order cases fail at their second record
    // and the others at their first.
    EXPECT_THROW_MESSAGE(for (const EdgeSstRecord& r
                              : c.records) writer.push_edge(r),
                         StorageError, c.message)
        << c.name;
  }
}

// An edge over the entry limit loses only its side-car entry, and a side-car over its size
// limit is dropped whole; the table is written in both cases.
TEST(EdgeSstWriter, EdgePointLimitsSkipEntriesAndKeepTheTable) {
  std::vector<EdgeSstRecord> records;
  for (uint64_t i = 0; i < 5; ++i) {
    EdgeSstRecord r{test_id(1, 0), test_id(2, i), 5, false, {}, {}};
    // The text is 210 bytes long, so with the overhead of 114 it is charged at least 324 and
    // exceeds each numeric entry limit used below.
    if (i == 2) r.overflow_json = R"({"big":")" + std::string(200, 'x') + R"("})";
    records.push_back(r);
  }
  // A tombstone under a later key, charged 21 + 114 = 135, the cheapest entry of the set.
  records.push_back({test_id(3, 0), test_id(1, 0), 6, true, {}, {}});
  struct Case {
    std::map<std::string, std::string> env;
    uint64_t kept;
    uint64_t skipped;
    bool dropped;
  };
  // At 100 even the tombstone's 135 is too much, so the signed number skips all six. The two
  // side-car limits differ by 274, the charge of two small entries of 137 each.
  const Case cases[] = {
      {{{kEdgePointMaxEntryBytesEnv, "137"}}, 5, 1, false},  // "{}" entries: 23 + 114 = 137
      {{{kEdgePointMaxEntryBytesEnv, "136"}}, 1, 5, false},  // only the 21-byte tombstone fits
      {{{kEdgePointMaxEntryBytesEnv, "+100"}}, 0, 6, false},
      {{{kEdgePointMaxEntryBytesEnv, " 100"}}, 6, 0, false},  // not a number: no limit
      {{{kEdgePointMaxSstBytesEnv, "4160"}}, 0, 0, true},
      {{{kEdgePointMaxSstBytesEnv, "4434"}}, 0, 0, true},  // two small entries, then the big one
  };
  for (const Case& c : cases) {
    Written w = write_all(options_for(0), records, std::make_unique<RecordingEdgePointSink>(),
                          core::env_from_map(c.env));
    const EdgeSstReader reader = EdgeSstReader::open(w.image);
    // Checked in each case: whatever happens to the side-car, the table holds all six edges.
    EXPECT_EQ(reader.decode_edges().size(), records.size());
    EXPECT_EQ(w.summary.edge_point_report.skipped_entries, c.skipped);
    EXPECT_EQ(w.summary.edge_point_report.dropped.has_value(), c.dropped);
    // A dropped side-car has no sink left, so there is no entry count to compare.
    if (c.dropped) {
      EXPECT_EQ(w.summary.edge_point, nullptr);
      continue;
    }
    EXPECT_EQ(w.summary.edge_point_info.entry_count, c.kept);
  }
  Written w = write_all(options_for(0), records, std::make_unique<RecordingEdgePointSink>(),
                        core::env_from_map({{kEdgePointMaxEntryBytesEnv, "137"}}));
  // The wording is that of the check made before encoding, which the 210-byte text fails; a record
  // stopped after encoding gets a message that begins with "encoded".
  EXPECT_EQ(*w.summary.edge_point_report.first_skip,
            "edge point record exceeds ZELKRA_EDGE_POINT_MAX_ENTRY_BYTES=137 for KNOWS");
}

TEST(EdgePointEntry, EncodesTombstonesAndEmptyMaps) {
  std::string tombstone;
  EdgePointEntry{7, true, ""}.encode(tombstone);
  // An entry with an empty payload is 21 bytes, so "{}" makes 23 below and payload bytes start at
  // index 21.
  EXPECT_EQ(tombstone.size(), 21u);
  EXPECT_EQ(tombstone.substr(0, 4), "ZEP1");
  EXPECT_EQ(tombstone[12], '\1');
  std::string live;
  EdgePointEntry{7, false, "{}"}.encode(live);
  EXPECT_EQ(live.size(), 23u);
  EXPECT_EQ(EdgePointEntry::parse(live)->payload, "{}");
  // Changes the first payload byte and leaves the stored checksum as it was.
  live[21] = '[';  // payload damage breaks the CRC-32
  EXPECT_FALSE(EdgePointEntry::parse(live).has_value());

  // White space after the map is accepted, while a second value after it, as below, must throw.
  EXPECT_EQ(edge_point_properties_from_json("{\"a\":1}\n").size(), 1u);
  // Caught by hand because the JsonError itself is needed: it is passed to
  // edge_point_properties_error, and rfind with position 0 then returns 0 only if the message
  // starts with the given prefix.
  try {
    edge_point_properties_from_json("{\"a\":1} {}");
    ADD_FAILURE() << "trailing value accepted";
  } catch (const core::JsonError& e) {
    EXPECT_EQ(std::string(edge_point_properties_error(e).what())
                  .rfind("invariant violation: edge-point properties decode: ", 0),
              0u);
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
