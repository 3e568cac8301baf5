/*
 * Builds headers, index entries, catalogs and layouts in memory, then checks that the parsers and
 * range checks accept the good ones and refuse the damaged ones with an exact detail text. Most
 * tests run a table of cases through corrupted_detail, which turns the outcome of a call into a
 * string, so passing and failing cases can be compared alike. Each damaged input breaks one rule,
 * and the expected text shows which check must report it first.
 */
#include "zelkra/storage/sst/pages/node_property_format.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/sst/pages/little_endian.h"

namespace zelkra::storage::sst::pages {
namespace {

using core::StorageError;

// Returns the detail of the Corrupted error that f throws, or "no error" when f returns. Kind and
// path are tested with EXPECT, which does not stop the function, so the caller still gets the
// detail to compare. An exception of another type passes through and fails the test.
std::string corrupted_detail(const std::function<void()>& f) {
  try {
    f();
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::Corrupted);
    EXPECT_EQ(e.artefact_path(), kNodePropertyPagesPath);
    return e.detail();
  }
  return "no error";
}

// Rewrites the header CRC after a change, so that later checks are reached.
void reseal(std::string& header) { store_le(header, 188, core::crc32(header.substr(0, 188)), 4); }

TEST(NodePropertyFormat, HeaderParseNamesTheFirstFailingCheck) {
  NodePropertyPagesLayout layout;
  layout.parent_id[0] = 1;
  const std::string good = layout.header_bytes();
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* detail;
  };
  // The version case leaves the CRC stale yet expects the version text, so magic and version must
  // be checked before the CRC. Byte 40, changed in the crc case, is the low byte of the cell
  // count.
  const Case cases[] = {
      {"short", [](auto& b) { b.resize(191); }, "node property header length mismatch"},
      {"magic", [](auto& b) { b[0] = 'X'; }, "node property header magic mismatch"},
      {"version", [](auto& b) { b[8] = 2; }, "unsupported node property header version=2 len=192"},
      {"crc", [](auto& b) { b[40] ^= 1; }, "node property header CRC mismatch"},
      {"flags 2",
       [](auto& b) {
         // Byte 12 is the low byte of the u32 flags, so this turns flags 1 into 2. Without the
         // reseal the CRC check would answer first.
         b[12] = 2;
         reseal(b);
       },
       "node property header reserved bytes non-zero"},
      {"reserved",
       [](auto& b) {
         // Byte 170 lies in the zero bytes at 160 to 187, just before the CRC at 188.
         b[170] = 1;
         reseal(b);
       },
       "node property header reserved bytes non-zero"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_EQ(corrupted_detail([&] { parse_node_property_header(bytes); }), c.detail) << c.name;
  }
  const ParsedNodePropertyHeader parsed = parse_node_property_header(good);
  EXPECT_EQ(parsed.layout.parent_id, layout.parent_id);
  // The digest rebuilds the header from the parsed fields, so a field lost in parsing would change
  // it.
  EXPECT_EQ(parsed.layout.content_xxh3(), layout.content_xxh3());
}

TEST(NodePropertyFormat, SectionAccounting) {
  const NodePropertyLimits limits;
  NodePropertyPagesLayout empty;
  // Header and footer alone make 192 + 80 = 272 bytes; this call must not throw.
  check_node_property_sections(empty, kEmptyObjectBytes, limits);
  struct Case {
    const char* name;
    std::function<void(NodePropertyPagesLayout&)> change;
    uint64_t length;
    const char* detail;
  };
  // The last case uses a length of 2^64 - 101. Adding it to the offset 192 would wrap to 91, so
  // the ceiling has to be tested before lengths are summed.
  const Case cases[] = {
      {"one property", [](auto& l) { l.property_count = 1; }, kEmptyObjectBytes,
       "node property empty/non-empty section accounting disagrees"},
      {"length", [](auto&) {}, kEmptyObjectBytes + 1,
       "node property sections are not exact and contiguous"},
      {"cells without payload",
       [](auto& l) {
         l.cell_count = 1;
         l.property_count = 1;
       },
       kEmptyObjectBytes, "non-empty node property object has an empty required section"},
      {"catalog overflow", [](auto& l) { l.catalog_length = UINT64_MAX - 100; }, kEmptyObjectBytes,
       "node property catalog length 18446744073709551515 exceeds configured "
       "ceiling 16777216"},
  };
  for (const Case& c : cases) {
    NodePropertyPagesLayout l;
    c.change(l);
    EXPECT_EQ(corrupted_detail([&] { check_node_property_sections(l, c.length, limits); }),
              c.detail)
        << c.name;
  }
}

TEST(NodePropertyFormat, PageIndexEntryChecks) {
  NodePropertyPageIndexEntry first;
  first.first_node_id[15] = 1;
  first.last_node_id[15] = 5;
  first.first_ordinal = 0;
  first.last_ordinal = 4;
  first.stored_length = 100;
  first.decoded_length = 100;
  // Two rows over ordinals 0 to 4 are valid: a page may skip nodes, so the row count can be below
  // the width of the range.
  first.row_count = 2;
  std::string bytes;
  first.encode(bytes);
  ASSERT_EQ(bytes.size(), kIndexEntryBytes);
  const NodePropertyPageIndexEntry parsed = NodePropertyPageIndexEntry::check_flags(bytes);
  check_node_property_page_ranges(parsed, 0, 0, nullptr, 1000, 1000);
  // Byte 84 holds the codec, after 80 bytes of ordinals, ids and lengths and the u32 row count.
  bytes[84] = 2;
  EXPECT_EQ(corrupted_detail([&] { NodePropertyPageIndexEntry::check_flags(bytes); }),
            "node property page-index flags invalid");
  // Codec 0 stores a page as it is, so stored length 100 and decoded length 120 contradict each
  // other.
  NodePropertyPageIndexEntry raw_mismatch = first;
  raw_mismatch.decoded_length = 120;
  EXPECT_EQ(corrupted_detail(
                [&] { check_node_property_page_ranges(raw_mismatch, 0, 0, nullptr, 1000, 1000); }),
            "node property page index entry 0 is invalid");
  NodePropertyPageIndexEntry second = first;
  second.page_ordinal = 1;
  // The first page covers payload bytes 0 to 99, so 100 is contiguous and the shared id is the one
  // fault left.
  second.payload_offset = 100;
  second.first_ordinal = 5;
  second.last_ordinal = 6;
  second.first_node_id = first.last_node_id;  // touches the previous page
  second.last_node_id[15] = 9;
  EXPECT_EQ(
      corrupted_detail([&] { check_node_property_page_ranges(second, 0, 1, &first, 1000, 1000); }),
      "node property page ranges overlap or payload is not contiguous");
  second.first_node_id[15] = 6;
  check_node_property_page_ranges(second, 0, 1, &first, 1000, 1000);
}

TEST(NodePropertyFormat, CatalogOrderAndTotals) {
  auto entry = [](std::string name, uint32_t ordinal, uint64_t index_offset) {
    NodePropertyCatalogEntry e;
    e.name = std::move(name);
    e.ordinal = ordinal;
    e.index_offset = index_offset;
    e.page_count = 1;
    e.cell_count = 1;
    return e;
  };
  NodePropertyPagesLayout layout;
  layout.property_count = 2;
  layout.page_count = 2;
  layout.cell_count = 2;
  // Two properties of one page each need 2 * 100 index bytes; the second entry therefore starts at
  // offset 100.
  layout.index_length = 200;
  struct Case {
    const char* first;
    const char* second;
    uint64_t second_offset;
    const char* detail;  // "" passes
  };
  // Names must rise strictly by bytes: "a" sorts before its extension "ab", and an equal name is
  // refused. The last case has good names but an index offset that falls back onto the first
  // entry's range.
  const Case cases[] = {
      {"a", "ab", 100, ""},
      {"ab", "a", 100, "node property catalog order, identity, or range is invalid"},
      {"a", "a", 100, "node property catalog order, identity, or range is invalid"},
      {"a", "b", 0, "node property catalog order, identity, or range is invalid"},
  };
  for (const Case& c : cases) {
    std::string bytes;
    entry(c.first, 0, 0).encode(bytes);
    entry(c.second, 1, c.second_offset).encode(bytes);
    const std::string got =
        corrupted_detail([&] { parse_node_property_catalog(bytes, layout, 1024); });
    EXPECT_EQ(got, *c.detail ? c.detail : "no error") << c.first << " " << c.second;
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::pages
