/*
 * Builds one small valid segment, damages a copy in a chosen place and expects the exact error
 * message, which shows which check refused it. Damage to the raw object tests the order of checks
 * while opening; damage to the decoded footer is encoded again with a matching length and
 * checksum, so that it gets as far as the footer's invariants. The remaining tests call the tree
 * walk, the block decoder and the filter key conversion directly.
 */
#include "zelkra/storage/search/vector/base/segment_open.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/search/vector/base/footer_validation.h"
#include "zelkra/storage/search/vector/base/page_blocks.h"
#include "zelkra/storage/search/vector/base/segment_test_data.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage::vector_v5 {
namespace {

using catalog::VectorMetric;
using core::StorageError;
using testing_v5::build_rows;
using testing_v5::built_bytes;
using testing_v5::open_bytes;
using testing_v5::test_descriptor;
using testing_v5::test_node_id;
using testing_v5::TestRow;

// Ten equal rows in pages of 3: a root with four leaves (pages 0-3).
std::string small_segment() {
  TestTempDir dir;
  std::vector<TestRow> rows;
  for (uint64_t i = 0; i < 10; ++i) rows.push_back({test_node_id(i), {0.5f, -0.25f}, {}});
  // Row 4 alone carries filters, given out of order; the footer is later expected to list them
  // sorted as alive, colour.
  rows[4].filters = {{"colour", core::Value::str("red")}, {"alive", core::Value::boolean(true)}};
  auto built =
      build_rows(rows, {dir.path(), 1 << 20, 16}, test_descriptor(2, VectorMetric::Dot), {3, 4, 3});
  return built_bytes(*built);
}

// The trailer's 20 bytes are an 8-byte end magic, an 8-byte footer length and a 4-byte checksum,
// so the length begins 12 bytes before the end.
uint64_t footer_start_of(const std::string& object) {
  return object.size() - 20 - core::load_le(object, object.size() - 12, 8);
}

// The object with its footer replaced by `footer_bytes` and the trailer rewritten to match.
std::string with_footer_bytes(const std::string& object, const std::string& footer_bytes) {
  // Everything before the old footer is kept, so the page blocks stay at the offsets the footer
  // names.
  std::string out = object.substr(0, footer_start_of(object)) + footer_bytes + "ZVG5END!";
  core::append_le(out, footer_bytes.size(), 8);
  core::append_le(out, core::crc32(footer_bytes), 4);
  return out;
}
std::string with_footer(const std::string& object, const Footer& footer) {
  return with_footer_bytes(object, encode_footer(footer));
}

// A 28-byte object, the shortest that passes the size check: header, trailer and no footer at all.
// The checksum can stay 0 because the lengths used with it are refused before a footer is read.
std::string trailer_only(uint64_t footer_length) {
  std::string out = "ZELKVG05ZVG5END!";
  core::append_le(out, footer_length, 8);
  core::append_le(out, 0, 4);
  return out;
}

TEST(VectorV5SegmentOpen, NamesTheFirstFailingCheckOfTheObject) {
  const std::string good = small_segment();
  const Footer footer = open_bytes(good)->footer;
  const std::string footer_bytes =
      good.substr(footer_start_of(good), good.size() - 20 - footer_start_of(good));
  // Encoding the decoded footer must give back the stored bytes, since the cases below rely on
  // encode_footer to produce footers that differ only in the intended damage.
  EXPECT_EQ(footer_bytes.size(), footer_length(footer));
  EXPECT_EQ(footer_bytes, encode_footer(footer));

  Footer cased = footer;
  // Metric names are case-sensitive, so this footer decodes but its metric is unknown.
  cased.metric = "Dot";
  std::string tagged = footer_bytes;
  // The first centroid is the root branch: its leaf-page tag is its last byte before the next.
  const size_t root_tag = 2 + 4 + 8 + 3 + 8 + 32 + 4 + 8 + (8 + 2) + 4 + (8 + 16);
  // Guards the offset itself: if the encoding changes, the test stops here instead of damaging
  // some other byte.
  ASSERT_EQ(tagged[root_tag], '\0');
  tagged[root_tag] = '\2';
  Footer huge = footer;
  // With both lists empty, what follows the page count has a fixed size, so the count can be found
  // from the end of the bytes.
  huge.pages.clear();
  huge.filter_properties.clear();
  std::string huge_bytes = encode_footer(huge);
  const size_t pages_at = huge_bytes.size() - 8 - 8 - 4 - 2;
  // Claims 2^40 pages with 14 bytes left after the count; decoding must run out of input and say
  // so.
  core::store_le(huge_bytes, pages_at, uint64_t{1} << 40, 8);

  struct Case {
    const char* name;
    std::string object;
    std::string message;
  };
  // The cases roughly follow the order of the checks. For the two start positions, 28 - 20 leaves
  // 8 bytes: a footer of 9 would start before the object, and a footer of 1 would start at 7,
  // inside the 8-byte header.
  const Case cases[] = {
      {"27 bytes", good.substr(0, 27), "vector v5 body too short"},
      {"magic", "X" + good.substr(1), "vector v5 magic mismatch"},
      {"end magic", good.substr(0, good.size() - 20) + "ZVG5END?" + good.substr(good.size() - 12),
       "vector v5 trailer magic mismatch"},
      {"footer length 0", trailer_only(0), "vector v5 footer length 0 is invalid"},
      {"footer length too large", trailer_only(268'435'457),
       "vector v5 footer length 268435457 is invalid"},
      {"footer before object", trailer_only(9), "vector v5 footer starts before object"},
      {"footer over header", trailer_only(1), "vector v5 footer overlaps header"},
      {"changed footer byte",
       [&] {
         std::string b = good;
         // Flipping one bit keeps the footer's length, so the checksum is the first check that can
         // notice.
         b[footer_start_of(good) + 3] ^= 1;
         return b;
       }(),
       "vector v5 footer checksum mismatch"},
      {"trailing footer byte", with_footer_bytes(good, footer_bytes + "x"),
       "vector v5 footer decode failed: Slice had bytes remaining after deserialization"},
      {"option tag 2", with_footer_bytes(good, tagged),
       "vector v5 footer decode failed: tag for enum is not valid, found 2"},
      {"2^40 pages", with_footer_bytes(good, huge_bytes),
       "vector v5 footer decode failed: io error: unexpected end of file"},
      {"metric case", with_footer(good, cased), "vector v5 unknown metric `Dot`"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW_MESSAGE(open_bytes(c.object), StorageError, "invariant violation: " + c.message)
        << c.name;
  }
  // Called directly because the in-memory source returns exactly the range asked for, so
  // open_bytes cannot produce a short trailer.
  EXPECT_NO_THROW(length_mismatch_error(20, 20, "trailer"));
  EXPECT_THROW_MESSAGE(length_mismatch_error(19, 20, "trailer"), StorageError,
                       "invariant violation: vector v5 trailer length 19 != expected 20");
}

TEST(VectorV5SegmentOpen, FooterInvariantsAndTheCentroidTreeWalk) {
  const std::string good = small_segment();
  const Footer footer = open_bytes(good)->footer;
  // The cases below address nodes by number and depend on this shape: node 0 is the root and nodes
  // 1 to 4 are the leaves.
  ASSERT_EQ(footer.centroids[0].children, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(footer.filter_properties, (std::vector<std::string>{"alive", "colour"}));
  static constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::function<void(Footer&)> damage;
    std::string message;  // empty: still valid
  };
  // With five centroids and four pages, root 5, child 5 and leaf page 4 are each the first value
  // out of range. The two cases with an empty message mark what is allowed: unused bytes between
  // blocks, and a zero scale of either sign when the codes are zero too.
  const Case cases[] = {
      {"version", [](Footer& f) { f.version = 4; }, "vector v5 unsupported format version 4"},
      {"dimension", [](Footer& f) { f.dimension = 0; }, "vector v5 footer has invalid dimension"},
      {"point count", [](Footer& f) { f.point_count = 11; },
       "vector v5 page rows do not equal point count"},
      {"no pages", [](Footer& f) { f.pages.clear(); },
       "vector v5 footer has no centroid tree/pages"},
      {"root", [](Footer& f) { f.root = 5; }, "vector v5 footer root out of range"},
      {"branch factor", [](Footer& f) { f.branch_factor = 1; },
       "vector v5 footer has invalid build parameters"},
      {"filter order", [](Footer& f) { std::swap(f.filter_properties[0], f.filter_properties[1]); },
       "vector v5 filter properties are not strictly sorted"},
      {"page rows", [](Footer& f) { f.pages[0].rows = 4; }, "vector v5 page has invalid row count"},
      {"nav before 8", [](Footer& f) { f.pages[0].nav.offset = 7; },
       "vector v5 page blocks overlap or leave object bounds"},
      {"exact inside nav", [](Footer& f) { f.pages[1].exact.offset -= 1; },
       "vector v5 page blocks overlap or leave object bounds"},
      {"gap between blocks", [](Footer& f) { f.pages[0].exact.length -= 1; }, ""},
      {"block length 0", [](Footer& f) { f.pages[2].nav.length = 0; },
       "vector v5 page block size is invalid"},
      {"block overflow", [](Footer& f) { f.pages[3].exact.offset = UINT64_MAX - 2; },
       "vector v5 block range overflows u64"},
      {"exact raw length", [](Footer& f) { f.pages[0].exact.raw_length += 4; },
       "vector v5 exact page declared length mismatch"},
      {"negative scale", [](Footer& f) { f.centroids[1].scale = -1.0f; },
       "vector v5 centroid has invalid coordinates"},
      {"infinite scale", [](Footer& f) { f.centroids[1].scale = inf; },
       "vector v5 centroid has invalid coordinates"},
      {"zero scale with a code", [](Footer& f) { f.centroids[1].scale = 0.0f; },
       "vector v5 centroid has invalid coordinates"},
      {"negative zero scale, zero codes",
       [](Footer& f) {
         // Negative zero compares equal to zero and is not below it, so it counts as a zero scale;
         // the codes must then be zero as well.
         f.centroids[1].scale = -0.0f;
         f.centroids[1].codes.assign(2, 0);
       },
       ""},
      {"leaf and branch", [](Footer& f) { f.centroids[1].children = {2}; },
       "vector v5 centroid must be either branch or leaf"},
      {"leaf page range", [](Footer& f) { f.centroids[1].leaf_page = 4; },
       "vector v5 leaf page out of range"},
      {"child range", [](Footer& f) { f.centroids[0].children[3] = 5; },
       "vector v5 centroid children are invalid"},
      {"cycle",
       [](Footer& f) {
         // The page is removed first because a node with both a page and children is refused as
         // neither branch nor leaf, which would hide the cycle back to the root.
         f.centroids[2].leaf_page.reset();
         f.centroids[2].children = {0};
       },
       "vector v5 centroid tree contains a cycle"},
      {"shared child",
       [](Footer& f) {
         // Node 3 is listed twice and node 4 not at all; the shared child is what must be
         // reported.
         f.centroids[0].children = {1, 2, 3, 3};
       },
       "vector v5 centroid tree shares a child"},
      {"page twice", [](Footer& f) { f.centroids[2].leaf_page = 0; },
       "vector v5 page is referenced by multiple leaves"},
      {"unreachable",
       [](Footer& f) {
         // Node 4 loses its only parent, so the walk ends without having reached it or its page.
         f.centroids[0].children = {1, 2, 3};
       },
       "vector v5 centroid tree has unreachable nodes/pages"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that damage does not add up.
    Footer f = footer;
    c.damage(f);
    const std::string object = with_footer(good, f);
    if (c.message.empty()) {
      EXPECT_NO_THROW(open_bytes(object)) << c.name;
    } else {
      EXPECT_THROW_MESSAGE(open_bytes(object), StorageError, "invariant violation: " + c.message)
          << c.name;
    }
  }
  // A self-loop of a single branch root is a cycle, not a hang.
  Footer loop = footer;
  // Keeps just the root, which has children and no page, and then makes it its own child. The walk
  // is called directly, so no other footer check can refuse this first.
  loop.centroids.resize(1);
  loop.centroids[0].children = {0};
  EXPECT_THROW_MESSAGE(check_centroid_tree(loop), StorageError,
                       "invariant violation: vector v5 centroid tree contains a cycle");
}

// The walk keeps its own stack: a chain far deeper than any call stack is checked, and a chain
// that loops back is refused instead of followed.
TEST(VectorV5SegmentOpen, DeepCentroidChainsAreWalkedWithoutRecursion) {
  const uint32_t depth = 1'000'000;
  Footer chain;
  chain.pages.resize(1);
  chain.centroids.resize(depth);
  // Node i points to node i + 1, and the last node is left out of the loop because it becomes the
  // leaf that holds the one page.
  for (uint32_t i = 0; i + 1 < depth; ++i) chain.centroids[i].children = {i + 1};
  chain.centroids[depth - 1].leaf_page = 0;
  EXPECT_NO_THROW(check_centroid_tree(chain));
  chain.centroids[depth - 1].leaf_page.reset();
  // The last node now leads back to node 500000, so the walk passes half a million nodes before it
  // enters the loop.
  chain.centroids[depth - 1].children = {depth / 2};
  EXPECT_THROW_MESSAGE(check_centroid_tree(chain), StorageError,
                       "invariant violation: vector v5 centroid tree contains a cycle");
}

TEST(VectorV5SegmentOpen, BlockDecodeChecksLengthChecksumAndRawLength) {
  const std::string good = small_segment();
  const Footer footer = open_bytes(good)->footer;
  const VectorV5BlockRef ref = footer.pages[1].nav;
  const std::string stored = good.substr(ref.offset, ref.length);
  // The undamaged block decodes to its declared raw length, so each failure below comes from the
  // one thing changed.
  EXPECT_EQ(decode_compressed_block(stored, ref, "navigation page").size(), ref.raw_length);
  std::string flipped = stored;
  // The length stays the same, so the block passes the length check and is refused by its
  // checksum.
  flipped[flipped.size() / 2] ^= 0x10;
  VectorV5BlockRef longer = ref, shorter = ref, oversized = ref;
  // The stored bytes and their checksum stay intact in these two cases, so only comparing the
  // decoded size with the declared one can find the difference, in either direction.
  longer.raw_length += 1;
  shorter.raw_length -= 1;
  // One byte more than 2^30. The stored block is small and intact, so it is the declared size
  // alone that is refused.
  oversized.raw_length = 1'073'741'825;
  struct Case {
    const char* name;
    std::string bytes;
    VectorV5BlockRef ref;
    std::string message;
  };
  const Case cases[] = {
      {"short", stored.substr(1), ref, "vector v5 navigation page compressed length mismatch"},
      {"oversized", stored, oversized, "vector v5 navigation page declares an oversized block"},
      {"flipped", flipped, ref, "vector v5 navigation page checksum mismatch"},
      {"one byte more declared", stored, longer, "vector v5 navigation page raw length mismatch"},
      {"one byte fewer declared", stored, shorter, "vector v5 navigation page raw length mismatch"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW_MESSAGE(decode_compressed_block(c.bytes, c.ref, "navigation page"), StorageError,
                         "invariant violation: " + c.message)
        << c.name;
  }
  // A block of no stored bytes is refused already when its reference is made, before there is
  // anything to decode.
  EXPECT_THROW_MESSAGE(block_ref(8, 0, 10, 0, "exact page"), StorageError,
                       "invariant violation: vector v5 external exact page compressed length 0 "
                       "is invalid");
}

TEST(VectorV5SegmentOpen, FilterKeysKeepOnlyApplicableTerms) {
  const std::vector<std::string> properties{"alive", "colour"};
  // The terms are not in property order, one names a property the segment does not have, and alive
  // appears twice, once with a value of another type and once with no values.
  const std::vector<NativeFilterTerm> terms{
      {"colour", {core::Value::boolean(true), core::Value::str("x")}},
      {"alive", {core::Value::i64(1)}},
      {"missing", {core::Value::str("y")}},
      {"alive", {}},
  };
  const std::vector<AppliedFilterTerm> applied = filter_keys(terms, properties);
  // The result follows the order of the terms, not of the properties. The missing property is
  // dropped, and the two alive terms leave a single entry without keys.
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].property, "colour");
  // A key is a type letter and the value's text, so true becomes b:1 and the string x becomes s:x.
  EXPECT_EQ(applied[0].keys, (std::vector<std::string>{"b:1", "s:x"}));
  EXPECT_EQ(applied[1].property, "alive");
  EXPECT_TRUE(applied[1].keys.empty());
  // A segment without filter properties has nothing the terms could apply to.
  EXPECT_TRUE(filter_keys(terms, {}).empty());
}

}  // namespace
}  // namespace zelkra::storage::vector_v5
