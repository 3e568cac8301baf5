/*
 * Exercises the builder from settings to finished spool, then the spool reader on its own. The
 * builder tests push small rows and compare the raw bytes, counters and error texts with values
 * worked out by hand. The reader test builds records itself, damages one part of each and expects
 * the matching refusal. Table-driven loops make a fresh builder or spool for each case, so no case
 * inherits state from the one before.
 */
#include "zelkra/storage/search/vector/base/external_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/search/vector/base/segment_test_data.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage::vector_v5 {
namespace {

using core::StorageError;
using core::Value;
using testing_v5::test_node_id;

// Counts direct entries of whatever kind, without descending into subdirectories.
size_t files_in(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Reads from the very start, header included, and leaves the spool positioned at its end.
std::string spool_bytes(SpoolFile& spool) {
  spool.rewind();
  std::string out;
  char buffer[4096];
  while (size_t got = spool.read_some(buffer, sizeof buffer)) out.append(buffer, got);
  return out;
}

TEST(VectorV5ExternalBuilder, SettingsRefusalsNameTheLimit) {
  TestTempDir dir;
  struct Case {
    uint64_t budget;
    uint64_t sample_rows;
    const char* message;  // empty: accepted
  };
  // Each limit is tried just below and exactly at its minimum: 65535 and 65536 for the budget, 1
  // and 2 for the sample rows.
  const Case cases[] = {
      {65535, 16384,
       "invariant violation: vector v5 external memory budget 65535 is below the minimum 65536"},
      {65536, 1, "invariant violation: vector v5 external quantile_sample_rows must be at least 2"},
      {65536, 2, ""},
  };
  for (const Case& c : cases) {
    VectorV5BuildSettings s{dir.path() / "spools", c.budget, c.sample_rows};
    if (*c.message == '\0') {
      EXPECT_NO_THROW(VectorV5ExternalBuilder::create(s));
    } else {
      EXPECT_THROW_MESSAGE(VectorV5ExternalBuilder::create(s), StorageError, c.message);
    }
  }
  // A file where the directory should be, and a link to a directory, are not directories.
  std::filesystem::create_directory(dir.path() / "real");
  // Creating directories accepts a link that leads to a directory, so the refusal expected here
  // comes from the later check, which looks at the link itself.
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const std::filesystem::path link = dir.path() / "link";
  EXPECT_THROW_MESSAGE(
      VectorV5ExternalBuilder::create({link, 65536, 2}), StorageError,
      "invariant violation: vector v5 spool path " + link.native() + " is not a directory");
}

TEST(VectorV5ExternalBuilder, SpoolHoldsFramedRowsAndGoesWithTheBuilder) {
  TestTempDir dir;
  // Kept outside the block so that the path can still be tested once the builder has been
  // destroyed.
  std::filesystem::path spool_path;
  {
    VectorV5ExternalBuilder b = VectorV5ExternalBuilder::create({dir.path(), 1 << 20, 16});
    spool_path = b.spool().path();
    EXPECT_EQ(spool_path.parent_path(), dir.path());
    const std::string name = spool_path.filename().native();
    // The 21 characters are the 15-character prefix checked next plus six that are left unchecked.
    ASSERT_EQ(name.size(), 21u);
    EXPECT_EQ(name.substr(0, 15), "zelkvg05-spool-");
    EXPECT_EQ(std::filesystem::file_size(spool_path), 0u);  // empty until the first row
    b.push(test_node_id(1), std::vector<float>{1.5f, -2.0f},
           {{"tag", Value::str("x")}, {"gone", Value::null()}, {"ok", Value::boolean(true)}});
    // A row whose only filter is Null has no entries, yet it still brings "zero" into the schema.
    b.push(test_node_id(2), std::vector<float>{0.0f, 0.0f}, {{"zero", Value::null()}});
    EXPECT_EQ(b.rows(), 2u);
    EXPECT_EQ(b.dimension(), std::optional<uint64_t>(2));
    EXPECT_EQ(b.filter_names(), (std::set<std::string>{"gone", "ok", "tag", "zero"}));
    // Schema: every distinct name's length + 72, Null names included.
    EXPECT_EQ(b.filter_schema_bytes(), (4 + 72) + (2 + 72) + (3 + 72) + (4 + 72));

    // Row 1: L = 20 + 8 + (8 + 2 + 3) + (8 + 3 + 3) = 55; row 2: L = 28.
    const std::string bytes = spool_bytes(b.spool());
    ASSERT_EQ(bytes.size(), 12u + (55 + 8) + (28 + 8));
    // The header is 8 bytes of magic and a 4-byte dimension, so the first row's length sits at 12,
    // its payload at 16 and its CRC at 16 + 55 = 71. The CRC covers the payload alone, not the
    // length.
    EXPECT_EQ(bytes.substr(0, 8), "ZV5SPL01");
    EXPECT_EQ(core::load_le(bytes, 8, 4), 2u);
    EXPECT_EQ(core::load_le(bytes, 12, 4), 55u);
    const std::string payload = bytes.substr(16, 55);
    EXPECT_EQ(core::load_le(bytes, 16 + 55, 4), core::crc32(payload));
    // Entries ascend by property; the Null entry is left out of the payload.
    EXPECT_EQ(payload.substr(28, 4), std::string("\x02\x00\x00\x00", 4));
    EXPECT_NE(payload.find("ok"), std::string::npos);
    EXPECT_NE(payload.find("b:1"), std::string::npos);
    EXPECT_NE(payload.find("s:x"), std::string::npos);
    // The order comes from the std::map that push walks, whatever order the caller listed the
    // filters in.
    EXPECT_LT(payload.find("ok"), payload.find("tag"));
    EXPECT_EQ(payload.find("gone"), std::string::npos);
    // The running counter must agree with the real size, 12 + 63 + 36 = 111 bytes.
    EXPECT_EQ(b.spool_bytes(), bytes.size());
    EXPECT_EQ(b.max_row_bytes(), 63u);
  }
  EXPECT_FALSE(std::filesystem::exists(spool_path));
  // The spool directory itself remains; only its content has to be gone.
  EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST(VectorV5ExternalBuilder, PushRefusesBadRowsBeforeWritingThem) {
  TestTempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::map<std::string, Value> many;
  // One filter more than the accepted 65536. Null values keep the payload free of entries, so the
  // count is what matters.
  for (int i = 0; i < 65537; ++i) many.emplace("p" + std::to_string(i), Value::null());
  // The message leaves out the "invariant violation: " prefix, which the loop adds.
  struct Case {
    const char* name;
    uint64_t id;
    std::vector<float> vector;
    std::map<std::string, Value> filters;
    std::string message;
  };
  // Ids and dimensions are relative to the good row pushed first, with id 5 and two components; id
  // 6 passes the order check so that a later one is reached. The long property has a Null value,
  // which shows that names are measured before Nulls are skipped. The long value is 16,777,215 + 2
  // prefix bytes, one over the limit, and is refused for that before the much smaller budget is
  // consulted.
  const Case cases[] = {
      {"equal id",
       5,
       {1, 2},
       {},
       "vector v5 external winner stream must be strictly NodeId ascending"},
      {"lower id",
       4,
       {1, 2},
       {},
       "vector v5 external winner stream must be strictly NodeId ascending"},
      {"empty", 6, {}, {}, "vector v5 external rows cannot have dimension zero"},
      {"nan", 6, {nan, 1}, {}, "vector v5 external row contains a non-finite component"},
      {"dimension",
       6,
       {1, 2, 3},
       {},
       "vector v5 external row dimension 3 != first row dimension 2"},
      {"too many filters", 6, {1, 2}, many, "vector v5 row has too many filters"},
      {"integer filter",
       6,
       {1, 2},
       {{"n", Value::i64(3)}},
       "vector v5 native filter `n` must be String, Bool, or Null"},
      {"long property",
       6,
       {1, 2},
       {{std::string(16'777'217, 'p'), Value::null()}},
       "vector v5 filter property is too large"},
      {"long value",
       6,
       {1, 2},
       {{"v", Value::str(std::string(16'777'215, 'v'))}},
       "vector v5 filter value is too large"},
      {"budget",
       6,
       {1, 2},
       {{"v", Value::str(std::string(70'000, 'v'))}},
       "vector v5 spool row + filter schema requires 70120 bytes, above the configured memory "
       "budget 65536"},
  };
  for (const Case& c : cases) {
    VectorV5ExternalBuilder b = VectorV5ExternalBuilder::create({dir.path(), 65536, 2});
    // The good row gets the header and dimension out of the way. Without it, a refused first row
    // could still add the header, and the comparison of bytes before and after would fail.
    b.push(test_node_id(5), std::vector<float>{1, 2}, {});
    const std::string before = spool_bytes(b.spool());
    EXPECT_THROW_MESSAGE(b.push(test_node_id(c.id), c.vector, c.filters), StorageError,
                         "invariant violation: " + c.message)
        << c.name;
    EXPECT_EQ(spool_bytes(b.spool()), before) << c.name;
    EXPECT_EQ(b.rows(), 1u) << c.name;
  }
  // A property of exactly 16 MiB and a value of exactly 16 MiB ("s:" counts) are accepted.
  VectorV5ExternalBuilder b = VectorV5ExternalBuilder::create({dir.path(), 1 << 26, 2});
  // The budget of 1 << 26 is 67,108,864 bytes. The framed row takes 33,554,472 and the name
  // 16,777,288 in the schema, together 50,331,760, so only the field limits are at stake.
  b.push(test_node_id(1), std::vector<float>{1},
         {{std::string(16'777'216, 'p'), Value::str(std::string(16'777'214, 'v'))}});
  EXPECT_EQ(b.rows(), 1u);
  // 65536 filters are accepted.
  std::map<std::string, Value> limit(many.begin(), std::next(many.begin(), 65536));
  b.push(test_node_id(2), std::vector<float>{1}, limit);
  EXPECT_EQ(b.rows(), 2u);
}

TEST(VectorV5ExternalBuilder, FirstRowRefusedAfterTheHeaderFixesTheDimension) {
  TestTempDir dir;
  VectorV5ExternalBuilder b = VectorV5ExternalBuilder::create({dir.path(), 65536, 2});
  // A floating-point filter is refused while the filters are encoded, which happens after the
  // header has been written.
  EXPECT_THROW(b.push(test_node_id(1), std::vector<float>{1, 2, 3}, {{"n", Value::f64(1)}}),
               StorageError);
  EXPECT_EQ(b.dimension(), std::optional<uint64_t>(3));
  // Just the header is there: 8 bytes of magic and 4 of dimension, with no part of the row.
  EXPECT_EQ(spool_bytes(b.spool()).size(), 12u);
}

// Every damage of a spool read back names its check; a clean end after a CRC is the end.
TEST(VectorV5Spool, ReadBackChecksFrameChecksumAndFields) {
  TestTempDir dir;
  const std::vector<float> v{1, 2, 3};
  // With three components and no filters the payload is 16 + 12 + 4 = 32 bytes, the shortest
  // possible for this dimension.
  const std::string payload = encode_spool_payload(test_node_id(7), v, {});
  // Computes the CRC over whatever it is given, so a payload altered beforehand passes the
  // checksum and reaches the field checks.
  auto frame = [](std::string_view p) {
    std::string f;
    core::append_le(f, p.size(), 4);
    f.append(p);
    core::append_le(f, core::crc32(p), 4);
    return f;
  };
  // Supplies as many zero bytes as the length claims, so the refusal is due to the length itself
  // and not to a short payload.
  auto with_length = [&](uint32_t l) {
    std::string f;
    core::append_le(f, l, 4);
    return f + std::string(l, '\0');
  };
  std::string non_finite = payload;
  const float inf = std::numeric_limits<float>::infinity();
  // Offset 16 is the first vector component, right after the id.
  std::memcpy(non_finite.data() + 16, &inf, 4);
  std::string trailing = payload + "x";
  std::string bad_count = payload;
  // The filter count follows the vector at 16 + 3 * 4 = 28, and 65537 is one above the accepted
  // maximum.
  core::store_le(bad_count, 28, 65537, 4);
  // The byte 0xff cannot occur in UTF-8. It stands at index 2 of the value, behind "s:", which is
  // the index the message reports.
  const std::vector<std::pair<std::string, std::string>> bad_entry{{"p", "s:\xff"}};
  std::string bad_utf8 = encode_spool_payload(test_node_id(7), v, bad_entry);
  std::string good_crc_flipped = frame(payload);
  // Byte 10 lies in the payload, behind the 4-byte length. The CRC was computed before the flip
  // and no longer matches.
  good_crc_flipped[10] ^= 1;
  struct Case {
    const char* name;
    std::string body;  // after the header
    std::string message;
  };
  // The lengths 31 and 70000 fall outside the range from the 32-byte minimum to the limit of 65536
  // passed to the reader. The cuts leave 16 of 32 payload bytes in one case and 2 of 4 CRC bytes
  // in the other.
  const Case cases[] = {
      {"short length", std::string("\x20\x00", 2),
       "vector v5 spool row length is truncated (2/4 bytes)"},
      {"length below minimum", with_length(31),
       "vector v5 spool row length 31 is invalid for dim 3"},
      {"length above limit", with_length(70000),
       "vector v5 spool row length 70000 is invalid for dim 3"},
      {"short payload", frame(payload).substr(0, 20),
       "vector v5 spool row payload is truncated: failed to fill whole buffer"},
      {"short crc", frame(payload).substr(0, 4 + 32 + 2),
       "vector v5 spool CRC is truncated: failed to fill whole buffer"},
      {"flipped byte", good_crc_flipped, "vector v5 spool row checksum mismatch"},
      {"non-finite", frame(non_finite), "vector v5 spool contains a non-finite component"},
      {"trailing bytes", frame(trailing), "vector v5 spool row has trailing bytes"},
      {"filter count", frame(bad_count), "vector v5 spool filter count is invalid"},
      {"filter utf8", frame(bad_utf8),
       "vector v5 spool filter value is not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const Case& c : cases) {
    SpoolFile spool = create_spool(dir.path(), 3);
    spool.write_all(c.body);
    // Checks the header against dimension 3 and leaves the spool at the first row, where the
    // damaged body begins.
    rewind_spool(spool, 3);
    EXPECT_THROW_MESSAGE(read_spool_row(spool, 3, 65536), StorageError,
                         "invariant violation: " + c.message)
        << c.name;
  }
  SpoolFile spool = create_spool(dir.path(), 3);
  write_spool_row(spool, payload);
  rewind_spool(spool, 3);
  auto row = read_spool_row(spool, 3, 65536);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->node_id, test_node_id(7));
  EXPECT_EQ(row->vector, v);
  EXPECT_EQ(row->payload, payload);
  // At the end of the last complete row the reader returns an empty result instead of raising an
  // error.
  EXPECT_FALSE(read_spool_row(spool, 3, 65536));
  EXPECT_THROW_MESSAGE(rewind_spool(spool, 4), StorageError,
                       "invariant violation: vector v5 spool dimension 3 != expected 4");
  // Five bytes end inside the 8-byte magic, so the header cannot be read in full.
  spool.truncate(5);
  EXPECT_THROW_MESSAGE(rewind_spool(spool, 3), StorageError,
                       "invariant violation: vector v5 spool header is truncated: failed to fill "
                       "whole buffer");
}

}  // namespace
}  // namespace zelkra::storage::vector_v5
