/*
 * Builds small indexes, joins the finished files into one byte string with object_bytes and checks
 * that string against sizes worked out by hand. The arithmetic rests on a 64-byte header,
 * 4096-byte pages with 4080-byte bodies, and 4 bytes of overhead per inline entry. Keys must go in
 * strictly ascending, and finish() consumes the writer, so a named writer is moved into it.
 * Refused pushes are checked by their exact message, since the error type is the same throughout.
 * The last test covers how the spool file picks its directory.
 */
#include "zelkra/storage/index/spooled_paged_index_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
using testing_paged::object_bytes;

// Pages start after the 64-byte header, so page 3 begins at 64 + 3 * 4096 = 12352. Widening to 64
// bits before the multiplication keeps a large page number from wrapping. The result is a view
// into `object`, which must outlive it.
std::string_view page_of(const std::string& object, uint32_t page) {
  return std::string_view(object).substr(64 + uint64_t{page} * 4096, 4096);
}

// Copies instead of casting because the field need not be aligned. The value is read in the host's
// byte order, and the caller keeps at + 4 within the view.
uint32_t u32_at(std::string_view b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Zero padding makes bytewise order agree with numeric order; unpadded, "10" would sort before "9"
// and the push would be refused. `i` must be non-negative and have no more than `width` digits, or
// the unsigned subtraction wraps.
std::string key_of(int i, size_t width = 8) {
  std::string k = std::to_string(i);
  return std::string(width - k.size(), '0') + k;
}

// With nothing pushed, finish() still writes a leaf, so the object is 64 + 4096 = 4160 bytes and
// the root is page 0, itself a leaf.
TEST(SpooledPagedIndexWriter, EmptyIndexIsOneEmptyLeaf) {
  SpooledPagedIndex index = SpooledPagedIndexWriter(PagedIndexKind::Unique).finish();
  EXPECT_EQ(index.page_region_length, 4160u);
  EXPECT_EQ(index.total_length, 4160u);
  EXPECT_EQ(index.entry_count, 0u);
  EXPECT_FALSE(index.value_file);
  const std::string object = object_bytes(index);
  ASSERT_EQ(object.size(), 4160u);
  const auto h = PagedIndexHeader::parse(object, PagedIndexKind::Unique);
  EXPECT_EQ(h.root_page, 0u);
  EXPECT_EQ(h.page_count, 1u);
  EXPECT_EQ(h.leaf_count, 1u);
  EXPECT_EQ(h.entry_count, 0u);
  // The empty leaf, byte for byte: type 0, no entries, no next leaf, zero body.
  EXPECT_EQ(std::string(page_of(object, 0)),
            PagedIndexPage::encode(kPagedIndexLeafPage, 0, kPagedIndexNoLink, {}));
}

TEST(SpooledPagedIndexWriter, LeavesLinkAndTheRootHoldsEachLeafsLargestKey) {
  // 4076-byte inline entries fill a leaf alone: three keys make three leaves and one root.
  SpooledPagedIndexWriter writer(PagedIndexKind::Unique);
  // 8 key bytes, 4068 value bytes and 4 of overhead make exactly 4080, so no second entry fits
  // beside the first.
  for (int i = 0; i < 3; ++i) writer.push(key_of(i), std::string(4080 - 8 - 4, 'a' + i));
  SpooledPagedIndex index = std::move(writer).finish();
  const std::string object = object_bytes(index);
  const auto h = PagedIndexHeader::parse(object, PagedIndexKind::Unique);
  EXPECT_EQ(h.page_count, 4u);
  EXPECT_EQ(h.leaf_count, 3u);
  EXPECT_EQ(h.root_page, 3u);
  for (uint32_t p = 0; p < 4; ++p) PagedIndexPage::verify_checksum(page_of(object, p), true);
  // Byte 8 of a leaf holds the number of the next leaf; the last leaf carries the no-link marker
  // instead.
  EXPECT_EQ(u32_at(page_of(object, 0), 8), 1u);
  EXPECT_EQ(u32_at(page_of(object, 1), 8), 2u);
  EXPECT_EQ(u32_at(page_of(object, 2), 8), kPagedIndexNoLink);
  // Internal pages follow the leaves they point to, so the root comes last, as page 3.
  const auto root = PagedIndexPage::decode_internal(page_of(object, 3));
  ASSERT_EQ(root.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(root[i].key, key_of(i));
    EXPECT_EQ(root[i].child, i);
  }
}

TEST(SpooledPagedIndexWriter, OversizedEntriesAreLeftOutAndRemembered) {
  SpooledPagedIndexWriter writer(PagedIndexKind::Unique);
  writer.push("b", std::string(4080 - 1 - 4, 'x'));  // exactly one page body
  EXPECT_FALSE(writer.has_oversized_entry());
  writer.push("d", std::string(4080 - 1 - 4 + 1, 'x'));  // one byte too many
  EXPECT_TRUE(writer.has_oversized_entry());
  EXPECT_EQ(writer.entry_count(), 1u);
  // Accepted because a left-out key does not count as the previous key: "c" is compared with "b",
  // not with "d".
  writer.push("c", "fits");  // between the accepted "b" and the left-out "d"
  SpooledPagedIndex index = std::move(writer).finish();
  EXPECT_EQ(index.entry_count, 2u);
  // "b" fills its leaf to the last byte, which pushes "c" into a second one.
  EXPECT_EQ(PagedIndexHeader::parse(object_bytes(index), PagedIndexKind::Unique).leaf_count, 2u);
}

TEST(SpooledPagedIndexWriter, RefusesBadPushesWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const Case cases[] = {
      {"key of 65536 bytes",
       [] { SpooledPagedIndexWriter(PagedIndexKind::Unique).push(std::string(65536, 'k'), ""); },
       "paged-index key exceeds 65535 bytes"},
      {"equal key",
       [] {
         SpooledPagedIndexWriter w(PagedIndexKind::Unique);
         w.push("ab", "1");
         w.push("ab", "2");
       },
       "paged-index input keys must be strictly ascending"},
      {"proper prefix",
       [] {
         SpooledPagedIndexWriter w(PagedIndexKind::Unique);
         w.push("ab", "1");
         w.push("a", "2");
       },
       "paged-index input keys must be strictly ascending"},
      {"high byte sorts last",
       [] {
         // Compared as signed char, 0xff would be -1 and sort below 0x01, and the second push
         // would wrongly pass.
         SpooledPagedIndexWriter w(PagedIndexKind::Unique);
         w.push("\xff", "1");
         w.push("\x01", "2");
       },
       "paged-index input keys must be strictly ascending"},
      {"inline push to Equality",
       [] { SpooledPagedIndexWriter(PagedIndexKind::Equality).push("a", "b"); },
       "external paged index received an inline value"},
      {"inline push to NodeRecord",
       [] { SpooledPagedIndexWriter(PagedIndexKind::NodeRecord).push("a", "b"); },
       "external paged index received an inline value"},
      {"external push to NodeLocator",
       [] { SpooledPagedIndexWriter(PagedIndexKind::NodeLocator).push_external("a", "b"); },
       "inline paged index received an external value"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW_MESSAGE(c.run(), StorageError, std::string("invariant violation: ") + c.message)
        << c.name;
  }
  // The largest key passes the key check (and, too large for a page, is left out).
  SpooledPagedIndexWriter w(PagedIndexKind::Unique);
  w.push(std::string(65535, 'k'), "");
  EXPECT_TRUE(w.has_oversized_entry());
}

// An internal page must hold at least two separators. The limit fits 6 bytes of overhead for each:
// 2 * (2034 + 6) = 4080 just fills a body, while 2 * (2035 + 6) = 4082 does not fit.
TEST(SpooledPagedIndexWriter, SeparatorsUpTo2034BytesKeepAFanoutOfTwo) {
  for (const size_t length : {size_t{2034}, size_t{2035}}) {
    SpooledPagedIndexWriter writer(PagedIndexKind::Unique);
    // The value is sized to fill the first leaf, so the second key opens another leaf and a root
    // over pages 0 and 1 is needed.
    writer.push(std::string(length - 1, 'a') + "1", std::string(4080 - length - 4, 'v'));
    writer.push(std::string(length - 1, 'a') + "2", "v");
    if (length == 2034) {
      SpooledPagedIndex index = std::move(writer).finish();
      EXPECT_EQ(PagedIndexHeader::parse(object_bytes(index), PagedIndexKind::Unique).root_page, 2u);
    } else {
      // Both pushes succeed; the overlong separator is only refused when finish() builds the level
      // above the leaves.
      EXPECT_THROW_MESSAGE(std::move(writer).finish(), StorageError,
                           "invariant violation: paged-index separator fanout is below two");
    }
  }
}

TEST(SpooledPagedIndexWriter, ExternalValuesLieBackToBackWithTheirChecksums) {
  SpooledPagedIndexWriter writer(PagedIndexKind::EdgePoint);
  const std::vector<std::string> values{"first", "", "third value", std::string(5000, 'z')};
  for (size_t i = 0; i < values.size(); ++i) writer.push_external(key_of(i), values[i]);
  // A value from the caller's own scratch file.
  SpoolTempFile scratch = SpoolTempFile::create();
  scratch.write_all("scratch-held");
  writer.push_external_scratch(key_of(4), scratch, 12, core::crc32("scratch-held"));
  SpooledPagedIndex index = std::move(writer).finish();
  // The pushed values take 5 + 0 + 11 + 5000 = 5016 bytes, and the scratch content adds 12.
  EXPECT_EQ(index.value_region_length, 5016u + 12);
  EXPECT_EQ(index.total_length, 4160u + 5016 + 12);
  const std::string object = object_bytes(index);
  const auto leaf =
      PagedIndexPage::decode_leaf(page_of(object, 0), PagedIndexKind::EdgePoint, true);
  ASSERT_EQ(leaf.size(), 5u);
  uint64_t offset = 0;
  for (size_t i = 0; i < 5; ++i) {
    const std::string expected = i < 4 ? values[i] : "scratch-held";
    // Offsets count from the start of the value region, at byte 4160 of the object, and run 0, 5,
    // 5, 16, 5016. The empty value takes no room, so it shares its offset with the next one.
    EXPECT_EQ(leaf[i].value_offset, offset);
    EXPECT_EQ(leaf[i].value_length, expected.size());
    EXPECT_EQ(leaf[i].value_crc, core::crc32(expected));
    EXPECT_EQ(object.substr(4160 + offset, expected.size()), expected);
    offset += expected.size();
  }
  // A scratch file whose content differs from the declared length.
  SpooledPagedIndexWriter other(PagedIndexKind::Equality);
  // The file still holds 12 bytes, so a declared length of 11 is refused.
  EXPECT_THROW_MESSAGE(other.push_external_scratch("k", scratch, 11, 0), StorageError,
                       "invariant violation: paged-index external scratch length changed");
}

TEST(SpooledPagedIndexWriter, InlineIndexHasNoValueFile) {
  SpooledPagedIndexWriter writer(PagedIndexKind::NodeLocator);
  for (int i = 0; i < 1000; ++i) writer.push(key_of(i, 16), std::string(8, 'o'));
  SpooledPagedIndex index = std::move(writer).finish();
  EXPECT_FALSE(index.value_file);
  EXPECT_EQ(index.total_length, index.page_region_length);
  const auto h = PagedIndexHeader::parse(object_bytes(index), PagedIndexKind::NodeLocator);
  // The expected length comes from the header's own page count, so the check holds however many
  // entries a leaf takes.
  EXPECT_EQ(index.page_region_length, 64 + uint64_t{h.page_count} * 4096);
  EXPECT_EQ(h.entry_count, 1000u);
}

TEST(SpoolTempFile, MissingSpoolDirectoryIsAnIoError) {
  const auto env = core::env_from_map({{"ZELKRA_SPOOL_DIR", "/nonexistent/zelkra-spool"}});
  try {
    SpoolTempFile::create(env);
    FAIL() << "created a file in a missing directory";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::Io);
  }
  // An empty value means the system temporary directory.
  SpoolTempFile file = SpoolTempFile::create(core::env_from_map({{"ZELKRA_SPOOL_DIR", ""}}));
  file.write_all("abc");
  EXPECT_EQ(file.file_length(), 3u);
}

}  // namespace
}  // namespace zelkra::storage
