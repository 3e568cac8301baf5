/*
 * Builds side-cars from generated rows and checks them as a reader would see them: parsed headers,
 * key lookups over the joined bytes, and the object that arrives in an in-memory store. Row ids
 * and records are computed from a counter, so each expected ordinal and record can be worked out
 * again from the key. Further tests hold different build paths to identical bytes: spilled against
 * in-memory pages, and the parts builder against the spooled writer. Reading an object must come
 * before describing it, because describing moves the side-car away.
 */
#include "zelkra/storage/index/node_locator_sidecar.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/paged_index_reader.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::StorageError;
using testing_paged::file_bytes;
using testing_paged::StringRangeSource;

// Writes n big-endian into the last eight bytes, so byte order of the ids follows numeric order:
// 255 ends in 00 FF and 256 in 01 00. The builder accepts only ascending keys, so the loops below
// depend on this.
NodeId id_of(uint64_t n) {
  NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  id.bytes[0] = 0x42;
  return id;
}

std::string id_key(const NodeId& id) {
  return {reinterpret_cast<const char*>(id.bytes.data()), 16};
}

// Record lengths vary with n ("record-0" is 8 bytes, "record-15838" for n = 2 is 12), so a wrong
// offset or length returns visibly different text.
std::string record_of(uint64_t n) { return "record-" + std::to_string(n * 7919); }

std::string object_of(NodeLocatorSidecar& sidecar) { return sidecar.read_object(); }

TEST(NodeLocatorSidecar, EmptyPairIsTwoEmptyLeaves) {
  NodeLocatorSidecar sidecar = NodeLocatorSidecarBuilder().finish();
  ASSERT_EQ(sidecar.parts.size(), 2u);
  // A 64-byte header and one 4096-byte page. Even with no rows each half has a leaf, and the two
  // make 8320 bytes.
  EXPECT_EQ(sidecar.parts[0].size(), 4160u);
  EXPECT_EQ(sidecar.parts[1].size(), 4160u);
  // Without records there is no value file to add.
  EXPECT_TRUE(sidecar.files.empty());
  EXPECT_EQ(sidecar.total_length, 8320u);
  EXPECT_EQ(sidecar.entry_count, 0u);
  for (const auto& [part, kind] :
       {std::pair{0, PagedIndexKind::NodeLocator}, std::pair{1, PagedIndexKind::NodeRecord}}) {
    const auto h = PagedIndexHeader::parse(sidecar.parts[part], kind);
    // The only leaf is also the root.
    EXPECT_EQ(h.root_page, 0u);
    EXPECT_EQ(h.page_count, 1u);
    EXPECT_EQ(h.leaf_count, 1u);
    EXPECT_EQ(h.entry_count, 0u);
  }
}

TEST(NodeLocatorSidecar, LeafFanoutsMatchTheEntrySizes) {
  // 145 locator entries (28 bytes) and 120 record entries (34 bytes) fill one leaf.
  for (const uint64_t rows : {uint64_t{120}, uint64_t{121}, uint64_t{145}, uint64_t{146}}) {
    // A page body holds 4080 bytes. 145 locator entries take 4060 and one more would need 4088;
    // 120 record entries take exactly 4080. The row counts sit on both sides of each limit.
    NodeLocatorSidecarBuilder builder;
    for (uint64_t i = 0; i < rows; ++i) builder.push(id_of(i), record_of(i));
    NodeLocatorSidecar sidecar = std::move(builder).finish();
    // Indexing parts by half works because so few rows stay below the default spill size, leaving
    // each half's header and pages in one buffer.
    const auto locator = PagedIndexHeader::parse(sidecar.parts[0], PagedIndexKind::NodeLocator);
    const auto records = PagedIndexHeader::parse(sidecar.parts[1], PagedIndexKind::NodeRecord);
    EXPECT_EQ(locator.leaf_count, rows > 145 ? 2u : 1u) << rows;
    // Two leaves take pages 0 and 1, and the root above them is page 2.
    EXPECT_EQ(locator.root_page, rows > 145 ? 2u : 0u) << rows;
    EXPECT_EQ(records.leaf_count, rows > 120 ? 2u : 1u) << rows;
    EXPECT_EQ(sidecar.entry_count, rows);
  }
}

TEST(NodeLocatorSidecar, RowsFindTheirOrdinalAndRecord) {
  NodeLocatorSidecarBuilder builder;
  const uint64_t rows = 5000;
  // Only multiples of 3 are stored, so id 21 is row 7 and ids 7 and 14 are absent.
  for (uint64_t i = 0; i < rows; ++i) builder.push(id_of(i * 3), record_of(i));
  NodeLocatorSidecar sidecar = std::move(builder).finish();
  StringRangeSource source(object_of(sidecar));
  ASSERT_EQ(source.bytes().size(), sidecar.total_length);

  std::vector<std::string> keys;
  // A stride of 7 mixes hits with misses and includes key 0: of 2143 keys, the 715 multiples of 21
  // are present.
  for (uint64_t i = 0; i < rows * 3; i += 7) keys.push_back(id_key(id_of(i)));
  const auto locator_header = PagedIndexHeader::parse(source.bytes(), PagedIndexKind::NodeLocator);
  const PagedIndexLookup ordinals =
      PagedIndexReader::lookup_many(source, keys, {"x.nloc2", 0, PagedIndexKind::NodeLocator});
  // The second lookup starts where the locator's pages end. That offset is relative to the
  // locator's own start, which is 0 here, so it can be used directly as the base.
  const PagedIndexLookup records = PagedIndexReader::lookup_many(
      source, keys, {"x.nloc2", locator_header.value_region_offset, PagedIndexKind::NodeRecord});
  EXPECT_EQ(ordinals.entry_count, rows);
  EXPECT_EQ(records.entry_count, rows);
  size_t found = 0;
  for (uint64_t i = 0; i < rows * 3; i += 7) {
    const std::string key = id_key(id_of(i));
    if (i % 3 != 0) {
      // An absent key is simply left out of the result; it is not an error.
      EXPECT_FALSE(ordinals.entries.contains(key));
      continue;
    }
    ++found;
    uint64_t ordinal = 0;
    // Copied rather than cast, because the value's bytes need not be aligned for a u64.
    std::memcpy(&ordinal, ordinals.entries.at(key).data(), 8);
    EXPECT_EQ(ordinal, i / 3);
    EXPECT_EQ(records.entries.at(key), record_of(i / 3));
  }
  // Equal sizes show that the lookups returned nothing beyond the keys checked in the loop.
  EXPECT_EQ(ordinals.entries.size(), found);
  EXPECT_EQ(records.entries.size(), found);
}

// Pages that move to spool files once the buffer passes the spill size give the bytes of a build
// that kept them in memory, through the upload body too; only the layout of the parts differs.
TEST(NodeLocatorSidecar, SpilledPagesGiveTheSameObject) {
  // No rows gives pages without a value file, one row gives the smallest object with records, and
  // 5000 rows give several leaves in each half.
  for (const uint64_t rows : {uint64_t{0}, uint64_t{1}, uint64_t{5000}}) {
    auto build = [&](uint64_t spill) {
      NodeLocatorSidecarBuilder builder(core::process_env(), spill);
      for (uint64_t i = 0; i < rows; ++i) builder.push(id_of(i * 3), record_of(i));
      return std::move(builder).finish();
    };
    NodeLocatorSidecar kept = build(kPagedIndexPageSpillBytes);
    const std::string expected = object_of(kept);
    // With pages kept in memory, the one file is the value file, which exists only when there are
    // records.
    EXPECT_EQ(kept.files.size(), rows > 0 ? 1u : 0u) << rows;
    // A limit of 1 spills from the first page, while three pages and a byte lets some pages gather
    // before they move.
    for (const uint64_t spill : {uint64_t{1}, uint64_t{3 * kPagedIndexPageSize + 1}}) {
      NodeLocatorSidecar spilled = build(spill);
      EXPECT_EQ(spilled.total_length, expected.size()) << rows << " " << spill;
      if (spill == 1) {
        // Once the first locator bytes are in a file, whatever follows must be a file too, so no
        // in-memory prefix is left.
        EXPECT_TRUE(spilled.parts.empty()) << rows;
      }
      // Compared before describe takes the side-car; read_object rewinds the files, so the upload
      // below still sends them in full.
      EXPECT_EQ(object_of(spilled), expected) << rows << " " << spill;
      NodeLocatorSidecarUpload upload = NodeLocatorSidecar::describe(
          NamespacePaths{"root", "ns"}, 1, core::Uuid::new_v7(), std::move(spilled));
      auto store = std::make_shared<InMemoryObjectStore>();
      std::move(upload.body).upload(store, upload.path);
      EXPECT_EQ(store->get(upload.path).bytes, expected) << rows << " " << spill;
    }
  }
}

TEST(NodeLocatorSidecar, RefusesOutOfOrderRowsAndMisalignedHalves) {
  NodeLocatorSidecarBuilder builder;
  builder.push(id_of(5), "r");
  // An equal id is refused as well as a lower one, since the order is strict.
  EXPECT_THROW_MESSAGE(builder.push(id_of(5), "r"), StorageError,
                       "invariant violation: paged-index input keys must be strictly ascending");
  EXPECT_THROW_MESSAGE(builder.push(id_of(4), "r"), StorageError,
                       "invariant violation: paged-index input keys must be strictly ascending");
  // The refused rows left nothing behind in either half, so the builder still accepts a higher id
  // and counts two rows.
  builder.push(id_of(6), "r");
  EXPECT_EQ(builder.rows(), 2u);
  EXPECT_EQ(std::move(builder).finish().entry_count, 2u);
}

// The in-memory builder and the spooled writer pack pages by the same rule: the same entries
// give the same bytes.
TEST(PagedIndexPartsBuilder, WritesTheBytesOfTheSpooledWriter) {
  // Covers one kind with inline values and one with external values, as their leaf entries differ.
  // 40000 entries fill 276 locator leaves or 334 record leaves, so the pages above the leaves are
  // compared as well.
  for (const PagedIndexKind kind : {PagedIndexKind::NodeLocator, PagedIndexKind::NodeRecord}) {
    PagedIndexPartsBuilder parts(kind);
    SpooledPagedIndexWriter spooled(kind);
    std::string values;
    for (uint64_t i = 0; i < 40000; ++i) {
      const std::string key = id_key(id_of(i * 5 + 1));
      const std::string value =
          kind == PagedIndexKind::NodeLocator ? std::string(8, 'o') : record_of(i);
      std::string& body = parts.leaf_body();
      if (kind == PagedIndexKind::NodeLocator) {
        // The parts builder leaves the entry bytes to its caller, so this loop writes them by hand
        // just as NodeLocatorSidecarBuilder::push does, while the spooled writer forms its own.
        parts.push_key(key, 28);
        paged_index::append_u16(body, 16);
        body += key;
        paged_index::append_u16(body, 8);
        body += value;
        spooled.push(key, value);
      } else {
        parts.push_key(key, 34);
        paged_index::append_u16(body, 16);
        body += key;
        paged_index::append_u64(body, parts.value_region_length());
        paged_index::append_u32(body, static_cast<uint32_t>(value.size()));
        paged_index::append_u32(body, core::crc32(value));
        parts.store_value(value);
        spooled.push_external(key, value);
      }
    }
    SpooledPagedIndex expected = std::move(spooled).finish();
    std::string got;
    if (kind == PagedIndexKind::NodeLocator) {
      got = std::move(parts).finish_parts().pages;
    } else {
      BuiltIndexParts done = std::move(parts).finish_spooled_parts();
      // The record values live outside the pages, so they are added to make the whole object.
      got = done.pages + file_bytes(*done.value_file);
    }
    EXPECT_EQ(got, testing_paged::object_bytes(expected)) << paged_index_kind_name(kind);
  }
}

// The kind decides where values are kept, and so which finish is allowed: external records are
// spooled, inline ordinals stay in memory. Calling the other one throws.
TEST(PagedIndexPartsBuilder, EachValueStoreHasItsOwnFinish) {
  EXPECT_THROW_MESSAGE(
      PagedIndexPartsBuilder(PagedIndexKind::NodeRecord).finish_parts(), StorageError,
      "invariant violation: spooled paged-index values require finish_spooled_parts");
  EXPECT_THROW_MESSAGE(PagedIndexPartsBuilder(PagedIndexKind::NodeLocator).finish_spooled_parts(),
                       StorageError,
                       "invariant violation: in-memory paged-index values require finish_parts");
}

TEST(NodeLocatorSidecar, DescribeNamesTheObjectBesideItsTable) {
  NodeLocatorSidecarBuilder builder;
  for (uint64_t i = 0; i < 300; ++i) builder.push(id_of(i), record_of(i));
  NodeLocatorSidecar sidecar = std::move(builder).finish();
  // Must be read before describe, which takes the side-car by move.
  const std::string expected = object_of(sidecar);
  const auto table_id = *core::Uuid::parse("6fa459ea-ee8a-3ca4-894e-db77e160355e");
  const NamespacePaths paths{"root", "ns"};
  NodeLocatorSidecarUpload upload =
      NodeLocatorSidecar::describe(paths, 2, table_id, std::move(sidecar));
  // The table id loses its hyphens in the name, and the relative key leaves out the root and
  // namespace that the path carries.
  EXPECT_EQ(upload.relative_key, "sst/level2/6fa459eaee8a3ca4894edb77e160355e-nodes.nloc2");
  EXPECT_EQ(upload.path.text(), "root/ns/sst/level2/6fa459eaee8a3ca4894edb77e160355e-nodes.nloc2");
  EXPECT_EQ(upload.size_bytes, expected.size());
  EXPECT_EQ(upload.entry_count, 300u);
  auto store = std::make_shared<InMemoryObjectStore>();
  std::move(upload.body).upload(store, upload.path);
  EXPECT_EQ(store->get(upload.path).bytes, expected);
}

}  // namespace
}  // namespace zelkra::storage
