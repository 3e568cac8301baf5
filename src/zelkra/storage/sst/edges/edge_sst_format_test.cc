/*
 * Round-trips the edge table header and footer through encode and parse and compares the results
 * field by field. A shared four-section footer follows a body whose last section ends at the
 * footer start, which brings in an empty section, touching sections and a name of full length. The
 * last test flips one bit in turn in the hashed bytes and demands that the checksum catch it
 * before a field is judged.
 */
#include "zelkra/storage/sst/edges/edge_sst_format.h"

#include <gtest/gtest.h>

#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/blake3.h"
#include "zelkra/storage/sst/edges/edge_sst_test_image.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {
namespace {

using testing::test_id;

TEST(EdgeSstHeader, EncodesAndParsesBack) {
  const EdgeSstHeader header = EdgeSstHeader::make("KNOWS", "Person", "_", 0xF);
  std::string bytes;
  header.encode(bytes);
  ASSERT_EQ(bytes.size(), 64u);
  // The explicit length 12 keeps the NUL bytes in the expected string; 0x40 0x00 is the header
  // size 64 in little-endian.
  EXPECT_EQ(bytes.substr(0, 12), std::string("VQEDGE\0\0\x01\x02\x40\x00", 12));
  const core::Blake3Digest knows = core::blake3("KNOWS");
  EXPECT_EQ(bytes.substr(16, 16), std::string(reinterpret_cast<const char*>(knows.data()), 16));
  EXPECT_EQ(EdgeSstHeader::parse(bytes + "rest of the object"), header);
  // The header bytes carry no checksum of their own, so a patched minor still parses.
  for (const uint8_t minor : {0, 1, 2}) {
    bytes[9] = static_cast<char>(minor);
    EXPECT_EQ(EdgeSstHeader::parse(bytes).format_minor, minor);
  }
}

// The bodies are [64, 96), [96, 105), an empty one at 105 and [105, 112), so the object must hold
// at least 112 bytes before encode. The last name has 255 bytes, the longest that encodes.
EdgeSstFooter sample_footer() {
  EdgeSstFooter footer;
  footer.sections = {{1, 64, 32, 0, 0x1111, ""},
                     {2, 96, 9, 0, 0x2222, ""},
                     {256, 105, 0, 0, 0x3333, "weight"},
                     {256, 105, 7, 3, 0x4444, std::string(255, 'n')}};
  footer.key_count = 2;
  footer.edge_count = 3;
  footer.offsets_bits = 24;
  footer.min_key = test_id(1, 0);
  footer.max_key = test_id(2, 0);
  footer.min_lsn = 10;
  footer.max_lsn = 12;
  footer.schema_version_min = 4;
  footer.schema_version_max = 5;
  return footer;
}

TEST(EdgeSstFooter, EncodesAndParsesBack) {
  const EdgeSstFooter footer = sample_footer();
  std::string object(112, 'b');  // the last section ends exactly at the footer start
  const uint32_t footer_len = footer.encode(object);
  EXPECT_EQ(footer_len, object.size() - 112);
  EXPECT_EQ(EdgeSstFooter::parse_trailer(object), footer_len);
  const EdgeSstFooter parsed =
      EdgeSstFooter::parse(object.size(), std::string_view(object).substr(112));
  EXPECT_EQ(parsed.sections, footer.sections);
  EXPECT_EQ(parsed.key_count, 2u);
  EXPECT_EQ(parsed.edge_count, 3u);
  EXPECT_EQ(parsed.offsets_bits, 24);
  EXPECT_EQ(parsed.min_key, footer.min_key);
  EXPECT_EQ(parsed.max_key, footer.max_key);
  EXPECT_EQ(parsed.min_lsn, 10u);
  EXPECT_EQ(parsed.max_lsn, 12u);
  EXPECT_EQ(parsed.schema_version_min, 4u);
  EXPECT_EQ(parsed.schema_version_max, 5u);
  EXPECT_EQ(parsed.footer_start, 112u);
  EXPECT_EQ(parsed.sections_of_kind(256).size(), 2u);
  EXPECT_EQ(parsed.required_section(2).offset, 96u);
  EXPECT_EQ(parsed.optional_section(9), nullptr);
  // Kind 256 occurs twice, so the lookup for single entries must throw.
  EXPECT_THROW(parsed.optional_section(256), core::StorageError);
}

TEST(EdgeSstFooter, EmptyTableIsTheFixedFooterAlone) {
  std::string object(64, 'h');
  EXPECT_EQ(EdgeSstFooter{}.encode(object), 105u);
  EXPECT_TRUE(
      EdgeSstFooter::parse(object.size(), std::string_view(object).substr(64)).sections.empty());
}

TEST(EdgeSstFooter, AnyFlippedTableOrTailByteFailsTheChecksumFirst) {
  std::string object(112, 'b');
  const uint32_t footer_len = sample_footer().encode(object);
  const std::string footer = object.substr(112);
  // Stops before the 20-byte trailer: of the 29 + 29 + 35 + 284 + 105 = 482 footer bytes, the
  // first 462 are hashed.
  for (size_t i = 0; i + 20 < footer_len; ++i) {
    std::string damaged = footer;
    damaged[i] ^= 0x40;
    try {
      EdgeSstFooter::parse(object.size(), damaged);
      ADD_FAILURE() << i;
    } catch (const core::StorageError& e) {
      ASSERT_EQ(e.detail(), "edge SST footer xxhash mismatch") << i;
    }
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
