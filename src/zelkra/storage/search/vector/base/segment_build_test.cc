/*
 * Builds vector v5 segments from generated rows and reads them back, checking pages, footer, tree
 * shape, filter bitmaps and scores against the input. In the round trips build_rows runs the
 * build, built_bytes yields the finished object as a string, open_bytes parses its footer, and
 * decode_pages or decode_navigation_page turns the referenced blocks back into rows. Other cases
 * cover refused options, page sizing under a budget, inputs that leave no segment, and damaged
 * spools. Each test has its own temporary directory, and several count its entries once the built
 * segments are gone, so a leftover spool or output file fails them.
 */
#include "zelkra/storage/search/vector/base/segment_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "zelkra/ann/distance_kernels.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/value/quantize.h"
#include "zelkra/storage/search/vector/base/navigation_page.h"
#include "zelkra/storage/search/vector/base/page_blocks.h"
#include "zelkra/storage/search/vector/base/segment_test_data.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage::vector_v5 {
namespace {

using catalog::VectorMetric;
using core::StorageError;
using core::Value;
using testing_v5::build_rows;
using testing_v5::built_bytes;
using testing_v5::open_bytes;
using testing_v5::rows_of;
using testing_v5::test_descriptor;
using testing_v5::test_node_id;
using testing_v5::test_vectors;
using testing_v5::TestRow;

// Counts direct entries without descending, so a leftover subdirectory counts as one.
size_t entries_in(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Cuts one block, still compressed, out of the object by its footer reference. substr throws for
// an offset past the end but silently shortens a length that runs past it.
std::string block_bytes(const std::string& object, const VectorV5BlockRef& ref) {
  return object.substr(ref.offset, ref.length);
}

// Every page of the segment decoded: ids and exact vectors in page order.
struct DecodedPages {
  std::vector<std::vector<core::NodeId>> ids;
  std::vector<std::vector<float>> exact;
};
// Follows the footer's page list, so ids[p] and exact[p] both belong to f.pages[p], and row r of
// that page has its floats at r x dimension onward. The literal 2 stands where the scoring test
// passes the metric's numeric value. Both callers build Euclidean segments; a caller with another
// metric would have to pass its own value.
DecodedPages decode_pages(const std::string& object, const Footer& f) {
  DecodedPages out;
  for (const VectorV5PageRef& p : f.pages) {
    const std::string nav =
        decode_compressed_block(block_bytes(object, p.nav), p.nav, "navigation page");
    out.ids.push_back(decode_navigation_page(nav, p.rows, f.dimension, 2).node_ids);
    const std::string raw =
        decode_compressed_block(block_bytes(object, p.exact), p.exact, "exact page");
    // Four raw bytes make one float, so 3 rows of dimension 2 give 24 bytes and 6 values. The
    // bytes are copied because a string's buffer has no promised float alignment.
    std::vector<float> values(raw.size() / 4);
    std::memcpy(values.data(), raw.data(), raw.size());
    out.exact.push_back(std::move(values));
  }
  return out;
}

// At 512 rows per page, 20,000 rows need at least 40 pages. That is more than the 8 children one
// branch may hold, so the tree must have several levels of branches.
TEST(VectorV5SegmentBuild, TwentyThousandRowsValidateEveryRowOnceAndRebuildIdentically) {
  TestTempDir dir;
  const size_t n = 20000, dim = 64;
  const std::vector<TestRow> rows = rows_of(test_vectors(n, dim, 11));
  const VectorV5BuildSettings settings{dir.path(), 268'435'456, 16384};
  const auto descriptor = test_descriptor(dim, VectorMetric::Euclidean);
  auto built = build_rows(rows, settings, descriptor);
  ASSERT_TRUE(built);
  const std::string bytes = built_bytes(*built);
  EXPECT_EQ(bytes.size(), built->length);
  EXPECT_EQ(built->point_count, n);
  EXPECT_EQ(built->min_node_id, test_node_id(0));
  EXPECT_EQ(built->max_node_id, test_node_id(n - 1));
  EXPECT_EQ(built->metric, "euclidean");
  EXPECT_EQ(built->root, 0u);
  EXPECT_EQ(built->stats.input_rows, n);
  // The budget is not the limit here: with the formula of the sizing test a row costs 64 + 284 +
  // 212 = 560 bytes, which would allow about 479,000 rows, so the target decides.
  EXPECT_EQ(built->stats.rows_per_page, 512u);
  EXPECT_EQ(built->stats.output_bytes, built->length);
  EXPECT_LE(built->stats.peak_bytes, settings.memory_budget);

  const auto segment = open_bytes(bytes);  // opening validates every footer invariant
  const Footer& f = segment->footer;
  EXPECT_EQ(f.pages.size(), built->stats.page_count);
  EXPECT_EQ(f.branch_factor, 8u);
  const DecodedPages pages = decode_pages(bytes, f);
  std::set<core::NodeId> seen;
  for (size_t p = 0; p < f.pages.size(); ++p) {
    ASSERT_LE(pages.ids[p].size(), f.rows_per_page);
    EXPECT_TRUE(std::is_sorted(pages.ids[p].begin(), pages.ids[p].end()));
    for (size_t r = 0; r < pages.ids[p].size(); ++r) {
      const core::NodeId id = pages.ids[p][r];
      EXPECT_TRUE(seen.insert(id).second) << "row twice";
      // The row number sits big-endian in the last 8 id bytes, so final bytes 01 02 give 258. This
      // leads from a page row, which partitioning has moved, back to its input row.
      uint64_t i = 0;
      for (int b = 8; b < 16; ++b) i = (i << 8) | id.bytes[b];
      // An ASSERT, because i indexes the input rows in the comparison below.
      ASSERT_LT(i, n);
      // The exact block holds the row's vector bit for bit.
      ASSERT_EQ(0, std::memcmp(pages.exact[p].data() + r * dim, rows[i].vector.data(), dim * 4));
    }
  }
  // Repeated ids fail above, so n distinct ids mean no row was lost either.
  EXPECT_EQ(seen.size(), n);
  // Blocks follow each other without gaps from offset 8 to the footer.
  uint64_t at = 8;
  for (const VectorV5PageRef& p : f.pages) {
    EXPECT_EQ(p.nav.offset, at);
    EXPECT_EQ(p.exact.offset, p.nav.offset + p.nav.length);
    at = p.exact.offset + p.exact.length;
  }
  EXPECT_EQ(at, segment->footer_start);

  // Runs while the first segment is still open in the same directory, so the two builds must
  // neither collide on file names nor let a name reach the output bytes.
  auto again = build_rows(rows, settings, descriptor);
  ASSERT_TRUE(again);
  EXPECT_TRUE(built_bytes(*again) == bytes) << "same input, different bytes";
  // Each result owns its output file inside the directory, so both must be released before the
  // directory can be empty.
  built.reset();
  again.reset();
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

// The rows have dimension 4 throughout; only the descriptor and the options vary.
TEST(VectorV5SegmentBuild, OptionRefusalsComeBeforeAnyFileAndConsumeTheBuilder) {
  TestTempDir dir;
  const std::vector<TestRow> rows = rows_of(test_vectors(20, 4, 3));
  struct Case {
    uint32_t dim;
    VectorV5BuildOptions options;
    std::string message;  // empty: accepted
  };
  // The options are listed as rows per page, branch factor, compression level. Refused values sit
  // one step outside a limit, such as levels -8 and 23 around -7..=22, and the last two cases
  // accept the limits themselves. The order of the checks shows too: dimension 0 is reported as
  // invalid rather than as a mismatch with the spool, and branch factor 65536 fails the u16 range
  // before the limit of 64.
  const Case cases[] = {
      {0, {}, "vector v5 dimension 0 is invalid"},
      {1'048'577, {}, "vector v5 dimension 1048577 is invalid"},
      {4, {0, 8, 3}, "vector v5 target_rows_per_page must be in 1..=u32::MAX"},
      {4, {4'294'967'296, 8, 3}, "vector v5 target_rows_per_page must be in 1..=u32::MAX"},
      {4, {512, 1, 3}, "vector v5 branch_factor must be in 2..=u16::MAX"},
      {4, {512, 65536, 3}, "vector v5 branch_factor must be in 2..=u16::MAX"},
      {4,
       {512, 65, 3},
       "vector v5 external branch_factor 65 exceeds the file-descriptor-safe maximum 64"},
      {4, {512, 8, -8}, "vector v5 zstd compression level must be in -7..=22"},
      {4, {512, 8, 23}, "vector v5 zstd compression level must be in -7..=22"},
      {5, {}, "vector v5 external spool dimension 4 != descriptor dimension 5"},
      {4, {3, 64, -7}, ""},
      {4, {4'294'967'295, 2, 22}, ""},
  };
  for (const Case& c : cases) {
    const auto d = test_descriptor(c.dim, VectorMetric::Dot);
    if (c.message.empty()) {
      auto built = build_rows(rows, {dir.path(), 1 << 20, 16}, d, c.options);
      ASSERT_TRUE(built);
      EXPECT_NO_THROW(open_bytes(built_bytes(*built)));
    } else {
      EXPECT_THROW_MESSAGE(build_rows(rows, {dir.path(), 1 << 20, 16}, d, c.options), StorageError,
                           "invariant violation: " + c.message)
          << c.message;
    }
    // Holds for accepted cases as well, since the built segment went out of scope with its branch.
    EXPECT_EQ(entries_in(dir.path()), 0u) << c.message;
  }
}

TEST(VectorV5SegmentBuild, BudgetSizesThePagesAndRefusesWhatCannotFit) {
  // fixed = 16 x dim + 2 x m; per row = dim + m + 212.
  EXPECT_THROW_MESSAGE(effective_rows_per_page(512, 8, 100, 16 * 8 + 200), StorageError,
                       "invariant violation: vector v5 external dimension/row requires at least "
                       "329 bytes, above budget 328");
  // With dimension 8 and 100-byte rows the fixed part is 128 + 200 = 328. A single byte above it
  // already gives a page of one row, although a row is counted as 320 bytes; the division alone
  // would give 0.
  EXPECT_EQ(effective_rows_per_page(512, 8, 100, 16 * 8 + 200 + 1), 1u);
  // 320 x 7 bytes above the fixed part give exactly seven rows.
  EXPECT_EQ(effective_rows_per_page(512, 8, 100, 328 + 320 * 7), 7u);
  // The budget would allow (1,048,576 - 328) / 320 = 3275 rows, so the target of 5 is the cap.
  EXPECT_EQ(effective_rows_per_page(5, 8, 100, 1 << 20), 5u);

  // A small budget makes small pages, and the segment still holds every row.
  TestTempDir dir;
  const std::vector<TestRow> rows = rows_of(test_vectors(3000, 16, 5));
  auto built =
      build_rows(rows, {dir.path(), 65536, 64}, test_descriptor(16, VectorMetric::Euclidean));
  ASSERT_TRUE(built);
  // The largest spool row at dimension 16: a body of 20 bytes plus 16 floats, and 8 bytes for its
  // length and checksum, 92 in all.
  const uint64_t m = 20 + 64 + 8;
  // (65536 - 440) / 320 rounds down to 203, well under the default target of 512.
  EXPECT_EQ(built->stats.rows_per_page, (65536 - (16 * 16 + 2 * m)) / (16 + m + 212));
  EXPECT_LE(built->stats.peak_bytes, 65536u);
  EXPECT_EQ(open_bytes(built_bytes(*built))->footer.point_count, 3000u);
}

TEST(VectorV5SegmentBuild, NoRowsOrOnlyZeroCosineRowsGiveNoSegment) {
  TestTempDir dir;
  const VectorV5BuildSettings settings{dir.path(), 1 << 20, 16};
  EXPECT_FALSE(build_rows({}, settings, test_descriptor(3, VectorMetric::Cosine)));
  std::vector<TestRow> zeros;
  // Negative zero is mixed in because it must count as zero too: a test on the bit pattern would
  // keep these rows in a cosine index.
  for (uint64_t i = 0; i < 5; ++i) zeros.push_back({test_node_id(i), {0.0f, -0.0f, 0.0f}, {}});
  zeros[2].filters = {{"only_null", Value::null()}};
  EXPECT_FALSE(build_rows(zeros, settings, test_descriptor(3, VectorMetric::Cosine)));
  EXPECT_EQ(entries_in(dir.path()), 0u);
  for (VectorMetric metric : {VectorMetric::Dot, VectorMetric::Euclidean}) {
    auto built = build_rows(zeros, settings, test_descriptor(3, metric));
    ASSERT_TRUE(built);
    const auto segment = open_bytes(built_bytes(*built));
    EXPECT_EQ(segment->footer.point_count, 5u);
    // A name seen only with Null values is still a filter property.
    EXPECT_EQ(segment->footer.filter_properties, std::vector<std::string>{"only_null"});
    // All-zero rows quantise to zero codes with scale 0; so does their mean.
    EXPECT_EQ(segment->footer.centroids[0].scale, 0.0f);
  }
  // Cosine drops the zero rows but keeps the others.
  zeros.push_back({test_node_id(9), {0.0f, 1.0f, 0.0f}, {}});
  // The sixth row is the only one with a direction. input_rows still counts the five dropped rows,
  // while point_count and the smallest id are taken from the kept row alone.
  auto built = build_rows(zeros, settings, test_descriptor(3, VectorMetric::Cosine));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->point_count, 1u);
  EXPECT_EQ(built->stats.input_rows, 6u);
  EXPECT_EQ(built->min_node_id, test_node_id(9));
}

TEST(VectorV5SegmentBuild, TreeShapesOfSmallPartitions) {
  TestTempDir dir;
  const VectorV5BuildSettings settings{dir.path(), 1 << 20, 16};
  const auto d = test_descriptor(2, VectorMetric::Euclidean);
  // One row: the root is a leaf on page 0.
  {
    auto built = build_rows({{test_node_id(1), {1, 2}, {}}}, settings, d);
    const Footer f = open_bytes(built_bytes(*built))->footer;
    ASSERT_EQ(f.centroids.size(), 1u);
    EXPECT_EQ(f.centroids[0].leaf_page, std::optional<uint32_t>(0));
    EXPECT_EQ(f.pages[0].rows, 1u);
  }
  // Ten equal rows have no variance: the even split cuts them into 3, 2, 3, 2 in id order.
  {
    std::vector<TestRow> equal;
    for (uint64_t i = 0; i < 10; ++i) equal.push_back({test_node_id(i), {0.5f, 0.5f}, {}});
    // Ten rows at 3 per page need 4 pages, which is also the branch limit, so the four leaves hang
    // directly under the root as centroids 1 to 4.
    auto built = build_rows(equal, settings, d, {3, 4, 3});
    const std::string bytes = built_bytes(*built);
    const Footer f = open_bytes(bytes)->footer;
    std::vector<uint32_t> sizes;
    for (const auto& p : f.pages) sizes.push_back(p.rows);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{3, 2, 3, 2}));
    EXPECT_EQ(f.centroids[0].children, (std::vector<uint32_t>{1, 2, 3, 4}));
    // Page 0 takes ids 0 to 2, so page 1 starts at 3.
    EXPECT_EQ(decode_pages(bytes, f).ids[1],
              (std::vector<core::NodeId>{test_node_id(3), test_node_id(4)}));
  }
  // One row per page: one leaf per row, and every leaf under a branch of at most 2 children.
  {
    const std::vector<TestRow> rows = rows_of(test_vectors(37, 2, 9));
    auto built = build_rows(rows, settings, d, {1, 2, 3});
    const Footer f = open_bytes(built_bytes(*built))->footer;
    EXPECT_EQ(f.pages.size(), 37u);
    // With 37 leaves, 73 centroids leave 36 branches. The 72 centroids below the root must be
    // spread over them at no more than 2 each, so every branch has exactly two children.
    EXPECT_EQ(f.centroids.size(), 2 * 37u - 1);
    for (const auto& c : f.centroids) EXPECT_LE(c.children.size(), 2u);
  }
}

TEST(VectorV5SegmentBuild, FilterBitmapsListPropertiesAndValuesInByteOrder) {
  TestTempDir dir;
  std::vector<TestRow> rows;
  // 65 rows are one more than a 64-bit word holds, so each bitmap needs a second word. Property
  // "a" is true only on row 64, the one row whose bit lies there.
  for (uint64_t i = 0; i < 65; ++i) {
    TestRow r{test_node_id(i), {static_cast<float>(i), 1.0f}, {}};
    r.filters["b"] = Value::boolean(i % 2 == 0);
    r.filters["a"] = Value::boolean(i == 64);
    r.filters["n"] = Value::null();
    rows.push_back(std::move(r));
  }
  // The target of 65 keeps all rows on one page, and with ascending ids the row position in the
  // page equals i.
  auto built = build_rows(rows, {dir.path(), 1 << 20, 16},
                          test_descriptor(2, VectorMetric::Euclidean), {65, 8, 3});
  const std::string bytes = built_bytes(*built);
  const Footer f = open_bytes(bytes)->footer;
  ASSERT_EQ(f.pages.size(), 1u);
  EXPECT_EQ(f.filter_properties, (std::vector<std::string>{"a", "b", "n"}));
  const VectorV5PageRef& p = f.pages[0];
  const std::string raw =
      decode_compressed_block(block_bytes(bytes, p.nav), p.nav, "navigation page");
  const NavigationPage page = decode_navigation_page(raw, 65, 2, 2);
  ASSERT_EQ(page.filters.size(), 2u);  // "n" is Null on every row: not listed
  const auto& a = page.filters.at("a");
  ASSERT_EQ(a.size(), 2u);
  // Booleans are keyed "b:0" for false and "b:1" for true, and false comes first in byte order.
  EXPECT_EQ(a.begin()->first, "b:0");
  EXPECT_EQ(a.at("b:1"), (std::vector<uint64_t>{0, 1}));  // row 64: bit 0 of word 1
  // The even rows are true, so bits 0, 2, 4 and so on are set, and each group of four bits reads
  // 0101, or 5.
  EXPECT_EQ(page.filters.at("b").at("b:1")[0], 0x5555555555555555ull);
  // The raw length formula: 32 + 16n + n dim + 4n + per property (name + 16 + per value
  // (value + 16 + 8W)).
  const uint64_t per_property = 1 + 16 + 2 * (3 + 16 + 16);
  EXPECT_EQ(raw.size(), 32 + 16 * 65 + 65 * 2 + 4 * 65 + 2 * per_property);
}

// A decoded page scores its rows from the blocked codes: every eligible row is handed on in row
// order with the score of its own quantised vector, bit for bit, for pages whose last block is
// partial and filters that leave gaps of every length.
TEST(VectorV5SegmentBuild, NavigationPagesScoreEachEligibleRowAsItsOwnCodes) {
  TestTempDir dir;
  const size_t n = 700, dim = 19;
  std::vector<TestRow> rows = rows_of(test_vectors(n, dim, 404, 6));
  for (size_t i = 0; i < n; ++i) {
    // The test for 13 comes first, so row 39, divisible by both, is "rare". That leaves 54 rare
    // rows of 700, spread thinly over the pages, and 216 "third" rows.
    rows[i].filters["kind"] = Value::str(i % 13 == 0 ? "rare" : i % 3 == 0 ? "third" : "other");
  }
  // Pages reorder the rows, so the id is the way back to the input. The map points into rows,
  // which must not grow or move from here on.
  std::map<core::NodeId, const TestRow*> by_id;
  for (const TestRow& r : rows) by_id[r.id] = &r;
  const std::vector<float> query = test_vectors(1, dim, 405, 6)[0];
  struct Terms {
    const char* name;
    std::vector<NativeFilterTerm> terms;
  };
  const Terms filters[] = {
      {"none", {}},
      {"rare", {{"kind", {Value::str("rare")}}}},
      {"rare or third", {{"kind", {Value::str("rare"), Value::str("third")}}}},
  };
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    auto built =
        build_rows(rows, {dir.path(), 1 << 20, 16}, test_descriptor(dim, metric), {77, 4, 3});
    const std::string bytes = built_bytes(*built);
    const Footer f = open_bytes(bytes)->footer;
    // 700 rows at 77 per page need at least 10 pages.
    ASSERT_GT(f.pages.size(), 8u);
    // One number serves the page decoder, the page scorer and, through a cast, ann::Metric, so the
    // catalog and ann enums must number the metrics alike.
    const auto code = static_cast<uint8_t>(metric);
    for (const Terms& filter : filters) {
      const std::vector<AppliedFilterTerm> applied = filter_keys(filter.terms, f.filter_properties);
      // These run over all pages of a filter. evaluate_navigation_page gets eligible by reference
      // and must add to it; setting it would leave just the last page's count.
      size_t eligible = 0, expected_eligible = 0;
      for (const VectorV5PageRef& p : f.pages) {
        const std::string raw =
            decode_compressed_block(block_bytes(bytes, p.nav), p.nav, "navigation page");
        const NavigationPage page = decode_navigation_page(raw, p.rows, dim, code);
        // (row, score) as handed on, and as each row's own codes score it.
        std::vector<std::pair<uint32_t, float>> got, want;
        // Scores arrive in runs, with rows and scores in parallel. Appending them in the order of
        // the calls lets the comparison below also check that rows ascend across runs.
        evaluate_navigation_page(page, dim, applied, query, code, eligible,
                                 [&](const ScoredNavigationRun& run) {
                                   ASSERT_EQ(run.rows.size(), run.scores.size());
                                   for (size_t i = 0; i < run.rows.size(); ++i) {
                                     got.emplace_back(run.rows[i], run.scores[i]);
                                   }
                                 });
        for (uint32_t r = 0; r < p.rows; ++r) {
          const TestRow& row = *by_id.at(page.node_ids[r]);
          const std::string& kind = *row.filters.at("kind").get_if<std::string>();
          // An empty filter keeps every row. Otherwise the values of the single term are
          // alternatives, and a row is skipped when its kind equals none of them.
          if (filter.terms.empty()
                  ? false
                  : std::none_of(
                        filter.terms[0].values.begin(), filter.terms[0].values.end(),
                        [&](const Value& v) { return *v.get_if<std::string>() == kind; })) {
            continue;
          }
          // The expected score starts from the input vector as pushed, quantised again here, so it
          // checks the stored codes and scale along with the blocked scoring.
          const core::VecI8 q8 = core::quantize_i8(row.vector);
          want.emplace_back(
              r, ann::int8_similarity(static_cast<ann::Metric>(code), query, q8.codes, q8.scale));
        }
        expected_eligible += want.size();
        // Must stop on a mismatch, since the loop below indexes want by the size of got.
        ASSERT_EQ(got.size(), want.size()) << filter.name;
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].first, want[i].first) << filter.name;
          // Compares bits, which is stricter than float equality: 0.0 and -0.0 would count as
          // different.
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i].second), std::bit_cast<uint32_t>(want[i].second))
              << filter.name << " metric " << int{code} << " row " << want[i].first;
        }
      }
      EXPECT_EQ(eligible, expected_eligible) << filter.name;
    }
  }
}

// A damaged or short intake spool fails the build with its own text, and no file is left.
TEST(VectorV5SegmentBuild, DamagedIntakeSpoolFailsTheBuildAndLeavesNothing) {
  TestTempDir dir;
  const std::vector<TestRow> rows = rows_of(test_vectors(50, 8, 1));
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"flipped byte",
       [](const std::filesystem::path& p) {
         // Opening for both reading and writing keeps the contents; output mode alone would
         // truncate the file.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // Offset 36: past the 12 bytes before the first row and its 4-byte length, then 20 bytes
         // into its body. The length stays intact, so the row is read whole and its checksum
         // catches the change.
         f.seekp(12 + 4 + 20);
         f.put('\x7f');
       },
       "vector v5 spool row checksum mismatch"},
      {"cut inside a row",
       [](const std::filesystem::path& p) {
         // Removes three of the last row's four checksum bytes, leaving its length and body whole.
         std::filesystem::resize_file(p, std::filesystem::file_size(p) - 3);
       },
       "vector v5 spool CRC is truncated: failed to fill whole buffer"},
      {"cut inside a length",
       [](const std::filesystem::path& p) {
         // Keeps the first 12 bytes, three whole rows of 60 bytes and one byte of the fourth row's
         // length: 193 bytes, hence "1/4" in the message.
         std::filesystem::resize_file(p, 12 + 3 * (4 + 52 + 4) + 1);
       },
       "vector v5 spool row length is truncated (1/4 bytes)"},
  };
  for (const Case& c : cases) {
    VectorV5ExternalBuilder builder = VectorV5ExternalBuilder::create({dir.path(), 1 << 20, 16});
    for (const TestRow& r : rows) builder.push(r.id, r.vector, r.filters);
    // Rows still held in memory must reach the file before the damage, or the offsets and sizes
    // used above would not describe it.
    builder.spool().flush();
    c.damage(builder.spool().path());
    EXPECT_THROW_MESSAGE(
        build_segment(std::move(builder), test_descriptor(8, VectorMetric::Euclidean), {}),
        StorageError, "invariant violation: " + c.message)
        << c.name;
    // The builder went into build_segment by value, so its spool has to be gone here even though
    // the variable is still in scope.
    EXPECT_EQ(entries_in(dir.path()), 0u) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::vector_v5
