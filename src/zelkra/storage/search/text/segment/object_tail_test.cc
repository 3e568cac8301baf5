/*
 * Writes a small object through a spool file, reads it back and checks that the footer survives.
 * Copies of that object are then damaged one field at a time, and each must give the message of
 * the check that guards the field. A last test fixes the workspace limit at the exact footer size.
 */
#include "zelkra/storage/search/text/segment/object_tail.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;

// The block references describe blocks that are not really written. That is enough here, since
// footer_bytes looks only at the front magic and the tail.
search::text_v4::Footer sample_footer() {
  search::text_v4::Footer footer;
  footer.binding.index_name = "docs";
  footer.base_doc_count = -2;  // a DeltaRun that removed two documents
  footer.base_total_len = -9;
  footer.document_table = {8, 0, 0, 1};
  footer.dictionary = {{"a", "b", 2, BlockRef{8, 5, 9, 1, 1}}};
  return footer;
}

TEST(TextV4ObjectTail, FooterAndTrailerReadBackAndDamageIsNamed) {
  SpoolTempFile out = SpoolTempFile::create();
  // The caller has to write the front magic: write_footer_and_trailer adds only the tail, and
  // footer_bytes checks both ends.
  out.write_all(kMagic);
  out.write_all("blocks");
  const auto footer = sample_footer();
  const uint64_t length = write_footer_and_trailer(out, footer, 1 << 16);
  EXPECT_EQ(length, out.file_length());
  const std::string object = out.read_at(0, length);
  EXPECT_EQ(search::text_v4::decode_footer(footer_bytes(object)), footer);

  const auto footer_length = footer_bytes(object).size();
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* message;
  };
  // 27 bytes is one short of magic plus trailer, 8 + 20. Counted from the end, byte 20 starts the
  // trailer magic, byte 12 is the low byte of the footer length, and byte 25 lies in the footer.
  // The room before the trailer is footer_length + 6 bytes of "blocks", so footer_length + 20 is
  // too long; the sum must not carry out of the low byte, the only one replaced.
  const Case cases[] = {
      {"too short", [](auto& b) { b = b.substr(0, 27); }, "text v4 body is too short"},
      {"front magic", [](auto& b) { b[0] = 'X'; },
       "text v4 magic/trailer range probes are malformed"},
      {"trailer magic", [](auto& b) { b[b.size() - 20] = 'X'; },
       "text v4 trailer magic/length mismatch"},
      {"footer length zero", [](auto& b) { b.replace(b.size() - 12, 8, std::string(8, '\0')); },
       "text v4 footer length is invalid"},
      {"footer longer than the object",
       [&](auto& b) { b[b.size() - 12] = static_cast<char>(footer_length + 20); },
       "text v4 footer starts before object"},
      {"footer byte flipped", [](auto& b) { b[b.size() - 25] ^= 1; },
       "text v4 footer checksum mismatch"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that damage does not add up.
    std::string bytes = object;
    c.damage(bytes);
    EXPECT_THROW_MESSAGE(footer_bytes(bytes), StorageError,
                         std::string("invariant violation: ") + c.message)
        << c.name;
  }
}

TEST(TextV4ObjectTail, FooterLargerThanTheWorkspaceIsRefused) {
  const auto footer = sample_footer();
  const uint64_t size = search::text_v4::encode_footer(footer).size();
  SpoolTempFile fits = SpoolTempFile::create();
  // The limit is inclusive: a footer of exactly the workspace size is written, and one byte less
  // of workspace refuses it.
  EXPECT_EQ(write_footer_and_trailer(fits, footer, size), size + kTrailerBytes);
  SpoolTempFile too_small = SpoolTempFile::create();
  EXPECT_THROW_MESSAGE(write_footer_and_trailer(too_small, footer, size - 1), StorageError,
                       fmt::format("precondition failed: text v4 footer requires {} bytes, above "
                                   "the configured footer workspace",
                                   size));
}

}  // namespace
}  // namespace zelkra::storage::text_v4
