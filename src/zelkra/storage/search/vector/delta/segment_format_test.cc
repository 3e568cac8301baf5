#include "zelkra/storage/search/vector/delta/segment_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::vector_v6 {
namespace {

// Little-endian bytes written field by field, independently of the codec's writer, so that the
// wire order of a page reference is checked rather than assumed.
struct WireBytes {
  std::string out;
  WireBytes& le(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  WireBytes& id(uint8_t first) {
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<char>(first + i));
    return *this;
  }
};

core::NodeId id_from(uint8_t first) {
  core::NodeId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

// One page reference on the wire, its fields numbered from `seed` so that two records differ in
// every field.
void append_page(WireBytes& w, uint64_t seed) {
  w.le(1000 + seed, 8)                    // first row
      .le(64 + seed, 4)                   // row count
      .id(16 * seed)                      // first NodeId
      .id(16 * seed + 100)                // last NodeId
      .le(7 + seed, 8)                    // min lsn
      .le(9 + seed, 8)                    // max lsn
      .le(5000 + seed, 8)                 // block offset
      .le(300 + seed, 4)                  // stored length
      .le(900 + seed, 4)                  // raw length
      .le(0xABCD0000 + seed, 4)           // crc32
      .le(0x1122334455667700 + seed, 8);  // xxh3
}

VectorPageRef expected_page(uint64_t seed) {
  VectorPageRef p;
  p.first_row = 1000 + seed;
  p.row_count = static_cast<uint32_t>(64 + seed);
  p.first_node_id = id_from(static_cast<uint8_t>(16 * seed));
  p.last_node_id = id_from(static_cast<uint8_t>(16 * seed + 100));
  p.min_lsn = 7 + seed;
  p.max_lsn = 9 + seed;
  p.block.offset = 5000 + seed;
  p.block.stored_len = static_cast<uint32_t>(300 + seed);
  p.block.raw_len = static_cast<uint32_t>(900 + seed);
  p.block.crc32 = static_cast<uint32_t>(0xABCD0000 + seed);
  p.block.xxh3 = 0x1122334455667700 + seed;
  return p;
}

TEST(VectorV6PageRefs, DecodesTheListAndStopsAtItsEnd) {
  const struct {
    const char* name;
    std::vector<uint64_t> seeds;
  } cases[] = {{"empty", {}}, {"one", {1}}, {"three", {1, 2, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireBytes w;
    w.le(c.seeds.size(), 8);
    for (uint64_t seed : c.seeds) append_page(w, seed);
    w.out += "next field";  // the enclosing footer's following bytes stay unread
    core::BinaryReader r(w.out);
    const std::vector<VectorPageRef> pages = decode_vector_page_refs(r);
    std::vector<VectorPageRef> expected;
    for (uint64_t seed : c.seeds) expected.push_back(expected_page(seed));
    EXPECT_EQ(pages, expected);
    EXPECT_EQ(r.remaining(), std::string("next field").size());
    EXPECT_EQ(r.raw(r.remaining()), "next field");
  }
}

TEST(VectorV6PageRefs, AShortElementIsTheEndOfInputError) {
  WireBytes whole;
  whole.le(2, 8);
  append_page(whole, 1);
  append_page(whole, 2);
  // Cuts inside the count, inside each element of the second record, and a count far larger than
  // the records that follow (refused at the first missing record without reserving for it).
  const uint64_t second = 8 + 88;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no count", ""},
      {"short count", whole.out.substr(0, 5)},
      {"no record", whole.out.substr(0, 8)},
      {"short first row", whole.out.substr(0, second + 7)},
      {"short row count", whole.out.substr(0, second + 8 + 3)},
      {"short first id", whole.out.substr(0, second + 12 + 15)},
      {"short last id", whole.out.substr(0, second + 28 + 1)},
      {"short min lsn", whole.out.substr(0, second + 44 + 4)},
      {"short max lsn", whole.out.substr(0, second + 52 + 7)},
      {"short block offset", whole.out.substr(0, second + 60 + 2)},
      {"short stored length", whole.out.substr(0, second + 68 + 1)},
      {"short raw length", whole.out.substr(0, second + 72 + 3)},
      {"short crc", whole.out.substr(0, second + 76 + 2)},
      {"short xxh3", whole.out.substr(0, second + 80 + 7)},
      {"huge count", WireBytes{}.le(uint64_t{1} << 40, 8).out + whole.out.substr(8, 88)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::BinaryReader r(c.bytes);
    try {
      decode_vector_page_refs(r);
      ADD_FAILURE() << "decoded";
    } catch (const core::BinaryDecodeError& e) {
      EXPECT_STREQ(e.what(), "io error: unexpected end of file");
    }
  }
  core::BinaryReader r(whole.out);
  EXPECT_EQ(decode_vector_page_refs(r), (std::vector{expected_page(1), expected_page(2)}));
  EXPECT_TRUE(r.at_end());
}

TEST(VectorV6PageRefs, FooterDecodeNamesAShortPageList) {
  VectorV6Footer footer;
  footer.dim = 4;
  footer.metric = 2;
  footer.pages = {expected_page(1), expected_page(2)};
  const std::string bytes = encode_footer(footer);
  EXPECT_EQ(decode_footer(bytes), footer);
  // Cut inside the second page reference: the page list is what fails.
  const size_t filters = 8;  // the empty filter list after the pages
  try {
    decode_footer(bytes.substr(0, bytes.size() - filters - 10));
    ADD_FAILURE() << "decoded";
  } catch (const core::StorageError& e) {
    EXPECT_EQ(e.kind(), core::StorageError::Kind::Invariant);
    EXPECT_NE(std::string(e.what()).find(
                  "vector v6 footer decode failed: io error: unexpected end of file"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace zelkra::storage::vector_v6
